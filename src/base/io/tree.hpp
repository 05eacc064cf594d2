// Whole folders for one extraction: a hidden folder to extract into, its
// move into place under a name nothing has, and its removal when the job
// fails. Together they let an extraction that makes its own folder leave
// either that folder complete (whatever the archive held that could be
// written) or nothing at all.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vl {

// True when `dir` does not exist or is a folder with nothing in it; false
// for anything else, a folder that cannot be read included.
bool missing_or_empty_folder(const std::string& dir);

// A new hidden folder below `parent`, ".{stem}.{random}.vlpart" (cut to fit
// a name), made exclusively with the modes a new folder gets (it may become
// the user's folder as it is): nothing else was there. Messages:
// "创建目录失败：" + OS error.
Result<std::string> make_hidden_folder(const std::string& parent, std::string_view stem);

// Moves `from` to `parent`/`name`, or to the first free of its numbered
// names, never replacing anything, even something that appears meanwhile: a
// folder "name (2)", "name (3)", …; a file as numbered_name gives them
// ("a (2).txt"). Returns the leaf used. Messages: "创建目录失败：" + OS
// error; `from` stays where it was then.
Result<std::string> move_to_free_name(const std::string& from, const std::string& parent, const std::string& name,
                                      bool folder);

// Removes `path` and everything below it without following any link: a
// link inside is removed, never what it points to. Best effort: what cannot
// be removed stays.
void remove_tree(const std::string& path);

}  // namespace vl
