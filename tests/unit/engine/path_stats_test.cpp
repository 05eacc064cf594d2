// path_stats: what the page's list shows for a chosen file or folder. Links
// inside a folder are not followed (a link to a huge file would otherwise
// swell the total), only regular files count, and the command stops when
// cancelled.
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

constexpr std::uint64_t kHuge = std::uint64_t{3} << 30;  // sparse: costs no disk

// One tree per case under its own folder; each case stats that folder's "x".
class PathStats : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const fs::path& d = dir_->path();
        // a file
        vltest::write_file(d / "file/x", std::string(1234, 'a'));
        // an empty folder
        fs::create_directories(d / "empty/x");
        // nested folders, one of them empty, names that packing would store
        vltest::write_file(d / "nested/x/a.txt", "12345");
        vltest::write_file(d / "nested/x/sub/b.mp4", std::string(100, 'b'));
        vltest::write_file(d / "nested/x/sub/deeper/c.zip", std::string(1000, 'c'));
        fs::create_directories(d / "nested/x/sub/none");
        // links inside a folder, to a huge file and to a folder, are not followed
        { std::ofstream(d / "huge.bin"); }
        fs::resize_file(d / "huge.bin", kHuge);
        fs::create_directories(d / "link/x");
        vltest::write_file(d / "link/x/small.txt", "abc");
        fs::create_symlink(d / "huge.bin", d / "link/x/huge.bin");
        fs::create_directory_symlink(d / "nested/x", d / "link/x/nested");
        // a FIFO in a folder is neither a file nor opened
        fs::create_directories(d / "fifo/x");
        vltest::write_file(d / "fifo/x/f.txt", "12");
        EXPECT_EQ(::mkfifo((d / "fifo/x/pipe").c_str(), 0600), 0);
        // the chosen path itself a link: followed, as packing follows a source
        fs::create_directories(d / "top");
        fs::create_symlink(d / "huge.bin", d / "top/x");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static TempDir* dir_;
};
TempDir* PathStats::dir_ = nullptr;

TEST_F(PathStats, CountsRegularFilesOnly) {
    const struct {
        const char* tree;
        bool found, dir;
        std::uint64_t size, files, stored;
    } cases[] = {
        {"file", true, false, 1234, 1, 0},
        {"empty", true, true, 0, 0, 0},
        {"nested", true, true, 5 + 100 + 1000, 3, 2},
        {"link", true, true, 3, 1, 0},
        {"fifo", true, true, 2, 1, 0},
        {"top", true, false, kHuge, 1, 0},
        {"missing", false, false, 0, 0, 0},
    };
    std::vector<std::string> paths;
    for (const auto& c : cases) paths.push_back(dir_->str(c.tree) + "/x");
    vl::OpContext none;
    const auto r = eng::path_stats({paths}, none);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), std::size(cases));
    for (std::size_t i = 0; i < r->size(); ++i) {
        const auto& got = (*r)[i];
        const auto& want = cases[i];
        SCOPED_TRACE(want.tree);
        EXPECT_EQ(got.path, paths[i]);
        EXPECT_EQ(got.found, want.found);
        EXPECT_EQ(got.dir, want.dir);
        EXPECT_EQ(got.size, want.size);
        EXPECT_EQ(got.files, want.files);
        EXPECT_EQ(got.stored, want.stored);
    }
}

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
