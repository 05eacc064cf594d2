// Existing targets: what arch_extract does with each onConflict choice in
// both extraction paths (.vl and ZIP), and the extract_conflicts lookup the
// page asks before extracting. Links at a target or on the way are never
// followed.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/io/conflict.hpp"
#include "engine.hpp"
#include "support/support.hpp"

namespace {

namespace fs = vltest::fs;
using vltest::TempDir;
namespace eng = vl::engine;

// The same three entries in a .vl archive and in a ZIP archive made by
// Python's zipfile: "a.txt", "docs/b.txt" and "n" (no extension).
class Conflicts : public testing::Test {
protected:
    static void SetUpTestSuite() {
        in_ = new TempDir;
        vltest::write_file(in_->path() / "src/a.txt", "new a");
        vltest::write_file(in_->path() / "src/docs/b.txt", "new b");
        vltest::write_file(in_->path() / "src/n", "new n");
        vl::OpContext none;
        ASSERT_TRUE(eng::arch_create(
            {{in_->str("src/a.txt"), in_->str("src/docs"), in_->str("src/n")}, in_->str("in.vl"), std::nullopt}, none));
        const auto r = vltest::run_shell(std::string(VL_SYSTEM_PYTHON) + " -c '" +
                                         "import sys, zipfile\n"
                                         "with zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
                                         "    for n in (\"a.txt\", \"docs/b.txt\", \"n\"):\n"
                                         "        z.write(sys.argv[2] + \"/\" + n, n)\n"
                                         "' '" + in_->str("in.zip") + "' '" + in_->str("src") + "' 2>&1");
        ASSERT_EQ(r.exit_code, 0) << r.out;
        const auto listed = eng::arch_list({in_->str("in.vl"), std::nullopt});
        ASSERT_TRUE(listed);
        std::vector<std::string> names;
        for (const auto& e : *listed) names.push_back(e.name);
        ASSERT_EQ(names, (std::vector<std::string>{"a.txt", "docs/b.txt", "n"}));
    }
    static void TearDownTestSuite() {
        delete in_;
        in_ = nullptr;
    }

    // An output folder where "a.txt" and "a (2).txt" exist, "docs/b.txt"
    // does not, and "n" is a link to a file outside it.
    void SetUp() override {
        vltest::write_file(out_.path() / "out/a.txt", "old a");
        vltest::write_file(out_.path() / "out/a (2).txt", "old a2");
        vltest::write_file(out_.path() / "victim", "victim");
        fs::create_symlink(out_.path() / "victim", out_.path() / "out/n");
    }

    static TempDir* in_;
    TempDir out_;
};
TempDir* Conflicts::in_ = nullptr;

TEST_F(Conflicts, EachChoiceInBothPaths) {
    const std::string link = "-> " + out_.str("victim");
    struct Case {
        vl::OnConflict mode;
        std::uint64_t ok, skipped;
        std::map<std::string, std::string> after;
    };
    // "a.txt" (there) and "docs/b.txt" (not there) are asked for twice: a
    // renaming batch gives each its own name, an overwriting one writes it
    // twice, a skipping one skips the second "docs/b.txt" as a one-by-one
    // extraction would, whenever the writer moves the first into place.
    const Case cases[] = {
        {vl::OnConflict::kOverwrite, 5, 0,
         {{"a.txt", "new a"}, {"a (2).txt", "old a2"}, {"docs/b.txt", "new b"}, {"n", "new n"}}},
        {vl::OnConflict::kSkip, 1, 4,
         {{"a.txt", "old a"}, {"a (2).txt", "old a2"}, {"docs/b.txt", "new b"}, {"n", link}}},
        {vl::OnConflict::kRename, 5, 0,
         {{"a.txt", "old a"},
          {"a (2).txt", "old a2"},
          {"a (3).txt", "new a"},
          {"a (4).txt", "new a"},
          {"docs/b.txt", "new b"},
          {"docs/b (2).txt", "new b"},
          {"n", link},
          {"n (2)", "new n"}}},
    };
    for (const char* archive : {"in.vl", "in.zip"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(archive) + " mode " + std::to_string(static_cast<int>(c.mode)));
            TearDown();
            fs::remove_all(out_.path() / "out");
            fs::remove(out_.path() / "victim");
            SetUp();
            eng::ExtractArgs args{in_->str(archive), {"a.txt", "docs/b.txt", "n", "a.txt", "docs/b.txt"}, out_.str("out"),
                                  std::nullopt, c.mode};
            vl::OpContext none;
            const auto r = eng::arch_extract(args, none);
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->ok, c.ok);
            EXPECT_EQ(r->failed, 0u) << (r->errors.empty() ? "" : r->errors.front());
            EXPECT_EQ(r->skipped, c.skipped);
            EXPECT_EQ(vltest::files_and_links(out_.path() / "out"), c.after);
            // The link's target is never written through.
            EXPECT_EQ(vltest::read_file(out_.path() / "victim"), "victim");
        }
    }
}

// The lookup follows the extraction's name rule of the archive's kind and
// no link below the output folder.
TEST_F(Conflicts, ConflictCommandNamesTheTargetsThatExist) {
    fs::create_directories(out_.path() / "elsewhere");
    vltest::write_file(out_.path() / "elsewhere/f.txt", "f");
    fs::create_directory_symlink(out_.path() / "elsewhere", out_.path() / "out/via");
    fs::create_directories(out_.path() / "out/sub");
    vltest::write_file(out_.path() / "out/sub/c.txt", "c");
    const std::vector<std::string> asked = {
        "a.txt",      "docs/b.txt", "n",  "via/f.txt", "./sub//c.txt", "sub\\c.txt",
        "../a.txt",   "sub/",       "a (2).txt", "missing/x.txt"};
    const struct {
        const char* archive;
        std::vector<std::string> conflicts;
    } cases[] = {
        // ZIP: "\" separates, folder entries are never written.
        {"x.zip", {"a.txt", "n", "./sub//c.txt", "sub\\c.txt", "a (2).txt"}},
        // .vl: "\" separates too; "sub/" is a folder, as in ZIP.
        {"x.vl", {"a.txt", "n", "./sub//c.txt", "sub\\c.txt", "a (2).txt"}},
    };
    for (const auto& c : cases) {
        vl::OpContext none;
        const auto r = eng::extract_conflicts({c.archive, asked, out_.str("out")}, none);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.conflicts) << c.archive;
    }
    // An output folder that does not exist holds nothing.
    vl::OpContext none;
    const auto none_there = eng::extract_conflicts({"x.zip", asked, out_.str("nowhere")}, none);
    ASSERT_TRUE(none_there);
    EXPECT_TRUE(none_there->empty());
}

TEST(NumberedName, GoesBeforeTheLastExtensionOfTheLeaf) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.txt", "a (3).txt"},           {"dir/a.tar.gz", "dir/a.tar (3).gz"}, {"n", "n (3)"},
        {"d.x/n", "d.x/n (3)"},           {".profile", ".profile (3)"},          {"d/.profile", "d/.profile (3)"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(vl::numbered_name(in, 3), out) << in;
}

// The names given out in a batch are copied into blocks of their own: every
// name stays found across the blocks' edges, one longer than a block
// included, and a name is never found by a prefix or an extension of it.
TEST(NameSet, FindsEveryNameAcrossBlocks) {
    vl::NameSet set;
    std::vector<std::string> names;
    for (int i = 0; i < 20000; ++i) names.push_back("d" + std::to_string(i % 97) + "/f" + std::to_string(i) + ".txt");
    names.push_back(std::string(70000, 'x'));
    names.push_back("中文/说明.txt");
    for (const auto& n : names) set.insert(n);
    set.insert(names.front());  // again: no change
    for (const auto& n : names) {
        ASSERT_TRUE(set.contains(n)) << n.substr(0, 40);
        EXPECT_FALSE(set.contains(n + "x")) << n.substr(0, 40);
        EXPECT_FALSE(set.contains(std::string_view(n).substr(0, n.size() - 1))) << n.substr(0, 40);
    }
}

}  // namespace
