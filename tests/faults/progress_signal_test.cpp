// The headless driver's --progress lines, and SIGINT while a command runs:
// the command answers "操作已取消" and leaves no output and no temporary file
// (an extraction only entries written whole).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>

#include "harness.hpp"

extern char** environ;

namespace {

using namespace vlfault;

struct Driven {
    int exit_code = -1;
    std::string out;                 // standard output, final newline removed
    std::vector<std::string> lines;  // standard error, one element per line
};

// vl-invoke --progress COMMAND ARGS; `on_line` sees each line of standard
// error as it arrives, with the process id (to signal it).
Driven drive(const std::string& command, const json& args,
             const std::function<void(pid_t, const std::string&)>& on_line = {}) {
    Driven d;
    vltest::TempDir tmp;
    const std::string out_file = tmp.str("out");
    int err_pipe[2];
    if (::pipe(err_pipe) != 0) {
        ADD_FAILURE() << "pipe";
        return d;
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
    char buf[4096];
    while (std::fgets(buf, sizeof buf, err) != nullptr) {
        std::string line(buf);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (on_line) on_line(pid, line);
        d.lines.push_back(std::move(line));
    }
    std::fclose(err);
    int status = 0;
    ::waitpid(pid, &status, 0);
    d.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    d.out = vltest::read_file(out_file);
    if (!d.out.empty() && d.out.back() == '\n') d.out.pop_back();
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
        bool sent = false;
        const Driven d = drive(c.command, c.args, [&](pid_t pid, const std::string&) {
            if (!sent) ::kill(pid, SIGINT);
            sent = true;
        });
        ASSERT_TRUE(sent);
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
