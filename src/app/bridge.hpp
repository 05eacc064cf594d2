// The command bridge: the one entry point from the page (or vl-invoke) into
// the engine. A call ends in an answer (compact JSON of ApiResult) or, for an
// unknown command or a bad argument, a refusal (plain text).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vl {

struct Reply {
    bool refused = false;  // true: `text` is a refusal; false: `text` is ApiResult JSON
    std::string text;
};

// Runs `command` with `args` (a JSON object; anything else counts as an object
// without keys). Never throws.
Reply dispatch_command(std::string_view command, const nlohmann::json& args);

// Same, with the arguments as JSON text. Text that is not JSON is refused.
Reply dispatch_command(std::string_view command, std::string_view args_json);

// The refusal for a call whose arguments arrived as raw bytes instead of JSON:
// it names the command's first argument key. Unknown commands are refused as usual.
Reply refuse_bytes_payload(std::string_view command);

}  // namespace vl
