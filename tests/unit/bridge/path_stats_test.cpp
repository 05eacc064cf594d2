// path_stats through the bridge: its keys and their order, null for a path
// that is not there, the refusals of its one argument and cancelling.
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "app/bridge.hpp"
#include "support/support.hpp"

namespace {

using nlohmann::json;

TEST(PathStatsBridge, AnswerShape) {
    vltest::TempDir dir;
    vltest::write_file(dir.path() / "in/a.txt", "12345");
    vltest::write_file(dir.path() / "in/b/c.mp4", "123");
    vltest::write_file(dir.path() / "名\"字.txt", "1");
    const json args = {{"paths", {dir.str("in"), dir.str("名\"字.txt"), dir.str("gone")}}};
    const auto r = vl::dispatch_command("path_stats", args.dump());
    ASSERT_FALSE(r.refused) << r.text;
    using ojson = nlohmann::ordered_json;
    const ojson want = {
        {"ok", true},
        {"msg", ""},
        {"data",
         ojson::array({
             {{"path", dir.str("in")}, {"dir", true}, {"size", 8}, {"files", 2}, {"stored", 1}},
             {{"path", dir.str("名\"字.txt")}, {"dir", false}, {"size", 1}, {"files", 1}, {"stored", 0}},
             {{"path", dir.str("gone")}, {"dir", false}, {"size", nullptr}, {"files", 0}, {"stored", 0}},
         })},
    };
    // Byte for byte what the JSON library writes, keys in this order.
    EXPECT_EQ(r.text, want.dump());
    EXPECT_EQ(r.text, nlohmann::ordered_json::parse(r.text).dump());

    // The same through the headless driver.
    const auto inv = vltest::invoke("path_stats", args.dump());
    EXPECT_EQ(inv.exit_code, 0);
    EXPECT_EQ(inv.out, r.text);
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
