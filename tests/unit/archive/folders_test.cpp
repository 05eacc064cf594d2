// Folders in .vl archives: empty folders survive packing, listing and
// extraction, plain and sealed; a folder record of a folder with content
// reads as well; a damaged folder block fails the listing; archives made
// before folders were recorded still read byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "archive/raw.hpp"
#include "base/io/read.hpp"
#include "support/support.hpp"
#include "vl/create.hpp"
#include "vl/extract.hpp"
#include "vl/format.hpp"

namespace {

using vltest::TempDir;
namespace fs = std::filesystem;

// Every folder (its relative path and "/") and file (its content) below root.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).generic_string();
        if (e.is_directory())
            out[rel + "/"] = "";
        else
            out[rel] = vltest::read_file(e.path());
    }
    return out;
}

std::vector<std::string> names_of(const std::vector<vl::ArchEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

TEST(VlFolders, PackListExtractKeepsTheTree) {
    const struct Case {
        const char* what;
        std::vector<std::string> files;    // below src/, with content "<name>!"
        std::vector<std::string> folders;  // below src/, made empty unless a file is inside
        std::optional<std::string> password;
        std::vector<std::string> folder_entries;  // what the listing gives as folders
    } cases[] = {
        {"an empty folder beside a file", {"a.txt"}, {"empty"}, std::nullopt, {"src/empty/"}},
        {"nested empty folders", {"x/f.txt"}, {"x/y/z", "p/q"}, std::nullopt, {"src/p/q/", "src/x/y/z/"}},
        {"only folders", {}, {"one", "two/three"}, std::nullopt, {"src/one/", "src/two/three/"}},
        {"the source itself empty", {}, {}, std::nullopt, {"src/"}},
        {"sealed", {"深/文件.txt"}, {"空", "深/更深"}, "pw", {"src/深/更深/", "src/空/"}},
        {"sealed with the empty password, only folders", {}, {"a/b"}, "", {"src/a/b/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        const fs::path src = t.path() / "src";
        fs::create_directories(src);
        for (const auto& f : c.folders) fs::create_directories(src / f);
        for (const auto& f : c.files) vltest::write_file(src / f, f + "!");
        const std::string archive = t.str("out.vl");
        auto made = vl::arch_create({src.string()}, archive, c.password);
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(made->count, c.files.size() + c.folder_entries.size());

        auto listed = vl::vl_list(archive, c.password);
        ASSERT_TRUE(listed) << listed.error();
        std::vector<std::string> folders;
        for (const auto& e : *listed) {
            if (!e.name.ends_with("/")) continue;
            folders.push_back(e.name);
            // As a ZIP folder entry is listed.
            EXPECT_EQ(e.algo_label, "文件夹") << e.name;
            EXPECT_EQ(e.algo, 0) << e.name;
            EXPECT_FALSE(e.store) << e.name;
            EXPECT_FALSE(e.danger) << e.name;
            EXPECT_EQ(e.original_size, 0u) << e.name;
        }
        std::sort(folders.begin(), folders.end());
        EXPECT_EQ(folders, c.folder_entries);
        EXPECT_EQ(listed->size(), c.files.size() + c.folder_entries.size());

        const fs::path out = t.path() / "x";
        auto r = vl::vl_extract(archive, names_of(*listed), out.string(), c.password);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->errors.empty()) << r->errors.front();
        EXPECT_EQ(r->ok, c.files.size());  // the counters count files
        EXPECT_EQ(r->failed, 0u);
        EXPECT_EQ(tree_of(out / "src"), tree_of(src));
    }
}

// Folders come from the folder block alone: a name ending in "/" asked of
// an archive makes that folder, and a folder record of a folder that has
// files (which this program never writes) is read as a folder too.
TEST(VlFolders, FolderRecordOfAFolderWithContent) {
    TempDir t;
    std::vector<vl::IndexEntry> entries = {vl::IndexEntry{"a/x.txt", 0, 2, 2, 0, vltest::crc("hi")}};
    vl::IndexEntry folder;
    folder.name = "a/";
    folder.folder = true;
    entries.push_back(folder);
    const std::string data = "hi";
    for (const std::optional<std::string>& password : {std::optional<std::string>(), std::optional<std::string>("pw")}) {
        SCOPED_TRACE(password ? "sealed" : "plain");
        auto file = vl::build_archive(entries, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()},
                                      password);
        ASSERT_TRUE(file) << file.error();
        const std::string archive = t.str("f.vl");
        vltest::write_file(archive, std::string(file->begin(), file->end()));
        auto listed = vl::vl_list(archive, password);
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"a/x.txt", "a/"}));
        for (const auto& order : {std::vector<std::string>{"a/", "a/x.txt"}, std::vector<std::string>{"a/x.txt", "a/"}}) {
            const fs::path out = t.path() / "out";
            fs::remove_all(out);
            auto r = vl::vl_extract(archive, order, out.string(), password);
            ASSERT_TRUE(r) << r.error();
            EXPECT_TRUE(r->errors.empty()) << r->errors.front();
            EXPECT_EQ(tree_of(out), (std::map<std::string, std::string>{{"a/", ""}, {"a/x.txt", "hi"}}));
        }
    }
}

// The block sits where a reader that ignores the header's folder flag
// takes it for data no entry points at: with the flag cleared, the same
// archive lists and extracts exactly its files.
TEST(VlFolders, ReadersThatIgnoreTheFlagSeeTheFilesOnly) {
    TempDir t;
    const fs::path src = t.path() / "src";
    fs::create_directories(src / "empty");
    vltest::write_file(src / "f.txt", std::string(5000, 'f'));
    vltest::write_file(src / "g.jpg", "jpeg");
    const std::string archive = t.str("a.vl");
    ASSERT_TRUE(vl::arch_create({src.string()}, archive, std::nullopt));
    std::string bytes = vltest::read_file(archive);
    ASSERT_EQ(bytes[6], '\x02');  // flags (u16 LE): the folder block only
    bytes[6] = '\0';
    const std::string old_view = t.str("old.vl");
    vltest::write_file(old_view, bytes);
    auto listed = vl::vl_list(old_view, std::nullopt);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"src/f.txt", "src/g.jpg"}));
    auto r = vl::vl_extract(old_view, names_of(*listed), t.str("out"), std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->errors.empty()) << r->errors.front();
    EXPECT_EQ(vltest::files_and_links(t.path() / "out"),
              (std::map<std::string, std::string>{{"src/f.txt", std::string(5000, 'f')}, {"src/g.jpg", "jpeg"}}));
}

// A folder block is checked whole before anything is listed: read in parts
// (a plain archive in a file) and whole (a small sealed one) alike.
TEST(VlFolders, DamagedBlocksFailTheListing) {
    using vltest::put_le;
    const auto block = [](std::vector<std::string> names, std::optional<std::uint32_t> count = std::nullopt,
                          std::optional<std::uint64_t> len = std::nullopt) {
        std::string b;
        for (const auto& n : names) {
            put_le(b, n.size(), 2);  // name length
            b += n;                  // name
        }
        const std::uint64_t records = b.size();
        put_le(b, count.value_or(static_cast<std::uint32_t>(names.size())), 4);  // folder count
        put_le(b, len.value_or(records), 8);                                     // records length
        return b;
    };
    const std::string content = "abc";
    const auto file = vltest::entry_for("f.txt", 0, content, content, 0);
    const struct Case {
        const char* what;
        std::string block;
        bool ok;
    } cases[] = {
        {"well formed", block({"d/", "e/f/"}), true},
        {"no folders", block({}), true},
        {"records length past the region", block({"d/"}, 1, 100), false},
        {"records length 2^64-1", block({"d/"}, 1, ~0ull), false},
        {"count larger than the records", block({"d/"}, 2), false},
        {"count smaller than the records", block({"d/", "e/"}, 1), false},
        {"a name without its final slash", block({"d"}), false},
        {"an empty name", block({""}), false},
        {"trailer cut short", block({"d/"}).substr(1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        const std::string archive = t.str("a.vl");
        vltest::write_file(archive, vltest::raw_header(2) + vltest::raw_payload({file}, content + c.block));
        auto listed = vl::vl_list(archive, std::nullopt);
        if (!c.ok) {
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error(), "压缩包索引损坏");
            std::string whole = vltest::read_file(archive);
            EXPECT_FALSE(vl::parse_archive(vltest::mutable_bytes(whole), std::nullopt));
            continue;
        }
        ASSERT_TRUE(listed) << listed.error();
        auto r = vl::vl_extract(archive, names_of(*listed), t.str("out"), std::nullopt);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->errors.empty()) << r->errors.front();
        EXPECT_EQ(vltest::read_file(t.path() / "out" / "f.txt"), content);
    }
}

// Archives made before folders were recorded (by the build of that time;
// tests/fixtures/vl_format/README.md says how): every entry, in order,
// with its bytes.
TEST(VlFolders, ArchivesFromBeforeFoldersStillRead) {
    const std::map<std::string, std::string> expected = {
        {"tree/docs/readme.md", std::string(3000, 'r')},
        {"tree/docs/深层/说明.txt", "中文内容\n"},
        {"tree/docs/empty.txt", ""},
        {"tree/media/clip.mp4", "not really a video\n"},
        {"tree/top.txt", "top\n"},
    };
    const struct {
        const char* file;
        std::optional<std::string> password;
    } cases[] = {{"nested_plain.vl", std::nullopt}, {"nested_sealed.vl", "pw"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string archive = std::string(VL_SOURCE_DIR) + "/tests/fixtures/vl_format/" + c.file;
        auto listed = vl::vl_list(archive, c.password);
        ASSERT_TRUE(listed) << listed.error();
        std::set<std::string> names;
        for (const auto& e : *listed) {
            names.insert(e.name);
            EXPECT_NE(e.algo_label, "文件夹") << e.name;
        }
        EXPECT_EQ(names.size(), listed->size());
        std::set<std::string> want;
        for (const auto& [n, _] : expected) want.insert(n);
        EXPECT_EQ(names, want);
        TempDir t;
        auto r = vl::vl_extract(archive, names_of(*listed), t.str(), c.password);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->errors.empty()) << r->errors.front();
        EXPECT_EQ(vltest::files_and_links(t.path()), expected);
    }
}

}  // namespace
