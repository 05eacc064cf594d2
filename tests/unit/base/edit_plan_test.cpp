// What an edit does to each stored name: a removed folder takes exactly
// what is below it (not a sibling that shares its first letters), a
// rename moves a folder's contents with it, a new entry replaces one of its
// name, and a request that matches nothing is told.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/edit_plan.hpp"

namespace {

using vl::EditPlan;

TEST(EditPlan, MapsEachStoredName) {
    EditPlan plan;
    plan.remove("docs/old");
    plan.remove("tmp/");
    plan.rename("src/sub", "新/place");
    plan.replace("readme.txt");
    const struct {
        const char* name;
        std::optional<std::string> want;
    } rows[] = {
        {"docs/old", std::nullopt},
        {"docs/old/", std::nullopt},
        {"docs/old/a.txt", std::nullopt},
        {"docs/older.txt", "docs/older.txt"},   // shares the start of a removed name
        {"docs/old.txt", "docs/old.txt"},
        {"tmp/x/y/z", std::nullopt},            // removed with a final "/"
        {"tmpfile", "tmpfile"},
        {"src/sub/", "新/place/"},              // a folder keeps its final "/"
        {"src/sub/c.txt", "新/place/c.txt"},
        {"src/sub/deep/d.txt", "新/place/deep/d.txt"},
        {"src/subway.txt", "src/subway.txt"},   // not below the renamed folder
        {"src/sub", "新/place"},
        {"readme.txt", std::nullopt},            // replaced by a new entry
        {"docs/readme.txt", "docs/readme.txt"},
    };
    for (const auto& r : rows) EXPECT_EQ(plan.map(r.name), r.want) << r.name;
}

TEST(EditPlan, TellsARequestThatMatchedNothing) {
    const struct {
        const char* why;
        const char* removed;
        const char* from;
        const char* stored;
        const char* message;  // empty: all matched
    } rows[] = {
        {"a file removed", "a.txt", "", "a.txt", ""},
        {"a folder only implied by its files", "d", "", "d/x.txt", ""},
        {"a name that is only a prefix", "d/x", "", "d/x.txt", "压缩包中不存在：d/x"},
        {"a rename of a folder", "", "d/", "d/x.txt", ""},
        {"a rename of nothing", "", "e", "d/x.txt", "压缩包中不存在：e"},
    };
    for (const auto& r : rows) {
        EditPlan plan;
        if (*r.removed) plan.remove(r.removed);
        if (*r.from) plan.rename(r.from, "z");
        (void)plan.map_checked(r.stored);
        const auto checked = plan.check_all_matched();
        if (*r.message) {
            ASSERT_FALSE(checked) << r.why;
            EXPECT_EQ(checked.error().text, r.message) << r.why;
            EXPECT_EQ(checked.error().kind, vl::FailureKind::not_found) << r.why;
        } else {
            EXPECT_TRUE(checked) << r.why;
        }
    }
}

TEST(EditPlan, TellsARenameOntoANameThatStays) {
    const struct {
        const char* why;
        const char* from;
        const char* to;
        std::vector<const char*> stored;
        const char* message;  // empty: no clash
    } rows[] = {
        {"a file onto a file", "a.txt", "b.txt", {"a.txt", "b.txt"}, "压缩包中已有同名条目：b.txt"},
        {"a file onto a folder record", "a.txt", "d", {"a.txt", "d/"}, "压缩包中已有同名条目：d"},
        {"a folder onto a file below another", "d", "e", {"d/x.txt", "e/x.txt"}, "压缩包中已有同名条目：e/x.txt"},
        {"a folder onto a free name", "d", "f", {"d/", "d/x.txt", "e/x.txt"}, ""},
        {"a file onto a name nothing has", "a.txt", "b.txt", {"a.txt"}, ""},
    };
    for (const auto& r : rows) {
        EditPlan plan;
        plan.rename(r.from, r.to);
        for (const char* name : r.stored) (void)plan.map_checked(name);
        const auto checked = plan.check_all_matched();
        if (*r.message) {
            ASSERT_FALSE(checked) << r.why;
            EXPECT_EQ(checked.error().text, r.message) << r.why;
            EXPECT_EQ(checked.error().kind, vl::FailureKind::exists) << r.why;
        } else {
            EXPECT_TRUE(checked) << r.why;
        }
    }
}

}  // namespace
