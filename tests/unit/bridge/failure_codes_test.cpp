// The code of a failure in the bridge answers, for the page to decide on,
// and the entries an extraction refused for a wrong password.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bridge.hpp"
#include "engine.hpp"
#include "support/support.hpp"

namespace {

using vltest::TempDir;
using json = nlohmann::json;
namespace eng = vl::engine;

// A ZIP entry refused for a wrong password is named in the answer with its
// line, so the page can ask again for just those entries.
TEST(FailureKinds, AesZipEntriesWithAWrongPasswordAreNamedWithTheirLine) {
    TempDir dir;
    vltest::write_file(dir.path() / "a.txt", "first");
    vltest::write_file(dir.path() / "b.txt", "second");
    vl::OpContext ctx;
    eng::CreateArgs create;
    create.sources = {dir.str("a.txt"), dir.str("b.txt")};
    create.out_path = dir.str("s.zip");
    create.password = "right";
    create.format = eng::PackFormat::kZip;
    ASSERT_TRUE(eng::arch_create(create, ctx));

    const json args = {{"path", dir.str("s.zip")}, {"names", {"missing.txt", "a.txt", "b.txt"}},
                       {"outDir", dir.str("x")}, {"password", "wrong"}};
    const vl::Reply r = vl::dispatch_command("arch_extract", args.dump());
    ASSERT_FALSE(r.refused);
    const json answer = json::parse(r.text);
    EXPECT_EQ(answer["data"]["errors"], (json{"missing.txt：无法读取（specified file not found in archive）",
                                               "a.txt：密码错误", "b.txt：密码错误"}));
    EXPECT_EQ(answer["data"]["wrongPassword"],
              (json{{{"line", 1}, {"name", "a.txt"}}, {{"line", 2}, {"name", "b.txt"}}}));

    // With the right one the answer keeps its earlier shape.
    json right = args;
    right["password"] = "right";
    right["names"] = {"a.txt", "b.txt"};
    EXPECT_EQ(vl::dispatch_command("arch_extract", right.dump()).text,
              R"({"ok":true,"msg":"","data":{"errors":[],"failed":0,"ok":2}})");
}

// Failed answers carry the code beside the message; successful ones do not.
TEST(FailureKinds, BridgeAnswersCarryTheCode) {
    TempDir dir;
    const vl::Reply missing = vl::dispatch_command("arch_list", json{{"path", dir.str("none.vl")}}.dump());
    EXPECT_EQ(missing.text, R"({"ok":false,"msg":"无法打开文件：)" + vl::os_error(ENOENT) +
                                R"(","code":"not_found","data":null})");
    vltest::write_file(dir.path() / "a.txt", "x");
    const vl::Reply made =
        vl::dispatch_command("arch_create", json{{"sources", {dir.str("a.txt")}}, {"outPath", dir.str("a.vl")}}.dump());
    EXPECT_EQ(json::parse(made.text).count("code"), 0u) << made.text;
    EXPECT_TRUE(json::parse(made.text)["ok"]);
}

}  // namespace
