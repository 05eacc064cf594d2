// Running the headless driver under hostile conditions: with one injected
// file-system failure, under /usr/bin/time for its peak memory, and with the
// crafted inputs of craft.py.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/support.hpp"

namespace vlfault {

namespace fs = std::filesystem;
using nlohmann::json;

// Contents of the entries of craft.py's ordinary "vl" and "zip" archives.
std::string a_txt();
std::string b_txt();

// Runs craft.py KIND OUT ARGS...; fails the current test when it fails.
void craft(std::string_view kind, const fs::path& out, const std::string& args = "");

// One failure injected by the shim.
struct Fault {
    std::string call;   // open, read, write, sync, rename, mkdir, link
    long nth = 1;       // 1-based number of the counted call that fails
    std::string err;    // ENOSPC, EIO, EACCES, EXDEV or EPERM
    int err_number() const;
};

struct Invoked {
    int exit_code = -1;
    std::string out;             // standard output, final newline removed
    std::optional<json> answer;  // parsed out, when it is JSON
    // Set when the fault was injected: the call's name and the path it concerned.
    std::optional<std::string> fired_call, fired_path;
    std::uint64_t peak_rss_kib = 0;  // only for run_measured
    double wall_s = 0;               // only for run_measured
};

// vl-invoke COMMAND with ARGS (fed on standard input), killed after `limit_s`
// seconds (exit code 137). With a fault, the shim counts calls on paths under
// `prefix` only.
Invoked run(std::string_view command, const json& args, int limit_s = 600);
Invoked run_with_fault(std::string_view command, const json& args, const Fault& fault, const fs::path& prefix,
                       int limit_s = 600);

// vl-invoke under /usr/bin/time -v; peak_rss_kib is its "Maximum resident set
// size", wall_s its elapsed time. Killed after `limit_s` seconds, as `run`.
Invoked run_measured(std::string_view command, const json& args, int limit_s = 600);

// The file's content, or nullopt when it does not exist.
std::optional<std::string> content_of(const fs::path& p);

// Whether `path` names a temporary file of a writer for `dest`: beside it,
// hidden, "." + dest's name + "." + random + ".vlpart".
bool is_temporary_of(const fs::path& path, const fs::path& dest);

// Everything but folders below `dir` (links not followed), relative, sorted.
std::vector<std::string> files_under(const fs::path& dir);

// The system's text for errno `err` as the engine writes it: "… (os error N)".
std::string os_error_text(int err);

}  // namespace vlfault
