// The program's command line: vorla [--help | --version] [FILE…], or one
// job: vorla --extract-here|--extract-to|--compress-to ….
// Independent of the toolkit, so it can be tested without a display.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/ui_language.hpp"

namespace vl::app {

struct LaunchRequest {
    enum class Action { run, help, version, usage_error } action = Action::run;
    // A job from the file manager, done in a job window of its own instead
    // of the main window: none, or
    //   extract_here  --extract-here FILE…: each archive beside itself
    //   extract_folder --extract-into-folder FILE…: each beside itself, into
    //                 a new folder named after it
    //   extract_to    --extract-to [DIR] FILE…: each below DIR (the first
    //                 operand, when it is a folder), or a folder asked for
    //   compress_to   --compress-to NAME.EXT FILE…: one archive beside the
    //                 first file
    //   compress      --compress FILE…: the same, name, format, level and
    //                 password asked in the window
    enum class Job { none, extract_here, extract_folder, extract_to, compress_to, compress } job = Job::none;
    std::string job_target;          // extract_to: DIR (may be empty); compress_to: the archive's path
    bool delete_after = false;       // --delete-after: extract jobs move each archive that came out whole to the trash
    std::vector<std::string> files;  // absolute, in the order given
    bool automation = false;         // test builds only: --automation
    std::string error;               // usage_error: what was wrong
};

// Reads the arguments after the program name. Relative file names are made
// absolute against `cwd` (lexically: links are not resolved, "." and ".."
// segments are folded). "--" ends the options; "-" alone is a file name.
// --automation is an option only when `automation_build` is set.
LaunchRequest parse_command_line(const std::vector<std::string>& args, std::string_view cwd, bool automation_build);

// The job window's description of a job, for its page: {kind, files,
// target}.
std::string job_json(const LaunchRequest& req);

// The texts printed for --help (in the interface language, see
// ui_language.hpp) and --version (each ends in a newline).
std::string usage_text(std::string_view program, UiLanguage language);
std::string version_text();

}  // namespace vl::app
