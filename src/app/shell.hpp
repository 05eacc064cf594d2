// The window shell: the one place that knows the window system and the web
// view (shell_gtk.cpp). main.cpp only describes what the shell should hold
// and hands it the configuration.
#pragma once

#include <string>
#include <vector>

#include "app/app_config.hpp"
#include "app/bridge.hpp"
#include "base/progress.hpp"

namespace vl::app {

// What the shell is built with, in the order startup adds it: the native
// dialogs (open, save, message) with the host script's operations, then the
// handler of every other page call. Commands run on a worker thread, one at
// a time; `ctx` carries their progress to the page and the page's cancel.
struct ShellBuilder {
    bool dialogs = false;
    Reply (*command_handler)(std::string_view command, std::string_view args_json, OpContext& ctx) = nullptr;
    Reply (*bytes_refusal)(std::string_view command) = nullptr;
    // Which commands are jobs (one at a time, progress, cancel); the others
    // run on a lane of their own beside them. Null: every command is a job.
    bool (*is_job)(std::string_view command) = nullptr;
    bool automation = false;  // test builds only: let a WebDriver session drive the view
    std::vector<std::string> files;  // absolute paths from the command line, for the page once it is up
    // A job window instead of the main window: the job as its page reads it
    // (launch-job), empty for the main window. A job window is never the
    // single instance: it neither takes other launches' files nor hands its
    // job to the main window, and its exit status is what its page sets.
    std::string job_json;
};

// Opens the window described by `config`, loads its entry page and runs the
// event loop until the window is closed. One window serves the session: a
// second launch hands its files to the first one's window and returns 0
// (without a session bus every launch has a window of its own). Returns the process's exit status:
// 0 after a normal close; otherwise 1 after writing the fatal error to the
// standard error stream (no display, the web view cannot start), in which
// case no window stays on screen.
int run_shell(const ShellBuilder& builder, const AppConfig& config);

}  // namespace vl::app
