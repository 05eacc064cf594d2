// What an edit of an archive does to the names already in it: entries
// removed (a folder's name takes everything below it), one name moved (a
// folder moves everything below it), and names that new entries take over.
// Every format's editor asks the same plan about each stored name, so that
// "what goes" and "what it is called now" are decided once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"

namespace vl {

class EditPlan {
public:
    // Entries to remove, as listed ("a/b.txt", "docs/" or "docs").
    void remove(std::string_view name);
    // Moves `from` (an entry, or a folder and everything below it) to `to`.
    void rename(std::string_view from, std::string_view to);
    // A new entry takes `name`: an entry stored under it goes.
    void replace(std::string_view name);

    // The name a stored entry keeps or gets, or nothing when it goes. A
    // folder's name keeps its final "/".
    std::optional<std::string> map(std::string_view name) const;

    // After every stored name was mapped (through map_checked): what was
    // asked for but matched nothing. The removals' names, then the rename's
    // source, each once: "压缩包中不存在：{name}". Then the first entry
    // moved onto a name that a stored entry keeps: "压缩包中已有同名条目：{name}".
    Result<void> check_all_matched() const;
    // map(), remembering which requested names matched something and what
    // each stored name became.
    std::optional<std::string> map_checked(std::string_view name);

    bool renames() const { return !from_.empty(); }
    const std::string& rename_to() const { return to_; }
    bool is_rename_source(std::string_view name) const;

private:
    std::optional<std::string> map_matching(std::string_view name);

    std::unordered_set<std::string> removed_;   // without a final "/"
    std::vector<std::string> removed_order_;    // as requested, for the message
    std::unordered_set<std::string> replaced_;  // without a final "/"
    std::unordered_set<std::string> matched_;   // removals seen
    bool from_seen_ = false;                    // the rename's source seen
    std::string from_, to_;                     // without a final "/"
    std::unordered_set<std::string> staying_;   // stored names that keep theirs, without a final "/"
    std::vector<std::string> renamed_to_;       // the new names of moved entries, in order, without a final "/"
};

// A name as the page hands it, made into the normalised form the archive
// stores ("a/b", no leading or trailing "/"), or nothing when it is unsafe:
// empty, "..", a drive, and so on (entry_names::safe_entry_name).
std::optional<std::string> edit_name(std::string_view name);

}  // namespace vl
