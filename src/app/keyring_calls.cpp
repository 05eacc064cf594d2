/*
 * Answers the page's password book calls and keeps the references that stand in for passwords
 * which opened something. A call enters through keyring_call, which parses the arguments and hands
 * them to run, where the action's name picks the branch. A successful try stores the password in
 * SavedPasswordRefs and answers with its reference; a later command's arguments pass through
 * substitute, which turns that reference back into the password. Errors take two shapes: a bad
 * argument or unknown action gives a refused Reply, a failed list, add or remove an ordinary Reply
 * holding the failure.
 */
#include "app/keyring_calls.hpp"

#include <nlohmann/json.hpp>

#include <exception>

#include "app/args.hpp"
#include "app/json_out.hpp"
#include "app/keyring.hpp"
#include "base/messages.hpp"
#include "engine.hpp"

namespace vl::app {
namespace {

using json = nlohmann::json;

std::string ok(const json& data) {
    // With the replace handler, bytes that are not UTF-8 come out as U+FFFD. The strict default
    // would throw a json::exception, which keyring_call would report as invalid arguments.
    return json{{"ok", true}, {"msg", ""}, {"data", data}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

Reply refused(const Failure& f) { return Reply{true, f.text}; }

// The saved passwords, newest first, tried until one is right. A file that
// needs none ends the tries at once; so does any failure of the check, which
// the command run next reports in its own words.
json try_saved(const json& args, std::string_view name, SavedPasswordRefs& refs, OpContext& ctx, Reply& refusal) {
    engine::CheckPasswordArgs check;
    if (auto r = read_arg(args, name, "path", check.path); !r) {
        refusal = refused(r.error());
        return nullptr;
    }
    if (auto r = read_arg(args, name, "encoding", check.encoding); !r) {
        refusal = refused(r.error());
        return nullptr;
    }
    // The answer for every outcome without a match: no saved passwords, an unavailable keyring, a
    // failed check or no right password.
    json out{{"ref", nullptr}, {"needed", true}};
    auto saved = keyring::secrets();
    if (!saved) return out;
    for (keyring::SavedSecret& s : *saved) {
        check.password = s.password;
        auto answer = engine::check_password(check, ctx);
        if (!answer) break;
        if (!answer->needed) {
            out["needed"] = false;
            break;
        }
        if (answer->right) {
            out["ref"] = refs.hold(std::move(s.password));
            break;
        }
    }
    check.password.assign(check.password.size(), '\0');
    return out;
}

Reply run(std::string_view action, const json& args, SavedPasswordRefs& refs, OpContext& ctx) {
    const std::string name = "keyring_" + std::string(action);
    if (action == "status") {
        const keyring::State s = keyring::state();
        return Reply{false, ok({{"state", keyring::state_name(s)}, {"available", s == keyring::State::available}})};
    }
    if (action == "list") {
        auto saved = keyring::list();
        if (!saved) return Reply{false, failure(saved.error())};
        json out = json::array();
        // Integer division drops the rest of the millisecond: 1700000000123456 becomes
        // 1700000000123.
        for (const keyring::Saved& s : *saved)
            out.push_back({{"id", s.id}, {"note", s.note}, {"created", s.created_us / 1000}});
        return Reply{false, ok(out)};
    }
    if (action == "add") {
        std::string password, note;
        if (auto r = read_arg(args, name, "password", password); !r) return refused(r.error());
        std::optional<std::string> given;
        if (auto r = read_arg(args, name, "note", given); !r) return refused(r.error());
        auto id = keyring::store(password, given.value_or(""));
        // Done before the result is looked at, so that a failed store passes here too.
        password.assign(password.size(), '\0');
        if (!id) return Reply{false, failure(id.error())};
        return Reply{false, ok({{"id", *id}})};
    }
    if (action == "remove") {
        std::string id;
        if (auto r = read_arg(args, name, "id", id); !r) return refused(r.error());
        auto done = keyring::remove(id);
        if (!done) return Reply{false, failure(done.error())};
        return Reply{false, ok(true)};
    }
    if (action == "try") {
        Reply refusal;
        json out = try_saved(args, name, refs, ctx, refusal);
        // A bad argument is told only through this out parameter; the null that try_saved returns
        // with it is not looked at.
        if (refusal.refused) return refusal;
        return Reply{false, ok(out)};
    }
    return Reply{true, "unknown password book call " + std::string(action)};
}

}  // namespace

// The first reference is "saved-1". The number is raised under the lock, so two threads cannot get
// the same one; holding the same password twice gives two references.
std::string SavedPasswordRefs::hold(std::string password) {
    std::lock_guard lock(m_);
    std::string ref = "saved-" + std::to_string(++serial_);
    refs_[ref] = std::move(password);
    return ref;
}

// Hands out a copy made under the lock, so the caller keeps nothing that points into the map while
// another thread adds to it.
std::optional<std::string> SavedPasswordRefs::get(const std::string& ref) const {
    std::lock_guard lock(m_);
    const auto it = refs_.find(ref);
    if (it == refs_.end()) return std::nullopt;
    return it->second;
}

std::string SavedPasswordRefs::substitute(std::string_view args_json) const {
    // Most calls carry no reference: their arguments (a list of names may run
    // to megabytes) are not parsed a second time.
    if (args_json.find("\"savedPassword\"") == std::string_view::npos) return std::string(args_json);
    json args;
    try {
        args = json::parse(args_json);
    } catch (const std::exception&) {
        return std::string(args_json);  // the bridge refuses it in its own words
    }
    if (!args.is_object()) return std::string(args_json);
    const auto it = args.find("savedPassword");
    // The text search also hits a nested key or a string value of that name; only a key at the top
    // level counts as a reference.
    if (it == args.end()) return std::string(args_json);
    std::optional<std::string> password;
    if (it->is_string()) password = get(it->get<std::string>());
    // The key goes even when it is not a string or names no held password. A known reference
    // overwrites a "password" already among the arguments.
    args.erase(it);
    if (password) args["password"] = *password;
    return args.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Empty text counts as an empty argument object. json::exception derives from std::exception, so
// its handler has to come first, or the parser's words would reach the page through the second
// one.
Reply keyring_call(std::string_view action, std::string_view args_json, SavedPasswordRefs& refs, OpContext& ctx) {
    try {
        json args = args_json.empty() ? json::object() : json::parse(args_json);
        return run(action, args, refs, ctx);
    } catch (const json::exception&) {
        // Not the parser's words: they quote the text read, a password perhaps.
        return Reply{true, "invalid args for password book call `" + std::string(action) + "`"};
    } catch (const std::exception& e) {
        return Reply{false, failure(Failure{FailureKind::internal, 0, std::string(msg::kInternalError) + e.what()})};
    }
}

}  // namespace vl::app
