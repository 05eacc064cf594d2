#include "engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <memory>
#include <optional>
#include <utility>

#include "arc/arc_archive.hpp"
#include "arc/detect.hpp"
#include "base/entry_names.hpp"
#include "base/io/conflict.hpp"
#include "base/messages.hpp"
#include "base/text.hpp"
#include "base/io/fd.hpp"
#include "crypto/seal.hpp"
#include "crypto/vle.hpp"
#include "pack/classify.hpp"
#include "pack/collect.hpp"
#include "unpack/extract.hpp"
#include "vl/create.hpp"
#include "vl/extract.hpp"
#include "vl/format.hpp"
#include "zip/writer.hpp"
#include "zip/zip_archive.hpp"

namespace vl::engine {
namespace {

// The suffixes the open dialog offers and a dropped file is taken by: the
// two formats of this program's own, then those of the libarchive reader
// ("x.tar.gz" ends in ".gz" too; the compound ones make the dialog's stem of
// "x.tar.gz" "x"), last the first volume of a split 7z.
constexpr std::string_view kArchiveSuffixes[] = {
    "vl",      "zip",  "7z",      "rar", "tar", "tar.gz", "tgz", "tar.bz2", "tbz2", "tbz", "tar.xz", "txz",
    "tar.zst", "tzst", "tar.lz4", "gz",  "bz2", "xz",     "zst", "lz4",     "iso",  "cpio", "cab",  "7z.001"};
constexpr std::size_t kOwnSuffixes = 2;  // vl, zip

bool has_arc_suffix(std::string_view lower) {
    for (const std::string_view s : std::span(kArchiveSuffixes).subspan(kOwnSuffixes))
        if (lower.ends_with(s) && lower.size() > s.size() && lower[lower.size() - s.size() - 1] == '.') return true;
    // A volume of a set cut by number: "x.7z.001", "x.zip.001",
    // "x.split.001" and their later volumes, which the reader answers with
    // the name of the first. A bare "x.001" says too little to decide.
    const std::size_t dot = lower.find_last_of('.');
    if (dot == std::string_view::npos || dot + 1 == lower.size()) return false;
    for (std::size_t i = dot + 1; i < lower.size(); ++i)
        if (lower[i] < '0' || lower[i] > '9') return false;
    const std::string_view stem = lower.substr(0, dot);
    const std::size_t inner = stem.find_last_of("./");
    return inner != std::string_view::npos && stem[inner] == '.' && inner + 1 < stem.size() && inner > 0 &&
           stem[inner - 1] != '/';
}

// The name encodings recent listings of kOther archives guessed. In the
// window an extraction follows its listing; an extraction that knows the
// encoding writes every entry as it comes, where one that has to guess holds
// back the entries whose names depend on it, and walks to the end or starts
// a second walk before it can write them. A file is known by its device,
// inode, size and change time taken before it was read: replaced or changed
// since, it is guessed anew.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;  // never 0 for a file that exists: an empty slot matches none
    off_t size = 0;
    std::int64_t ctime_s = 0, ctime_ns = 0, mtime_s = 0, mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

class GuessMemo {
public:
    using Stamp = FileStamp;
    static std::optional<Stamp> stamp(const std::string& path) {
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec};
    }
    void remember(const Stamp& s, entry_names::NameEncoding enc) {
        std::lock_guard lock(m_);
        for (auto& slot : slots_)
            if (slot.first == s) {
                slot.second = enc;
                return;
            }
        slots_[next_] = {s, enc};
        next_ = (next_ + 1) % slots_.size();
    }
    std::optional<entry_names::NameEncoding> recall(const Stamp& s) {
        std::lock_guard lock(m_);
        for (const auto& slot : slots_)
            if (slot.first == s) return slot.second;
        return std::nullopt;
    }

private:
    std::mutex m_;
    std::array<std::pair<Stamp, entry_names::NameEncoding>, 8> slots_{};
    std::size_t next_ = 0;
};

GuessMemo& guess_memo() {
    static GuessMemo memo;
    return memo;
}

// arch_list of a kOther archive.
Result<std::vector<ArchEntry>> arc_list(const ListArgs& args) {
    OpContext none;  // listing reports nowhere and is not cancelled
    if (args.encoding != entry_names::NameEncoding::kAuto) return arc::list(args.path, args.password, none, args.encoding);
    const auto stamp = GuessMemo::stamp(args.path);
    entry_names::NameEncoding chosen = entry_names::NameEncoding::kAuto;
    auto listed = arc::list(args.path, args.password, none, args.encoding, &chosen);
    if (listed && stamp && GuessMemo::stamp(args.path) == stamp) guess_memo().remember(*stamp, chosen);
    return listed;
}

// arch_extract of a kOther archive, with the names' encoding its listing
// guessed where the file is unchanged since.
Result<ExtractResult> arc_extract(const ExtractArgs& args, OpContext& ctx) {
    entry_names::NameEncoding encoding = args.encoding;
    if (encoding == entry_names::NameEncoding::kAuto)
        if (const auto stamp = GuessMemo::stamp(args.path))
            encoding = guess_memo().recall(*stamp).value_or(encoding);
    return arc::extract(args.path, args.names, args.out_dir, args.password, ctx, args.on_conflict, encoding);
}

}  // namespace

std::span<const std::string_view> archive_suffixes() { return kArchiveSuffixes; }

ArchiveKind archive_kind(std::string_view path) {
    // Fully lower-cased, so that any spelling of the extension counts.
    const std::string lower = to_lower_full(path);
    if (lower.ends_with(".zip")) return ArchiveKind::kZip;
    if (lower.ends_with(".vl")) return ArchiveKind::kVl;
    if (has_arc_suffix(lower)) return ArchiveKind::kOther;
    // The name does not decide: the content does. A ZIP from its first byte
    // goes to the ZIP reader; one after a stub to the libarchive reader,
    // which reads it from where it starts.
    const arc::Located found = arc::locate(std::string(path));
    if (found.kind == arc::Kind::zip && found.offset == 0) return ArchiveKind::kZip;
    if (found.kind != arc::Kind::none) return ArchiveKind::kOther;
    return ArchiveKind::kVl;
}

Result<CreateResult> arch_create(const CreateArgs& args, OpContext& ctx) {
    if (args.format == PackFormat::kZip) return zip_create(args.sources, args.out_path, args.password, ctx, args.level);
    return vl::arch_create(args.sources, args.out_path, args.password, ctx, args.level);
}

Result<void> arch_list(const ListArgs& args, ArchEntrySink& sink) {
    Result<std::vector<ArchEntry>> listed;
    switch (archive_kind(args.path)) {
        case ArchiveKind::kZip: return zip_list(args.path, args.encoding, sink);
        case ArchiveKind::kOther: listed = arc_list(args); break;
        case ArchiveKind::kVl: listed = vl_list(args.path, args.password); break;
    }
    if (!listed) return fail(std::move(listed).error());
    sink.expect(listed->size());
    for (const auto& e : *listed) sink.add(e);
    return {};
}

Result<std::vector<ArchEntry>> arch_list(const ListArgs& args) {
    ArchEntryList list;
    if (auto r = arch_list(args, list); !r) return fail(std::move(r).error());
    return std::move(list.entries);
}

Result<ExtractResult> arch_extract(const ExtractArgs& args, OpContext& ctx) {
    switch (archive_kind(args.path)) {
        case ArchiveKind::kZip:
            return zip_extract(args.path, args.names, args.out_dir, args.password, ctx, args.on_conflict,
                               args.encoding);
        case ArchiveKind::kOther: return arc_extract(args, ctx);
        case ArchiveKind::kVl: break;
    }
    return vl_extract(args.path, args.names, args.out_dir, args.password, ctx, args.on_conflict);
}

Result<std::vector<std::string>> extract_conflicts(const ConflictArgs& args, OpContext& ctx) {
    // The name rule extraction applies: the targets it would write.
    const unpack::NameRule rule =
        archive_kind(args.path) == ArchiveKind::kVl ? unpack::NameRule::own : unpack::NameRule::foreign;
    TargetLookup lookup(args.out_dir);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < args.names.size(); ++i) {
        if (i % 4096 == 0 && ctx.cancelled()) return cancelled_failure();
        const unpack::Request req = unpack::request_of(rule, args.names[i]);
        if (req.what == unpack::Request::What::file && lookup.exists(req.path)) out.push_back(args.names[i]);
    }
    return out;
}

Result<void> vle_encrypt(const CryptArgs& args, OpContext& ctx) {
    return vl::vle_encrypt(args.in_path, args.out_path, args.password, ctx);
}

Result<void> vle_decrypt(const CryptArgs& args, OpContext& ctx) {
    return vl::vle_decrypt(args.in_path, args.out_path, args.password, ctx);
}

Result<PasswordCheck> check_password(const CheckPasswordArgs& args, OpContext& ctx) {
    if (ctx.cancelled()) return cancelled_failure();
    switch (archive_kind(args.path)) {
        case ArchiveKind::kZip: return zip_check_password(args.path, args.password, ctx, args.encoding);
        case ArchiveKind::kOther: {
            ListArgs list{args.path, args.password, args.encoding};
            auto listed = arc_list(list);
            if (!listed) return fail(std::move(listed).error());
            // The listing refuses archives with encrypted entries: what it
            // lists opens without a password.
            return PasswordCheck{true, false};
        }
        case ArchiveKind::kVl: break;
    }
    // A .vle file, under any name.
    if (args.path.find('\0') == std::string::npos) {
        Fd f(::open(args.path.c_str(), O_RDONLY | O_CLOEXEC));
        std::array<std::uint8_t, kRecordMagic.size()> head{};
        if (f.fd >= 0 && ::pread(f.fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
            head == kRecordMagic) {
            auto right = vl::vle_check(args.path, args.password, ctx);
            if (!right) return fail(std::move(right).error());
            return PasswordCheck{*right, true};
        }
    }
    return vl_check_password(args.path, args.password, ctx);
}

Result<std::vector<PathStat>> path_stats(const PathStatsArgs& args, OpContext& ctx) {
    std::vector<PathStat> out;
    out.reserve(args.paths.size());
    const std::uint64_t total = args.paths.size();
    for (const std::string& p : args.paths) {
        if (ctx.cancelled()) return cancelled_failure();
        PathStat stat;
        stat.path = p;
        struct stat st{};
        // A NUL cannot be part of a path; the system would see a shorter one.
        if (p.find('\0') == std::string::npos && ::stat(p.c_str(), &st) == 0) {
            stat.found = true;
            if (S_ISDIR(st.st_mode)) {
                stat.dir = true;
                walk_folder(
                    p, source_name(p, "folder"), false, ctx,
                    [&](FileItem&& item) {
                        stat.size = add_capped(stat.size, item.size);
                        ++stat.files;
                        if (classify_name(item.name) == kStored) ++stat.stored;
                    },
                    [&](const std::string& folder) { ctx.report("scan", out.size(), total, folder); });
                if (ctx.cancelled()) return cancelled_failure();
            } else if (S_ISREG(st.st_mode)) {
                stat.size = static_cast<std::uint64_t>(st.st_size);
                stat.files = 1;
                if (classify_name(source_name(p, "file")) == kStored) stat.stored = 1;
            }
        }
        out.push_back(std::move(stat));
        ctx.report("scan", out.size(), total, p);
    }
    return out;
}

ClassInfo classify_file(const ClassifyArgs& args) { return vl::classify_file(args.path); }

}  // namespace vl::engine
