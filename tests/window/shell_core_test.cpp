// The window shell's parts that need no display: which embedded file answers
// a request, its content type, the embedded set against the page folders, the
// configuration record, the page's dialog options, and the interface language.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/app_config.hpp"
#include "app/dialog_options.hpp"
#include "app/launch.hpp"
#include "app/ui_language.hpp"

namespace {

namespace fs = std::filesystem;
using vl::app::EmbeddedFile;

// Returns the raw bytes of the file; binary mode keeps line endings as they are. A file that can't
// be opened gives an empty string, not an error, so a missing file shows up only as a difference
// in content.
std::string read_disk(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A small set sorted by path, as the generator writes it; only the names matter here.
const std::array<EmbeddedFile, 7> kSet = {{
    {"about.html", 0, {}},
    {"assets/site.css", 0, {}},
    {"docs/index.html", 0, {}},
    {"docs/intro", 0, {}},
    {"index.html", 0, {}},
    {"tools/zip.html", 0, {}},
    {"空 格.txt", 0, {}},
}};

// The rows trace how a request becomes a name: query and fragment are cut, one leading and one
// trailing "/" go, escapes are decoded. The name is then tried as it is, with ".html" and with
// "/index.html" before the entry page answers. For "/docs/" that leaves "docs"; kSet has neither
// "docs" nor "docs.html", so "docs/index.html" is served.
TEST(ResolveRequest, LookupOrder) {
    struct Case {
        // The message for a failed row prints this string, since the rows share the same
        // assertions.
        const char* request;
        const char* served;
    };
    // The escape rows fix when decoding happens. "%3F" turns into "?" only after the query has
    // been cut, so "assets/site.css?v=1" is looked up as one whole name, which kSet lacks, and the
    // entry page answers. "%2F" does become a separator, so "assets%2Fsite.css" finds the
    // stylesheet. "%zz" is no valid escape and ends up naming nothing in the set.
    const Case cases[] = {
        {"/", "index.html"},
        {"", "index.html"},
        {"/index.html", "index.html"},
        {"/assets/site.css", "assets/site.css"},
        {"/assets/site.css?v=13", "assets/site.css"},   // the query is ignored
        {"/assets/site.css#top", "assets/site.css"},
        {"/assets/site.css/", "assets/site.css"},       // one trailing "/" dropped
        {"/about", "about.html"},                       // path + ".html"
        {"/docs", "docs/index.html"},                   // path + "/index.html"
        {"/docs/", "docs/index.html"},
        {"/docs/intro", "docs/intro"},                  // the exact name wins
        {"/tools/zip", "tools/zip.html"},
        {"/privacy.html", "index.html"},                // not in the set: the entry page
        {"/assets/missing.js?x=1", "index.html"},
        {"/%E7%A9%BA%20%E6%A0%BC.txt", "空 格.txt"},   // percent-decoded
        {"/assets%2Fsite.css", "assets/site.css"},
        {"/assets/site.css%3Fv=1", "index.html"},        // an encoded "?" is part of the name
        {"/ASSETS/SITE.CSS", "index.html"},             // names are case-sensitive
        {"//assets/site.css", "index.html"},            // only one leading "/" is removed
        {"/../index.html", "index.html"},
        {"/assets/%zz.css", "index.html"},
    };
    for (const Case& c : cases) {
        const EmbeddedFile* f = vl::app::resolve_request(kSet, c.request);
        // A null result ends the test here, because the next line reads through the pointer.
        ASSERT_NE(f, nullptr) << c.request;
        EXPECT_EQ(f->path, c.served) << c.request;
    }
}

// The fallback is itself a lookup of index.html, so a set without that page has nothing to fall
// back on. Callers must therefore expect null, even for "/". An exact match doesn't depend on the
// entry page and is still found, with its query removed.
TEST(ResolveRequest, NoEntryPageMeansNoAnswer) {
    const std::array<EmbeddedFile, 1> only_css = {{{"assets/site.css", 0, {}}}};
    EXPECT_EQ(vl::app::resolve_request(only_css, "/other"), nullptr);
    EXPECT_EQ(vl::app::resolve_request(std::span<const EmbeddedFile>{}, "/"), nullptr);
    EXPECT_NE(vl::app::resolve_request(only_css, "/assets/site.css?v=2"), nullptr);
}

// A "%" is decoded only when two hex digits follow; otherwise it stays as text and scanning goes
// on. In "%g1%41" the first group is kept and the second becomes 0x41, which is "A". A "%" too
// close to the end, as in "100%" and "%4", is kept as well.
TEST(PercentDecode, Cases) {
    EXPECT_EQ(vl::app::percent_decode("a%20b"), "a b");
    EXPECT_EQ(vl::app::percent_decode("%e4%bd%a0"), "你");
    EXPECT_EQ(vl::app::percent_decode("100%"), "100%");
    EXPECT_EQ(vl::app::percent_decode("%4"), "%4");
    EXPECT_EQ(vl::app::percent_decode("%g1%41"), "%g1A");
    // The length is given because building the string from the literal alone would stop at the NUL
    // and expect an empty result. Here two bytes are expected: the NUL and "x".
    EXPECT_EQ(vl::app::percent_decode("%00x"), std::string("\0x", 2));
}

TEST(ContentType, ByNameThenByContent) {
    // Leaving out the second argument passes no content bytes, so those calls show what the name
    // alone decides. The bytes in `head` stay alive until the call returns, and the answer is
    // turned into a std::string for comparing.
    auto type = [](const char* name, std::string head = {}) {
        return std::string(vl::app::content_type_for(
            name, std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size())));
    };
    EXPECT_EQ(type("index.html"), "text/html; charset=utf-8");
    // The extension is matched without regard to case, unlike the names in resolve_request.
    EXPECT_EQ(type("assets/site.CSS"), "text/css; charset=utf-8");
    EXPECT_EQ(type("assets/app.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(type("data.json"), "application/json");
    EXPECT_EQ(type("icon.svg"), "image/svg+xml");
    EXPECT_EQ(type("icon.png"), "image/png");
    EXPECT_EQ(type("favicon.ico"), "image/x-icon");
    EXPECT_EQ(type("fonts/a.woff2"), "font/woff2");
    // With neither an extension nor any content to look at, the generic binary type is the answer.
    // A leading dot, as in the next line, doesn't start a known extension either.
    EXPECT_EQ(type("LICENSE"), "application/octet-stream");
    EXPECT_EQ(type(".hidden"), "application/octet-stream");
    // "page" has no extension, so its first bytes decide. A UTF-8 byte order mark and blanks in
    // front of the doctype must not hide it.
    EXPECT_EQ(type("page", "\xEF\xBB\xBF  <!DOCTYPE html><html>"), "text/html; charset=utf-8");
    EXPECT_EQ(type("logo", "\x89PNG\r\n\x1a\n...."), "image/png");
    // The only dot belongs to the folder, and the text has no start that is recognised, so the
    // generic type remains.
    EXPECT_EQ(type("dir.v2/readme", "plain words"), "application/octet-stream");
}

// Every file of web/ and of the page files generated into the build tree is in
// the program, byte for byte, and nothing else is; no file is in both folders.
TEST(EmbeddedSet, MatchesTheFrontEndFolders) {
    // Keyed by the path relative to its root, with "/" as separator, which is the form the
    // embedded names have. The value says where to read the file for the content check.
    std::map<std::string, fs::path> on_disk;
    // Both roots fill the same map, so equal relative names collide. A root that doesn't exist
    // makes the directory iterator throw, which fails the test instead of comparing against fewer
    // files.
    for (const fs::path& root : {fs::path(VL_SOURCE_DIR) / "web", fs::path(VL_PAGE_BUILT_DIR)}) {
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            const std::string rel = fs::relative(e.path(), root).generic_string();
            bool hidden = false;
            // One path component with a leading dot is enough to leave a file out, so
            // "a/.cache/b.js" is skipped because of its folder.
            for (const auto& part : fs::path(rel)) hidden = hidden || part.string().starts_with(".");
            if (e.is_regular_file() && !hidden) {
                // emplace keeps the first entry and returns false for a name that is already
                // there, which is how a file present in both folders is noticed.
                EXPECT_TRUE(on_disk.emplace(rel, e.path()).second) << rel << " is in both folders";
            }
        }
    }
    std::set<std::string> embedded;
    const auto files = vl::app::page_files();
    for (std::size_t i = 0; i < files.size(); ++i) {
        // The first file has no predecessor, and i - 1 would wrap around for an unsigned zero. The
        // strict comparison rejects a wrong order and a repeated name at once.
        if (i > 0) {
            EXPECT_LT(files[i - 1].path, files[i].path) << "sorted, no duplicates";
        }
        const std::string rel(files[i].path);
        embedded.insert(rel);
        const auto content = vl::app::inflate_file(files[i]);
        ASSERT_TRUE(content) << content.error();
        // This has to come before on_disk[rel] is used. The operator would insert a missing name
        // with an empty path, and the comparison of the two sets below would then accept a file
        // that is not on disk.
        ASSERT_TRUE(on_disk.contains(rel)) << rel;
        EXPECT_EQ(std::string(content->begin(), content->end()), read_disk(on_disk[rel])) << rel;
    }
    // The loop above goes from embedded files to the disk; comparing whole sets adds the other
    // direction, a file on disk that was not embedded.
    std::set<std::string> names;
    for (const auto& [rel, where] : on_disk) names.insert(rel);
    EXPECT_EQ(embedded, names);
    // Two sets can be equal and still lack a page the program needs, so these names are asked for
    // one by one.
    EXPECT_TRUE(embedded.contains("index.html"));
    EXPECT_TRUE(embedded.contains("assets/host.js"));
    EXPECT_TRUE(embedded.contains("assets/kinds.js"));
}

// Both records are made from the real index.html with one part changed, so the error can only come
// from that change.
TEST(EmbeddedSet, DamagedDataIsReportedNotServed) {
    const auto* index = vl::app::find_file(vl::app::page_files(), "index.html");
    ASSERT_NE(index, nullptr);
    std::vector<unsigned char> bad(index->deflated.begin(), index->deflated.end());
    // Half of the compressed bytes are dropped while the recorded size stays, so the stream ends
    // before its end marker.
    bad.resize(bad.size() / 2);
    const EmbeddedFile cut{index->path, index->size, bad};
    EXPECT_FALSE(vl::app::inflate_file(cut));
    // The compressed data is whole here, but it yields one byte less than the record says.
    // inflate_file must check the resulting length and not only whether the stream decodes.
    const EmbeddedFile wrong_size{index->path, index->size + 1, index->deflated};
    EXPECT_FALSE(vl::app::inflate_file(wrong_size));
}

// These values are pinned literally, so a deliberate change to the configuration needs a matching
// change here.
TEST(AppConfig, FixedRecord) {
    const auto config = vl::app::build_app_config();
    // A failed build ends the test at this point, since the checks below read through the result.
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->product_name, "KESTRA_BOX");
    EXPECT_EQ(config->version, "0.1.0");
    EXPECT_EQ(config->window.title, "Vorla解压缩");
    EXPECT_EQ(config->window.label, "main");
    EXPECT_EQ(config->window.width, 1060);
    EXPECT_EQ(config->window.height, 720);
    EXPECT_EQ(config->window.min_width, 720);
    EXPECT_EQ(config->window.min_height, 520);
    EXPECT_EQ(config->entry_uri(), "vorla://app/index.html");
    EXPECT_EQ(config->csp,
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
              "connect-src 'self' ipc: vorla: https://mirelhub.example; font-src 'self'");
    // Copied into vectors of string_view so that the comparison goes element by element and covers
    // the order and the number of entries, too.
    EXPECT_EQ(std::vector<std::string_view>(config->granted_dialogs.begin(), config->granted_dialogs.end()),
              (std::vector<std::string_view>{"open", "save", "message"}));

    // The window icon: the committed 256 x 256 RGBA PNG.
    ASSERT_NE(config->icon, nullptr);
    // The icon is stored as an embedded file like the pages, so it has to be inflated before its
    // bytes can be compared or read.
    const auto png = vl::app::inflate_file(*config->icon);
    ASSERT_TRUE(png);
    EXPECT_EQ(std::string(png->begin(), png->end()), read_disk(fs::path(VL_SOURCE_DIR) / "icons/icon.png"));
    // The highest index read below is 25, so 26 bytes are the least that keeps those reads in
    // range.
    ASSERT_GE(png->size(), 26u);
    // Reads four bytes with the most significant first, as PNG stores its numbers. The bytes 00 00
    // 01 00 give 1 << 8, which is 256. Each byte is made unsigned before shifting, so the top one
    // can't run into the sign bit of an int.
    const auto be32 = [&](std::size_t at) {
        return (unsigned((*png)[at]) << 24) | (unsigned((*png)[at + 1]) << 16) | (unsigned((*png)[at + 2]) << 8) |
               unsigned((*png)[at + 3]);
    };
    // The width starts at 16 because the 8-byte signature, a 4-byte chunk length and a 4-byte
    // chunk type come first; the height follows at 20.
    EXPECT_EQ(be32(16), 256u);
    EXPECT_EQ(be32(20), 256u);
    EXPECT_EQ((*png)[24], 8);  // bit depth
    EXPECT_EQ((*png)[25], 6);  // colour type: RGBA
}

// The first argument tells a save dialog from an open one, and the same JSON is read differently
// for each. Members that are absent or unusable leave the defaults in place, so parsing has no
// error result to check.
TEST(DialogOptions, OpenAndSave) {
    using vl::app::parse_dialog_options;
    const auto none = parse_dialog_options(false, "{}");
    EXPECT_FALSE(none.multiple);
    EXPECT_FALSE(none.directory);
    EXPECT_TRUE(none.filters.empty());

    const auto folders = parse_dialog_options(false, R"({"directory":true,"multiple":true})");
    EXPECT_TRUE(folders.directory);
    EXPECT_TRUE(folders.multiple);

    const auto archives =
        parse_dialog_options(false, R"({"multiple":false,"filters":[{"name":"压缩包","extensions":["vl","zip"]}]})");
    ASSERT_EQ(archives.filters.size(), 1u);
    EXPECT_EQ(archives.filters[0].name, "压缩包");
    // Each letter becomes a pair in brackets so that the pattern matches either case: "vl" gives
    // "*.[vV][lL]", which also accepts "A.VL".
    EXPECT_EQ(archives.filters[0].patterns, (std::vector<std::string>{"*.[vV][lL]", "*.[zZ][iI][pP]"}));

    // Empty filter list: all files. A filter without extensions matches everything.
    EXPECT_TRUE(parse_dialog_options(false, R"({"filters":[]})").filters.empty());
    const auto bare = parse_dialog_options(false, R"({"filters":[{"name":"全部"}]})");
    ASSERT_EQ(bare.filters.size(), 1u);
    EXPECT_EQ(bare.filters[0].patterns, (std::vector<std::string>{"*"}));

    // Ill-typed members count as absent; the dialog still opens.
    const auto odd = parse_dialog_options(false, R"({"multiple":"yes","directory":1,"filters":{"name":"x"}})");
    EXPECT_FALSE(odd.multiple);
    EXPECT_FALSE(odd.directory);
    EXPECT_TRUE(odd.filters.empty());
    // Valid JSON that is not an object, and text that is not JSON at all, act like "{}".
    EXPECT_FALSE(parse_dialog_options(false, "null").multiple);
    EXPECT_FALSE(parse_dialog_options(false, "not json").multiple);

    // The default path has no folder part, so it fills only the name and leaves the starting
    // folder open.
    const auto save = parse_dialog_options(true, R"({"defaultPath":"照片.vl","multiple":true,"directory":true})");
    EXPECT_EQ(save.current_name, "照片.vl");
    EXPECT_TRUE(save.current_folder.empty());
    EXPECT_FALSE(save.multiple);  // a save dialog picks one file
    EXPECT_FALSE(save.directory);
    // An absolute default path is split at its last "/": "/home/a/out" is the folder to start in
    // and "x.vle" the proposed name. For the relative path further down, the name is checked to be
    // the last component, "x.vle".
    const auto absolute = parse_dialog_options(true, R"({"defaultPath":"/home/a/out/x.vle"})");
    EXPECT_EQ(absolute.current_folder, "/home/a/out");
    EXPECT_EQ(absolute.current_name, "x.vle");
    EXPECT_EQ(parse_dialog_options(true, R"({"defaultPath":"sub/x.vle"})").current_name, "x.vle");

    // Open dialogs start in an absolute `folder`; anything else is not given.
    EXPECT_EQ(parse_dialog_options(false, R"({"folder":"/home/a/下载","directory":true})").current_folder, "/home/a/下载");
    EXPECT_TRUE(parse_dialog_options(false, R"({"folder":"下载"})").current_folder.empty());
    EXPECT_TRUE(parse_dialog_options(false, R"({"folder":7})").current_folder.empty());
    // `folder` is read for open dialogs only; a save dialog takes its starting folder from
    // defaultPath.
    EXPECT_TRUE(parse_dialog_options(true, R"({"folder":"/home/a"})").current_folder.empty());

    // A new folder is proposed by a plain name, when one folder is chosen.
    struct {
        bool save;
        const char* options;
        const char* proposed;
    } proposals[] = {
        {false, R"({"directory":true,"folder":"/home/a","newFolder":"报告 2024"})", "报告 2024"},
        {false, R"({"directory":true,"newFolder":"../x"})", ""},
        {false, R"({"directory":true,"newFolder":".."})", ""},
        {false, R"({"directory":true,"newFolder":7})", ""},
        {false, R"({"directory":true,"multiple":true,"newFolder":"a"})", ""},
        {false, R"({"newFolder":"a"})", ""},
        {true, R"({"directory":true,"newFolder":"a"})", ""},
    };
    for (const auto& c : proposals) EXPECT_EQ(parse_dialog_options(c.save, c.options).new_folder, c.proposed) << c.options;
}

// Characters without case stand for themselves, so "7z" gives "*.7[zZ]" and the inner dot of
// "tar.gz" is kept. One leading dot is dropped, which makes ".zip" and "zip" the same. An empty
// result means that the text can't be an extension: a slash, or brackets that a glob would read as
// a set.
TEST(DialogOptions, ExtensionGlobs) {
    using vl::app::glob_for_extension;
    EXPECT_EQ(glob_for_extension("vle"), "*.[vV][lL][eE]");
    EXPECT_EQ(glob_for_extension(".zip"), "*.[zZ][iI][pP]");
    EXPECT_EQ(glob_for_extension("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
    EXPECT_EQ(glob_for_extension("7z"), "*.7[zZ]");
    EXPECT_EQ(glob_for_extension("*"), "*");
    EXPECT_EQ(glob_for_extension(""), "*");
    EXPECT_EQ(glob_for_extension("a/b"), "");
    EXPECT_EQ(glob_for_extension("[ab]"), "");
}

// The second argument decides the shape of the answer, not the number of paths: one path is a
// plain string when false and a one-element array when true. Nothing chosen is null in both cases,
// so the page can tell it from a choice.
TEST(DialogOptions, ChosenPaths) {
    using vl::app::chosen_paths_json;
    const std::vector<std::string> none, one = {"/home/a/报告.txt"}, two = {"/a \"q\".txt", "/b\\c"};
    EXPECT_EQ(*chosen_paths_json(none, false), "null");
    EXPECT_EQ(*chosen_paths_json(none, true), "null");
    EXPECT_EQ(*chosen_paths_json(one, false), "\"/home/a/报告.txt\"");
    EXPECT_EQ(*chosen_paths_json(one, true), "[\"/home/a/报告.txt\"]");
    EXPECT_EQ(*chosen_paths_json(two, true), R"(["/a \"q\".txt","/b\\c"])");
    // 0xE9 is "é" in Latin-1 but an incomplete sequence in UTF-8, which JSON text can't carry. The
    // call fails as a whole, and the error shows the path with U+FFFD (EF BF BD) in place of the
    // bad byte.
    const std::vector<std::string> latin1 = {"/tmp/caf\xE9"};
    const auto refused = chosen_paths_json(latin1, false);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("/tmp/caf\xEF\xBF\xBD"), std::string::npos) << refused.error();
}

// The desktop's language from the locale variables, in the order the C
// library reads them; unset and empty ones are passed over.
TEST(UiLanguage, FromTheLocaleVariables) {
    using vl::app::UiLanguage;
    struct Case {
        const char* name;
        // A variable that isn't in the map is unset, while one mapped to "" is set but empty; the
        // rows need both.
        std::map<std::string, std::string> env;
        UiLanguage want;
    };
    // Chinese is the answer when no language was chosen, which includes the C and POSIX locales; a
    // chosen language other than Chinese gives English. In the LANGUAGE rows the first entry of
    // the list decides: "en_US:zh_CN" gives English although LC_ALL names Chinese. The zu_ZA row
    // shows that the first letter alone is not enough.
    const Case cases[] = {
        {"nothing set", {}, UiLanguage::zh},
        {"Chinese LANG", {{"LANG", "zh_CN.UTF-8"}}, UiLanguage::zh},
        {"Taiwan", {{"LANG", "zh_TW.UTF-8"}}, UiLanguage::zh},
        {"bare zh", {{"LANG", "zh"}}, UiLanguage::zh},
        {"English LANG", {{"LANG", "en_US.UTF-8"}}, UiLanguage::en},
        {"German LANG", {{"LANG", "de_DE.UTF-8"}}, UiLanguage::en},
        {"C locale: no language chosen", {{"LANG", "C.UTF-8"}}, UiLanguage::zh},
        {"POSIX", {{"LC_ALL", "POSIX"}}, UiLanguage::zh},
        {"LC_ALL before LANG", {{"LC_ALL", "fr_FR.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, UiLanguage::en},
        {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "zh_CN.UTF-8"}, {"LANG", "en_GB.UTF-8"}}, UiLanguage::zh},
        {"LANGUAGE first of all", {{"LANGUAGE", "en_US:zh_CN"}, {"LC_ALL", "zh_CN.UTF-8"}}, UiLanguage::en},
        {"LANGUAGE list, Chinese first", {{"LANGUAGE", "zh_CN:en"}, {"LANG", "en_US.UTF-8"}}, UiLanguage::zh},
        {"empty LANGUAGE passed over", {{"LANGUAGE", ""}, {"LANG", "en_US.UTF-8"}}, UiLanguage::en},
        {"empty LC_ALL passed over", {{"LC_ALL", ""}, {"LANG", "zh_CN.GB18030"}}, UiLanguage::zh},
        {"a language that starts like zh but is not", {{"LANG", "zu_ZA.UTF-8"}}, UiLanguage::en},
    };
    for (const Case& c : cases) {
        // Stands in for getenv, with null for an unset variable, so the real environment of the
        // test run has no influence. The returned pointer stays valid because the map belongs to
        // `cases`.
        const auto env = [&](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(vl::app::ui_language(env), c.want) << c.name;
    }
}

TEST(UiLanguage, DialogTitlesAndHelp) {
    using vl::app::UiLanguage;
    // `open` is left at its defaults, since a request that neither saves nor picks folders is the
    // plain open dialog.
    vl::app::DialogRequest save, folder, open;
    save.save = true;
    folder.directory = true;
    EXPECT_EQ(vl::app::default_dialog_title(save, UiLanguage::zh), "另存为");
    EXPECT_EQ(vl::app::default_dialog_title(folder, UiLanguage::zh), "选择文件夹");
    EXPECT_EQ(vl::app::default_dialog_title(open, UiLanguage::zh), "打开");
    EXPECT_EQ(vl::app::default_dialog_title(save, UiLanguage::en), "Save as");
    EXPECT_EQ(vl::app::default_dialog_title(folder, UiLanguage::en), "Choose a folder");
    EXPECT_EQ(vl::app::default_dialog_title(open, UiLanguage::en), "Open");

    // Both help texts name every option.
    const std::string zh = vl::app::usage_text("vorla", UiLanguage::zh);
    const std::string en = vl::app::usage_text("vorla", UiLanguage::en);
    EXPECT_TRUE(zh.starts_with("用法：vorla [文件…]\n")) << zh;
    EXPECT_TRUE(en.starts_with("Usage: vorla [FILE…]\n")) << en;
    // "--compress " ends in a blank on purpose: without it, the text "--compress-to" would satisfy
    // the search and a missing "--compress" would go unnoticed.
    for (const char* option : {"--extract-here", "--extract-to", "--compress-to", "--compress ", "--delete-after",
                               "--help", "--version"}) {
        EXPECT_NE(zh.find(option), std::string::npos) << option;
        EXPECT_NE(en.find(option), std::string::npos) << option;
    }
}

}  // namespace
