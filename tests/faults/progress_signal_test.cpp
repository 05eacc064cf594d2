// The headless driver's --progress lines, and SIGINT while a command runs:
// the command answers "操作已取消" and leaves no output and no temporary file
// (an extraction only entries written whole).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <thread>

#include "harness.hpp"

extern char** environ;

namespace {

using namespace vlfault;

struct Driven {
    int exit_code = -1;
    std::string out;                 // standard output, final newline removed
    std::vector<std::string> lines;  // standard error, one element per line
};

// The child's thread that is blocked writing a progress line to standard
// error, once the child catches SIGINT (its handler is set before the command
// starts, so a thread in that write is inside the command); 0 if the child
// ends or never gets there.
// A file of /proc, or "" once it is gone.
std::string proc_text(const fs::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

pid_t thread_in_report(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string status = proc_text("/proc/" + std::to_string(pid) + "/status");
        if (status.empty() || status.find("\nState:\tZ") != std::string::npos) return 0;
        const auto at = status.find("\nSigCgt:\t");
        const bool caught =
            at != std::string::npos && (std::stoull(status.substr(at + 9, 16), nullptr, 16) >> (SIGINT - 1) & 1) != 0;
        if (caught) {
            std::error_code ec;
            for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
                // "NR ARG0 ...": write (1) or writev (20) to descriptor 2.
                const std::string call = proc_text(task.path() / "syscall");
                if (call.starts_with("1 0x2 ") || call.starts_with("20 0x2 "))
                    return static_cast<pid_t>(std::stol(task.path().filename().string()));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

// vl-invoke --progress COMMAND ARGS. With `interrupt`, SIGINT reaches the
// child at a point the test chooses rather than one the scheduler does: its
// standard error is a pipe filled to the brim before it starts, so its first
// progress report blocks inside the command; the signal goes to that very
// thread, whose handler runs before the write resumes, and only then is the
// pipe drained. The command thus always sees the request with its work still
// ahead (`first_done` tells how far it was).
struct Interrupted {
    bool sent = false;
    std::uint64_t first_done = 0, first_total = 0;
};
Driven drive(const std::string& command, const json& args, Interrupted* interrupt = nullptr) {
    Driven d;
    vltest::TempDir tmp;
    const std::string out_file = tmp.str("out");
    int err_pipe[2];
    if (::pipe(err_pipe) != 0) {
        ADD_FAILURE() << "pipe";
        return d;
    }
    std::size_t filler = 0;
    if (interrupt) {
        // The smallest pipe (one page), filled without blocking; the child
        // shares the file's flags, so it gets a blocking one again.
        ::fcntl(err_pipe[1], F_SETPIPE_SZ, 4096);
        ::fcntl(err_pipe[1], F_SETFL, O_NONBLOCK);
        const std::string page(4096, 'x');
        for (ssize_t n; (n = ::write(err_pipe[1], page.data(), page.size() - filler % page.size())) > 0;)
            filler += static_cast<std::size_t>(n);
        ::fcntl(err_pipe[1], F_SETFL, 0);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
    posix_spawn_file_actions_addclose(&fa, err_pipe[1]);
    const std::string a = args.dump();
    const char* argv[] = {VL_INVOKE_PATH, "--progress", command.c_str(), a.c_str(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, VL_INVOKE_PATH, &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(err_pipe[0]);
        ADD_FAILURE() << "cannot start " << VL_INVOKE_PATH;
        return d;
    }
    FILE* err = ::fdopen(err_pipe[0], "r");
    if (interrupt) {
        const pid_t tid = thread_in_report(pid);
        if (tid != 0) interrupt->sent = ::syscall(SYS_tgkill, pid, tid, SIGINT) == 0;
        std::string skipped(filler, '\0');
        if (std::fread(skipped.data(), 1, filler, err) != filler || skipped != std::string(filler, 'x'))
            ADD_FAILURE() << "the filler came back changed";
    }
    char buf[4096];
    while (std::fgets(buf, sizeof buf, err) != nullptr) {
        std::string line(buf);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        d.lines.push_back(std::move(line));
    }
    std::fclose(err);
    int status = 0;
    ::waitpid(pid, &status, 0);
    d.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    d.out = vltest::read_file(out_file);
    if (!d.out.empty() && d.out.back() == '\n') d.out.pop_back();
    if (interrupt && !d.lines.empty() && d.lines.front().starts_with('{')) {
        const json first = json::parse(d.lines.front());
        interrupt->first_done = first["done"].get<std::uint64_t>();
        interrupt->first_total = first["total"].get<std::uint64_t>();
    }
    return d;
}

std::string noise(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    return s;
}

// Every file below `root`, relative, with its content.
std::map<std::string, std::string> files_below(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory()) out[fs::relative(e.path(), root).string()] = vltest::read_file(e.path());
    return out;
}

// Three incompressible files of 20 MiB under in/src (stored: media names): large enough that each
// command is still running when a signal sent after its first line arrives.
class ProgressSignal : public testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            const std::string name = "part" + std::to_string(i) + ".mp4";
            files_[name] = noise(std::size_t{20} << 20, 100 + i);
            vltest::write_file(in() / "src" / name, files_[name]);
        }
    }
    fs::path in() const { return dir_.path() / "in"; }
    fs::path out() const { return dir_.path() / "out"; }
    std::uint64_t total() const {
        std::uint64_t n = 0;
        for (const auto& [name, content] : files_) n += content.size();
        return n;
    }

    vltest::TempDir dir_;
    std::map<std::string, std::string> files_;
};

TEST_F(ProgressSignal, ProgressLinesAreMonotonicAndEndAtTheTotal) {
    const Driven d = drive("arch_create", {{"sources", {(in() / "src").string()}}, {"outPath", (out() / "a.vl").string()}});
    ASSERT_EQ(d.exit_code, 0);
    ASSERT_TRUE(d.out.starts_with(R"({"ok":true,)")) << d.out;
    ASSERT_GE(d.lines.size(), 3u);
    std::uint64_t prev = 0;
    for (const auto& line : d.lines) {
        SCOPED_TRACE(line);
        ASSERT_TRUE(line.starts_with(R"({"phase":"pack","done":)"));
        const json p = json::parse(line);
        ASSERT_EQ(p.size(), 4u);
        EXPECT_EQ(p["total"].get<std::uint64_t>(), total());
        EXPECT_GE(p["done"].get<std::uint64_t>(), prev);
        EXPECT_TRUE(p["name"].is_string());
        prev = p["done"].get<std::uint64_t>();
    }
    EXPECT_EQ(prev, total());
}

TEST_F(ProgressSignal, SigintCancelsCleanly) {
    // The inputs of extraction and decryption, made without a signal.
    ASSERT_EQ(drive("arch_create", {{"sources", {(in() / "src").string()}}, {"outPath", (in() / "a.vl").string()}})
                  .exit_code,
              0);
    ASSERT_EQ(drive("vle_encrypt", {{"inPath", (in() / "src" / "part0.mp4").string()},
                                    {"outPath", (in() / "p.vle").string()},
                                    {"password", "pw"}})
                  .exit_code,
              0);
    const auto inputs = files_below(in());

    struct Case {
        const char* command;
        json args;
        bool extraction;
    };
    const Case cases[] = {
        {"arch_create", {{"sources", {(in() / "src").string()}}, {"outPath", (out() / "a.vl").string()}}, false},
        {"arch_create",
         {{"sources", {(in() / "src").string()}}, {"outPath", (out() / "a.zip").string()}, {"format", "zip"}},
         false},
        {"arch_create",
         {{"sources", {(in() / "src").string()}},
          {"outPath", (out() / "b.zip").string()},
          {"format", "zip"},
          {"password", "pw"}},
         false},
        {"arch_extract",
         {{"path", (in() / "a.vl").string()},
          {"names", {"src/part0.mp4", "src/part1.mp4", "src/part2.mp4"}},
          {"outDir", out().string()}},
         true},
        {"vle_encrypt",
         {{"inPath", (in() / "src" / "part0.mp4").string()}, {"outPath", (out() / "p.vle").string()}, {"password", "pw"}},
         false},
        {"vle_decrypt",
         {{"inPath", (in() / "p.vle").string()}, {"outPath", (out() / "p.bin").string()}, {"password", "pw"}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        fs::remove_all(out());
        fs::create_directories(out());
        Interrupted at;
        const Driven d = drive(c.command, c.args, &at);
        ASSERT_TRUE(at.sent) << d.out;
        // Stopped at its first report, the command still had work to do (the
        // key derivation announces itself as 0 of 0 before it starts).
        ASSERT_FALSE(d.lines.empty());
        EXPECT_TRUE(at.first_total == 0 || at.first_done < at.first_total) << d.lines.front();
        EXPECT_EQ(d.exit_code, 0);
        EXPECT_EQ(d.out, R"({"ok":false,"msg":"操作已取消","code":"cancelled","data":null})");
        for (const auto& [rel, content] : files_below(out())) {
            // Only whole extracted entries may stay.
            const bool whole = c.extraction && rel.starts_with("src/") && files_.count(rel.substr(4)) &&
                               files_.at(rel.substr(4)) == content;
            EXPECT_TRUE(whole) << "left behind: " << rel;
        }
        EXPECT_EQ(files_below(in()), inputs);
    }
}

}  // namespace
