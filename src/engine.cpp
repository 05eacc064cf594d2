#include "engine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <memory>
#include <optional>
#include <utility>

#include "arc/arc_archive.hpp"
#include "arc/detect.hpp"
#include "arc/tar_writer.hpp"
#include "base/entry_names.hpp"
#include "base/io/conflict.hpp"
#include "base/messages.hpp"
#include "base/text.hpp"
#include "base/io/fd.hpp"
#include "base/io/read.hpp"
#include "base/io/tree.hpp"
#include "base/io/volumes.hpp"
#include "base/io/write.hpp"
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
Result<std::vector<ArchEntry>> arc_list(const ListArgs& args, std::string& damaged) {
    OpContext none;  // listing reports nowhere and is not cancelled
    if (args.encoding != entry_names::NameEncoding::kAuto)
        return arc::list(args.path, args.password, none, args.encoding, nullptr, &damaged);
    const auto stamp = GuessMemo::stamp(args.path);
    entry_names::NameEncoding chosen = entry_names::NameEncoding::kAuto;
    auto listed = arc::list(args.path, args.password, none, args.encoding, &chosen, &damaged);
    if (listed && stamp && GuessMemo::stamp(args.path) == stamp) guess_memo().remember(*stamp, chosen);
    return listed;
}

// arch_extract of a kOther archive, with the names' encoding its listing
// guessed where the file is unchanged since.
Result<ExtractResult> arc_extract(const ExtractArgs& args, OpContext& ctx,
                                  unpack::Output output = unpack::Output::write) {
    entry_names::NameEncoding encoding = args.encoding;
    if (encoding == entry_names::NameEncoding::kAuto)
        if (const auto stamp = GuessMemo::stamp(args.path))
            encoding = guess_memo().recall(*stamp).value_or(encoding);
    return arc::extract(args.path, args.names, args.out_dir, args.password, ctx, args.on_conflict, encoding, output);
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

namespace {

constexpr PackFormatInfo kPackFormats[] = {
    {"vl", PackFormat::kVl, true, false},         {"zip", PackFormat::kZip, true, true},
    {"tar", PackFormat::kTar, false, true},       {"tar.gz", PackFormat::kTarGz, false, true},
    {"tar.xz", PackFormat::kTarXz, false, true},  {"tar.zst", PackFormat::kTarZst, false, true},
};

std::optional<arc::TarFilter> tar_filter(PackFormat f) {
    switch (f) {
        case PackFormat::kTar: return arc::TarFilter::none;
        case PackFormat::kTarGz: return arc::TarFilter::gzip;
        case PackFormat::kTarXz: return arc::TarFilter::xz;
        case PackFormat::kTarZst: return arc::TarFilter::zstd;
        case PackFormat::kVl:
        case PackFormat::kZip: break;
    }
    return std::nullopt;
}

// One file at `out`, of a format whose writer does not cut volumes itself
// (.vl; a 7z writer joins here).
Result<CreateResult> create_one(const CreateArgs& args, const std::string& out, OpContext& ctx) {
    return vl::arch_create(args.sources, out, args.password, ctx, args.level);
}

// Cuts the finished archive at `whole` into the volumes of args.out_path.
Result<CreateResult> cut_into_volumes(CreateResult made, const std::string& whole, const CreateArgs& args,
                                      OpContext& ctx) {
    auto cut = cut_file(whole, args.out_path, args.volume_size, ctx);
    if (!cut) return fail(std::move(cut).error());
    made.out_path = std::move(cut->first);
    made.volumes = cut->second;
    return made;
}

}  // namespace

std::span<const PackFormatInfo> pack_formats() { return kPackFormats; }

std::optional<PackFormat> pack_format_from(std::string_view name) {
    for (const PackFormatInfo& f : kPackFormats)
        if (f.name == name) return f.format;
    return std::nullopt;
}

Result<CreateResult> arch_create(const CreateArgs& args, OpContext& ctx) {
    for (const PackFormatInfo& f : kPackFormats) {
        if (f.format != args.format) continue;
        if (!f.password && args.password) return fail(FailureKind::invalid_argument, msg::kFormatNoPassword);
        // A .vl set could not be opened again here: its reader takes one file.
        if (!f.volumes && args.volume_size != 0) return fail(FailureKind::invalid_argument, msg::kFormatNoVolumes);
    }
    if (const auto filter = tar_filter(args.format))
        return arc::tar_create(args.sources, args.out_path, *filter, args.level, args.volume_size, ctx);
    if (args.format == PackFormat::kZip)
        return zip_create(args.sources, args.out_path, args.password, ctx, args.level, 0, args.volume_size);
    if (args.volume_size == 0) return create_one(args, args.out_path, ctx);
    // A writer that does not cut as it writes: the archive is written whole
    // under a hidden name beside the output, then cut; the hidden file goes
    // whatever happens.
    if (auto made = create_parent_dirs(args.out_path); !made) return fail(std::move(made).error());
    const std::size_t slash = args.out_path.find_last_of('/');
    const std::string whole = (slash == std::string::npos ? std::string() : args.out_path.substr(0, slash + 1)) +
                              temp_leaf(slash == std::string::npos ? args.out_path : args.out_path.substr(slash + 1));
    auto made = create_one(args, whole, ctx);
    if (!made) return made;
    auto cut = cut_into_volumes(std::move(*made), whole, args, ctx);
    (void)::unlink(whole.c_str());
    return cut;
}

Result<void> arch_list(const ListArgs& args, ArchEntrySink& sink) {
    Result<std::vector<ArchEntry>> listed;
    std::string damaged;
    switch (archive_kind(args.path)) {
        case ArchiveKind::kZip: return zip_list(args.path, args.encoding, sink);
        case ArchiveKind::kOther: listed = arc_list(args, damaged); break;
        case ArchiveKind::kVl: listed = vl_list(args.path, args.password); break;
    }
    if (!listed) return fail(std::move(listed).error());
    sink.expect(listed->size());
    for (const auto& e : *listed) sink.add(e);
    if (!damaged.empty()) sink.mark_damaged(damaged);
    return {};
}

Result<std::vector<ArchEntry>> arch_list(const ListArgs& args) {
    ArchEntryList list;
    if (auto r = arch_list(args, list); !r) return fail(std::move(r).error());
    return std::move(list.entries);
}

namespace {

bool ends_with_ascii_nocase(std::string_view s, std::string_view lower_suffix) {
    if (s.size() < lower_suffix.size()) return false;
    const std::string_view tail = s.substr(s.size() - lower_suffix.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != lower_suffix[i]) return false;
    }
    return true;
}

// ".NNN" at the end, digits only: a volume's number.
std::size_t volume_number_length(std::string_view s) {
    const std::size_t dot = s.find_last_of('.');
    if (dot == std::string_view::npos || dot + 1 == s.size()) return 0;
    for (std::size_t i = dot + 1; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return 0;
    return s.size() - dot;
}

std::string_view drop_suffix(std::string_view s, std::size_t n) { return s.substr(0, s.size() - n); }

Result<ExtractResult> plain_extract(const ExtractArgs& args, OpContext& ctx,
                                    unpack::Output output = unpack::Output::write) {
    switch (archive_kind(args.path)) {
        case ArchiveKind::kZip:
            return zip_extract(args.path, args.names, args.out_dir, args.password, ctx, args.on_conflict,
                               args.encoding, output);
        case ArchiveKind::kOther: return arc_extract(args, ctx, output);
        case ArchiveKind::kVl: break;
    }
    return vl_extract(args.path, args.names, args.out_dir, args.password, ctx, args.on_conflict, output);
}

unpack::NameRule name_rule_of(const std::string& path) {
    return archive_kind(path) == ArchiveKind::kVl ? unpack::NameRule::own : unpack::NameRule::foreign;
}

bool exists_below(const std::string& parent, const std::string& leaf) {
    struct stat st;
    return ::lstat((parent + "/" + leaf).c_str(), &st) == 0;
}

std::string free_leaf(const std::string& parent, const std::string& name, bool folder) {
    for (unsigned k = 1;; ++k) {
        std::string leaf = k == 1 ? name : folder ? name + " (" + std::to_string(k) + ")" : numbered_name(name, k);
        if (k == 10000 || !exists_below(parent, leaf)) return leaf;
    }
}

}  // namespace

std::string archive_stem(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string_view s = leaf;
    // A volume's number first: "a.7z.001", "a.zip.001", "x.split.003".
    if (const std::size_t n = volume_number_length(s)) {
        s = drop_suffix(s, n);
        if (ends_with_ascii_nocase(s, ".split")) s = drop_suffix(s, 6);
    }
    std::size_t best = 0;
    for (const std::string_view suffix : kArchiveSuffixes)
        if (suffix.size() + 1 > best && s.size() > suffix.size() + 1 && ends_with_ascii_nocase(s, suffix) &&
            s[s.size() - suffix.size() - 1] == '.')
            best = suffix.size() + 1;
    const bool rar = best == 4 && ends_with_ascii_nocase(s, ".rar");
    s = drop_suffix(s, best);
    // "x.part1.rar", "x.part01.rar"
    if (rar)
        if (const std::size_t dot = s.find_last_of('.'); dot != std::string_view::npos) {
            const std::string_view part = s.substr(dot);
            bool digits = part.size() > 5 && ends_with_ascii_nocase(part.substr(0, 5), ".part");
            for (std::size_t i = 5; digits && i < part.size(); ++i) digits = part[i] >= '0' && part[i] <= '9';
            if (digits) s = s.substr(0, dot);
        }
    if (s.empty() || s == "." || s == "..") return std::string(leaf);
    return std::string(s);
}

SmartShape smart_shape(const std::string& path, const std::vector<std::string>& names, const std::string& parent) {
    if (missing_or_empty_folder(parent)) return {};
    const unpack::NameRule rule = name_rule_of(path);
    std::optional<std::string> top;
    bool top_is_folder = false, several = false;
    for (const std::string& n : names) {
        const unpack::Request req = unpack::request_of(rule, n);
        if (req.what == unpack::Request::What::unsafe || req.path.empty()) continue;
        const std::size_t slash = req.path.find('/');
        const std::string_view first = std::string_view(req.path).substr(0, slash);
        const bool folder = slash != std::string::npos || req.what == unpack::Request::What::folder;
        if (!top) {
            top = std::string(first);
        } else if (*top != first) {
            several = true;
            break;
        }
        top_is_folder = top_is_folder || folder;
    }
    if (top && !several) return {SmartShape::How::top, std::move(*top), top_is_folder};
    return {SmartShape::How::folder, archive_stem(path), true};
}

std::vector<std::string> archive_volumes(const std::string& path) {
    if (archive_kind(path) != ArchiveKind::kOther) return {path};
    auto set = arc::volume_set(path);
    if (!set) return {path};
    return std::move(*set);
}

namespace {

// The parent of every process's private folder, checked: a folder (not a
// link) owned by this user and closed to everyone else.
Result<std::string> private_root() {
    std::string base;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run == '/') base = run;
    else if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/') base = cache;
    else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') base = std::string(home) + "/.cache";
    else return os_failure(msg::kMkdirFailed, ENOENT);
    if (auto made = create_parent_dirs(base + "/x"); !made) return fail(std::move(made).error());
    const std::string root = base + "/vorla-open";
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return os_failure(msg::kMkdirFailed, errno);
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) return os_failure(msg::kMkdirFailed, errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return os_failure(msg::kMkdirFailed, EPERM);
    if ((st.st_mode & 077) != 0 && ::chmod(root.c_str(), 0700) != 0) return os_failure(msg::kMkdirFailed, errno);
    return root;
}

std::mutex g_private_mutex;
std::string g_private;  // this process's folder, once made

}  // namespace

Result<std::string> private_folder() {
    const std::lock_guard lock(g_private_mutex);
    if (!g_private.empty()) return g_private;
    auto root = private_root();
    if (!root) return fail(std::move(root).error());
    auto made = make_hidden_folder(*root, std::to_string(::getpid()));
    if (!made) return fail(std::move(made).error());
    if (::chmod(made->c_str(), 0700) != 0) {
        remove_tree(*made);
        return os_failure(msg::kMkdirFailed, errno);
    }
    g_private = *made;
    return g_private;
}

void clean_private_folders(bool own) {
    auto root = private_root();
    if (!root) return;
    DIR* d = ::opendir(root->c_str());
    if (d == nullptr) return;
    std::vector<std::string> gone;
    while (const dirent* e = ::readdir(d)) {
        // ".<pid>.<random>.vlpart", as make_hidden_folder names it
        const std::string_view n = e->d_name;
        if (n.size() < 3 || n[0] != '.' || !n.ends_with(".vlpart")) continue;
        const std::size_t dot = n.find('.', 1);
        if (dot == std::string_view::npos) continue;
        long pid = 0;
        bool digits = dot > 1;
        for (std::size_t i = 1; i < dot && digits; ++i) {
            digits = n[i] >= '0' && n[i] <= '9';
            pid = pid * 10 + (n[i] - '0');
        }
        if (!digits || pid <= 0) continue;
        const bool mine = pid == ::getpid();
        const bool dead = !mine && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
        if ((mine && own) || dead) gone.emplace_back(*root + "/" + std::string(n));
    }
    ::closedir(d);
    for (const std::string& p : gone) remove_tree(p);
    if (own) {
        const std::lock_guard lock(g_private_mutex);
        g_private.clear();
    }
}

Result<std::string> entry_open(const EntryOpenArgs& args, OpContext& ctx) {
    const unpack::Request req = unpack::request_of(name_rule_of(args.path), args.name);
    if (req.what != unpack::Request::What::file)
        return fail(FailureKind::invalid_argument, msg::line_unsafe(args.name));
    auto mine = private_folder();
    if (!mine) return fail(std::move(mine).error());
    // A folder per opening: the same name opened twice, or two entries of
    // one name from two archives, never meet.
    auto folder = make_hidden_folder(*mine, "open");
    if (!folder) return fail(std::move(folder).error());
    ExtractArgs x;
    x.path = args.path;
    x.names = {args.name};
    x.out_dir = *folder;
    x.password = args.password;
    x.encoding = args.encoding;
    auto r = plain_extract(x, ctx);
    if (!r) {
        remove_tree(*folder);
        return fail(std::move(r).error());
    }
    if (r->ok != 1) {
        remove_tree(*folder);
        const FailureKind kind = r->wrong_password.empty() ? FailureKind::damaged : FailureKind::wrong_password;
        return fail(kind, r->errors.empty() ? msg::line_missing(args.name) : r->errors.front());
    }
    return *folder + "/" + req.path;
}

Destination extract_destination(const DestinationArgs& args) {
    const SmartShape shape = smart_shape(args.path, args.names, args.parent);
    if (shape.how == SmartShape::How::here) return {shape.how, args.parent};
    return {shape.how, args.parent + "/" + free_leaf(args.parent, shape.name, shape.top_is_folder),
            shape.top_is_folder};
}

Result<ExtractResult> arch_extract(const ExtractArgs& args, OpContext& ctx) {
    if (!args.smart) return plain_extract(args, ctx);
    const std::string& parent = args.out_dir;
    const SmartShape shape = smart_shape(args.path, args.names, parent);
    ExtractArgs inner = args;
    inner.smart = false;
    if (shape.how == SmartShape::How::here) {
        auto r = plain_extract(inner, ctx);
        if (r) r->placed = r->again_dir = parent;
        return r;
    }
    // Everything is written into a hidden folder first, so that a failed or
    // cancelled job leaves nothing half-filled and the final name is taken
    // only once it is known to be free.
    auto hidden = make_hidden_folder(parent, archive_stem(args.path));
    if (!hidden) return fail(std::move(hidden).error());
    inner.out_dir = *hidden;
    auto r = plain_extract(inner, ctx);
    if (!r) {
        remove_tree(*hidden);
        return r;
    }
    if (shape.how == SmartShape::How::top) {
        const std::string from = *hidden + "/" + shape.name;
        if (!exists_below(*hidden, shape.name)) {  // nothing came out
            remove_tree(*hidden);
            return r;
        }
        auto leaf = move_to_free_name(from, parent, shape.name, shape.top_is_folder);
        remove_tree(*hidden);
        if (!leaf) return fail(std::move(leaf).error());
        r->placed = parent + "/" + *leaf;
        if (*leaf == shape.name) r->again_dir = parent;
        return r;
    }
    if (r->ok == 0 && !args.names.empty() && missing_or_empty_folder(*hidden)) {
        remove_tree(*hidden);
        return r;
    }
    auto leaf = move_to_free_name(*hidden, parent, shape.name, true);
    if (!leaf) {
        remove_tree(*hidden);
        return fail(std::move(leaf).error());
    }
    r->placed = r->again_dir = parent + "/" + *leaf;
    return r;
}

Result<ExtractResult> arch_test(const TestArgs& args, OpContext& ctx) {
    if (ctx.cancelled()) return cancelled_failure();
    ArchEntryList listed;
    if (auto r = arch_list(ListArgs{args.path, args.password, args.encoding}, listed); !r) return fail(std::move(r).error());
    ExtractArgs x;
    x.path = args.path;
    x.password = args.password;
    x.encoding = args.encoding;
    x.names.reserve(listed.entries.size());
    for (ArchEntry& e : listed.entries) x.names.push_back(std::move(e.name));
    listed.entries.clear();
    return plain_extract(x, ctx, unpack::Output::discard);
}

Result<std::vector<std::string>> extract_conflicts(const ConflictArgs& args, OpContext& ctx) {
    // The name rule extraction applies: the targets it would write.
    const unpack::NameRule rule = name_rule_of(args.path);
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
            std::string damaged;  // what it lists opens without a password all the same
            auto listed = arc_list(list, damaged);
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
