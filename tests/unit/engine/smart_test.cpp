// The smart destination of a whole-archive extraction: one top-level folder
// or file goes straight into the parent, anything else into a new folder
// named after the archive, a taken name gets "(2)", an empty parent takes
// the files as they are; and a failed or cancelled job leaves nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "engine.hpp"
#include "support/support.hpp"

namespace {

namespace fs = vltest::fs;
using vltest::TempDir;
namespace eng = vl::engine;

// A ZIP at `path` made by Python's zipfile: each name with content "<name>"
// or, ending in "/", a folder record.
void make_zip(const std::string& path, const std::vector<std::string>& names) {
    std::string list;
    for (const auto& n : names) list += " '" + n + "'";
    const auto r = vltest::run_shell(std::string(VL_SYSTEM_PYTHON) + " -c '" +
                                     "import sys, zipfile\n"
                                     "with zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
                                     "    for n in sys.argv[2:]:\n"
                                     "        z.writestr(n, \"\" if n.endswith(\"/\") else n)\n"
                                     "' '" + path + "'" + list + " 2>&1");
    ASSERT_EQ(r.exit_code, 0) << r.out;
}

std::vector<std::string> names_of(const std::string& archive) {
    const auto listed = eng::arch_list({archive, std::nullopt});
    EXPECT_TRUE(listed) << (listed ? "" : listed.error().text);
    std::vector<std::string> names;
    if (listed)
        for (const auto& e : *listed) names.push_back(e.name);
    return names;
}

// Every file below `root`, and every folder as "name/" (hidden ones too).
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        out.push_back(e.is_directory() ? rel + "/" : rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(SmartDestination, Shapes) {
    struct Case {
        const char* what;
        std::vector<std::string> entries;
        std::vector<std::string> there;  // in the parent before ("x/" a folder)
        const char* how;                 // of extract_destination
        const char* placed;              // relative to the parent; "" for the parent itself
        std::vector<std::string> after;  // the parent's tree after, the archive left out
    };
    const Case cases[] = {
        {"one top folder", {"报告/", "报告/a.txt", "报告/sub/b.txt"}, {"keep"}, "top", "报告",
         {"keep", "报告/", "报告/a.txt", "报告/sub/", "报告/sub/b.txt"}},
        {"one file", {"a.txt"}, {"keep"}, "top", "a.txt", {"a.txt", "keep"}},
        {"many", {"a.txt", "b.txt"}, {"keep"}, "folder", "pack", {"keep", "pack/", "pack/a.txt", "pack/b.txt"}},
        {"top folder taken", {"报告/a.txt"}, {"报告/"}, "top", "报告 (2)", {"报告 (2)/", "报告 (2)/a.txt", "报告/"}},
        {"top folder taken by a file", {"报告/a.txt"}, {"报告"}, "top", "报告 (2)",
         {"报告", "报告 (2)/", "报告 (2)/a.txt"}},
        {"one file taken", {"a.txt"}, {"a.txt", "a (2).txt"}, "top", "a (3).txt", {"a (2).txt", "a (3).txt", "a.txt"}},
        {"archive's folder taken", {"a.txt", "b.txt"}, {"pack/"}, "folder", "pack (2)",
         {"pack (2)/", "pack (2)/a.txt", "pack (2)/b.txt", "pack/"}},
        {"a top folder and a stray file", {"报告/a.txt", "x.txt"}, {"keep"}, "folder", "pack",
         {"keep", "pack/", "pack/x.txt", "pack/报告/", "pack/报告/a.txt"}},
        {"names starting with ./", {"./报告/a.txt", "./报告/b.txt"}, {"keep"}, "top", "报告",
         {"keep", "报告/", "报告/a.txt", "报告/b.txt"}},
        {"unsafe names do not count", {"报告/a.txt", "../evil.txt"}, {"keep"}, "top", "报告",
         {"keep", "报告/", "报告/a.txt"}},
        {"empty archive", {}, {"keep"}, "folder", "pack", {"keep", "pack/"}},
        {"empty parent", {"a.txt", "b.txt"}, {}, "here", "", {"a.txt", "b.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        const std::string archive = t.str("pack.zip");
        make_zip(archive, c.entries);
        const fs::path parent = t.path() / "out";
        fs::create_directories(parent);
        for (const std::string& x : c.there) {
            if (x.ends_with("/"))
                fs::create_directories(parent / x);
            else
                vltest::write_file(parent / x, "old");
        }
        const std::vector<std::string> names = names_of(archive);
        const eng::Destination d = eng::extract_destination({archive, names, parent.string()});
        const char* hows[] = {"here", "top", "folder"};
        EXPECT_STREQ(hows[int(d.how)], c.how);
        const std::string want = *c.placed ? (parent / c.placed).string() : parent.string();
        EXPECT_EQ(d.path, want);

        eng::ExtractArgs args;
        args.path = archive;
        args.names = names;
        args.out_dir = parent.string();
        args.smart = true;
        vl::OpContext none;
        const auto r = eng::arch_extract(args, none);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->failed, c.entries.size() == 2 && c.entries[1] == "../evil.txt" ? 1u : 0u);
        EXPECT_EQ(r->placed, want);
        EXPECT_EQ(tree(parent), c.after);
        for (const std::string& x : c.there) {
            if (!x.ends_with("/")) {
                EXPECT_EQ(vltest::read_file(parent / x), "old");
            }
        }
    }
}

// The folder a smart job makes exists only once the job succeeded.
TEST(SmartDestination, FailedOrCancelledJobLeavesNothing) {
    TempDir t;
    const std::string archive = t.str("pack.zip");
    make_zip(archive, {"a.txt", "b.txt"});
    const fs::path parent = t.path() / "out";
    vltest::write_file(parent / "keep", "old");
    const std::vector<std::string> names = names_of(archive);

    std::atomic<bool> cancel{true};
    vl::OpContext cancelled(nullptr, &cancel);
    eng::ExtractArgs args;
    args.path = archive;
    args.names = names;
    args.out_dir = parent.string();
    args.smart = true;
    auto r = eng::arch_extract(args, cancelled);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, vl::FailureKind::cancelled);
    EXPECT_EQ(tree(parent), std::vector<std::string>{"keep"});

    // Every entry fails: nothing to show, so no folder.
    eng::ExtractArgs missing = args;
    missing.names = {"nope.txt", "nope2.txt"};
    vl::OpContext none;
    r = eng::arch_extract(missing, none);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->failed, 2u);
    EXPECT_EQ(r->placed, "");
    EXPECT_EQ(tree(parent), std::vector<std::string>{"keep"});
}

// The rule reads names through each kind's own name rule: a .vl archive of
// one packed folder and a tar.gz of it both land as that folder.
TEST(SmartDestination, OtherKindsOfArchive) {
    TempDir t;
    vltest::write_file(t.path() / "src/报告/a.txt", "a");
    vltest::write_file(t.path() / "src/报告/sub/b.txt", "b");
    vl::OpContext none;
    ASSERT_TRUE(eng::arch_create({{t.str("src/报告")}, t.str("x.vl"), std::nullopt}, none));
    const auto tar = vltest::run_shell("tar -czf '" + t.str("x.tar.gz") + "' -C '" + t.str("src") + "' 报告 2>&1");
    ASSERT_EQ(tar.exit_code, 0) << tar.out;
    for (const char* archive : {"x.vl", "x.tar.gz"}) {
        SCOPED_TRACE(archive);
        const fs::path parent = t.path() / "out" / archive;
        vltest::write_file(parent / "keep", "old");
        eng::ExtractArgs args;
        args.path = t.str(archive);
        args.names = names_of(args.path);
        args.out_dir = parent.string();
        args.smart = true;
        const auto r = eng::arch_extract(args, none);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->placed, (parent / "报告").string());
        EXPECT_EQ(tree(parent), (std::vector<std::string>{"keep", "报告/", "报告/a.txt", "报告/sub/", "报告/sub/b.txt"}));
    }
}

// 解压到「名称」/: a new folder named after the archive whatever it holds,
// numbered when taken, and nothing left when the job is cancelled.
TEST(SmartDestination, OwnFolder) {
    struct Case {
        const char* what;
        std::vector<std::string> entries;
        std::vector<std::string> there;  // folders in the parent before
        const char* placed;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"one top folder stays inside", {"报告/a.txt"}, {}, "pack", {"pack/", "pack/报告/", "pack/报告/a.txt"}},
        {"one file", {"a.txt"}, {}, "pack", {"pack/", "pack/a.txt"}},
        {"name taken", {"a.txt", "b.txt"}, {"pack/"}, "pack (2)",
         {"pack (2)/", "pack (2)/a.txt", "pack (2)/b.txt", "pack/"}},
        {"empty archive", {}, {}, "pack", {"pack/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        const std::string archive = t.str("pack.zip");
        make_zip(archive, c.entries);
        // The archive's own folder, as the file manager's item uses it.
        const fs::path parent = t.path();
        for (const std::string& x : c.there) fs::create_directories(parent / x);
        eng::ExtractArgs args;
        args.path = archive;
        args.names = names_of(archive);
        args.out_dir = parent.string();
        args.smart = true;
        args.own_folder = true;
        vl::OpContext none;
        const auto r = eng::arch_extract(args, none);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->failed, 0u);
        EXPECT_EQ(r->placed, (parent / c.placed).string());
        std::vector<std::string> want = c.after;
        want.push_back("pack.zip");
        std::sort(want.begin(), want.end());
        EXPECT_EQ(tree(parent), want);
    }
    TempDir t;
    const std::string archive = t.str("pack.zip");
    make_zip(archive, {"报告/a.txt"});
    std::atomic<bool> cancel{true};
    vl::OpContext cancelled(nullptr, &cancel);
    eng::ExtractArgs args;
    args.path = archive;
    args.names = names_of(archive);
    args.out_dir = t.path().string();
    args.smart = true;
    args.own_folder = true;
    const auto r = eng::arch_extract(args, cancelled);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, vl::FailureKind::cancelled);
    EXPECT_EQ(tree(t.path()), std::vector<std::string>{"pack.zip"});
}

// What 解压后删除压缩包 moves to the trash: every volume of a set opened by
// its first, a lone archive alone even beside a set of the same name.
TEST(SmartDestination, VolumesOfTheArchive) {
    TempDir t;
    std::string noise;
    for (unsigned i = 0; i < 300000; ++i) noise += char((i * 7919u + i / 13) & 0xffu);
    vltest::write_file(t.path() / "r.bin", noise);
    const auto made = vltest::run_shell("cd '" + t.str("") + "' && 7z a -mx0 -v100k x.7z r.bin >/dev/null && zip -q0 y.zip r.bin"
                                        " && split -b 100k -d -a 3 --numeric-suffixes=1 y.zip y.zip. 2>&1");
    ASSERT_EQ(made.exit_code, 0) << made.out;
    const std::map<std::string, std::vector<std::string>> cases = {
        {"x.7z.001", {"x.7z.001", "x.7z.002", "x.7z.003"}},
        {"y.zip.001", {"y.zip.001", "y.zip.002", "y.zip.003"}},
        {"y.zip", {"y.zip"}},
    };
    for (const auto& [first, want] : cases) {
        std::vector<std::string> paths;
        for (const std::string& w : want) paths.push_back(t.str(w));
        EXPECT_EQ(eng::archive_volumes(t.str(first)), paths) << first;
    }
}

TEST(SmartDestination, ArchiveStem) {
    const std::map<std::string, std::string> cases = {
        {"报告.zip", "报告"},       {"/x/y/src.tar.gz", "src"}, {"a.7z.001", "a"},   {"a.ZIP.001", "a"},
        {"x.part1.rar", "x"},      {"x.part01.rar", "x"},      {"x.split.003", "x"}, {"v1.2.tgz", "v1.2"},
        {"report.final.vl", "report.final"}, {".zip", ".zip"},  {"noext", "noext"},   {"photo.JPG", "photo.JPG"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(eng::archive_stem(in), want) << in;
}

}  // namespace
