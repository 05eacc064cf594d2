// path_stats through the bridge: what it counts for each kind of path, its
// keys and their order, null for a path that is not there, the refusals of
// its one argument and cancelling.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/bridge.hpp"
#include "support/support.hpp"

namespace {

using nlohmann::json;

constexpr std::uint64_t kHuge = std::uint64_t{3} << 30;  // sparse: costs no disk

// One table of what the page's list shows for a chosen path, through the
// command, byte for byte what the JSON library writes with the keys in this
// order. A folder counts what packing it would pack: a link to a file
// inside it as the file it names, a link to a folder not followed, regular
// files only; a path that is not there answers a null size.
TEST(PathStatsBridge, AnswerForEachKindOfPath) {
    vltest::TempDir dir;
    const auto d = dir.path();
    // a file
    vltest::write_file(d / "file", std::string(1234, 'a'));
    // an empty folder
    vltest::fs::create_directories(d / "empty");
    // nested folders, one of them empty, names that packing would store
    vltest::write_file(d / "nested/a.txt", "12345");
    vltest::write_file(d / "nested/sub/b.mp4", std::string(100, 'b'));
    vltest::write_file(d / "nested/sub/deeper/c.zip", std::string(1000, 'c'));
    vltest::fs::create_directories(d / "nested/sub/none");
    // links inside a folder: to a huge file, packed (and so counted) as that
    // file; to a folder, not followed
    { std::ofstream(d / "huge.bin"); }
    vltest::fs::resize_file(d / "huge.bin", kHuge);
    vltest::write_file(d / "link/small.txt", "abc");
    vltest::fs::create_symlink(d / "huge.bin", d / "link/huge.bin");
    vltest::fs::create_directory_symlink(d / "nested", d / "link/nested");
    // a FIFO in a folder is neither a file nor opened
    vltest::write_file(d / "fifo/f.txt", "12");
    ASSERT_EQ(::mkfifo((d / "fifo/pipe").c_str(), 0600), 0);
    // the chosen path itself a link: followed, as packing follows a source
    vltest::fs::create_symlink(d / "huge.bin", d / "top");
    // a name the answer must escape
    vltest::write_file(d / "名\"字.txt", "1");

    using ojson = nlohmann::ordered_json;
    const struct {
        const char* path;
        bool dir;
        std::optional<std::uint64_t> size;  // none: not there
        std::uint64_t files, stored;
    } cases[] = {
        {"file", false, 1234, 1, 0},
        {"empty", true, 0, 0, 0},
        {"nested", true, 5 + 100 + 1000, 3, 2},
        {"link", true, 3 + kHuge, 2, 0},
        {"fifo", true, 2, 1, 0},
        {"top", false, kHuge, 1, 0},
        {"名\"字.txt", false, 1, 1, 0},
        {"gone", false, std::nullopt, 0, 0},
    };
    json paths = json::array();
    ojson data = ojson::array();
    for (const auto& c : cases) {
        const std::string p = dir.str(c.path);
        paths.push_back(p);
        data.push_back({{"path", p}, {"dir", c.dir}, {"size", c.size ? ojson(*c.size) : ojson(nullptr)},
                        {"files", c.files}, {"stored", c.stored}});
    }
    const json args = {{"paths", paths}};
    const auto r = vl::dispatch_command("path_stats", args.dump());
    ASSERT_FALSE(r.refused) << r.text;
    const ojson want = {{"ok", true}, {"msg", ""}, {"data", data}};
    EXPECT_EQ(r.text, want.dump());
    EXPECT_EQ(r.text, nlohmann::ordered_json::parse(r.text).dump());

    // The same through the headless driver.
    const auto inv = vltest::invoke("path_stats", args.dump());
    EXPECT_EQ(inv.exit_code, 0);
    EXPECT_EQ(inv.out, r.text);
}

// What the list shows before packing is what packing then packs, in both
// formats: the same files (links to files as their files, links to folders,
// FIFOs and names packing refuses left out) and the same bytes.
TEST(PathStatsBridge, CountsWhatPackingPacks) {
    vltest::TempDir dir;
    const auto d = dir.path();
    vltest::write_file(d / "outside.bin", std::string(1000, 'o'));
    vltest::write_file(d / "src/a.txt", "12345");
    vltest::write_file(d / "src/sub/b.mp4", std::string(100, 'b'));
    vltest::fs::create_symlink(d / "outside.bin", d / "src/link.bin");
    vltest::fs::create_directory_symlink(d / "src/sub", d / "src/dirlink");
    vltest::fs::create_symlink(d / "nowhere", d / "src/dangling");
    ASSERT_EQ(::mkfifo((d / "src/pipe").c_str(), 0600), 0);

    const auto stats = json::parse(vl::dispatch_command("path_stats", json{{"paths", {dir.str("src")}}}.dump()).text);
    ASSERT_EQ(stats["ok"], true) << stats.dump();
    const json& shown = stats["data"][0];
    EXPECT_EQ(shown["files"], 3);
    EXPECT_EQ(shown["size"], 5 + 100 + 1000);
    for (const char* format : {"vl", "zip"}) {
        SCOPED_TRACE(format);
        const json args = {{"sources", {dir.str("src")}},
                           {"outPath", dir.str(std::string("out.") + format)},
                           {"format", format}};
        const auto packed = json::parse(vl::dispatch_command("arch_create", args.dump()).text);
        ASSERT_EQ(packed["ok"], true) << packed.dump();
        EXPECT_EQ(packed["data"]["count"], shown["files"]);
        EXPECT_EQ(packed["data"]["total_original"], shown["size"]);
    }
}

TEST(PathStatsBridge, RefusalsAndCancel) {
    const struct {
        const char* args;
        const char* refusal;
    } cases[] = {
        {"{}", "invalid args `paths` for command `path_stats`: command path_stats missing required key paths"},
        {R"({"paths":"/tmp"})", "invalid args `paths` for command `path_stats`: invalid type: string \"/tmp\", expected a sequence"},
        {R"({"paths":[1]})", "invalid args `paths` for command `path_stats`: invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        const auto r = vl::dispatch_command("path_stats", c.args);
        EXPECT_TRUE(r.refused) << c.args;
        EXPECT_EQ(r.text, c.refusal);
    }
    EXPECT_NE(vl::refuse_bytes_payload("path_stats").text.find("`paths`"), std::string::npos);

    std::atomic<bool> cancel{true};
    vl::OpContext ctx([](const vl::Progress&) {}, &cancel);
    EXPECT_EQ(vl::dispatch_command("path_stats", R"({"paths":["/"]})", ctx).text,
              R"({"ok":false,"msg":"操作已取消","code":"cancelled","data":null})");
    // An empty list is no error.
    EXPECT_EQ(vl::dispatch_command("path_stats", R"({"paths":[]})").text, R"({"ok":true,"msg":"","data":[]})");
}

}  // namespace
