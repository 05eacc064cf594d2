// Symbolic-link entries through the whole extraction path, ZIP and tar:
// a link whose target stays inside the output folder is created as a link,
// any other gets a line and nothing, and no entry is ever written through a
// link, one of the archive's own included.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine.hpp"
#include "support/support.hpp"

namespace {

namespace fs = vltest::fs;
using vltest::TempDir;
namespace eng = vl::engine;

// The same entries, in this order, in a ZIP (links as Unix mode 0120777 in
// the external attributes, as `zip -y` stores them) and in a tar, both
// written by Python. "d" links to the folder "sub"; "d/x.txt" would be
// written through it.
constexpr const char* kMake = R"(
import io, sys, tarfile, zipfile
entries = [("plain.txt", None, b"plain"), ("sub/f.txt", None, b"f"),
           ("inside", "plain.txt", None), ("sub/up", "../plain.txt", None), ("sub/dot", ".", None),
           ("out", "../victim", None), ("sub/deep", "../../victim", None), ("abs", sys.argv[3], None),
           ("sub/twist", "f.txt/../../victim", None), ("d", "sub", None), ("d/x.txt", None, b"through")]
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for name, link, data in entries:
        i = zipfile.ZipInfo(name)
        i.create_system = 3
        i.external_attr = ((0o120777 if link else 0o100644) << 16)
        z.writestr(i, link.encode() if link else data)
with tarfile.open(sys.argv[2], "w") as t:
    for name, link, data in entries:
        i = tarfile.TarInfo(name)
        if link:
            i.type, i.linkname = tarfile.SYMTYPE, link
            t.addfile(i)
        else:
            i.size = len(data)
            t.addfile(i, io.BytesIO(data))
)";

class Links : public testing::Test {
protected:
    void SetUp() override {
        vltest::write_file(dir_.path() / "victim", "victim");
        vltest::write_file(dir_.path() / "make.py", kMake);
        const auto r = vltest::run_shell(std::string(VL_SYSTEM_PYTHON) + " '" + dir_.str("make.py") + "' '" +
                                         dir_.str("l.zip") + "' '" + dir_.str("l.tar") + "' '" +
                                         dir_.str("victim") + "' 2>&1");
        ASSERT_EQ(r.exit_code, 0) << r.out;
    }
    TempDir dir_;
};

TEST_F(Links, InsideAreCreatedOthersRefusedNothingWrittenThrough) {
    const std::vector<std::string> names = {"plain.txt", "sub/f.txt", "inside", "sub/up",    "sub/dot", "out",
                                            "sub/deep",  "abs",       "sub/twist", "d",     "d/x.txt"};
    for (const char* archive : {"l.zip", "l.tar"}) {
        SCOPED_TRACE(archive);
        const fs::path out = dir_.path() / (std::string("out-") + archive);
        vl::OpContext none;
        const auto r = eng::arch_extract({dir_.str(archive), names, out.string(), std::nullopt}, none);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->ok, 6u);
        ASSERT_EQ(r->errors.size(), 5u);
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_EQ(r->errors[k], std::vector<std::string>({"out", "sub/deep", "abs", "sub/twist"})[k] +
                                        "：链接指向解压目录之外，已跳过");
        // The folder on the way is a link: refused as a write, not followed.
        EXPECT_TRUE(r->errors[4].starts_with("d/x.txt")) << r->errors[4];
        EXPECT_EQ(vltest::files_and_links(out), (std::map<std::string, std::string>{{"plain.txt", "plain"},
                                                                 {"sub/f.txt", "f"},
                                                                 {"inside", "-> plain.txt"},
                                                                 {"sub/up", "-> ../plain.txt"},
                                                                 {"sub/dot", "-> ."},
                                                                 {"d", "-> sub"}}));
        EXPECT_EQ(vltest::read_file(out / "inside"), "plain");  // the link works
        EXPECT_EQ(vltest::read_file(dir_.path() / "victim"), "victim");
    }
}

// Links made by the usual tools from a real folder, and an existing file at
// a link's place under each choice.
TEST_F(Links, ToolArchivesAndExistingTargets) {
    const fs::path src = dir_.path() / "src";
    vltest::write_file(src / "a.txt", "a");
    fs::create_symlink("a.txt", src / "l");
    fs::create_symlink("../victim", src / "esc");
    const auto made = vltest::run_shell("cd '" + src.string() + "' && zip -q -y ../t.zip a.txt l esc && tar -cf ../t.tar a.txt l esc 2>&1");
    ASSERT_EQ(made.exit_code, 0) << made.out;
    struct Case {
        vl::OnConflict mode;
        std::uint64_t ok, skipped;
        std::map<std::string, std::string> after;
    } cases[] = {
        {vl::OnConflict::kOverwrite, 2, 0, {{"a.txt", "a"}, {"l", "-> a.txt"}}},
        {vl::OnConflict::kSkip, 1, 1, {{"a.txt", "a"}, {"l", "old"}}},
        {vl::OnConflict::kRename, 2, 0, {{"a.txt", "a"}, {"l", "old"}, {"l (2)", "-> a.txt"}}},
    };
    for (const char* archive : {"t.zip", "t.tar"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(archive) + " mode " + std::to_string(static_cast<int>(c.mode)));
            const fs::path out = dir_.path() / "out";
            fs::remove_all(out);
            vltest::write_file(out / "l", "old");
            vl::OpContext none;
            const auto r = eng::arch_extract({dir_.str(archive), {"a.txt", "l", "esc"}, out.string(), std::nullopt, c.mode},
                                             none);
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->ok, c.ok);
            EXPECT_EQ(r->skipped, c.skipped);
            EXPECT_EQ(r->errors, std::vector<std::string>{"esc：链接指向解压目录之外，已跳过"});
            EXPECT_EQ(vltest::files_and_links(out), c.after);
        }
    }
}

}  // namespace
