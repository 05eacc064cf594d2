/*
 * Runs the driver as a separate process through a shell and turns its output, exit code and side
 * files into one result for the fault tests. Each of the three runners writes the JSON arguments
 * to a file in its own scratch folder, builds a command line with a time limit, and parses what
 * comes back. One runner also preloads the shim and reads its report file, and another wraps the
 * command to measure memory and time. The remaining helpers make test data and inspect what a
 * command left on disk.
 */
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace vlfault {

namespace {

// Closes the single quotes, adds an escaped quote and reopens them, since the shell allows no
// escape inside: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// The sanitizer runtime refuses to start when another library is loaded
// ahead of it, unless told that this is intended.
std::string sanitizer_env() {
#if VL_SANITIZED
    const char* cur = std::getenv("ASAN_OPTIONS");
    std::string opts = cur ? std::string(cur) + ":" : "";
    return "ASAN_OPTIONS=" + quote(opts + "verify_asan_link_order=0") + " ";
#else
    return "";
#endif
}

Invoked finish(vltest::Invocation inv) {
    Invoked r;
    r.exit_code = inv.exit_code;
    r.out = std::move(inv.out);
    r.answer = json::parse(r.out, nullptr, false);
    // With exceptions off, a failed parse gives a discarded value. Clearing it makes an empty
    // `answer` mean that the output was not JSON.
    if (r.answer->is_discarded()) r.answer.reset();
    return r;
}

// A command that hangs ends in exit code 137 (killed) after `limit_s` seconds
// instead of holding up the test run.
std::string invoke_line(std::string_view command, const fs::path& args_file, int limit_s = 600) {
    return "timeout -s KILL " + std::to_string(limit_s) + " " + quote(VL_INVOKE_PATH) + " " +
           quote(std::string(command)) + " - < " + quote(args_file.string());
}

fs::path write_args(const vltest::TempDir& dir, const json& args) {
    const fs::path p = dir.path() / "args.json";
    vltest::write_file(p, args.dump());
    return p;
}

}  // namespace

std::string a_txt() {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "alpha ";
    return s;
}

std::string b_txt() {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "bravo ";
    return s;
}

// `args` goes to the shell unquoted, so it can hold several words; callers quote what needs it. A
// failed assertion returns only from this function, so a caller has to check for a fatal failure
// itself.
void craft(std::string_view kind, const fs::path& out, const std::string& args) {
    const std::string line = quote(VL_SYSTEM_PYTHON) + " " + quote(VL_SOURCE_DIR "/tests/faults/craft.py") + " " +
                             quote(std::string(kind)) + " " + quote(out.string()) + " " + args;
    const auto r = vltest::run_shell(line);
    ASSERT_EQ(r.exit_code, 0) << line << "\n" << r.out;
}

// Must agree with the shim's own mapping, including EIO for an unknown name, or the expected
// message text would not match the injected error.
int Fault::err_number() const {
    if (err == "ENOSPC") return ENOSPC;
    if (err == "EACCES") return EACCES;
    if (err == "EXDEV") return EXDEV;
    if (err == "EPERM") return EPERM;
    return EIO;
}

Invoked run(std::string_view command, const json& args, int limit_s) {
    vltest::TempDir side;
    return finish(vltest::run_shell(invoke_line(command, write_args(side, args), limit_s)));
}

Invoked run_with_fault(std::string_view command, const json& args, const Fault& fault, const fs::path& prefix,
                       int limit_s) {
    vltest::TempDir side;  // outside `prefix`, so its files are never counted
    const fs::path report = side.path() / "fired";
    const std::string env = sanitizer_env() + "LD_PRELOAD=" + quote(VL_FAULT_SHIM) +
                            " VL_FAULT_CALL=" + quote(fault.call) + " VL_FAULT_NTH=" + std::to_string(fault.nth) +
                            " VL_FAULT_ERRNO=" + quote(fault.err) + " VL_FAULT_PREFIX=" + quote(prefix.string()) +
                            " VL_FAULT_REPORT=" + quote(report.string()) + " ";
    Invoked r = finish(vltest::run_shell(env + invoke_line(command, write_args(side, args), limit_s)));
    // The report exists only if the fault fired, so otherwise `fired_call` stays empty, which
    // tells a caller counting upwards to stop. It must be read before `side` is destroyed.
    if (auto line = content_of(report)) {
        const auto tab = line->find('\t');
        r.fired_call = line->substr(0, tab);
        std::string path = line->substr(tab + 1);
        if (!path.empty() && path.back() == '\n') path.pop_back();
        r.fired_path = path;
    }
    return r;
}

Invoked run_measured(std::string_view command, const json& args, int limit_s) {
    vltest::TempDir side;
    const fs::path stats = side.path() / "time.txt";
    const fs::path args_file = write_args(side, args);
    const auto started = std::chrono::steady_clock::now();
    Invoked r = finish(vltest::run_shell("/usr/bin/time -v -o " + quote(stats.string()) + " " +
                                     invoke_line(command, args_file, limit_s)));
    r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto text = content_of(stats).value_or("");
    const std::string key = "Maximum resident set size (kbytes): ";
    const auto at = text.find(key);
    // The number parse stops at the line's end. Without the key, the field keeps its initial
    // value.
    if (at != std::string::npos) r.peak_rss_kib = std::stoull(text.substr(at + key.size()));
    std::printf("%s: peak resident memory %llu KiB\n", std::string(command).c_str(),
                static_cast<unsigned long long>(r.peak_rss_kib));
    return r;
}

// Empty for a missing path or a folder, which keeps "no file" distinct from a file of zero bytes.
std::optional<std::string> content_of(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    return vltest::read_file(p);
}

// For /w/t.zip this accepts /w/.t.zip.1.vlpart. The folders are compared as written, without
// resolving links.
bool is_temporary_of(const fs::path& path, const fs::path& dest) {
    const std::string name = path.filename().string();
    return path.parent_path() == dest.parent_path() && name.starts_with("." + dest.filename().string() + ".") &&
           name.ends_with(".vlpart");
}

// Links are listed but not followed, even when they point to folders. Plain folders are left out,
// so an empty one goes unnoticed, and an error ends the walk with the names found so far.
std::vector<std::string> files_under(const fs::path& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_symlink() || !it->is_directory()) found.push_back(it->path().lexically_relative(dir).string());
    std::sort(found.begin(), found.end());
    return found;
}

std::string os_error_text(int err) {
    char buf[256];
    const char* text = strerror_r(err, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace vlfault
