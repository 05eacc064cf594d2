/*
 * Makes, moves and removes whole folders, so that an extraction can work in a hidden folder and
 * then either give it a free name or delete it. The two naming functions try a name and go on to
 * another when it turns out to be taken, up to a fixed number of tries. Removal goes depth first
 * through open descriptors and passes over what it cannot delete.
 */
#include "base/io/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/io/conflict.hpp"
#include "base/io/fd.hpp"
#include "base/io/write.hpp"
#include "base/messages.hpp"

namespace vl {
namespace {

// Empties the folder open as `dir` (its descriptor is taken over), depth
// first, never through a link: every folder below is opened with
// O_NOFOLLOW relative to its parent.
void empty_folder(int dir) {
    DIR* d = ::fdopendir(dir);
    if (d == nullptr) {
        ::close(dir);
        return;
    }
    // Names are collected before anything is removed, because readdir need not give a consistent
    // listing of a folder that changes while it is read.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    const int fd = ::dirfd(d);
    for (const std::string& n : names) {
        // Files and links go at once. A folder makes this call fail and is then opened, emptied
        // and removed.
        if (::unlinkat(fd, n.c_str(), 0) == 0) continue;
        const int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        empty_folder(sub);
        (void)::unlinkat(fd, n.c_str(), AT_REMOVEDIR);
    }
    ::closedir(d);
}

// renameat2's no-replace form; where the file system has no such form the
// name is looked up first (a small window, only on such file systems).
int rename_no_replace(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // Only these two errors lead to the fallback; EEXIST must reach the caller as it is.
    if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
    struct stat st;
    if (::lstat(to, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from, to);
}

}  // namespace

bool missing_or_empty_folder(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return false;
    }
    bool empty = true;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(d);
    return empty;
}

Result<std::string> make_hidden_folder(const std::string& parent, std::string_view stem) {
    for (int tries = 0;; ++tries) {
        const std::string path = parent + "/" + temp_leaf(stem);
        if (::mkdir(path.c_str(), 0777) == 0) return path;
        // tries starts at 0, so the 17th clash gives up.
        if (errno != EEXIST || tries == 16) return os_failure(msg::kMkdirFailed, errno);
    }
}

Result<std::string> move_to_free_name(const std::string& from, const std::string& parent, const std::string& name,
                                      bool folder) {
    for (unsigned k = 1;; ++k) {
        // For k = 2 a folder "a.b" becomes "a.b (2)": its dot starts no extension.
        const std::string leaf =
            k == 1 ? name : folder ? name + " (" + std::to_string(k) + ")" : numbered_name(name, k);
        const std::string to = parent + "/" + leaf;
        if (rename_no_replace(from.c_str(), to.c_str()) == 0) return leaf;
        // The plain rename of the fallback can report a non-empty folder as ENOTEMPTY, which also
        // means the name is taken.
        if (errno != EEXIST && errno != ENOTEMPTY) return os_failure(msg::kMkdirFailed, errno);
        if (k == 10000) return os_failure(msg::kMkdirFailed, EEXIST);
    }
}

void remove_tree(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // empty_folder closes fd, so the folder itself is removed by path.
    empty_folder(fd);
    (void)::rmdir(path.c_str());
}

}  // namespace vl
