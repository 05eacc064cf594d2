// The command table behind the bridge: each command's name, its argument
// keys and the engine call it makes. Internal to the bridge.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/bridge.hpp"
#include "base/progress.hpp"

namespace vl::app {

struct Command {
    std::string_view name;
    std::string_view first_key;  // named by the refusal of a bytes payload
    bool job;                    // writes files: runs in the window's one job lane
    // Decodes `args` (refusing the call on a bad argument) and runs the
    // command; `args` may be emptied once decoded.
    Reply (*run)(nlohmann::json& args, std::string_view name, OpContext& ctx);
};

// The refusal of an unknown command: "Command NAME not found".
Reply not_found(std::string_view command);

// The command of that exact name, or null.
const Command* find_command(std::string_view name);

// Runs `command` with already parsed arguments: an unknown name or a bad
// argument is refused; everything else ends in an answer. Never throws.
// `args` may be emptied once decoded.
Reply run_command(std::string_view command, nlohmann::json& args, OpContext& ctx);

}  // namespace vl::app
