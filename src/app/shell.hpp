// The window shell: the one place that knows the window system and the web
// view (shell_gtk.cpp). main.cpp only describes what the shell should hold
// and hands it the configuration.
#pragma once

#include "app/app_config.hpp"
#include "app/bridge.hpp"

namespace vl::app {

// What the shell is built with, in the order startup adds it: the native
// dialogs (open, save, message) with the host script's operations, then the
// handler of every other page call.
struct ShellBuilder {
    bool dialogs = false;
    Reply (*command_handler)(std::string_view command, std::string_view args_json) = nullptr;
    Reply (*bytes_refusal)(std::string_view command) = nullptr;
    bool automation = false;  // test builds only: let a WebDriver session drive the view
};

// Opens the window described by `config`, loads its entry page and runs the
// event loop until the window is closed. Returns the process's exit status:
// 0 after a normal close; otherwise 1 after writing the fatal error to the
// standard error stream (no display, the web view cannot start), in which
// case no window stays on screen.
int run_shell(const ShellBuilder& builder, const AppConfig& config);

}  // namespace vl::app
