// Helpers shared by the unit tests: temporary folders, whole-file I/O and
// running the headless driver.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vltest {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder (or `parent`), removed
// with its content when the object goes away.
class TempDir {
public:
    TempDir();
    explicit TempDir(const fs::path& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string str(std::string_view rel = {}) const;  // path()/rel as text

private:
    fs::path path_;
};

void write_file(const fs::path& p, std::string_view content);
std::string read_file(const fs::path& p);

// Every file and link below `root`, by relative path: a file as its content,
// a link as "-> " + where it points (never followed).
std::map<std::string, std::string> files_and_links(const fs::path& root);

struct Invocation {
    int exit_code = -1;
    std::string out;  // standard output without the final newline
};

// Runs build/vl-invoke COMMAND with ARGS_JSON fed through standard input.
Invocation invoke(std::string_view command, std::string_view args_json);

// Runs a shell command line and returns its exit code and standard output.
Invocation run_shell(const std::string& command_line);

// Runs `script` with bash from a file in `dir` (where a test makes its
// archives with the peer tools); standard error joins the output.
Invocation run_script(const TempDir& dir, const std::string& script);

// Has a peer tool extract `archive` into `out`: `line` is its command line
// with "%a" for the archive and "%o" for the folder; standard error joins
// the output.
Invocation run_peer(std::string line, const std::string& archive, const std::string& out);

// The folder that `script` (a path below the source tree) filled, once for
// the whole build tree: the CTest fixture `fixture_<name>` makes it before the
// tests that need it, and a test program run on its own makes it here when it
// is missing. Tests only read it. Throws when the script fails.
fs::path fixture(std::string_view name, std::string_view script);

}  // namespace vltest
