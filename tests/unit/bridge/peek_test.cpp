// entry_peek through the bridge: the answer's keys for each kind, and an
// image's bytes in base64 exactly as coreutils base64 writes them, at
// the three lengths padding tells apart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "support/support.hpp"

namespace {

using nlohmann::json;

TEST(EntryPeekBridge, AnswerKeysAndImageBytesInBase64) {
    vltest::TempDir dir;
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", dir.str().c_str(), 1), 0);  // vl-invoke's private folder
    // PNG signatures followed by 0, 1 and 2 more bytes than a multiple of three.
    const std::string png("\x89PNG\r\n\x1a\n", 8);
    const struct {
        const char* name;
        std::string content;
    } files[] = {
        {"a.png", png + "\x01"},
        {"b.png", png + std::string("\xff\x00", 2)},
        {"c.png", png + std::string("\x00\xfe\x7f", 3)},
        {"t.txt", "text\n"},
        {"x.bin", std::string("\x00\x01\x02", 3)},
    };
    for (const auto& f : files) vltest::write_file(dir.path() / "src" / f.name, f.content);
    const auto made = vltest::run_shell("cd '" + dir.str("src") + "' && zip -q -X ../x.zip a.png b.png c.png t.txt x.bin");
    ASSERT_EQ(made.exit_code, 0);

    for (const auto& f : files) {
        const auto r = vltest::invoke("entry_peek", json{{"path", dir.str("x.zip")}, {"name", f.name}}.dump());
        ASSERT_EQ(r.exit_code, 0) << r.out;
        const json answer = json::parse(r.out);
        ASSERT_TRUE(answer["ok"].get<bool>()) << r.out;
        const json& d = answer["data"];
        std::string keys;
        for (const auto& [k, v] : d.items()) keys += k + " ";
        const std::string name = f.name;
        if (name.ends_with(".png")) {
            EXPECT_EQ(keys, "data kind mtime size type ") << name;  // nlohmann sorts keys
            EXPECT_EQ(d["type"], "image/png");
            const auto expect = vltest::run_shell("base64 -w0 '" + dir.str("src/" + name) + "'");
            EXPECT_EQ(d["data"].get<std::string>(), expect.out) << name;
        } else if (name == "t.txt") {
            EXPECT_EQ(keys, "encoding kind mtime size text truncated ") << name;
            EXPECT_EQ(d["text"], "text\n");
        } else {
            EXPECT_EQ(keys, "kind mtime size ") << name;
            EXPECT_EQ(d["kind"], "other");
        }
        EXPECT_EQ(d["size"].get<std::size_t>(), f.content.size()) << name;
    }
}

}  // namespace
