// Hard links where the file system will not make them (another file system
// below the output folder, one that has no links, a link count at its
// limit): the link still gets its target's content, as a file of its own,
// and its line says so; nothing else is left.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "harness.hpp"

namespace {

using namespace vlfault;

TEST(HardLinks, ALinkTheFileSystemRefusesIsWrittenAsACopy) {
    for (const char* err : {"EXDEV", "EPERM"}) {
        SCOPED_TRACE(err);
        vltest::TempDir work;
        const fs::path src = work.path() / "src", out = work.path() / "out";
        fs::create_directories(src);
        vltest::write_file(src / "data.txt", "linked data\n");
        ASSERT_EQ(::link((src / "data.txt").c_str(), (src / "hard.txt").c_str()), 0);
        const fs::path tar = work.path() / "hl.tar";
        ASSERT_EQ(vltest::run_shell("cd '" + src.string() + "' && tar -cf '" + tar.string() + "' data.txt hard.txt").exit_code,
                  0);
        const json args = {{"path", tar.string()}, {"names", {"data.txt", "hard.txt"}}, {"outDir", out.string()}};
        const Invoked r = run_with_fault("arch_extract", args, Fault{"link", 1, err}, out);
        ASSERT_TRUE(r.answer) << r.out;
        ASSERT_TRUE(r.fired_call) << "no link was made";
        EXPECT_EQ((*r.answer)["data"]["ok"], 2);
        EXPECT_EQ((*r.answer)["data"]["errors"], json::array({"hard.txt：已写为“data.txt”的副本（未建立硬链接）"}));
        EXPECT_EQ(files_under(out), (std::vector<std::string>{"data.txt", "hard.txt"}));
        EXPECT_EQ(content_of(out / "hard.txt"), "linked data\n");
        EXPECT_EQ(content_of(out / "data.txt"), "linked data\n");
        struct stat a{}, b{};
        ASSERT_EQ(::stat((out / "data.txt").c_str(), &a), 0);
        ASSERT_EQ(::stat((out / "hard.txt").c_str(), &b), 0);
        EXPECT_NE(a.st_ino, b.st_ino);
    }
}

}  // namespace
