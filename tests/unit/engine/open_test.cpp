// entry_open: one entry written whole into this process's private folder,
// which nobody else can enter, and the clean-up of folders whose process
// is gone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "engine.hpp"
#include "support/support.hpp"

namespace {

namespace fs = vltest::fs;
using vltest::TempDir;
namespace eng = vl::engine;

std::size_t count_in(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        (void)e;
        ++n;
    }
    return n;
}

TEST(EntryOpen, WritesOneEntryPrivatelyAndCleansUp) {
    TempDir t;
    // Before the first use: the process keeps its folder once made.
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", t.str("run").c_str(), 1), 0);
    fs::create_directories(t.path() / "run");
    vltest::write_file(t.path() / "src/d/b.txt", "bee");
    vltest::write_file(t.path() / "src/a.txt", "a");
    vl::OpContext none;
    ASSERT_TRUE(eng::arch_create({{t.str("src/d"), t.str("src/a.txt")}, t.str("x.vl"), std::nullopt}, none));

    const auto opened = eng::entry_open({t.str("x.vl"), "d/b.txt", std::nullopt}, none);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_TRUE(opened->ends_with("/d/b.txt")) << *opened;
    EXPECT_EQ(vltest::read_file(*opened), "bee");
    const auto mine = eng::private_folder();
    ASSERT_TRUE(mine);
    EXPECT_TRUE(opened->starts_with(*mine + "/"));
    EXPECT_EQ(fs::path(*mine).parent_path(), t.path() / "run/vorla-open");
    for (const fs::path& p : {fs::path(*mine), fs::path(*mine).parent_path()}) {
        struct stat st;
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    // Opened again: a folder of its own, the first copy untouched.
    const auto again = eng::entry_open({t.str("x.vl"), "d/b.txt", std::nullopt}, none);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *opened);

    // Refusals leave nothing behind.
    const std::size_t before = count_in(*mine);
    for (const char* name : {"../a.txt", "nope.txt", "d/"}) {
        const auto r = eng::entry_open({t.str("x.vl"), name, std::nullopt}, none);
        EXPECT_FALSE(r) << name;
    }
    EXPECT_EQ(count_in(*mine), before);

    // A folder of a process that ended goes at the next start; one of a
    // running process stays; the own one goes at the end.
    const fs::path root = t.path() / "run/vorla-open";
    fs::create_directories(root / ".2147483646.dead.vlpart/x");
    fs::create_directories(root / (".1.alive.vlpart"));
    eng::clean_private_folders(false);
    EXPECT_FALSE(fs::exists(root / ".2147483646.dead.vlpart"));
    EXPECT_TRUE(fs::exists(root / ".1.alive.vlpart"));
    EXPECT_TRUE(fs::exists(*mine));
    eng::clean_private_folders(true);
    EXPECT_FALSE(fs::exists(*mine));
    EXPECT_TRUE(fs::exists(root / ".1.alive.vlpart"));
}

}  // namespace
