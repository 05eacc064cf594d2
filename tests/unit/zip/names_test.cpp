// Entry-name decoding, the danger rule and output paths, without archives.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/entry_names.hpp"

namespace {

using namespace vl::entry_names;

// One name alone, guessed as an archive holding only it.
TEST(ZipNameDecoding, DecodesOneNameAlone) {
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
        {"GB18030 four-byte sequences never win", "\x81\x30\x81\x30", false, "ü0ü0"},
        {"GBK bytes under bit 11 stay UTF-8", "\xD6\xD0.txt", true, "\xEF\xBF\xBD\xEF\xBF\xBD.txt"},
        {"lead byte cut off at the end is not GB18030", "caf\x82", false, "café"},
        {"0xFF alone: a Windows-1252 letter", "\xFF", false, "ÿ"},
        {"ASCII", "dir/a.txt", false, "dir/a.txt"},
        {"empty", "", false, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_entry_name(c.raw, c.flag), c.want) << c.what;
}

TEST(ZipNameDecoding, Cp437HighHalfKnownAnswers) {
    EXPECT_EQ(cp437_to_utf8("\x80\x9E\xB0\xE1\xEA\xFA\xFB\xFF"), "Ç₧░ßΩ·√\u00A0");
    EXPECT_EQ(cp437_to_utf8("plain\x01"), "plain\x01");
}

// The guess over all unmarked names of an archive. Each set is written as
// the legacy tool would (the bytes below); every one of these was misread
// by decoding each name alone from GB18030 first, and libuchardet alone
// answers KOI8-R for "中文.txt", WINDOWS-1250 for "Ölfässer.txt" and
// nothing for "üéâäàåçêëèïîìÄÅÉ".
TEST(ZipNameGuess, OneEncodingPerArchive) {
    struct Case {
        const char* what;
        std::vector<std::string> raw;
        NameEncoding want;
    } cases[] = {
        {"ASCII only", {"a.txt", "dir/b.txt"}, NameEncoding::kUtf8},
        {"UTF-8 without the mark", {"中文.txt", "café.txt"}, NameEncoding::kUtf8},
        {"GBK, one short name", {"\xD6\xD0\xCE\xC4.txt"}, NameEncoding::kGbk},
        {"GBK folder and file",
         {"\xD0\xC2\xBD\xA8\xCE\xC4\xBC\xFE\xBC\xD0/", "\xD0\xC2\xBD\xA8\xCE\xC4\xBC\xFE\xBC\xD0/\xB1\xA8\xB8\xE6.docx"},
         NameEncoding::kGbk},
        {"GBK that is also well-formed UTF-8 (通讯录)", {"\xCD\xA8\xD1\xB6\xC2\xBC.vcf"}, NameEncoding::kGbk},
        {"Big5 (繁體中文/報告)", {"\xC1\x63\xC5\xE9\xA4\xA4\xA4\xE5/\xB3\xF8\xA7\x69.docx"}, NameEncoding::kBig5},
        {"Shift_JIS (テスト, 日本語)", {"\x83\x65\x83\x58\x83\x67.txt", "\x93\xFA\x96\x7B\x8C\xEA.txt"},
         NameEncoding::kShiftJis},
        {"EUC-KR over several names (새 폴더/보고서)",
         {"\xBB\xF5 \xC6\xFA\xB4\xF5/\xBA\xB8\xB0\xED\xBC\xAD.docx", "\xC7\xD1\xB1\xB9\xBE\xEE.txt"},
         NameEncoding::kEucKr},
        {"CP437 (Ölfässer)", {"\x99lf\x84sser.txt"}, NameEncoding::kCp437},
        {"CP437 letters without a Latin word around them", {"\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8A\x8B\x8C\x8D\x8E\x8F\x90"},
         NameEncoding::kCp437},
        {"CP437 letter glued to letters that would make a kanji (naïve)", {"na\x8Bve.txt"}, NameEncoding::kCp437},
        {"CP866 (Привет, Документы/отчёт)",
         {"\x8F\xE0\xA8\xA2\xA5\xE2.txt", "\x84\xAE\xAA\xE3\xAC\xA5\xAD\xE2\xEB/\xAE\xE2\xE7\xF1\xE2.doc"},
         NameEncoding::kCp866},
        {"Windows-1252 (señor, Straße)", {"se\xF1or.txt", "Stra\xDF" "e.txt"}, NameEncoding::kWindows1252},
        {"one GBK name among many keeps the archive GBK, undecodable ones too",
         {"\xD6\xD0\xCE\xC4.txt", "\xB1\xA8\xB8\xE6.doc", "\xFF" "bad.txt"}, NameEncoding::kGbk},
    };
    for (const Case& c : cases) {
        NameGuess guess;
        for (const std::string& r : c.raw) guess.add(r);
        EXPECT_EQ(static_cast<int>(guess.result()), static_cast<int>(c.want)) << c.what;
    }
}

// A walk that only gathers names stops once the guess is full: from then on
// no name moves it, and ASCII names never count.
TEST(ZipNameGuess, FullGuessNoLongerMoves) {
    NameGuess guess;
    const std::string gbk = "\xD6\xD0\xCE\xC4.txt";  // 中文.txt
    const std::string sjis = "\x83\x65\x83\x58\x83\x67.txt";  // テスト.txt
    int added = 0;
    while (!guess.full()) {
        guess.add("plain.txt");
        guess.add(gbk);
        ASSERT_LT(++added, 100000);
    }
    EXPECT_GE(added, 1000);
    EXPECT_EQ(static_cast<int>(guess.result()), static_cast<int>(NameEncoding::kGbk));
    for (int i = 0; i < 5 * added; ++i) guess.add(sjis);
    EXPECT_EQ(static_cast<int>(guess.result()), static_cast<int>(NameEncoding::kGbk));
    // Without the cap, as many Shift_JIS names win.
    NameGuess open;
    for (int i = 0; i < 100; ++i) open.add(gbk);
    for (int i = 0; i < 500; ++i) open.add(sjis);
    EXPECT_EQ(static_cast<int>(open.result()), static_cast<int>(NameEncoding::kShiftJis));
}

TEST(ZipNameGuess, ForcedEncodingsDecodeUnmarkedNamesOnly) {
    struct Case {
        NameEncoding enc;
        std::string raw;
        std::string want;
    } cases[] = {
        {NameEncoding::kGbk, "\xD6\xD0\xCE\xC4.txt", "中文.txt"},
        {NameEncoding::kBig5, "\xA4\xA4\xA4\xE5", "中文"},
        {NameEncoding::kShiftJis, "\x83\x65\x83\x58\x83\x67", "テスト"},
        {NameEncoding::kShiftJis, "a\\b", "a\\b"},  // ASCII stays ASCII: no yen sign
        {NameEncoding::kEucKr, "\xC7\xD1\xB1\xB9\xBE\xEE", "한국어"},
        {NameEncoding::kCp437, "\x99lf\x84sser", "Ölfässer"},
        {NameEncoding::kCp866, "\x8F\xE0\xA8\xA2\xA5\xE2", "Привет"},
        {NameEncoding::kWindows1252, "se\xF1or", "señor"},
        {NameEncoding::kUtf8, "\xD6\xD0", "\uFFFD\uFFFD"},
        {NameEncoding::kGbk, "\xD6\xD0\xFF.txt", "中\uFFFD.txt"},  // what does not decode is U+FFFD
        {NameEncoding::kCp437, "\xC3\xA9", "├⌐"},                 // even well-formed UTF-8
    };
    for (const Case& c : cases) EXPECT_EQ(decode_entry_name(c.raw, false, c.enc), c.want) << c.raw;
    // A marked name is UTF-8 whatever the archive's encoding.
    EXPECT_EQ(decode_entry_name("\xC3\xA9", true, NameEncoding::kCp437), "é");
}

TEST(ZipNameGuess, ArgumentTexts) {
    EXPECT_EQ(name_encoding_from("shift_jis"), NameEncoding::kShiftJis);
    EXPECT_EQ(name_encoding_from("windows-1252"), NameEncoding::kWindows1252);
    EXPECT_EQ(name_encoding_from("auto"), NameEncoding::kAuto);
    for (const char* bad : {"GBK", "utf8", "latin1", ""}) EXPECT_FALSE(name_encoding_from(bad)) << bad;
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

// Link targets: only a relative one whose ".." segments all lead and climb
// no higher than the link's own folder. Everything else could end outside,
// directly or through another link of the same archive.
TEST(ZipLinkTarget, StaysInsideOrIsRefused) {
    const std::optional<std::string> out;  // refused
    struct Case {
        const char* link;
        std::string target;
        std::optional<std::string> want;
    } cases[] = {
        {"l", "a.txt", "a.txt"},
        {"l", "./a//b.txt", "a/b.txt"},
        {"l", "sub\\a.txt", "sub/a.txt"},
        {"l", ".", "."},
        {"d/l", "../a.txt", "../a.txt"},
        {"d/e/l", "../../a.txt", "../../a.txt"},
        {"d/l", "..", ".."},
        {"l", "../a.txt", out},            // climbs out of the folder
        {"d/l", "../../a.txt", out},       // one level too many
        {"d/l", "x/../../a.txt", out},     // ".." after a name: x may be a link
        {"d/l", "x/..", out},
        {"l", "/etc/passwd", out},
        {"l", "\\server\\share", out},
        {"l", "C:a.txt", out},
        {"l", "", out},
        {"l", std::string("a\0b", 3), out},
    };
    for (const auto& c : cases) EXPECT_EQ(link_target_inside(c.link, c.target), c.want) << c.link << " -> " << c.target;
}

}  // namespace
