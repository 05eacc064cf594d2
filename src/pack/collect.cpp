/*
 * Turns source paths into a flat list of items, each pairing an entry name with the raw path to
 * open. collect checks each source, adds files directly and hands folders to walk_folder, which
 * reports items through a callback as it finds them. Inside a folder, unreadable things are
 * skipped, while a bad source fails the whole call. Count and name limits are applied once the
 * list is complete.
 */
#include <cerrno>
#include "pack/collect.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

#include "base/entry_names.hpp"
#include "base/messages.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace vl {
namespace {


// The names in a folder in the order the file system returns them, or
// nullopt when it cannot be opened. A read error ends the listing early.
std::optional<std::vector<std::string>> list_dir(int fd) {
    // On success the DIR owns fd and closedir closes it; on failure it is closed by hand. Either
    // way the caller must not use or close fd afterwards.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // The name is copied because the next readdir may overwrite the entry.
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    return names;
}

FileItem item_of(std::string name, std::string path, const struct stat& st, bool folder = false) {
    // A folder's st_size measures its directory data, not content, so it is recorded as 0.
    return FileItem{std::move(name), std::move(path), folder ? 0 : static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtime), static_cast<std::uint32_t>(st.st_mode), folder};
}

// An empty folder's item, when asked for and its name is safe.
void add_folder(const std::string& name, const std::string& full, const struct stat& st, bool wanted,
                const std::function<void(FileItem&&)>& each) {
    if (!wanted) return;
    auto safe = entry_names::safe_entry_name(name);
    // The "/" is added after the safety check, so the check sees the plain name.
    if (safe) each(item_of(*safe + "/", full, st, true));
}

}  // namespace

// An explicit stack keeps deep trees off the call stack and holds no folder
// open while its children are visited.
void walk_folder(const std::string& root, const std::string& base, bool empty_folders, const OpContext& ctx,
                 const std::function<void(FileItem&&)>& each,
                 const std::function<void(const std::string& folder)>& entering) {
    // One folder on the path being walked: rel is its raw path below the root (empty for the root
    // itself), and next indexes the child to visit next.
    struct Level {
        std::string rel;
        std::vector<std::string> children;
        std::size_t next = 0;
    };
    if (entering) entering(root);
    const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // root may be a link
    if (root_fd < 0) return;
    struct stat root_st{};
    // This has to come before list_dir, which uses up the descriptor. If it fails, the root's item
    // gets zero time and mode.
    if (::fstat(root_fd, &root_st) != 0) root_st = {};
    auto top = list_dir(root_fd);
    if (!top) return;
    if (top->empty()) add_folder(base, root, root_st, empty_folders, each);
    // A root of "/" already ends in a slash, so its child "etc" becomes "/etc" and not "//etc".
    const std::string prefix = root.ends_with('/') ? root : root + "/";
    std::vector<Level> stack;
    stack.push_back(Level{std::string(), std::move(*top)});
    while (!stack.empty()) {
        // Asked once per child or finished folder. The return carries no error, so the caller has
        // to ask ctx again.
        if (ctx.cancelled()) return;
        Level& level = stack.back();
        if (level.next == level.children.size()) {
            stack.pop_back();
            continue;
        }
        // Both child and level refer into the stack, so neither may be used after the push_back
        // below, which can move its elements.
        const std::string& child = level.children[level.next++];
        std::string rel = level.rel.empty() ? child : level.rel + "/" + child;
        // The path keeps the raw bytes so that it can be opened; only the entry name goes through
        // utf8_lossy.
        std::string full = prefix + rel;
        struct stat st{};
        // lstat describes a link itself, so a link to a folder never enters the branch below and
        // cannot lead the walk into a cycle.
        if (::lstat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (entering) entering(full);
            // O_NOFOLLOW makes the open fail if the folder was replaced by a link since the lstat.
            const int fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            auto kids = list_dir(fd);
            if (!kids) continue;
            // Only a folder with no names at all counts as empty; one whose children are all
            // skipped yields no item.
            if (kids->empty()) add_folder(base + "/" + utf8_lossy(rel), full, st, empty_folders, each);
            stack.push_back(Level{std::move(rel), std::move(*kids)});
            continue;
        }
        // For a link, st is overwritten with its target's data, so size, time and mode describe
        // the target. A dangling link fails here.
        if (S_ISLNK(st.st_mode) && ::stat(full.c_str(), &st) != 0) continue;
        // Drops links to folders as well as pipes, sockets and devices.
        if (!S_ISREG(st.st_mode)) continue;
        // safe_entry_name also turns "\" into "/".
        auto safe = entry_names::safe_entry_name(base + "/" + utf8_lossy(rel));
        if (!safe) continue;
        each(item_of(std::move(*safe), std::move(full), st));
    }
}

std::string source_name(std::string_view path, std::string_view fallback) {
    const auto last = paths::last_component(path);
    return last ? utf8_lossy(*last) : std::string(fallback);
}

Result<std::vector<FileItem>> collect(const std::vector<std::string>& sources, const CollectLimits& limits,
                                      const OpContext& ctx) {
    std::vector<FileItem> items;
    bool any_item = false;
    for (const std::string& s : sources) {
        if (ctx.cancelled()) return cancelled_failure();
        struct stat st{};
        // A NUL cannot be part of a path; the system would see a shorter one.
        if (s.find('\0') != std::string::npos) return fail(FailureKind::not_found, std::string(msg::kNoSuchPath) + s);
        // stat follows links, so a source that is itself a link counts as its target, even when
        // that is a folder.
        if (::stat(s.c_str(), &st) != 0) {
            // Saved at once, since building the message could change errno.
            const int err = errno;
            return fail(Failure{err == ENOENT ? FailureKind::not_found : kind_of_errno(err), err,
                                std::string(msg::kNoSuchPath) + s});
        }
        const std::size_t before = items.size();
        // A source of another kind, such as a device, adds nothing and is no error by itself.
        if (S_ISREG(st.st_mode)) {
            items.push_back(item_of(source_name(s, "file"), s, st));
        } else if (S_ISDIR(st.st_mode)) {
            walk_folder(s, source_name(s, "folder"), limits.empty_folders, ctx,
                        [&](FileItem&& item) { items.push_back(std::move(item)); });
            // A cancelled walk returns just like a complete one; without this check a partial list
            // could pass as the full result.
            if (ctx.cancelled()) return cancelled_failure();
        }
        any_item = any_item || items.size() > before;
    }
    // Empty folders, where asked for, are worth an archive of their own.
    if (!any_item) return fail(FailureKind::invalid_argument, msg::kNothingToPack);
    // Exactly max_count items still pass. Names below are measured in bytes, including a folder's
    // closing "/".
    if (items.size() > limits.max_count) return fail(FailureKind::too_large, msg::kTooManyEntries);
    for (const auto& it : items)
        if (it.name.size() > limits.max_name_len) return fail(FailureKind::too_large, msg::kNameTooLong);
    return items;
}

}  // namespace vl
