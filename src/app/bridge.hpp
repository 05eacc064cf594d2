// The command bridge: the one entry point from the page (or vl-invoke) into
// the engine. A call ends in an answer (compact JSON of ApiResult) or, for an
// unknown command or a bad argument, a refusal (plain text).
#pragma once

#include <string>
#include <string_view>

#include "base/progress.hpp"

namespace vl {

struct Reply {
    bool refused = false;  // true: `text` is a refusal; false: `text` is ApiResult JSON
    std::string text;
};

// Runs `command` with `args_json` (JSON text; an object, anything else counts
// as an object without keys; text that is not JSON is refused). The long
// commands report progress to `ctx` and, once it is cancelled, answer
// {"ok":false,"msg":"操作已取消","data":null}. Never throws.
Reply dispatch_command(std::string_view command, std::string_view args_json, OpContext& ctx);

// The same with a context that reports nowhere and is never cancelled.
Reply dispatch_command(std::string_view command, std::string_view args_json);

// Whether `command` is a job: it writes files and may run for long, one at a
// time, with progress and cancel. Every other command only looks (lists,
// checks, counts) and may run beside a job.
bool is_job_command(std::string_view command);

// The refusal for a call whose arguments arrived as raw bytes instead of JSON:
// it names the command's first argument key. Unknown commands are refused as usual.
Reply refuse_bytes_payload(std::string_view command);

}  // namespace vl
