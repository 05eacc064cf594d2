#include "engine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "sevenz/sevenz_archive.hpp"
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

Result<std::vector<ArchEntry>> arc_list_libarchive(const ListArgs& args, std::string& damaged);

// A 7z archive (its first volume or after a stub) goes to the system's
// 7-Zip library in its confined helper when the machine has both: it
// decrypts and reads every filter, where libarchive decrypts nothing.
std::optional<sevenz::Source> sevenz_source(const std::string& path) {
    if (!sevenz::available()) return std::nullopt;
    auto set = arc::volume_set(path);
    if (!set) return std::nullopt;  // the libarchive route answers with its line
    const arc::Located found = arc::locate(set->front());
    if (found.kind != arc::Kind::sevenzip) return std::nullopt;
    return sevenz::Source{std::move(*set), found.offset, sevenz::Format::sevenzip};
}

// A ZIP with Deflate64 entries (Windows' own compressed folders write them
// for large files) goes whole to the helper, whose library decodes every
// ZIP method: one reader for the whole archive keeps one walk, and such
// archives come from one tool that writes no method the library lacks.
// A directory that cannot be read fails as the listing would (`failed`,
// when given); extraction then goes the usual way and says so itself.
std::optional<sevenz::Source> deflate64_source(const std::string& path, std::optional<Failure>* failed = nullptr) {
    constexpr std::uint16_t kDeflate64 = 9;
    if (!sevenz::available()) return std::nullopt;
    auto uses = zip_uses_method(path, kDeflate64);
    if (!uses && failed != nullptr) *failed = std::move(uses).error();
    if (!uses || !*uses) return std::nullopt;
    return sevenz::Source{{path}, 0, sevenz::Format::zip};
}

// Without the library, an encrypted 7z says what to install.
template <class T>
Result<T> name_missing_library(Result<T> r, const std::string& path) {
    if (r || r.error().kind != FailureKind::unsupported_encryption) return r;
    auto set = arc::volume_set(path);
    if (set && arc::locate(set->front()).kind == arc::Kind::sevenzip)
        return fail(FailureKind::unsupported_encryption, msg::kSevenZipLibraryMissing);
    return r;
}

// arch_list of a kOther archive.
Result<std::vector<ArchEntry>> arc_list(const ListArgs& args, std::string& damaged) {
    if (const auto src = sevenz_source(args.path)) {
        damaged.clear();
        return sevenz::list(*src, args.password);
    }
    return name_missing_library(arc_list_libarchive(args, damaged), args.path);
}

// arch_list of a kOther archive through libarchive.
Result<std::vector<ArchEntry>> arc_list_libarchive(const ListArgs& args, std::string& damaged) {
    OpContext none;  // listing reports nowhere and is not cancelled
    if (args.encoding != entry_names::NameEncoding::kAuto)
        return arc::list(args.path, args.password, none, args.encoding, nullptr, &damaged);
    const auto stamp = GuessMemo::stamp(args.path);
    entry_names::NameEncoding chosen = entry_names::NameEncoding::kAuto;
    auto listed = arc::list(args.path, args.password, none, args.encoding, &chosen, &damaged);
    if (listed && stamp && GuessMemo::stamp(args.path) == stamp) guess_memo().remember(*stamp, chosen);
    return listed;
}

// arch_extract of a kOther archive into `out_dir`, with the names' encoding
// its listing guessed where the file is unchanged since.
Result<ExtractResult> arc_extract(const ExtractArgs& args, const std::string& out_dir, OpContext& ctx,
                                  unpack::Output output) {
    if (const auto src = sevenz_source(args.path))
        return sevenz::extract(*src, args.names, out_dir, args.password, ctx, args.on_conflict, output);
    entry_names::NameEncoding encoding = args.encoding;
    if (encoding == entry_names::NameEncoding::kAuto)
        if (const auto stamp = GuessMemo::stamp(args.path))
            encoding = guess_memo().recall(*stamp).value_or(encoding);
    return name_missing_library(
        arc::extract(args.path, args.names, out_dir, args.password, ctx, args.on_conflict, encoding, output),
        args.path);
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
    {"7z", PackFormat::k7z, true, true},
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
        case PackFormat::kZip:
        case PackFormat::k7z: break;
    }
    return std::nullopt;
}

// One file at `out`, of a format whose writer does not cut volumes itself
// (.vl, 7z).
Result<CreateResult> create_one(const CreateArgs& args, const std::string& out, OpContext& ctx) {
    if (args.format == PackFormat::k7z)
        return sevenz::create(args.sources, out, args.password, args.encrypt_names.value_or(args.password.has_value()),
                              args.level, ctx);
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
        case ArchiveKind::kZip: {
            std::optional<Failure> failed;
            if (const auto src = deflate64_source(args.path, &failed)) {
                listed = sevenz::list(*src, args.password);
                break;
            }
            if (failed) return fail(std::move(*failed));
            return zip_list(args.path, args.encoding, sink);
        }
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

// args.names of args.path into `out_dir` (args.out_dir by default; the
// smart extraction's hidden folder), whatever args.smart says.
Result<ExtractResult> plain_extract(const ExtractArgs& args, OpContext& ctx,
                                    unpack::Output output = unpack::Output::write,
                                    const std::string* out_dir = nullptr) {
    const std::string& into = out_dir != nullptr ? *out_dir : args.out_dir;
    switch (archive_kind(args.path)) {
        case ArchiveKind::kZip:
            if (const auto src = deflate64_source(args.path))
                return sevenz::extract(*src, args.names, into, args.password, ctx, args.on_conflict, output);
            return zip_extract(args.path, args.names, into, args.password, ctx, args.on_conflict,
                               args.encoding, output);
        case ArchiveKind::kOther: return arc_extract(args, into, ctx, output);
        case ArchiveKind::kVl: break;
    }
    return vl_extract(args.path, args.names, into, args.password, ctx, args.on_conflict, output);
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

void remove_private(const std::string& folder) {
    const auto mine = private_folder();
    if (!mine || !folder.starts_with(*mine + "/") || folder.find("/..") != std::string::npos) return;
    remove_tree(folder);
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

namespace {

struct OpenedEntry {
    std::string folder;  // made for this opening alone
    std::string path;    // the written file, below `folder`
};

// entry_open's work: the entry written into a new folder of its own below
// the private folder; nothing is left after a failure.
Result<OpenedEntry> open_entry(const EntryOpenArgs& args, OpContext& ctx) {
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
    return OpenedEntry{*folder, *folder + "/" + req.path};
}

bool starts_with_bytes(std::span<const std::uint8_t> head, std::string_view magic, std::size_t at = 0) {
    if (head.size() < at || head.size() - at < magic.size()) return false;
    return std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
}

}  // namespace

Result<std::string> entry_open(const EntryOpenArgs& args, OpContext& ctx) {
    auto opened = open_entry(args, ctx);
    if (!opened) return fail(std::move(opened).error());
    return std::move(opened->path);
}

Result<EntriesOut> entries_out(const EntriesOutArgs& args, OpContext& ctx) {
    const unpack::NameRule rule = name_rule_of(args.path);
    EntriesOut out;
    for (const std::string& item : args.items) {
        // A folder's place is where a file of its name would go.
        std::string_view name = item;
        while (name.ends_with('/')) name.remove_suffix(1);
        const unpack::Request req = unpack::request_of(rule, name);
        if (name.empty() || req.what != unpack::Request::What::file)
            return fail(FailureKind::invalid_argument, msg::line_unsafe(item));
        out.paths.push_back(req.path);
    }
    auto mine = private_folder();
    if (!mine) return fail(std::move(mine).error());
    auto folder = make_hidden_folder(*mine, "drag");
    if (!folder) return fail(std::move(folder).error());
    out.folder = *folder;
    for (std::string& p : out.paths) p = out.folder + "/" + p;
    ExtractArgs x;
    x.path = args.path;
    x.names = args.names;
    x.out_dir = out.folder;
    x.password = args.password;
    x.encoding = args.encoding;
    auto r = plain_extract(x, ctx);
    if (!r || r->ok != args.names.size()) {
        remove_tree(out.folder);
        if (!r) return fail(std::move(r).error());
        const FailureKind kind = r->wrong_password.empty() ? FailureKind::damaged : FailureKind::wrong_password;
        return fail(kind, r->errors.empty() ? msg::line_missing(args.names.empty() ? args.path : args.names.front())
                                            : r->errors.front());
    }
    // A folder with no file below it is still given as one.
    for (const std::string& p : out.paths) {
        struct stat st;
        if (::lstat(p.c_str(), &st) == 0) continue;
        if (auto made = create_parent_dirs(p + "/x"); !made) {
            remove_tree(out.folder);
            return fail(std::move(made).error());
        }
    }
    return out;
}

std::string_view sniff_image_type(std::span<const std::uint8_t> head) {
    if (starts_with_bytes(head, "\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts_with_bytes(head, "\xff\xd8\xff")) return "image/jpeg";
    if (starts_with_bytes(head, "GIF87a") || starts_with_bytes(head, "GIF89a")) return "image/gif";
    // "RIFF", the chunk's length (u32 LE), "WEBP"
    if (starts_with_bytes(head, "RIFF") && starts_with_bytes(head, "WEBP", 8)) return "image/webp";
    // "BM", file size (u32), reserved (u32), data offset (u32), then the
    // info header's own size (u32 LE), one of the few sizes Windows defined:
    // two letters alone start too many text files.
    if (starts_with_bytes(head, "BM") && head.size() >= 18) {
        const std::uint32_t info = std::uint32_t(head[14]) | std::uint32_t(head[15]) << 8 |
                                   std::uint32_t(head[16]) << 16 | std::uint32_t(head[17]) << 24;
        for (const std::uint32_t known : {12u, 40u, 52u, 56u, 64u, 108u, 124u})
            if (info == known) return "image/bmp";
    }
    return {};
}

bool peek_text(std::span<const std::uint8_t> head, bool complete, EntryPeek& out) {
    std::string_view raw(reinterpret_cast<const char*>(head.data()), head.size());
    // Binary content shows itself early: a NUL, or more than one byte in a
    // hundred a control character no text uses.
    std::size_t odd = 0;
    for (const char c : raw) {
        const auto b = static_cast<unsigned char>(c);
        if (b == 0) return false;
        if (b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != 0x1b) ++odd;
    }
    if (odd * 100 > raw.size()) return false;
    out.truncated = !complete;
    if (starts_with_bytes(head, "\xef\xbb\xbf")) raw.remove_prefix(3);
    // A head cut inside a character: the character's first bytes go.
    std::string_view whole = raw;
    if (!complete) {
        std::size_t back = 0;
        while (back < 4 && back < whole.size() && (static_cast<unsigned char>(whole[whole.size() - 1 - back]) & 0xC0) == 0x80)
            ++back;
        if (back < whole.size()) {
            const auto lead = static_cast<unsigned char>(whole[whole.size() - 1 - back]);
            const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (length > back + 1) whole = whole.substr(0, whole.size() - 1 - back);
        }
    }
    if (is_valid_utf8(whole)) {
        out.text = std::string(whole);
        out.encoding = "utf-8";
        return true;
    }
    // Legacy text: the lines weighed like the names of one archive.
    entry_names::NameGuess guess;
    for (std::size_t at = 0; at < raw.size() && !guess.full();) {
        std::size_t end = raw.find('\n', at);
        if (end == std::string_view::npos) end = raw.size();
        guess.add(raw.substr(at, end - at));
        at = end + 1;
    }
    using E = entry_names::NameEncoding;
    const E e = guess.result();
    static constexpr std::pair<E, std::string_view> kNames[] = {
        {E::kUtf8, "utf-8"},   {E::kGbk, "gbk"},     {E::kBig5, "big5"},   {E::kShiftJis, "shift_jis"},
        {E::kEucKr, "euc-kr"}, {E::kCp437, "cp437"}, {E::kCp866, "cp866"}, {E::kWindows1252, "windows-1252"},
    };
    out.encoding = "utf-8";
    for (const auto& [k, name] : kNames)
        if (k == e) out.encoding = name;
    // decode_entry_name replaces what does not decode (a character cut at
    // the head's end among it) with U+FFFD.
    out.text = e == E::kUtf8 ? utf8_lossy(raw) : entry_names::decode_entry_name(raw, false, e);
    return true;
}

Result<EntryPeek> entry_peek(const EntryOpenArgs& args, OpContext& ctx) {
    auto opened = open_entry(args, ctx);
    if (!opened) return fail(std::move(opened).error());
    struct Gone {
        const std::string& folder;
        ~Gone() { remove_tree(folder); }
    } gone{opened->folder};
    EntryPeek peek;
    // A link entry is looked at as what it is, never followed: its facts only.
    struct stat st;
    if (::lstat(opened->path.c_str(), &st) != 0) return os_failure(msg::kStatFailed, errno);
    peek.size = std::uint64_t(st.st_size);
    peek.mtime = std::int64_t(st.st_mtim.tv_sec);
    if (!S_ISREG(st.st_mode)) return peek;
    const Fd f(open_for_reading(opened->path));
    if (f.fd < 0) return os_failure(msg::kCannotOpen, errno);
    // Enough for any image shown whole, else for the text's head.
    const std::size_t want = std::size_t(std::min<std::uint64_t>(peek.size, std::max(kPeekImageBytes, kPeekTextBytes)));
    peek.bytes.resize(want);
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::read(f.fd, peek.bytes.data() + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_failure(msg::kReadFailed, errno);
        if (n == 0) break;
        got += std::size_t(n);
    }
    peek.bytes.resize(got);
    const std::span<const std::uint8_t> all(peek.bytes.data(), peek.bytes.size());
    peek.type = std::string(sniff_image_type(all));
    if (!peek.type.empty() && peek.size <= kPeekImageBytes && got == peek.size) {
        peek.kind = EntryPeek::Kind::image;
        return peek;
    }
    peek.type.clear();
    const std::span<const std::uint8_t> head = all.first(std::min(all.size(), kPeekTextBytes));
    if (sniff_image_type(all).empty() && peek_text(head, head.size() == peek.size, peek))
        peek.kind = EntryPeek::Kind::text;
    peek.bytes.clear();
    return peek;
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
    const SmartShape shape = args.own_folder ? SmartShape{SmartShape::How::folder, archive_stem(args.path), true}
                                             : smart_shape(args.path, args.names, parent);
    // The requested names are not copied: 250,000 of them are a dozen MiB.
    if (shape.how == SmartShape::How::here) {
        auto r = plain_extract(args, ctx);
        if (r) r->placed = r->again_dir = parent;
        return r;
    }
    // Everything is written into a hidden folder first, so that a failed or
    // cancelled job leaves nothing half-filled and the final name is taken
    // only once it is known to be free.
    auto hidden = make_hidden_folder(parent, archive_stem(args.path));
    if (!hidden) return fail(std::move(hidden).error());
    auto r = plain_extract(args, ctx, unpack::Output::write, &*hidden);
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
    // The helper's start costs about what listing does: one walk, no
    // listing before it.
    const ArchiveKind kind = archive_kind(args.path);
    if (const auto src = kind == ArchiveKind::kOther ? sevenz_source(args.path)
                         : kind == ArchiveKind::kZip ? deflate64_source(args.path)
                                                     : std::nullopt)
        return sevenz::test(*src, args.password, ctx);
    ArchEntryList listed;
    if (auto r = arch_list(ListArgs{args.path, args.password, args.encoding}, listed); !r) return fail(std::move(r).error());
    ExtractArgs x;
    x.path = args.path;
    x.password = args.password;
    x.encoding = args.encoding;
    x.names.reserve(listed.entries.size());
    for (ArchEntry& e : listed.entries) x.names.push_back(std::move(e.name));
    listed.entries = {};  // its room too: a test of 250,000 entries would hold it throughout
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
        case ArchiveKind::kZip:
            if (const auto src = deflate64_source(args.path)) return sevenz::check_password(*src, args.password, ctx);
            return zip_check_password(args.path, args.password, ctx, args.encoding);
        case ArchiveKind::kOther: {
            if (const auto src = sevenz_source(args.path)) return sevenz::check_password(*src, args.password, ctx);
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
