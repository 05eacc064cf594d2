// Paths and entry names as text: each splitter on the inputs that tell them
// apart (trailing slashes, ".", "..", roots, Windows prefixes, leading dots).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/paths.hpp"

namespace {

using namespace vl::paths;
using Opt = std::optional<std::string>;

TEST(Paths, LastParts) {
    struct Case {
        const char* path;
        // A trailing slash is ignored first, so "dir/sub/" gives "sub", but "." and ".." come back
        // as they stand.
        const char* file_name;  // raw text after the last "/"
        // Skips a final ".", and is empty for a final ".." or a path without a name. A backslash
        // is an ordinary character here, so a Windows path is one component.
        Opt posix;              // last_component
        // Splits at backslashes too, and a drive or share prefix is not a name: "C:" gives
        // nothing, "C:\\Users\\a\\Desktop\\Report.PDF" gives "Report.PDF".
        Opt any;                // last_component_any
    } cases[] = {
        {"/home/u/report.pdf", "report.pdf", "report.pdf", "report.pdf"},
        {"dir/sub/", "sub", "sub", "sub"},
        {"dir/sub/.", ".", "sub", "sub"},
        {"dir/sub/..", "..", std::nullopt, std::nullopt},
        {"/", "", std::nullopt, std::nullopt},
        {"", "", std::nullopt, std::nullopt},
        {"name", "name", "name", "name"},
        {"C:\\Users\\a\\Desktop\\Report.PDF", "C:\\Users\\a\\Desktop\\Report.PDF",
         "C:\\Users\\a\\Desktop\\Report.PDF", "Report.PDF"},
        {"C:", "C:", "C:", std::nullopt},
        {"\\\\server\\share", "\\\\server\\share", "\\\\server\\share", std::nullopt},
        {"\\\\server\\share\\a.txt", "\\\\server\\share\\a.txt", "\\\\server\\share\\a.txt", "a.txt"},
        {"\\\\?\\C:\\x\\y.txt", "\\\\?\\C:\\x\\y.txt", "\\\\?\\C:\\x\\y.txt", "y.txt"},
        {"a\\b/c", "c", "c", "c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(file_name(c.path), c.file_name);
        EXPECT_EQ(last_component(c.path), c.posix);
        EXPECT_EQ(last_component_any(c.path), c.any);
    }
}

TEST(Paths, SuffixesAndNormalForm) {
    const std::pair<const char*, const char*> suffixes[] = {
        {"notes.txt.gz", "notes.txt"}, {"a.tar", "a"}, {".profile", ".profile"}, {"plain", "plain"}, {"x.", "x"},
    };
    // Only the last suffix goes. A leading dot does not start one, so ".profile" stays, while "x."
    // loses its bare dot.
    for (const auto& [name, want] : suffixes) EXPECT_EQ(without_suffix(name), want) << name;

    const std::pair<const char*, const char*> normal[] = {
        {"a/b.txt", "a/b.txt"}, {"./a//b/./c", "a/b/c"}, {"/a/", "a"}, {"", ""}, {"a/../b", "a/../b"},
    };
    // Empty and "." parts are dropped, but ".." is kept and not resolved: "a/../b" stays as it is.
    for (const auto& [rel, want] : normal) EXPECT_EQ(normal_relative(rel), want) << rel;

    std::vector<std::string> parts;
    // The raw split keeps empty parts: the leading slash and the double slash each yield one.
    for_each_component("/a//b", [&](std::string_view s) { parts.emplace_back(s); });
    EXPECT_EQ(parts, (std::vector<std::string>{"", "a", "", "b"}));
}

}  // namespace
