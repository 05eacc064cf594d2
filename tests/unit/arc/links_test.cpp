// Hard links, holes, entries without a file type, and archives damaged part
// way: what extraction writes is compared with the files the real tools
// archived (make_links.py, in the arcs fixture's links/ folder) and, for
// damage, with what bsdtar writes of the same archive.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "arc/arc_archive.hpp"
#include "base/entry_names.hpp"
#include "support/support.hpp"

namespace {

namespace fs = vltest::fs;
using vltest::read_file;
using vltest::TempDir;

struct stat stat_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// The files below a folder, relative to it.
std::set<std::string> files_in(const fs::path& root) {
    std::set<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory()) out.insert(e.path().lexically_relative(root).string());
    return out;
}

class LinksTest : public testing::Test {
protected:
    static fs::path dir() { return vltest::fixture("arcs", "tests/unit/arc/make_arcs.py") / "links"; }
    static std::string made(const std::string& name) { return (dir() / name).string(); }

    vl::ExtractResult extract(const std::string& archive, const std::vector<std::string>& names,
                              const fs::path& out) {
        auto r = vl::arc::extract(made(archive), names, out.string(), std::nullopt, ctx_);
        EXPECT_TRUE(r) << archive << ": " << r.error();
        return r ? *r : vl::ExtractResult{};
    }

    TempDir tmp_;
    vl::OpContext ctx_;
};

// A file and a hard link to it, as GNU tar, GNU cpio (its content stored
// with the link), xorriso (Rock Ridge) and RAR 5 write them: both names come out
// with the content, as one file where both are written, and a link asked
// for alone still gets its bytes.
TEST_F(LinksTest, HardLinksComeOutAsOneFileWithTwoNames) {
    const std::string data = read_file(dir() / "src/data.txt");
    struct Case {
        const char* archive;
        bool content_with_link;  // the link carries the content: no copy to tell of
    } cases[] = {{"hl_gnu.tar", false}, {"hl_pax.tar", false}, {"hl_newc.cpio", true}, {"hl_crc.cpio", true},
                 {"hl.iso", false}, {"hl5.rar", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        TempDir both, link, target;
        auto r = extract(c.archive, {"data.txt", "hard.txt", "zz.txt"}, both.path());
        EXPECT_EQ(r.ok, 3u);
        EXPECT_EQ(r.errors, std::vector<std::string>{});
        const struct stat a = stat_of(both.path() / "data.txt"), b = stat_of(both.path() / "hard.txt");
        EXPECT_EQ(a.st_ino, b.st_ino);
        EXPECT_EQ(a.st_nlink, 2u);
        EXPECT_EQ(read_file(both.path() / "data.txt"), data);
        EXPECT_EQ(stat_of(both.path() / "zz.txt").st_nlink, 1u);
        EXPECT_EQ(files_in(both.path()), (std::set<std::string>{"data.txt", "hard.txt", "zz.txt"}));

        r = extract(c.archive, {"hard.txt"}, link.path());
        EXPECT_EQ(r.ok, 1u);
        EXPECT_EQ(r.failed, 0u);
        EXPECT_EQ(r.errors, c.content_with_link ? std::vector<std::string>{}
                                                : std::vector<std::string>{"hard.txt：已写为“data.txt”的副本（未建立硬链接）"});
        EXPECT_EQ(read_file(link.path() / "hard.txt"), data);
        EXPECT_EQ(files_in(link.path()), std::set<std::string>{"hard.txt"});

        // cpio stores the target empty; its content still comes from the link.
        r = extract(c.archive, {"data.txt"}, target.path());
        EXPECT_EQ(r.ok, 1u);
        EXPECT_EQ(read_file(target.path() / "data.txt"), data);
    }
}

// Three names of one file in cpio: the first stored empty, the second a
// link without content, the third a link that carries it.
TEST_F(LinksTest, EveryNameOfACpioLinkSetGetsItsContent) {
    const std::string data = "three names\n";
    const struct {
        std::vector<std::string> ask;
        std::size_t nlink;  // of each file written
    } cases[] = {
        {{"one.txt", "two.txt", "three.txt"}, 3}, {{"two.txt"}, 1}, {{"one.txt"}, 1}, {{"one.txt", "two.txt"}, 2},
        {{"three.txt"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.ask));
        TempDir out;
        const auto r = extract("hl3.cpio", c.ask, out.path());
        EXPECT_EQ(r.ok, c.ask.size());
        EXPECT_EQ(r.failed, 0u) << testing::PrintToString(r.errors);
        for (const auto& n : c.ask) {
            EXPECT_EQ(read_file(out.path() / n), data) << n;
            EXPECT_EQ(stat_of(out.path() / n).st_nlink, c.nlink) << n;
            EXPECT_EQ(stat_of(out.path() / n).st_ino, stat_of(out.path() / c.ask.front()).st_ino) << n;
        }
    }
}

// A link's target is held to the name rule like every name; a target the
// archive does not have gets its own line; two links to a target not asked
// for share the one copy.
TEST_F(LinksTest, LinkTargetsOutsideOrMissingGetALine) {
    TempDir out;
    const auto r = extract("hl_odd.tar", {"up.txt", "abs.txt", "gone.txt", "sub/h.txt", "h2.txt"}, out.path());
    EXPECT_EQ(r.ok, 2u);
    EXPECT_EQ(r.failed, 3u);
    EXPECT_EQ(r.errors, (std::vector<std::string>{"up.txt：链接指向解压目录之外，已跳过",
                                                  "abs.txt：链接指向解压目录之外，已跳过",
                                                  "gone.txt：硬链接的目标不在压缩包中：nothere.txt",
                                                  "sub/h.txt：已写为“data.txt”的副本（未建立硬链接）"}));
    EXPECT_EQ(files_in(out.path()), (std::set<std::string>{"sub/h.txt", "h2.txt"}));
    EXPECT_EQ(read_file(out.path() / "h2.txt"), "odd data\n");
    EXPECT_EQ(stat_of(out.path() / "sub/h.txt").st_ino, stat_of(out.path() / "h2.txt").st_ino);
    EXPECT_FALSE(fs::exists(tmp_.path() / "data.txt"));
}

// Holes stay holes: the file takes about the room of its data, whichever
// sparse format stored it, and whether the walk streamed the entry or held
// it in memory while the names' encoding was unknown (the GBK name); no
// more than bsdtar's copy of the same entry takes.
TEST_F(LinksTest, SparseEntriesTakeTheRoomOfTheirDataOnly) {
    const fs::path arcs = dir().parent_path();
    const struct {
        fs::path archive;
        std::string name;
        fs::path source;
    } cases[] = {
        {dir() / "big_gnu.tar", "big.bin", dir() / "holes/big.bin"},
        {dir() / "big_pax.tar", "big.bin", dir() / "holes/big.bin"},
        {dir() / "gbk_sparse.tar", "稀疏.bin", dir() / "holes/big.bin"},  // the same content
        {arcs / "sparse_gnu.tar", "sparse.bin", arcs / "holes/sparse.bin"},
        {arcs / "sparse_pax.tar", "sparse.bin", arcs / "holes/sparse.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive.filename().string());
        TempDir out;
        auto r = vl::arc::extract(c.archive.string(), {c.name}, out.str(), std::nullopt, ctx_);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->ok, 1u) << testing::PrintToString(r->errors);
        const fs::path got = out.path() / c.name;
        const struct stat st = stat_of(got);
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), fs::file_size(c.source));
        EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, std::uint64_t{1} << 20) << st.st_blocks;
        EXPECT_TRUE(read_file(got) == read_file(c.source));
        // As bsdtar writes it: the same bytes, and no more room than bsdtar's
        // file takes, give or take one block of the file system's.
        TempDir theirs;
        ASSERT_EQ(vltest::run_shell("cd '" + theirs.str() + "' && bsdtar -xf '" + c.archive.string() + "' 2>&1").exit_code, 0);
        // The one file it writes, under the name's stored bytes.
        const fs::path written = fs::directory_iterator(theirs.path())->path();
        const struct stat t = stat_of(written);
        EXPECT_TRUE(read_file(got) == read_file(written));
        EXPECT_LE(st.st_blocks, t.st_blocks + 8) << "bsdtar's: " << t.st_blocks;
    }
}

// A mode without file type bits is a plain file, given the default mode.
TEST_F(LinksTest, EntriesWithoutAFileTypeAreFiles) {
    TempDir out;
    const auto r = extract("mode0.cpio", {"m0.txt", "ok.txt"}, out.path());
    EXPECT_EQ(r.ok, 2u);
    EXPECT_EQ(r.errors, std::vector<std::string>{});
    EXPECT_EQ(read_file(out.path() / "m0.txt"), "mode zero\n");
    EXPECT_TRUE(S_ISREG(stat_of(out.path() / "m0.txt").st_mode));
    EXPECT_NE(stat_of(out.path() / "m0.txt").st_mode & 0600, 0u);  // its owner can read and write it
}

// An archive damaged part way is listed up to the damage, marked; its
// extraction writes what is whole (as bsdtar does), tells each name it did
// not reach, and where the damage is.
TEST_F(LinksTest, DamagedArchivesAreReadUpToTheDamage) {
    const std::vector<std::string> all = {"a.txt", "b.bin", "c.txt"};
    const struct Case {
        const char* archive;
        std::vector<std::string> listed;
        const char* damaged;  // the listing's mark
        std::vector<std::string> whole;  // written by the extraction of `all`
        std::vector<std::string> errors;
        bool bsdtar;  // bsdtar reads it too
    } cases[] = {
        {"cut_head.tar", {"a.txt"}, "a.txt：数据损坏，之后的条目无法读取", {"a.txt"},
         {"数据损坏：b.bin", "数据损坏：c.txt", "a.txt：数据损坏，之后的条目无法读取"}, true},
        {"cut_data.tar", {"a.txt", "b.bin"}, "b.bin：数据损坏，之后的条目无法读取", {"a.txt"},
         {"数据损坏：b.bin", "数据损坏：c.txt", "a.txt：数据损坏，之后的条目无法读取"}, true},
        {"cut_after.tar", {"a.txt", "b.bin"}, "b.bin：数据损坏，之后的条目无法读取", {"a.txt", "b.bin"},
         {"数据损坏：c.txt", "b.bin：数据损坏，之后的条目无法读取"}, true},
        // A header that fails its checksum is passed over, as the tar tools do.
        {"flip_head.tar", {"a.txt", "c.txt"}, "a.txt：数据损坏，之后的条目无法读取", {"a.txt", "c.txt"},
         {"数据损坏：b.bin", "a.txt：数据损坏，之后的条目无法读取"}, true},
        // As is a header without a name: never an entry.
        {"no_name.tar", {"a.txt", "c.txt"}, "a.txt：数据损坏，之后的条目无法读取", {"a.txt", "c.txt"},
         {"数据损坏：b.bin", "a.txt：数据损坏，之后的条目无法读取"}, true},
        {"cut.tar.gz", {"a.txt", "b.bin"}, "b.bin：数据损坏，之后的条目无法读取", {"a.txt"},
         {"数据损坏：b.bin", "数据损坏：c.txt", "a.txt：数据损坏，之后的条目无法读取"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        std::string damaged = "left from before";
        auto listed = vl::arc::list(made(c.archive), std::nullopt, ctx_, vl::entry_names::NameEncoding::kAuto, nullptr,
                                    &damaged);
        ASSERT_TRUE(listed) << listed.error();
        std::vector<std::string> names;
        for (const auto& e : *listed) names.push_back(e.name);
        EXPECT_EQ(names, c.listed);
        EXPECT_EQ(damaged, c.damaged);

        TempDir out;
        const auto r = extract(c.archive, all, out.path());
        EXPECT_EQ(r.ok, c.whole.size());
        EXPECT_EQ(r.failed, all.size() - c.whole.size());
        EXPECT_EQ(r.errors, c.errors);
        EXPECT_EQ(files_in(out.path()), std::set<std::string>(c.whole.begin(), c.whole.end()));
        for (const auto& n : c.whole) EXPECT_EQ(read_file(out.path() / n), read_file(dir() / "dmg" / n)) << n;
        if (c.bsdtar) {
            TempDir theirs;
            (void)vltest::run_shell("cd '" + theirs.str() + "' && bsdtar -xf '" + made(c.archive) + "' 2>/dev/null");
            for (const auto& n : c.whole) EXPECT_EQ(read_file(out.path() / n), read_file(theirs.path() / n)) << n;
        }
    }
    // Whole archives are not marked.
    std::string damaged = "left from before";
    ASSERT_TRUE(vl::arc::list(made("dmg.tar"), std::nullopt, ctx_, vl::entry_names::NameEncoding::kAuto, nullptr, &damaged));
    EXPECT_EQ(damaged, "");
}

// RAR is read as a stream too: cut inside its second entry, the first is
// listed and written whole, as bsdtar writes it.
TEST_F(LinksTest, CutRarArchivesAreReadUpToTheCut) {
    const fs::path arcs = dir().parent_path();
    for (const char* archive : {"cut_t.rar", "cut_t5.rar"}) {
        SCOPED_TRACE(archive);
        std::string damaged;
        auto listed = vl::arc::list(made(archive), std::nullopt, ctx_, vl::entry_names::NameEncoding::kAuto, nullptr,
                                    &damaged);
        ASSERT_TRUE(listed) << listed.error();
        std::vector<std::string> names;
        for (const auto& e : *listed) names.push_back(e.name);
        EXPECT_EQ(names, (std::vector<std::string>{"docs/a.txt", "b.bin"}));
        EXPECT_EQ(damaged, "b.bin：数据损坏，之后的条目无法读取");
        TempDir out, theirs;
        const auto r = extract(archive, {"docs/a.txt", "b.bin", "中文/说明.txt"}, out.path());
        EXPECT_EQ(r.ok, 1u);
        EXPECT_EQ(r.errors, (std::vector<std::string>{"数据损坏：b.bin", "数据损坏：中文/说明.txt",
                                                      "docs/a.txt：数据损坏，之后的条目无法读取"}));
        EXPECT_EQ(files_in(out.path()), std::set<std::string>{"docs/a.txt"});
        (void)vltest::run_shell("cd '" + theirs.str() + "' && bsdtar -xf '" + made(archive) + "' 2>/dev/null");
        EXPECT_EQ(read_file(out.path() / "docs/a.txt"), read_file(theirs.path() / "docs/a.txt"));
        EXPECT_EQ(read_file(out.path() / "docs/a.txt"), read_file(arcs / "src/docs/a.txt"));
    }
}

// Damage inside a sparse entry's data: the entry after it is never read from
// the middle of that data (no entry without a name), and the walk says
// where it stopped, by the archive's name when no entry was read whole.
TEST_F(LinksTest, DamageInsideSparseDataEndsTheWalkThere) {
    std::string damaged;
    auto listed = vl::arc::list(made("cut_sparse.tar"), std::nullopt, ctx_, vl::entry_names::NameEncoding::kAuto, nullptr,
                                &damaged);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "sparse.bin");
    EXPECT_EQ(damaged, "sparse.bin：数据损坏，之后的条目无法读取");
    TempDir out;
    const auto r = extract("cut_sparse.tar", {"after.txt"}, out.path());
    EXPECT_EQ(r.ok, 0u);
    EXPECT_EQ(r.errors, (std::vector<std::string>{"数据损坏：after.txt", "cut_sparse.tar：数据损坏，之后的条目无法读取"}));
    EXPECT_EQ(files_in(out.path()), std::set<std::string>{});
}

// The listing's answer carries the mark only when damage cut it short.
TEST_F(LinksTest, ListAnswerCarriesTheDamage) {
    const auto cut = vltest::invoke("arch_list", R"({"path":")" + made("cut_head.tar") + R"("})");
    EXPECT_NE(cut.out.find(R"(,"damaged":"a.txt：数据损坏，之后的条目无法读取"})"), std::string::npos) << cut.out;
    const auto columns = vltest::invoke("arch_list", R"({"path":")" + made("cut_head.tar") + R"(","columns":true})");
    EXPECT_NE(columns.out.find(R"(,"damaged":"a.txt：数据损坏，之后的条目无法读取"})"), std::string::npos) << columns.out;
    const auto whole = vltest::invoke("arch_list", R"({"path":")" + made("dmg.tar") + R"("})");
    EXPECT_EQ(whole.out.find("damaged"), std::string::npos) << whole.out;
}

}  // namespace
