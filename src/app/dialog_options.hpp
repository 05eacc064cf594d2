// The page's options for the native open and save dialogs, and the answer
// the page receives. Independent of the toolkit that shows the dialogs.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui_language.hpp"
#include "base/result.hpp"

namespace vl::app {

struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;  // shell globs, e.g. "*.[vV][lL]"
};

struct DialogRequest {
    bool save = false;
    bool multiple = false;   // open only
    bool directory = false;  // open only: choose folders
    std::vector<FileFilter> filters;  // empty: all files
    std::string title;
    std::string current_name;    // save: the proposed file name
    std::string current_folder;  // save: the folder of an absolute defaultPath; open: `folder`
    // Choosing one folder: a new folder proposed by name, inside
    // current_folder (the user may still pick any existing folder).
    std::string new_folder;
};

// Reads `multiple`, `directory`, `filters` ([{name, extensions}], extensions
// without the dot), `defaultPath` (save), `folder` (open: an absolute folder
// to start in), `newFolder` (open, one folder: a name to propose for a new
// folder; a plain name, no "/") and `title` from the page's options (JSON text). Absent, null or ill-typed members are taken as not given; the dialog
// always opens.
DialogRequest parse_dialog_options(bool save, std::string_view options_json);

// The dialog's title when the page gives none: "另存为" / "Save as" for a
// save dialog, "选择文件夹" / "Choose a folder" for folders, else "打开" / "Open".
std::string_view default_dialog_title(const DialogRequest& req, UiLanguage language);

// A case-insensitive glob matching names that end in "." + `ext`; "*" (or an
// empty extension) matches every name. Empty when `ext` cannot be expressed
// as a plain suffix (it holds "/" or glob characters).
std::string glob_for_extension(std::string_view ext);

// The page's answer as JSON text: null when nothing was chosen, else one
// path, or an array of paths when the page asked for several. A path that is
// not valid UTF-8 cannot reach the engine intact, so it fails with a message.
Result<std::string> chosen_paths_json(std::span<const std::string> paths, bool as_array);

}  // namespace vl::app
