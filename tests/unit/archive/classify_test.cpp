// Method choice from names, its labels, and the last-component rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <vector>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/paths.hpp"
#include "pack/classify.hpp"

namespace {

// Checks how a file name picks compression method 0, 1 or 2, what label each method carries, and
// which part of a path counts as the name. The tables feed one rule at a time: extensions first,
// then labels, then the last path component. The closing test runs whole paths through
// classify_file, where those results meet in one record. The tests share just the constant
// extension lists, so they can run in any order.
struct NameCase {
    const char* name;
    int method;
};

// The text after the last dot of the last component decides, ignoring case. A name without a dot
// is looked up whole, so "go" gives 2 while "README" matches nothing and falls back to 1. In
// "docs.2024/README" the folder's dot doesn't count. U+212A, the Kelvin sign, lowercases to a
// plain k, which turns that row into "mkv" and gives 0.
TEST(ClassifyName, MethodByExtension) {
    const NameCase cases[] = {
        {"report.TXT", 2},     {"Notes.Md", 2},       {"data.JSON", 2},     {"photo.JPG", 1},
        {"scan.tiff", 1},      {"icon.svg", 2},       {"movie.mp4", 0},     {"song.FLAC", 0},
        {"backup.tar.gz", 0},  {"disk.iso", 0},       {"secret.vle", 0},    {"setup.exe", 1},
        {"library.dll", 1},    {"font.ttf", 1},       {"README", 1},        {"run.bat", 2},
        {"deploy.sh", 2},      {"c", 2},              {"go", 2},            {"lock", 2},
        {"zip", 0},            {".gitignore", 1},     {".md", 2},           {"notes.", 1},
        {"docs.2024/README", 1}, {"docs/readme.md", 2}, {"x.m\u212Av", 0},  {"Cargo.lock", 2},
        {"app.csproj", 2},     {"x.TOML", 2},         {"", 1},              {"a.ZST", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(vl::classify_name(c.name), c.method) << c.name;
}

// Every extension the rule knows, written out here rather than read from the
// code: a name dropped from a list, or moved to another one, changes a row.
// Upper case must classify the same, and the lists the page is generated
// from must hold exactly these names.
const std::vector<std::string_view> kTextExts = {
    "txt", "md",  "json", "xml", "html", "htm",  "css",  "js",  "mjs",  "ts",  "csv",    "log",  "ini",  "conf", "cfg",
    "srt", "ass", "ssa",  "vtt", "yml",  "yaml", "py",   "java", "c",   "cpp", "h",      "go",   "rs",   "php",  "sql",
    "bat", "sh",  "svg",  "doc", "docx", "xls",  "xlsx", "ppt", "pptx", "pdf", "epub",   "sln",  "csproj", "toml", "lock"};
const std::vector<std::string_view> kImageExts = {"png", "jpg", "jpeg", "gif", "bmp", "webp", "ico", "tiff", "heic", "avif"};
const std::vector<std::string_view> kMediaExts = {"mp4", "mkv", "avi", "mov", "wmv", "flv", "webm",
                                                  "mp3", "wav", "flac", "aac", "ogg", "m4a", "wma"};
const std::vector<std::string_view> kPackedExts = {"zip", "rar", "7z", "gz", "bz2", "xz",
                                                   "tar", "zst", "iso", "cab", "apk", "vle"};

TEST(ClassifyName, EveryKnownExtension) {
    // Media and packed names share method 0 but stay separate lists, because each is compared with
    // its own counterpart below.
    const std::pair<const std::vector<std::string_view>*, int> kinds[] = {
        {&kTextExts, 2}, {&kImageExts, 1}, {&kMediaExts, 0}, {&kPackedExts, 0}};
    for (const auto& [list, method] : kinds) {
        for (const std::string_view ext : *list) {
            std::string upper(ext);
            // The cast to unsigned char is needed because std::toupper is undefined for negative
            // values other than EOF.
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(vl::classify_name("name." + std::string(ext)), method) << ext;
            EXPECT_EQ(vl::classify_name("NAME." + upper), method) << upper;
        }
    }
    // Sorting copies makes the comparison ignore order but not duplicates: a name listed twice on
    // one side still fails.
    const auto sorted = [](auto span) {
        std::vector<std::string_view> v(span.begin(), span.end());
        std::sort(v.begin(), v.end());
        return v;
    };
    const auto lists = vl::extension_lists();
    EXPECT_EQ(sorted(lists.text), sorted(std::span(kTextExts)));
    EXPECT_EQ(sorted(lists.image), sorted(std::span(kImageExts)));
    EXPECT_EQ(sorted(lists.media), sorted(std::span(kMediaExts)));
    EXPECT_EQ(sorted(lists.packed), sorted(std::span(kPackedExts)));
}

TEST(ClassifyName, Labels) {
    EXPECT_EQ(vl::label_for_method(0), "仅打包（媒体/已压缩内容）");
    EXPECT_EQ(vl::label_for_method(1), "快速压缩");
    EXPECT_EQ(vl::label_for_method(2), "最佳压缩（文本类）");
    // Values past the last known method, up to the largest byte, must give the fallback label.
    EXPECT_EQ(vl::label_for_method(3), "未知");
    EXPECT_EQ(vl::label_for_method(255), "未知");
}

struct PathCase {
    const char* path;
    const char* name;  // nullptr: no last component
};

// Both slashes separate, and a drive or a server with its share is a prefix, not a name. A
// trailing separator or "." is skipped, so "dir/./" gives "dir". A final ".." gives nothing rather
// than being resolved.
TEST(LastComponent, WindowsRules) {
    const PathCase cases[] = {
        {"C:\\Users\\a\\Desktop\\Report.PDF", "Report.PDF"},
        {"C:\\", nullptr},
        {"C:", nullptr},
        {"D:\\work\\..", nullptr},
        {"a/b/..", nullptr},
        {"a/../b", "b"},
        {"dir\\sub\\", "sub"},
        {"dir/./", "dir"},
        {".", nullptr},
        {"/", nullptr},
        {"", nullptr},
        {"C:foo", "foo"},
        {"\\\\server\\share\\", nullptr},
        {"\\\\server\\share\\x.txt", "x.txt"},
        {"/home/u/mixed\\sep.txt", "sep.txt"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) {
        const auto got = vl::paths::last_component_any(c.path);
        if (c.name == nullptr)
            EXPECT_FALSE(got.has_value()) << c.path << " gave " << got.value_or("");
        else
            EXPECT_EQ(got.value_or("<none>"), c.name) << c.path;
    }
}

TEST(ClassifyFile, FillsClassInfo) {
    auto info = vl::classify_file("C:\\Users\\a\\Desktop\\Report.PDF");
    EXPECT_EQ(info.name, "Report.PDF");
    EXPECT_EQ(info.algo, 2);
    EXPECT_EQ(info.label, "最佳压缩（文本类）");
    EXPECT_FALSE(info.store);

    // A drive root has no last component, so the name is empty and gets method 1, like the empty
    // row in the first table.
    info = vl::classify_file("C:\\");
    EXPECT_EQ(info.name, "");
    EXPECT_EQ(info.algo, 1);
    EXPECT_EQ(info.label, "快速压缩");

    // Method 0 is what sets store; the PDF above, with method 2, leaves it false.
    info = vl::classify_file("/music/a.MP3");
    EXPECT_TRUE(info.store);

    // Bytes that are not UTF-8 become U+FFFD in the name.
    info = vl::classify_file("/x/\xff.txt");
    // The single bad byte becomes three, the UTF-8 form of U+FFFD.
    EXPECT_EQ(info.name, "\xEF\xBF\xBD.txt");
}

}  // namespace
