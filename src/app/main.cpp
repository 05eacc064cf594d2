// Startup of the desktop program. The command line is deliberately not read
// (the test build alone looks for --automation), nothing is loaded from disk,
// and the only output is a fatal error on the standard error stream.
#include <pthread.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>

#include "app/app_config.hpp"
#include "app/bridge.hpp"
#include "app/local_zone.hpp"
#include "app/shell.hpp"

namespace {

struct ConfigJob {
    std::optional<vl::Result<vl::app::AppConfig>> result;
};

void* build_config(void* arg) {
    auto* job = static_cast<ConfigJob*>(arg);
    try {
        job->result = vl::app::build_app_config();
    } catch (const std::exception& e) {
        job->result = vl::fail(std::string("cannot build the configuration: ") + e.what());
    }
    return nullptr;
}

int fatal(std::string_view what) {
    std::fprintf(stderr, "%.*s\n", int(what.size()), what.data());
    return 1;
}

vl::Reply dispatch_json(std::string_view command, std::string_view args_json) {
    return vl::dispatch_command(command, args_json);
}

}  // namespace

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
    vl::app::pin_local_time_zone();  // before any thread starts
    vl::app::ShellBuilder builder;
#ifdef VL_AUTOMATION
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation") builder.automation = true;
#endif
    builder.dialogs = true;
    builder.command_handler = &dispatch_json;
    builder.bytes_refusal = &vl::refuse_bytes_payload;

    // The configuration record is assembled on its own thread with a roomy
    // stack, whatever the main thread was given; the main thread waits for it.
    constexpr std::size_t kConfigStack = 8u << 20;
    ConfigJob job;
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0) return fatal("unable to create thread with 8MiB stack");
    const bool started = pthread_attr_setstacksize(&attr, kConfigStack) == 0 &&
                         pthread_create(&thread, &attr, &build_config, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!started) return fatal("unable to create thread with 8MiB stack");
    if (pthread_join(thread, nullptr) != 0 || !job.result) return fatal("the configuration thread did not finish");
    if (!*job.result) return fatal("cannot build the configuration: " + job.result->error());

    return vl::app::run_shell(builder, **job.result);
}
