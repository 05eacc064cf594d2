// vl-invoke [--progress] COMMAND [ARGS_JSON | -]
// Calls dispatch_command exactly as the window does. Prints the answer (exit
// 0) or the refusal text (exit 3) on standard output; usage errors exit 2.
// With --progress, each progress report goes to standard error as one JSON
// line: {"phase":"pack","done":N,"total":N,"name":"…"}.
// SIGINT or SIGTERM cancels the running command, which then answers
// "操作已取消" as any cancelled command does; a second one of the same
// signal ends the process at once.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "app/bridge.hpp"
#include "app/json_out.hpp"
#include "app/local_zone.hpp"

namespace {

// Set by the signal handler, read by the command through its context.
std::atomic<bool> g_cancel{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

extern "C" void on_stop_signal(int) { g_cancel.store(true, std::memory_order_relaxed); }

// SA_RESETHAND: the handler runs once per signal, the next one of the same
// kind takes the default action (ends the process).
void catch_stop_signals() {
    struct sigaction sa{};
    sa.sa_handler = &on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

void print_progress(const vl::Progress& p) {
    vl::app::JsonOut j;
    j.open('{').key("phase").str(p.phase).key("done").num(p.done).key("total").num(p.total).key("name").str(p.name);
    j.close('}').raw("\n");
    const std::string line = j.take();
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    vl::app::pin_local_time_zone();
    int first = 1;
    const bool progress = argc > 1 && std::string_view(argv[1]) == "--progress";
    if (progress) ++first;
    const int rest = argc - first;
    if (rest < 1 || rest > 2) {
        std::cerr << "usage: vl-invoke [--progress] COMMAND [ARGS_JSON | -]\n";
        return 2;
    }
    std::string args = "{}";
    if (rest == 2) {
        args = argv[first + 1];
        if (args == "-") {
            args.clear();
            char buf[1 << 16];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) args.append(buf, n);
        }
    }
    catch_stop_signals();
    vl::OpContext ctx(progress ? vl::OpContext::Sink(&print_progress) : vl::OpContext::Sink(), &g_cancel);
    const vl::Reply reply = vl::dispatch_command(argv[first], std::string_view(args), ctx);
    std::cout << reply.text << '\n';
    std::cout.flush();
    return reply.refused ? 3 : 0;
}
