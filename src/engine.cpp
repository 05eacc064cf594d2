#include "engine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "base/text.hpp"
#include "crypto/vle.hpp"
#include "vl/classify.hpp"
#include "vl/create.hpp"
#include "vl/extract.hpp"
#include "zip/zip_archive.hpp"

namespace vl::engine {

ArchiveKind archive_kind(std::string_view path) {
    // Fully lower-cased, so that any spelling of the extension counts.
    return to_lower_full(path).ends_with(".zip") ? ArchiveKind::kZip : ArchiveKind::kVl;
}

Result<CreateResult> arch_create(const CreateArgs& args, OpContext& ctx) {
    return vl::arch_create(args.sources, args.out_path, args.password, ctx);
}

Result<std::vector<ArchEntry>> arch_list(const ListArgs& args) {
    if (archive_kind(args.path) == ArchiveKind::kZip) return zip_list(args.path);
    return vl_list(args.path, args.password);
}

Result<ExtractResult> arch_extract(const ExtractArgs& args, OpContext& ctx) {
    if (archive_kind(args.path) == ArchiveKind::kZip) return zip_extract(args.path, args.names, args.out_dir, ctx);
    return vl_extract(args.path, args.names, args.out_dir, args.password, ctx);
}

Result<void> vle_encrypt(const CryptArgs& args, OpContext& ctx) {
    return vl::vle_encrypt(args.in_path, args.out_path, args.password, ctx);
}

Result<void> vle_decrypt(const CryptArgs& args, OpContext& ctx) {
    return vl::vle_decrypt(args.in_path, args.out_path, args.password, ctx);
}

namespace {

// Adds the regular files under `root` (a folder) to `stat`. Folders wait on
// a stack as paths, so only one is open at a time however deep the tree; an
// entry is looked at through its folder's descriptor without following a
// link. Stops early once the command is cancelled (the caller then fails).
void scan_folder(const std::string& root, std::string_view base, PathStat& stat, OpContext& ctx,
                 std::uint64_t done, std::uint64_t total) {
    struct Pending {
        std::string full;  // as the system is given it
        std::string name;  // base/rel, as arch_create names the entries inside
    };
    std::vector<Pending> stack;
    stack.push_back(Pending{root, std::string(base)});
    while (!stack.empty()) {
        Pending folder = std::move(stack.back());
        stack.pop_back();
        if (ctx.cancelled()) return;
        ctx.report("scan", done, total, folder.full);
        const int fd = ::open(folder.full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;  // unreadable: what it holds stays uncounted
        DIR* d = ::fdopendir(fd);
        if (d == nullptr) {
            ::close(fd);
            continue;
        }
        const std::string prefix = folder.full.ends_with('/') ? folder.full : folder.full + "/";
        while (const dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            if (ctx.cancelled()) break;
            struct stat st{};
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            std::string name = folder.name + "/" + e->d_name;
            if (S_ISDIR(st.st_mode)) {
                stack.push_back(Pending{prefix + e->d_name, std::move(name)});
            } else if (S_ISREG(st.st_mode)) {
                stat.size = add_capped(stat.size, static_cast<std::uint64_t>(st.st_size));
                ++stat.files;
                if (classify_name(utf8_lossy(name)) == kStored) ++stat.stored;
            }
        }
        ::closedir(d);
    }
}

// Last component of a POSIX path ("" for "/"), the name arch_create gives a source.
std::string_view last_part(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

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
                std::string_view base = last_part(p);
                scan_folder(p, base.empty() || base == "/" ? "folder" : base, stat, ctx, out.size(), total);
                if (ctx.cancelled()) return cancelled_failure();
            } else if (S_ISREG(st.st_mode)) {
                stat.size = static_cast<std::uint64_t>(st.st_size);
                stat.files = 1;
                if (classify_name(utf8_lossy(last_part(p))) == kStored) stat.stored = 1;
            }
        }
        out.push_back(std::move(stat));
        ctx.report("scan", out.size(), total, p);
    }
    return out;
}

ClassInfo classify_file(const ClassifyArgs& args) { return vl::classify_file(args.path); }

}  // namespace vl::engine
