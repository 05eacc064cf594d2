#include "engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "arc/arc_archive.hpp"
#include "arc/detect.hpp"
#include "base/entry_names.hpp"
#include "base/io/conflict.hpp"
#include "base/io/write.hpp"
#include "base/messages.hpp"
#include "base/text.hpp"
#include "crypto/vle.hpp"
#include "pack/classify.hpp"
#include "pack/collect.hpp"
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
    // A split 7z: "x.7z.001", and its later volumes, which the reader
    // answers with the name of the first.
    const std::size_t dot = lower.find_last_of('.');
    if (dot == std::string_view::npos || dot + 1 == lower.size()) return false;
    for (std::size_t i = dot + 1; i < lower.size(); ++i)
        if (lower[i] < '0' || lower[i] > '9') return false;
    return lower.substr(0, dot).ends_with(".7z");
}

// Hands the entries of a libarchive extraction to a StagedWriter: each one a
// staged file, created at its first bytes (an entry that fails inside its
// first block leaves not even its folders) and queued when finished, or a
// staged link; the caller commits them all at once. Where a target exists,
// the resolver says where the entry goes or that it is skipped.
class StagedSink final : public arc::EntrySink {
public:
    StagedSink(StagedWriter& writer, ConflictResolver& targets) : writer_(writer), targets_(targets) {}

    Result<std::unique_ptr<arc::EntryWriter>> begin(const std::string& name) override {
        auto target = target_of(name);
        if (!target) return std::unique_ptr<arc::EntryWriter>();
        return std::make_unique<Entry>(*this, name, std::move(*target));
    }

    Result<bool> link(const std::string& name, const std::string& to) override {
        const auto target = target_of(name);
        if (!target) return false;
        auto ticket = writer_.link(*target, to);
        if (!ticket) return fail(std::move(ticket).error());
        tickets_[name] = *ticket;
        return true;
    }

    // The writer's ticket of each name whose entry was finished.
    const std::unordered_map<std::string, std::size_t>& tickets() const { return tickets_; }
    // The names skipped because their target exists.
    const std::unordered_set<std::string>& skipped() const { return skipped_; }

private:
    // Where entry `name` goes, or nullopt (noted as skipped) when its target
    // exists and is kept.
    std::optional<std::string> target_of(const std::string& name) {
        auto target = targets_.target(entry_names::relative_target(name));
        if (!target) skipped_.insert(name);
        return target;
    }

    class Entry final : public arc::EntryWriter {
    public:
        Entry(StagedSink& owner, std::string name, std::string target)
            : owner_(owner), name_(std::move(name)), target_(std::move(target)) {}
        Result<void> write(std::span<const std::uint8_t> bytes) override {
            if (auto r = open(); !r) return r;
            return file_->write(bytes);
        }
        Result<void> finish() override {
            if (auto r = open(); !r) return r;  // an empty entry is still a file
            auto ticket = owner_.writer_.finish(std::move(*file_));
            file_.reset();
            if (!ticket) return fail(std::move(ticket).error());
            owner_.tickets_[name_] = *ticket;
            return {};
        }
        // An unfinished staged file removes its temporary when dropped.
        void abort() noexcept override { file_.reset(); }

    private:
        Result<void> open() {
            if (file_) return {};
            auto f = owner_.writer_.open(target_);
            if (!f) return fail(std::move(f).error());
            file_.emplace(std::move(*f));
            return {};
        }
        StagedSink& owner_;
        std::string name_, target_;
        std::optional<StagedWriter::File> file_;
    };

    StagedWriter& writer_;
    ConflictResolver& targets_;
    std::unordered_map<std::string, std::size_t> tickets_;
    std::unordered_set<std::string> skipped_;
};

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

// arch_extract of a kOther archive. The reader gives one line per failed
// name in request order; a finished entry can still fail when the writer
// moves it into place, so the lines are laid out again by name: finished
// names take their move's outcome, folder names (not unsafe) and names
// whose target is kept (sink.skipped()) are skipped, and every other name
// owns the reader's next line.
Result<ExtractResult> arc_extract(const ExtractArgs& args, OpContext& ctx) {
    StagedWriter writer(args.out_dir);  // names below out_dir, resolved without following links
    ConflictResolver targets(args.out_dir, args.on_conflict);
    StagedSink sink(writer, targets);
    entry_names::NameEncoding encoding = args.encoding;
    if (encoding == entry_names::NameEncoding::kAuto)
        if (const auto stamp = GuessMemo::stamp(args.path))
            encoding = guess_memo().recall(*stamp).value_or(encoding);
    auto read = arc::extract(args.path, args.names, args.password, sink, ctx, encoding);
    // A cancelled extraction still moves the entries written whole, so that
    // no temporary stays behind.
    const std::vector<Result<void>> moved = writer.commit();
    if (!read) return fail(std::move(read).error());

    ExtractResult result;
    std::size_t next_line = 0;
    for (const std::string& n : args.names) {
        if (sink.skipped().contains(n)) {
            ++result.skipped;
            continue;
        }
        if (const auto it = sink.tickets().find(n); it != sink.tickets().end()) {
            if (const Result<void>& m = moved[it->second]; m) {
                ++result.ok;
            } else {
                ++result.failed;
                result.errors.push_back(msg::line_write(n, m.error().text));
            }
            continue;
        }
        if (entry_names::is_directory_name(n) && !entry_names::is_dangerous_name(n)) continue;
        if (next_line >= read->errors.size()) continue;  // not reached: the reader gave no line
        ++result.failed;
        result.errors.push_back(std::move(read->errors[next_line++]));
    }
    return result;
}

}  // namespace

std::span<const std::string_view> archive_suffixes() { return kArchiveSuffixes; }

ArchiveKind archive_kind(std::string_view path) {
    // Fully lower-cased, so that any spelling of the extension counts.
    const std::string lower = to_lower_full(path);
    if (lower.ends_with(".zip")) return ArchiveKind::kZip;
    if (lower.ends_with(".vl")) return ArchiveKind::kVl;
    if (has_arc_suffix(lower) || arc::looks_like_archive(std::string(path))) return ArchiveKind::kOther;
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
    const bool vl_rule = archive_kind(args.path) == ArchiveKind::kVl;
    // The relative target extraction would write, or nothing for a name it
    // refuses or does not write.
    const auto target_of = [&](const std::string& n) -> std::optional<std::string> {
        if (vl_rule) return safe_entry_name(n);
        if (entry_names::is_dangerous_name(n) || entry_names::is_directory_name(n)) return std::nullopt;
        return entry_names::relative_target(n);
    };
    TargetLookup lookup(args.out_dir);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < args.names.size(); ++i) {
        if (i % 4096 == 0 && ctx.cancelled()) return cancelled_failure();
        const auto t = target_of(args.names[i]);
        if (t && lookup.exists(*t)) out.push_back(args.names[i]);
    }
    return out;
}

Result<void> vle_encrypt(const CryptArgs& args, OpContext& ctx) {
    return vl::vle_encrypt(args.in_path, args.out_path, args.password, ctx);
}

Result<void> vle_decrypt(const CryptArgs& args, OpContext& ctx) {
    return vl::vle_decrypt(args.in_path, args.out_path, args.password, ctx);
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
