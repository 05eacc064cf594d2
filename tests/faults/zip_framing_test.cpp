// ZIP archives whose framing other readers agree on, through vl-invoke,
// each compared with what Python's zipfile lists and extracts
// (zip_framing.py): a ZIP stored inside a ZIP (the outer archive is the
// one shown, whatever the inner one's place, a comment, ZIP64 records or a
// stub in front), extra fields followed by fewer bytes than a field header,
// and repeated records of one empty entry.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using namespace vlfault;

// The archives and zipfile's extractions, made once for the build tree;
// each test extracts into a folder of its own.
class ZipFraming : public testing::Test {
protected:
    static fs::path made() { return vltest::fixture("zip_framing", "tests/faults/zip_framing.py"); }
    static json expected() {
        std::ifstream in(made() / "expect.json");
        return json::parse(in);
    }
    vltest::TempDir out_;
};

// Every file below `dir` with its content.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const std::string& rel : files_under(dir)) out[rel] = content_of(dir / rel).value_or("<unreadable>");
    return out;
}

TEST_F(ZipFraming, ListedAndExtractedAsPythonDoes) {
    const json expect = expected();
    ASSERT_EQ(expect.size(), 18u);  // every archive the script makes
    for (const auto& [zip, py] : expect.items()) {
        SCOPED_TRACE(zip);
        const json& py_names = py["names"];
        const fs::path archive = made() / zip;
        const Invoked listed = run("arch_list", json{{"path", archive.string()}}, 60);
        ASSERT_TRUE(listed.answer && (*listed.answer)["ok"] == true) << listed.out;
        std::vector<std::string> names;
        for (const json& e : (*listed.answer)["data"]) names.push_back(e["name"]);
        EXPECT_EQ(names, py_names.get<std::vector<std::string>>());

        const fs::path out = out_.path() / zip;
        const Invoked x =
            run("arch_extract", json{{"path", archive.string()}, {"names", names}, {"outDir", out.string()}}, 60);
        ASSERT_TRUE(x.answer && (*x.answer)["ok"] == true) << x.out;
        EXPECT_EQ((*x.answer)["data"]["failed"], 0) << x.out;
        EXPECT_EQ((*x.answer)["data"]["errors"], json::array()) << x.out;
        const auto ours = tree_of(out);
        EXPECT_FALSE(ours.empty());
        if (py["extracted"] == true) {
            EXPECT_EQ(ours, tree_of(made() / "py" / zip));
        } else {
            // Refused by this zipfile for its overlap check (see the script):
            // what 7z and earlier zipfiles write.
            EXPECT_EQ(zip, "empty-twice.zip");
            EXPECT_EQ(ours, (std::map<std::string, std::string>{{"a.txt", "text\n"}, {"empty.txt", ""}}));
        }
    }
}

// The outer archive's entries, not the stored archive's: its files come
// out whole and are archives themselves.
TEST_F(ZipFraming, TheStoredArchiveComesOutAsAFile) {
    const fs::path out = out_.path() / "tree-out";
    const Invoked x = run("arch_extract",
                          json{{"path", (made() / "inner-tree.zip").string()},
                               {"names", {"proj/small.zip", "proj/notes.txt"}},
                               {"outDir", out.string()}},
                          60);
    ASSERT_TRUE(x.answer) << x.out;
    EXPECT_EQ((*x.answer)["data"], (json{{"errors", json::array()}, {"failed", 0}, {"ok", 2}})) << x.out;
    EXPECT_EQ(content_of(out / "proj" / "small.zip"), content_of(made() / "work" / "proj" / "small.zip"));
    EXPECT_FALSE(fs::exists(out / "another_file.txt"));
}

}  // namespace
