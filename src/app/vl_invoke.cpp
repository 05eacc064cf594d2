// vl-invoke COMMAND [ARGS_JSON | -]
// Calls dispatch_command exactly as the window does. Prints the answer (exit
// 0) or the refusal text (exit 3) on standard output; usage errors exit 2.
#include <iostream>
#include <iterator>
#include <string>

#include "app/bridge.hpp"
#include "app/local_zone.hpp"

int main(int argc, char** argv) {
    vl::app::pin_local_time_zone();
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: vl-invoke COMMAND [ARGS_JSON | -]\n";
        return 2;
    }
    std::string args = "{}";
    if (argc == 3) {
        args = argv[2];
        if (args == "-") args.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    const vl::Reply reply = vl::dispatch_command(argv[1], std::string_view(args));
    std::cout << reply.text << '\n';
    std::cout.flush();
    return reply.refused ? 3 : 0;
}
