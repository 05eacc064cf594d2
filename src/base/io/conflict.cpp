#include "base/io/conflict.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/paths.hpp"

namespace vl {

TargetLookup::TargetLookup(const std::string& root)
    : root_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

int TargetLookup::folder(const std::string& rel) {
    if (rel.empty()) return root_.fd;
    if (const auto it = folders_.find(rel); it != folders_.end()) return it->second.fd;
    const std::size_t slash = rel.rfind('/');
    const int parent = folder(slash == std::string::npos ? std::string() : rel.substr(0, slash));
    const std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    // O_NOFOLLOW with O_DIRECTORY refuses a link as well as a non-folder.
    const int fd = parent < 0 ? -1 : ::openat(parent, leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Misses are kept too (as -1): a missing folder is asked about once.
    return folders_.emplace(rel, Fd(fd)).first->second.fd;
}

bool TargetLookup::exists(std::string_view rel) {
    const std::string n = paths::normal_relative(rel);
    if (n.empty() || root_.fd < 0) return false;
    const std::size_t slash = n.rfind('/');
    const int dir = folder(slash == std::string::npos ? std::string() : n.substr(0, slash));
    if (dir < 0) return false;
    struct stat st;
    return ::fstatat(dir, n.c_str() + (slash == std::string::npos ? 0 : slash + 1), &st, AT_SYMLINK_NOFOLLOW) == 0;
}


void NameSet::insert(std::string_view name) {
    if (names_.contains(name)) return;
    if (name.size() > left_) {
        const std::size_t room = std::max(kBlock, name.size());
        blocks_.push_back(std::make_unique<char[]>(room));
        free_ = blocks_.back().get();
        left_ = room;
    }
    std::copy(name.begin(), name.end(), free_);
    names_.insert(std::string_view(free_, name.size()));
    free_ += name.size();
    left_ -= name.size();
}

std::string numbered_name(std::string_view rel, unsigned k) {
    const std::size_t slash = rel.rfind('/');
    const std::size_t leaf = slash == std::string_view::npos ? 0 : slash + 1;
    std::size_t dot = rel.rfind('.');
    if (dot == std::string_view::npos || dot <= leaf) dot = rel.size();
    std::string out(rel.substr(0, dot));
    out += " (" + std::to_string(k) + ")";
    out += rel.substr(dot);
    return out;
}

std::optional<std::string> ConflictResolver::target(std::string_view rel) {
    if (mode_ == OnConflict::kOverwrite) return std::string(rel);
    std::string n = paths::normal_relative(rel);
    if (mode_ == OnConflict::kSkip) {
        // A name given out earlier in this batch is there, as it would be
        // after a one-by-one extraction, whether or not the writer has
        // moved it into place yet.
        if (taken_.contains(n) || lookup_->exists(n)) return std::nullopt;
        taken_.insert(n);
        return n;
    }
    // Past a name taken in this batch or on disk, the numbers are tried in
    // order; the count is bounded only by what exists.
    std::string pick = n;
    for (unsigned k = 2; taken_.contains(pick) || lookup_->exists(pick); ++k) pick = numbered_name(n, k);
    taken_.insert(pick);
    return pick;
}

}  // namespace vl
