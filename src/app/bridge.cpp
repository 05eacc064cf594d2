/*
 * Parses the JSON text of a call and hands the value to the command table, so that a syntax error
 * or a lack of memory while parsing also ends in a Reply. The job question and the bytes refusal
 * look names up in that same table.
 */
#include "app/bridge.hpp"

#include <nlohmann/json.hpp>

#include <new>

#include "app/args.hpp"
#include "app/commands.hpp"
#include "app/json_out.hpp"
#include "base/messages.hpp"

namespace vl {

Reply dispatch_command(std::string_view command, std::string_view args_json, OpContext& ctx) {
    nlohmann::json args;
    try {
        args = nlohmann::json::parse(args_json);
    } catch (const nlohmann::json::exception& e) {
        // The name is checked before the syntax error is reported: the text `{` sent to `nope`
        // gives "Command nope not found", not the parser's message.
        if (app::find_command(command) == nullptr) return app::not_found(command);
        return Reply{true, "invalid args for command `" + std::string(command) + "`: " + e.what()};
    } catch (const std::bad_alloc&) {
        // Out of memory is an answer with failure JSON, not a refusal, just as run_command gives
        // it.
        return Reply{false, app::failure(Failure{FailureKind::out_of_memory, 0, std::string(msg::kOutOfMemoryCancelled)})};
    }
    return app::run_command(command, args, ctx);
}

Reply dispatch_command(std::string_view command, std::string_view args_json) {
    OpContext none;
    return dispatch_command(command, args_json, none);
}

bool is_job_command(std::string_view command) {
    const app::Command* cmd = app::find_command(command);
    return cmd != nullptr && cmd->job;
}

Reply refuse_bytes_payload(std::string_view command) {
    const app::Command* cmd = app::find_command(command);
    if (cmd == nullptr) return app::not_found(command);
    const std::string key(cmd->first_key);
    return Reply{true, app::refusal_prefix(key, cmd->name) + "command " + std::string(cmd->name) +
                           " expected a value for key " + key + " but the IPC call used a bytes payload"};
}

}  // namespace vl
