// The program's command line: vorla [--help | --version] [FILE…].
// Independent of the toolkit, so it can be tested without a display.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vl::app {

struct LaunchRequest {
    enum class Action { run, help, version, usage_error } action = Action::run;
    std::vector<std::string> files;  // absolute, in the order given
    bool automation = false;         // test builds only: --automation
    std::string error;               // usage_error: what was wrong
};

// Reads the arguments after the program name. Relative file names are made
// absolute against `cwd` (lexically: links are not resolved, "." and ".."
// segments are folded). "--" ends the options; "-" alone is a file name.
// --automation is an option only when `automation_build` is set.
LaunchRequest parse_command_line(const std::vector<std::string>& args, std::string_view cwd, bool automation_build);

// The texts printed for --help and --version (each ends in a newline).
std::string usage_text(std::string_view program);
std::string version_text();

}  // namespace vl::app
