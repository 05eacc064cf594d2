// What extraction does where a target already exists below the output
// folder, and the lookup that tells. Both extraction paths (.vl and ZIP) and
// the page's question before extracting use the same lookup, so that what
// the page calls "already there" is what extraction would replace.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/io/fd.hpp"

namespace vl {

enum class OnConflict {
    kOverwrite,  // replace what is there (the writer's own behaviour)
    kSkip,       // leave it; the entry is counted as skipped, not failed
    kRename,     // write beside it as "name (2).ext", "(3)", … the first free one
};

// Looks names up below one folder without following any link below it; the
// folder itself may be a link (the user chose it). Names are relative,
// components separated by '/', empty and "." components skipped as the
// writer skips them. Folders looked up are kept open, so each name costs one
// fstatat once its folder is known.
class TargetLookup {
public:
    explicit TargetLookup(const std::string& root);

    // True when something (a file, a folder, a link: the link itself) is at
    // `rel`. A missing folder on the way, or one reached only through a link
    // or a non-folder, means nothing is there: the writer could not reach it
    // either.
    bool exists(std::string_view rel);

private:
    int folder(const std::string& rel);  // -1: not reachable
    Fd root_;
    std::unordered_map<std::string, Fd> folders_;
};

// `rel` (normalised) with " (k)" before the extension of its last component:
// "a/b.txt" -> "a/b (2).txt"; a leaf without a dot, or whose only dot leads
// (".profile"), takes it at the end.
std::string numbered_name(std::string_view rel, unsigned k);

// A set of names, each copied once into blocks that never move and held by
// a view of it: a string of its own for each of 250,000 names would cost
// about half as much again.
class NameSet {
public:
    bool contains(std::string_view name) const { return names_.contains(name); }
    void insert(std::string_view name);

private:
    static constexpr std::size_t kBlock = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr;   // the room left in the last block
    std::size_t left_ = 0;
    std::unordered_set<std::string_view> names_;
};

// The target step of one extraction under a policy: where each entry goes.
class ConflictResolver {
public:
    // Overwriting looks nothing up: it opens nothing, so the writer's calls
    // are the same as without a resolver.
    ConflictResolver(const std::string& root, OnConflict mode) : mode_(mode) {
        if (mode != OnConflict::kOverwrite) lookup_.emplace(root);
    }

    // The name to write for `rel`: rel itself, for kRename the first numbered
    // name neither on disk nor taken earlier in this batch, or nothing for
    // kSkip when something is there or the name was taken earlier in this batch.
    std::optional<std::string> target(std::string_view rel);

private:
    std::optional<TargetLookup> lookup_;
    OnConflict mode_;
    NameSet taken_;  // names given out in this batch (kSkip, kRename)
};

}  // namespace vl
