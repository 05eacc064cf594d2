/*
 * Gives tests scratch folders, whole-file reads and writes, and shell commands whose output and
 * exit code they can check. run_script, run_peer, invoke and fixture each build a command line and
 * hand it to run_shell, which blocks until the child ends. Failed file operations throw, while a
 * failed command comes back as an exit code, except in fixture, which turns it into an exception.
 */
#include "support.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

namespace vltest {

TempDir::TempDir() : TempDir(fs::temp_directory_path()) {}

TempDir::TempDir(const fs::path& parent) {
    std::string tmpl = (parent / "vltest-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs a writable string, and tmpl then holds the
    // real name.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overloads keep the destructor from throwing. Each folder gets its permissions
    // before increment tries to enter it, and increment resets ec, so one failed chmod does not
    // end the walk.
    std::error_code ec;
    // Tests may leave read-only files or folders behind; make them removable.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string TempDir::str(std::string_view rel) const {
    return rel.empty() ? path_.string() : (path_ / fs::path(rel)).string();
}

void write_file(const fs::path& p, std::string_view content) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::map<std::string, std::string> files_and_links(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = it->path().lexically_relative(root).string();  // the link itself, not where it points
        // Must come before is_directory, which follows links and would drop a link to a folder.
        // Folders get no entry, so an empty one leaves no trace in the map.
        if (it->is_symlink())
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (!it->is_directory())
            out[rel] = read_file(it->path());
    }
    return out;
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + p.string());
    // Through the stream buffer in blocks: a character iterator takes minutes
    // over the tests' files of tens of MiB in the Debug sanitizer build.
    std::ostringstream s;
    // An empty file sets failbit on s, which is harmless here: the result is an empty string.
    s << f.rdbuf();
    return std::move(s).str();
}

Invocation run_shell(const std::string& command_line) {
    Invocation r;
    FILE* p = ::popen(command_line.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = ::pclose(p);
    // A child killed by a signal gives -1, the same value as when popen fails.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Drops one newline only: "a\n\n" becomes "a\n".
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r;
}

Invocation run_script(const TempDir& dir, const std::string& script) {
    const fs::path file = dir.path() / "make.sh";
    write_file(file, script);
    return run_shell("bash '" + file.string() + "' 2>&1");
}

Invocation run_peer(std::string line, const std::string& archive, const std::string& out) {
    // Only the first "%a" and "%o" are replaced; if either is absent, replace throws
    // std::out_of_range.
    line.replace(line.find("%a"), 2, archive);
    line.replace(line.find("%o"), 2, out);
    return run_shell(line + " 2>&1");
}

Invocation invoke(std::string_view command, std::string_view args_json) {
    // Lives until run_shell has returned, so the arguments file outlasts the child reading it.
    TempDir tmp;
    const fs::path args = tmp.path() / "args.json";
    write_file(args, args_json);
    return run_shell(std::string("'") + VL_INVOKE_PATH + "' '" + std::string(command) + "' - < '" + args.string() +
                     "'");
}

fs::path fixture(std::string_view name, std::string_view script) {
    const fs::path dir = fs::path(VL_FIXTURE_DIR) / name;
    if (fs::exists(dir / ".made")) return dir;
    // Does not escape single quotes, so the paths must contain none.
    const auto q = [](const std::string& s) { return "'" + s + "'"; };
    const auto r = run_shell(q(VL_SYSTEM_PYTHON) + " " + q(VL_SOURCE_DIR "/tests/unit/support/make_fixture.py") + " " +
                             q(std::string(VL_SOURCE_DIR) + "/" + std::string(script)) + " " + q(dir.string()) +
                             " 2>&1");
    if (r.exit_code != 0) throw std::runtime_error("fixture " + std::string(name) + " failed: " + r.out);
    return dir;
}

}  // namespace vltest
