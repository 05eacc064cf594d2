// path_stats in the engine: a folder it cannot read, its progress and
// cancelling. What it counts for each kind of path is one table, through the
// command (tests/unit/bridge/path_stats_test.cpp).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "engine.hpp"
#include "support/support.hpp"

namespace {

namespace fs = vltest::fs;
namespace eng = vl::engine;
using vltest::TempDir;

// A file and a tree of nested folders, made once for the suite.
class PathStats : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const fs::path& d = dir_->path();
        vltest::write_file(d / "file/x", std::string(1234, 'a'));
        vltest::write_file(d / "nested/x/a.txt", "12345");
        vltest::write_file(d / "nested/x/sub/b.mp4", std::string(100, 'b'));
        vltest::write_file(d / "nested/x/sub/deeper/c.zip", std::string(1000, 'c'));
        fs::create_directories(d / "nested/x/sub/none");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static TempDir* dir_;
};
TempDir* PathStats::dir_ = nullptr;

// A folder that cannot be read adds nothing; the rest still counts. Root
// reads every folder, so as root the scan runs in a child without its rights.
TEST_F(PathStats, UnreadableFolderIsSkipped) {
    TempDir d;
    vltest::write_file(d.path() / "x/ok.txt", "1234");
    vltest::write_file(d.path() / "x/closed/hidden.txt", "123456789");
    fs::permissions(d.path(), fs::perms::all);
    fs::permissions(d.path() / "x", fs::perms::all);
    fs::permissions(d.path() / "x/ok.txt", fs::perms::all);
    fs::permissions(d.path() / "x/closed", fs::perms::none);
    auto scan = [&] {
        vl::OpContext none;
        const auto r = eng::path_stats({{d.str("x")}}, none);
        return r && r->size() == 1 && (*r)[0].found && (*r)[0].dir && (*r)[0].size == 4 && (*r)[0].files == 1;
    };
    if (::geteuid() != 0) {
        EXPECT_TRUE(scan());
    } else {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
            ::_exit(!dropped ? 2 : scan() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "2: rights not dropped, 1: wrong count";
    }
    fs::permissions(d.path() / "x/closed", fs::perms::owner_all);
}

// Progress of phase "scan" ends at the number of paths; cancelling in the
// middle of a folder answers the fixed failure.
TEST_F(PathStats, ReportsScanAndStopsWhenCancelled) {
    const std::vector<std::string> paths = {dir_->str("nested/x"), dir_->str("file/x")};
    std::vector<vl::Progress> seen;
    std::atomic<bool> cancel{false};
    vl::OpContext ctx(
        [&](const vl::Progress& p) { seen.push_back(p); },
        &cancel, std::chrono::milliseconds(0));
    ASSERT_TRUE(eng::path_stats({paths}, ctx));
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].phase, "scan");
        EXPECT_EQ(seen[i].total, 2u);
        if (i > 0) {
            EXPECT_GE(seen[i].done, seen[i - 1].done);
        }
    }
    EXPECT_EQ(seen.back().done, 2u);

    // Cancelled at the report of the sub-folder: the command fails.
    int reports = 0;
    vl::OpContext stopping(
        [&](const vl::Progress& p) {
            ++reports;
            if (std::string_view(p.name).ends_with("/sub")) cancel = true;
        },
        &cancel, std::chrono::milliseconds(0));
    const auto r = eng::path_stats({paths}, stopping);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "操作已取消");
    EXPECT_GT(reports, 0);
}

}  // namespace
