// Entry-name decoding, the danger rule and output paths, without archives.
#include <gtest/gtest.h>

#include <string>

#include "base/entry_names.hpp"

namespace {

using namespace vl::zipnames;

TEST(ZipNameDecoding, PicksTheEncodingInOrder) {
    struct Case {
        const char* what;
        std::string raw;
        bool flag;
        std::string want;
    } cases[] = {
        {"cp437 without bit 11", "\x80.txt", false, "Ç.txt"},
        {"ill-formed UTF-8 under bit 11", "\x80.txt", true, "\xEF\xBF\xBD.txt"},
        {"UTF-8 without bit 11", "中文/说明.txt", false, "中文/说明.txt"},
        {"GBK", "\xD6\xD0\xCE\xC4.txt", false, "中文.txt"},
        {"GB18030 four-byte sequence", "\x81\x30\x81\x30", false, "\xC2\x80"},
        {"GBK bytes under bit 11 stay UTF-8", "\xD6\xD0.txt", true, "\xEF\xBF\xBD\xEF\xBF\xBD.txt"},
        {"lead byte cut off at the end is not GB18030", "caf\x82", false, "café"},
        {"0xFF is not GB18030", "\xFF", false, "\xC2\xA0"},
        {"ASCII", "dir/a.txt", false, "dir/a.txt"},
        {"empty", "", false, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_entry_name(c.raw, c.flag), c.want) << c.what;
}

TEST(ZipNameDecoding, Cp437HighHalfKnownAnswers) {
    EXPECT_EQ(cp437_to_utf8("\x80\x9E\xB0\xE1\xEA\xFA\xFB\xFF"), "Ç₧░ßΩ·√\u00A0");
    EXPECT_EQ(cp437_to_utf8("plain\x01"), "plain\x01");
}

TEST(ZipDangerRule, FlagsUnsafeNamesOnly) {
    struct Case {
        std::string name;
        bool danger;
    } cases[] = {
        {"../a.txt", true},   {"a/../b", true},     {"a\\..\\b", true},  {"..", true},
        {"a/..", true},       {"/etc/x", true},     {"\\etc\\x", true},  {"C:\\x.txt", true},
        {"x:\\y", true},      {"dir/c:\\y", true},  {"C:/x.txt", true},  {"D:y", true},
        {"z:", true},         {"", true},           {".", true},         {"./.", true},
        {"a.txt", false},     {"a\\b.txt", false},  {"docs/", false},    {"./", false},
        {"..b/c", false},     {"a..b", false},      {"...", false},      {"1:x", false},
        {"ab:c", false},      {"中文.txt", false},  {"./a.txt", false},  {"a//b", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_dangerous_name(c.name), c.danger) << c.name;
}

TEST(ZipOutputPath, SeparatorsBecomeFoldersAndEmptySegmentsDrop) {
    EXPECT_EQ(relative_target("a\\b.txt"), "a/b.txt");
    EXPECT_EQ(relative_target("a//b"), "a/b");
    EXPECT_EQ(relative_target("./a/./b.txt"), "a/b.txt");
    EXPECT_EQ(relative_target("中文/说明.txt"), "中文/说明.txt");
    EXPECT_TRUE(is_directory_name("docs/"));
    EXPECT_TRUE(is_directory_name("docs\\"));
    EXPECT_FALSE(is_directory_name("docs"));
    EXPECT_FALSE(is_directory_name(""));
}

}  // namespace
