// Startup of the desktop program: vorla [--help | --version] [FILE…]. Nothing
// is loaded from disk, and apart from --help and --version the only output is
// a fatal error on the standard error stream.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_config.hpp"
#include "app/bridge.hpp"
#include "app/launch.hpp"
#include "app/local_zone.hpp"
#include "app/shell.hpp"

namespace {

// Carries the outcome from the configuration thread to main. An empty optional means the thread
// stored nothing; a stored Result may still be a failure.
struct ConfigJob {
    std::optional<vl::Result<vl::app::AppConfig>> result;
};

// Start function of the configuration thread. Exceptions become a failed Result here, since one
// that left a thread's start function would end the program.
void* build_config(void* arg) {
    auto* job = static_cast<ConfigJob*>(arg);
    try {
        job->result = vl::app::build_app_config();
    } catch (const std::exception& e) {
        job->result = vl::fail(std::string("cannot build the configuration: ") + e.what());
    }
    return nullptr;
}

// The length is passed along because a string_view need not end in a null byte. Returns the exit
// status, so callers can write "return fatal(...)".
int fatal(std::string_view what) {
    std::fprintf(stderr, "%.*s\n", int(what.size()), what.data());
    return 1;
}

vl::Reply dispatch_json(std::string_view command, std::string_view args_json, vl::OpContext& ctx) {
    return vl::dispatch_command(command, args_json, ctx);
}

// The buffer doubles, 4096 to 8192 and on, while the path does not fit. With any other error, such
// as a deleted working folder, relative names are resolved against "/".
std::string current_dir() {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return "/";
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

}  // namespace

int main(int argc, char** argv) {
    vl::app::pin_local_time_zone();  // before any thread starts
#ifdef VL_AUTOMATION
    constexpr bool kAutomationBuild = true;
#else
    constexpr bool kAutomationBuild = false;
#endif
    using Action = vl::app::LaunchRequest::Action;
    // With argc 3 this takes the two arguments after the program name; min keeps the range empty
    // when argc is 0.
    const vl::app::LaunchRequest launch =
        vl::app::parse_command_line(std::vector<std::string>(argv + std::min(argc, 1), argv + argc), current_dir(),
                                    kAutomationBuild);
    switch (launch.action) {
        case Action::help: std::fputs(vl::app::usage_text("vorla", vl::app::ui_language()).c_str(), stdout); return 0;
        case Action::version: std::fputs(vl::app::version_text().c_str(), stdout); return 0;
        case Action::usage_error:
            fatal(launch.error);
            std::fputs(vl::app::usage_text("vorla", vl::app::ui_language()).c_str(), stderr);
            // Status 2 sets a wrong command line apart from a failed start, which returns 1.
            return 2;
        case Action::run: break;
    }
    vl::app::ShellBuilder builder;
    builder.automation = launch.automation;
    // A job's files travel inside job_json, so builder.files stays empty for a job window.
    if (launch.job != vl::app::LaunchRequest::Job::none) builder.job_json = vl::app::job_json(launch);
    else builder.files = launch.files;
    builder.dialogs = true;
    builder.command_handler = &dispatch_json;
    builder.bytes_refusal = &vl::refuse_bytes_payload;
    builder.is_job = &vl::is_job_command;

    // The configuration record is assembled on its own thread with a roomy
    // stack, whatever the main thread was given; the main thread waits for it.
    constexpr std::size_t kConfigStack = 8u << 20;
    // Lives on main's stack while the thread writes to it, so main must join the thread before
    // reading it or returning.
    ConfigJob job;
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0) return fatal("unable to create thread with 8MiB stack");
    const bool started = pthread_attr_setstacksize(&attr, kConfigStack) == 0 &&
                         pthread_create(&thread, &attr, &build_config, &job) == 0;
    // The attributes matter only while the thread is created; destroying them does not touch a
    // running thread.
    pthread_attr_destroy(&attr);
    if (!started) return fatal("unable to create thread with 8MiB stack");
    if (pthread_join(thread, nullptr) != 0 || !job.result) return fatal("the configuration thread did not finish");
    if (!*job.result) return fatal("cannot build the configuration: " + job.result->error().text);

    // The first star opens the optional, the second the Result; both were checked above. The shell
    // keeps pointers to the builder and the configuration, which therefore have to outlive this
    // call.
    return vl::app::run_shell(builder, **job.result);
}
