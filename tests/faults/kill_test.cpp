// A command killed with SIGKILL in the middle of writing a large output
// leaves the destination's old content in place: only a finished temporary
// file is ever moved over it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "harness.hpp"

extern char** environ;

namespace {

using namespace vlfault;

constexpr std::uint64_t kInputSize = std::uint64_t{320} << 20;

// Starts vl-invoke COMMAND ARGS with standard output discarded.
pid_t spawn_invoke(const std::string& command, const std::string& args) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {VL_INVOKE_PATH, command.c_str(), args.c_str(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, VL_INVOKE_PATH, &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

std::uint64_t size_of(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// The size of the largest temporary file for `dest`: a killed run leaves its
// own behind, which the next run does not touch.
std::uint64_t largest_temporary(const fs::path& dest) {
    std::uint64_t largest = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dest.parent_path(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        if (is_temporary_of(it->path(), dest)) largest = std::max(largest, size_of(it->path()));
    return largest;
}

// Runs the command and kills it once its temporary file for `dest` holds at
// least `kill_at` bytes. Returns false if the command ended first.
bool kill_during_write(const std::string& command, const json& args, const fs::path& dest, std::uint64_t kill_at) {
    const pid_t pid = spawn_invoke(command, args.dump());
    if (pid < 0) {
        ADD_FAILURE() << "cannot start " << VL_INVOKE_PATH;
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    bool killed = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return false;  // finished before the kill
        if (largest_temporary(dest) >= kill_at) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!killed) ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(killed) << "the temporary file never reached " << kill_at << " bytes";
    return killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(Kill, EncryptKilledWhileWritingKeepsOldDestination) {
    vltest::TempDir dir;
    const fs::path in = dir.path() / "big.bin";
    {
        // Sparse: made instantly, read back as zeros.
        const int fd = ::open(in.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kInputSize)), 0);
        ::close(fd);
    }
    const fs::path dest = dir.path() / "big.vle";
    const std::string old = "the previous sealed file";
    const json args = {{"inPath", in.string()}, {"outPath", dest.string()}, {"password", "pw"}};

    // Early (first bytes written) and late (most of the file written).
    for (const std::uint64_t at : {std::uint64_t{1}, kInputSize * 3 / 4}) {
        SCOPED_TRACE("killed at " + std::to_string(at) + " bytes");
        vltest::write_file(dest, old);
        ASSERT_TRUE(kill_during_write("vle_encrypt", args, dest, at));
        EXPECT_EQ(content_of(dest), old);
    }

    // And the next attempt, over whatever the killed one left behind, succeeds.
    const Invoked r = run("vle_encrypt", args);
    EXPECT_EQ(r.out, R"({"ok":true,"msg":"","data":true})");
    EXPECT_EQ(size_of(dest), kInputSize + 48);
}

}  // namespace
