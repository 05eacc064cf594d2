// The password book against a real Secret Service: gnome-keyring-daemon on a
// private session bus (tests/keyring/with_keyring.sh), then locked, then not
// there at all. Each suite runs in the state its name says; the CTest
// entries pick them with --gtest_filter.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/bridge.hpp"
#include "app/keyring.hpp"
#include "app/keyring_calls.hpp"
#include "base/messages.hpp"
#include "crypto/vle.hpp"
#include "engine.hpp"
#include "support/support.hpp"

namespace {

namespace fs = vltest::fs;
namespace kr = vl::app::keyring;
using json = nlohmann::json;
using vltest::TempDir;

json call(vl::app::SavedPasswordRefs& refs, std::string_view action, const json& args) {
    vl::OpContext none;
    const vl::Reply r = vl::app::keyring_call(action, args.dump(), refs, none);
    EXPECT_FALSE(r.refused) << r.text;
    return r.refused ? json() : json::parse(r.text);
}

void forget_all() {
    auto saved = kr::list();
    ASSERT_TRUE(saved) << saved.error().text;
    for (const kr::Saved& s : *saved) ASSERT_TRUE(kr::remove(s.id));
}

// Encrypted inputs of three kinds, each opened by one password: a ZIP made
// by Info-ZIP's zip, a sealed .vl and a .vle file of this program's.
struct Inputs {
    TempDir dir;
    std::string zip, vl, vle, plain;
    Inputs() {
        const fs::path d = dir.path();
        vltest::write_file(d / "src/说明.txt", "remembered passwords open this\n");
        const auto r = vltest::run_shell("cd '" + (d / "src").string() + "' && zip -q -P 'zip pw' ../a.zip 说明.txt");
        EXPECT_EQ(r.exit_code, 0);
        zip = (d / "a.zip").string();
        vl = (d / "sealed.vl").string();
        plain = (d / "plain.vl").string();
        vl::OpContext none;
        EXPECT_TRUE(vl::engine::arch_create({{(d / "src").string()}, vl, "密码 vl", vl::Level::kNormal,
                                             vl::engine::PackFormat::kVl},
                                            none));
        EXPECT_TRUE(vl::engine::arch_create({{(d / "src").string()}, plain, std::nullopt, vl::Level::kNormal,
                                             vl::engine::PackFormat::kVl},
                                            none));
        vle = (d / "note.vle").string();
        EXPECT_TRUE(vl::vle_encrypt((d / "src/说明.txt").string(), vle, "vle pw"));
    }
};

// ---- a keyring that is there and unlocked ----------------------------------

TEST(KeyringStore, RemembersListsNewestFirstAndForgets) {
    ASSERT_EQ(kr::state(), kr::State::available);
    forget_all();
    auto a = kr::store("first one", "a.zip");
    auto b = kr::store("second one", "");
    auto c = kr::store("第三个 密码", "报告.7z");
    ASSERT_TRUE(a && b && c);
    auto listed = kr::list();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].id, *c);
    EXPECT_EQ((*listed)[0].note, "报告.7z");
    EXPECT_EQ((*listed)[1].id, *b);
    EXPECT_EQ((*listed)[2].id, *a);
    EXPECT_GT((*listed)[0].created_us, (*listed)[2].created_us);

    // Saving a password again keeps one copy, now the newest, with its note.
    auto again = kr::store("first one", "");
    ASSERT_TRUE(again);
    auto secrets = kr::secrets();
    ASSERT_TRUE(secrets);
    std::vector<std::string> order;
    for (const auto& s : *secrets) order.push_back(s.password);
    EXPECT_EQ(order, (std::vector<std::string>{"first one", "第三个 密码", "second one"}));
    EXPECT_EQ((*secrets)[0].saved.note, "a.zip");

    ASSERT_TRUE(kr::remove(*b));
    ASSERT_TRUE(kr::remove("no-such-id"));
    listed = kr::list();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[1].id, *c);

    auto empty = kr::store("", "x");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text, vl::msg::kKeyringEmptyPassword);
    forget_all();
}

TEST(KeyringStore, PageCallsNeverAnswerASecret) {
    vl::app::SavedPasswordRefs refs;
    forget_all();
    const json status = call(refs, "status", json::object());
    EXPECT_EQ(status["data"], (json{{"state", "available"}, {"available", true}}));
    const json added = call(refs, "add", {{"password", "top secret 1"}, {"note", "a.zip"}});
    ASSERT_EQ(added["ok"], true);
    const json listed = call(refs, "list", json::object());
    ASSERT_EQ(listed["data"].size(), 1u);
    EXPECT_EQ(listed["data"][0]["id"], added["data"]["id"]);
    EXPECT_EQ(listed["data"][0]["note"], "a.zip");
    EXPECT_EQ(listed.dump().find("top secret"), std::string::npos) << listed.dump();

    const json removed = call(refs, "remove", {{"id", added["data"]["id"]}});
    EXPECT_EQ(removed["ok"], true);
    EXPECT_TRUE(call(refs, "list", json::object())["data"].empty());

    // A bad argument is refused, as the bridge refuses its commands'.
    vl::OpContext none;
    EXPECT_TRUE(vl::app::keyring_call("add", R"({"password":5})", refs, none).refused);
    EXPECT_TRUE(vl::app::keyring_call("remove", "{}", refs, none).refused);
    EXPECT_TRUE(vl::app::keyring_call("unknown", "{}", refs, none).refused);
    // Arguments that are not JSON are refused without quoting what was read.
    const vl::Reply broken = vl::app::keyring_call("add", R"({"password":"half a secr)", refs, none);
    EXPECT_TRUE(broken.refused);
    EXPECT_EQ(broken.text.find("secr"), std::string::npos) << broken.text;
}

// Every saved password is tried, newest first, by check_password only (no
// file is written); the right one comes back as a reference that the
// command then runs with.
TEST(KeyringTry, FindsTheRightSavedPasswordForEachKind) {
    Inputs in;
    forget_all();
    for (const char* pw : {"vle pw", "wrong 1", "zip pw", "密码 vl", "wrong 2"}) ASSERT_TRUE(kr::store(pw, ""));
    vl::app::SavedPasswordRefs refs;
    struct Case {
        const char* what;
        std::string path;
        std::string command;
        const char* right;
    };
    const Case cases[] = {
        {"zip by Info-ZIP", in.zip, "check_password", "zip pw"},
        {"sealed .vl", in.vl, "arch_list", "密码 vl"},
        {"vle", in.vle, "check_password", "vle pw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const json tried = call(refs, "try", {{"path", c.path}});
        ASSERT_TRUE(tried["data"]["ref"].is_string()) << tried.dump();
        EXPECT_EQ(tried["data"]["needed"], true);
        const std::string ref = tried["data"]["ref"];
        EXPECT_EQ(refs.get(ref), std::optional<std::string>(c.right));
        // The command given the reference runs with the password itself.
        const std::string args = refs.substitute(json{{"path", c.path}, {"password", nullptr}, {"savedPassword", ref}}.dump());
        const vl::Reply r = vl::dispatch_command(c.command, args);
        ASSERT_FALSE(r.refused) << r.text;
        const json answer = json::parse(r.text);
        EXPECT_EQ(answer["ok"], true) << r.text;
        if (c.command == "check_password") {
            EXPECT_EQ(answer["data"]["right"], true) << r.text;
        }
    }
    // Nothing written beside the inputs by the tries.
    EXPECT_EQ(vltest::files_and_links(in.dir.path()).size(), 5u);

    // A plain archive needs none; one that no saved password opens gets no reference.
    EXPECT_EQ(call(refs, "try", {{"path", in.plain}})["data"], (json{{"ref", nullptr}, {"needed", false}}));
    forget_all();
    ASSERT_TRUE(kr::store("wrong 3", ""));
    EXPECT_EQ(call(refs, "try", {{"path", in.vl}})["data"], (json{{"ref", nullptr}, {"needed", true}}));
    forget_all();
}

// ---- the reference swap, which needs no keyring --------------------------------

TEST(SavedRefs, SubstituteOnlyAKnownReference) {
    vl::app::SavedPasswordRefs refs;
    const std::string ref = refs.hold("s3cret");
    struct Case {
        const char* what;
        std::string in;
        json out;  // null: the text comes back unchanged
    };
    const Case cases[] = {
        {"no reference", R"({"path":"/a.zip","password":"typed"})", nullptr},
        {"known reference", json{{"path", "/a.zip"}, {"password", nullptr}, {"savedPassword", ref}}.dump(),
         json{{"path", "/a.zip"}, {"password", "s3cret"}}},
        {"unknown reference", R"({"path":"/a.zip","password":null,"savedPassword":"saved-99"})",
         json{{"path", "/a.zip"}, {"password", nullptr}}},
        {"reference of the wrong type", R"({"path":"/a.zip","savedPassword":7})", json{{"path", "/a.zip"}}},
        {"the key's name inside a value only", R"({"path":"/\"savedPassword\".zip"})", nullptr},
        {"not JSON", R"({"savedPassword": )", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string got = refs.substitute(c.in);
        if (c.out.is_null()) {
            EXPECT_EQ(got, c.in);
        } else {
            EXPECT_EQ(json::parse(got), c.out);
        }
    }
}

// ---- locked ------------------------------------------------------------------------

// Locks the default collection as the desktop's lock does (the service's
// Lock needs no prompt).
void lock_default_collection() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(bus, nullptr);
    const char* paths[] = {"/org/freedesktop/secrets/aliases/default", nullptr};
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                              "org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", paths),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    ASSERT_NE(r, nullptr) << (error != nullptr ? error->message : "");
    g_variant_unref(r);
    g_object_unref(bus);
}

// What works without the book, and how the book answers: each page call
// fails or finds nothing, with the book's text, while the commands run as
// they always do.
void expect_book_out_of_use(kr::State expected, const Inputs& in) {
    EXPECT_EQ(kr::state(), expected);
    vl::app::SavedPasswordRefs refs;
    const json status = call(refs, "status", json::object());
    EXPECT_EQ(status["data"]["available"], false);
    EXPECT_EQ(status["data"]["state"], std::string(kr::state_name(expected)));
    for (const auto& [action, args] : std::vector<std::pair<std::string, json>>{
             {"list", json::object()}, {"add", {{"password", "p"}}}, {"remove", {{"id", "x"}}}}) {
        SCOPED_TRACE(action);
        const json r = call(refs, action, args);
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r["msg"], std::string(vl::msg::kKeyringUnavailable));
    }
    EXPECT_EQ(call(refs, "try", {{"path", in.vl}})["data"], (json{{"ref", nullptr}, {"needed", true}}));
    // The engine's commands are not touched by the book's state.
    const json listed = json::parse(vl::dispatch_command("arch_list", json{{"path", in.vl}, {"password", "密码 vl"}}.dump()).text);
    EXPECT_EQ(listed["ok"], true) << listed.dump();
    const json checked = json::parse(vl::dispatch_command("check_password", json{{"path", in.zip}, {"password", "zip pw"}}.dump()).text);
    EXPECT_EQ(checked["data"]["right"], true) << checked.dump();
}

TEST(KeyringLocked, OffersNothingAndBreaksNothing) {
    Inputs in;
    ASSERT_EQ(kr::state(), kr::State::available);
    ASSERT_TRUE(kr::store("密码 vl", "sealed.vl"));
    lock_default_collection();
    expect_book_out_of_use(kr::State::locked, in);
}

// ---- absent: no Secret Service on the bus, or no bus ----------------------------

TEST(KeyringAbsent, OffersNothingAndBreaksNothing) {
    Inputs in;
    expect_book_out_of_use(kr::State::absent, in);
}

}  // namespace
