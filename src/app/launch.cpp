/*
 * Turns the argument list into a LaunchRequest in one pass from left to right, and builds the help
 * and version texts. The first help, version or unknown option ends the pass, so later arguments
 * are not looked at. Nothing here prints or exits; the caller acts on `action`.
 */
#include "app/launch.hpp"

#include <filesystem>

namespace vl::app {

namespace {

// With cwd "/home/u", "../a/./b" becomes "/home/a/b"; an absolute name ignores cwd. The size check
// below lets "/" itself keep its slash.
std::string absolute_path(const std::string& file, std::string_view cwd) {
    std::filesystem::path p(file);
    if (p.is_relative()) p = std::filesystem::path(std::string(cwd)) / p;
    std::string out = p.lexically_normal().string();
    // "dir/." normalises to "dir/"; the trailing slash means nothing here.
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

LaunchRequest parse_command_line(const std::vector<std::string>& args, std::string_view cwd, bool automation_build) {
    LaunchRequest req;
    bool options = true;
    for (const std::string& a : args) {
        if (options && a == "--") {
            options = false;
        } else if (options && (a == "--help" || a == "-h")) {
            req.action = LaunchRequest::Action::help;
            return req;
        } else if (options && a == "--version") {
            req.action = LaunchRequest::Action::version;
            return req;
        } else if (options && automation_build && a == "--automation") {
            req.automation = true;
        } else if (options && a.size() > 1 && a[0] == '-') {
            // Also reached by --automation when `automation_build` is false.
            req.action = LaunchRequest::Action::usage_error;
            req.error = "unknown option " + a;
            return req;
        } else if (!a.empty()) {
            // Empty arguments are dropped, since absolute_path would turn "" into cwd itself.
            req.files.push_back(absolute_path(a, cwd));
        }
    }
    return req;
}

std::string usage_text(std::string_view program) {
    return "Usage: " + std::string(program) +
           " [FILE…]\n"
           "Opens the window. Archives open in the extract panel, .vle files in the\n"
           "decrypt panel, other files and folders join the list to pack. With the\n"
           "window already open, the files go to it.\n"
           "\n"
           "  -h, --help     show this text and exit\n"
           "      --version  show the version and exit\n";
}

std::string version_text() { return std::string("vorla ") + VL_VERSION + "\n"; }

}  // namespace vl::app
