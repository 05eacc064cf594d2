/*
 * Turns a named command with JSON arguments into a call of the archive, encryption or
 * classification functions, and the outcome into JSON text. The command is looked up in a static
 * table, its arguments are decoded in the order listed there, and its body reads them back by
 * position. Two failures are kept apart: a call that cannot be matched or decoded yields a Reply
 * holding true and plain text, while an operation that fails yields false and an envelope whose ok
 * is false. Standard exceptions during lookup, decoding or the operation also become such an
 * envelope.
 */
#include "bridge.hpp"

#include <array>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "../crypto/vle.hpp"
#include "../vl/classify.hpp"
#include "../vl/create.hpp"
#include "../vl/extract.hpp"
#include "../vl/text.hpp"
#include "../vl/zip/zip_archive.hpp"

namespace vl {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// ---- argument decoding ------------------------------------------------------

enum class Kind { RequiredString, OptionalString, StringArray };

// One expected argument. The kind fixes which ArgValue alternative decode produces, and so which
// of str, opt and list may read it.
struct ArgSpec {
    std::string_view key;
    Kind kind;
};

using ArgValue = std::variant<std::string, std::optional<std::string>, std::vector<std::string>>;
using Args = std::vector<ArgValue>;

// The decoder's description of a value, in the words of "invalid type: …".
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        // The parser yields this type for negative integers and number_unsigned for the rest, so
        // each is read at its own signedness and the full 64-bit range prints exactly.
        case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
        // dump adds the quotes and escapes. The replace handler matters because the default one
        // throws on invalid UTF-8, which would turn a refusal into an internal error.
        case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::string refusal_prefix(std::string_view key, std::string_view command) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
}

// Decodes one argument; on failure returns the reason (without the frame).
std::variant<ArgValue, std::string> decode(const json& args, std::string_view command, const ArgSpec& spec) {
    // Stays null when the key is absent and also when args is no object at all, so a bare array or
    // number reads as having no keys.
    const json* v = nullptr;
    if (args.is_object()) {
        const auto it = args.find(spec.key);
        if (it != args.end()) v = &*it;
    }
    const bool optional = spec.kind == Kind::OptionalString;
    // An explicit null counts as absent for an optional argument only. For a required one it goes
    // on to the type check and gives "invalid type: null, expected a string".
    if (v == nullptr || (optional && v->is_null())) {
        if (optional) return ArgValue(std::optional<std::string>{});
        return "command " + std::string(command) + " missing required key " + std::string(spec.key);
    }
    switch (spec.kind) {
        case Kind::RequiredString:
            if (!v->is_string()) return invalid_type(*v, "a string");
            return ArgValue(v->get<std::string>());
        case Kind::OptionalString:
            if (!v->is_string()) return invalid_type(*v, "a string");
            return ArgValue(std::optional<std::string>(v->get<std::string>()));
        case Kind::StringArray: {
            if (!v->is_array()) return invalid_type(*v, "a sequence");
            std::vector<std::string> out;
            out.reserve(v->size());
            for (const auto& e : *v) {
                // The message describes the offending element, not the array: ["a", 5] gives
                // "invalid type: integer `5`, expected a string". One bad element rejects the
                // whole argument.
                if (!e.is_string()) return invalid_type(e, "a string");
                out.push_back(e.get<std::string>());
            }
            return ArgValue(std::move(out));
        }
    }
    return std::string("unreachable");
}

// ---- result records as JSON (key order is part of the interface) -----------

ojson to_json(const CreateResult& r) {
    ojson j = ojson::object();
    j["out_path"] = r.out_path;
    j["count"] = r.count;
    j["total_original"] = r.total_original;
    j["total_compressed"] = r.total_compressed;
    j["encrypted"] = r.encrypted;
    return j;
}

ojson to_json(const ArchEntry& e) {
    ojson j = ojson::object();
    j["name"] = e.name;
    j["original_size"] = e.original_size;
    j["compressed_size"] = e.compressed_size;
    j["algo"] = e.algo;
    j["algo_label"] = e.algo_label;
    j["store"] = e.store;
    j["danger"] = e.danger;
    return j;
}

ojson to_json(const std::vector<ArchEntry>& entries) {
    // Starts as an array so that an empty listing goes out as [] and not as null.
    ojson a = ojson::array();
    for (const auto& e : entries) a.push_back(to_json(e));
    return a;
}

// The extraction record goes out as a generic object with sorted keys, so
// its keys read errors, failed, ok.
ojson to_json(const ExtractResult& r) {
    ojson j = ojson::object();
    // An ordered object keeps insertion order, so the sorting is done by hand here: a new key has
    // to be inserted at its alphabetical place.
    j["errors"] = r.errors;
    j["failed"] = r.failed;
    j["ok"] = r.ok;
    return j;
}

ojson to_json(const ClassInfo& c) {
    ojson j = ojson::object();
    j["name"] = c.name;
    j["algo"] = c.algo;
    j["label"] = c.label;
    j["store"] = c.store;
    return j;
}

// Invalid UTF-8, as a file name may contain, becomes U+FFFD; with the default handler one such
// name would throw and lose the whole answer.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

std::string envelope(bool ok, std::string_view msg, ojson data) {
    ojson j = ojson::object();
    j["ok"] = ok;
    j["msg"] = msg;
    j["data"] = std::move(data);
    return dump(j);
}

// Data is null on failure, true for an operation that returns nothing, and otherwise the record,
// through the to_json overload for its type. The void case needs if constexpr because there is no
// value to convert.
template <class T>
std::string answer(Result<T>&& r) {
    if (!r) return envelope(false, r.error(), nullptr);
    if constexpr (std::is_void_v<T>)
        return envelope(true, "", true);
    else
        return envelope(true, "", to_json(*r));
}

// ---- the command table -------------------------------------------------------

const std::string& str(const Args& a, std::size_t i) { return std::get<std::string>(a[i]); }
// Like str and list, returns a reference into the decoded arguments, valid while the body runs. An
// index whose kind does not match makes std::get throw, which the dispatcher reports as an
// internal error.
const std::optional<std::string>& opt(const Args& a, std::size_t i) {
    return std::get<std::optional<std::string>>(a[i]);
}
const std::vector<std::string>& list(const Args& a, std::size_t i) {
    return std::get<std::vector<std::string>>(a[i]);
}

// The body may rely on one value per ArgSpec, at the same index: reordering args means renumbering
// the indexes in the body.
struct Command {
    std::string_view name;
    std::vector<ArgSpec> args;  // decoded in this order
    std::function<std::string(const Args&)> body;
};

const std::vector<Command>& table() {
    // Built on first use and never changed afterwards, so the pointers find hands out stay valid.
    static const std::vector<Command> t = {
        {"arch_create",
         {{"sources", Kind::StringArray}, {"outPath", Kind::RequiredString}, {"password", Kind::OptionalString}},
         [](const Args& a) { return answer(arch_create(list(a, 0), str(a, 1), opt(a, 2))); }},
        {"arch_list",
         {{"path", Kind::RequiredString}, {"password", Kind::OptionalString}},
         [](const Args& a) {
             // The branch follows the name only, never the content.
             if (is_zip_path(str(a, 0))) return answer(zip_list(str(a, 0)));
             // Only this branch uses the password; a ZIP is listed by its path alone.
             return answer(vl_list(str(a, 0), opt(a, 1)));
         }},
        {"arch_extract",
         {{"path", Kind::RequiredString},
          {"names", Kind::StringArray},
          {"outDir", Kind::RequiredString},
          {"password", Kind::OptionalString}},
         [](const Args& a) {
             if (is_zip_path(str(a, 0))) return answer(zip_extract(str(a, 0), list(a, 1), str(a, 2)));
             return answer(vl_extract(str(a, 0), list(a, 1), str(a, 2), opt(a, 3)));
         }},
        {"vle_encrypt",
         {{"inPath", Kind::RequiredString}, {"outPath", Kind::RequiredString}, {"password", Kind::RequiredString}},
         [](const Args& a) { return answer(vle_encrypt(str(a, 0), str(a, 1), str(a, 2))); }},
        {"vle_decrypt",
         {{"inPath", Kind::RequiredString}, {"outPath", Kind::RequiredString}, {"password", Kind::RequiredString}},
         [](const Args& a) { return answer(vle_decrypt(str(a, 0), str(a, 1), str(a, 2))); }},
        {"classify_file",
         {{"path", Kind::RequiredString}},
         [](const Args& a) { return envelope(true, "", to_json(classify_file(str(a, 0)))); }},
    };
    return t;
}

// Exact, case-sensitive match; null for an unknown name.
const Command* find(std::string_view name) {
    for (const auto& c : table())
        if (c.name == name) return &c;
    return nullptr;
}

Reply refuse(std::string text) { return Reply{true, std::move(text)}; }

Reply not_found(std::string_view command) { return refuse("Command " + std::string(command) + " not found"); }

}  // namespace

Reply dispatch_command(std::string_view command, const nlohmann::json& args) {
    try {
        const Command* cmd = find(command);
        if (cmd == nullptr) return not_found(command);
        Args decoded;
        decoded.reserve(cmd->args.size());
        // The first argument that fails ends the call before the body runs. With {} for
        // arch_create, the reply is "invalid args `sources` for command `arch_create`: command
        // arch_create missing required key sources", and outPath is never looked at.
        for (const auto& spec : cmd->args) {
            auto d = decode(args, cmd->name, spec);
            if (auto* reason = std::get_if<std::string>(&d))
                return refuse(refusal_prefix(spec.key, cmd->name) + *reason);
            decoded.push_back(std::move(std::get<ArgValue>(d)));
        }
        // False even when the operation failed: that failure is told inside the envelope.
        return Reply{false, cmd->body(decoded)};
    } catch (const std::bad_alloc&) {
        // Has to precede the std::exception handler, which would otherwise catch bad_alloc as its
        // base class.
        return Reply{false, envelope(false, "内存不足，操作已取消", nullptr)};
    } catch (const std::exception& e) {
        return Reply{false, envelope(false, std::string("内部错误：") + e.what(), nullptr)};
    }
}

Reply dispatch_command(std::string_view command, std::string_view args_json) {
    json args;
    try {
        args = json::parse(args_json);
    } catch (const json::exception& e) {
        // An unknown command is reported as such even when its arguments do not parse, the same
        // precedence the other overload gives. Empty text is a parse error as well, so a call
        // without arguments must still pass JSON such as {}.
        if (find(command) == nullptr) return not_found(command);
        return refuse("invalid args for command `" + std::string(command) + "`: " + e.what());
    }
    return dispatch_command(command, args);
}

Reply refuse_bytes_payload(std::string_view command) {
    const Command* cmd = find(command);
    if (cmd == nullptr) return not_found(command);
    // The refusal names the first argument, as the first one decoding would have missed: path for
    // arch_list. front() needs a non-empty list, so each command in the table must declare at
    // least one argument.
    const std::string key(cmd->args.front().key);
    return refuse(refusal_prefix(key, cmd->name) + "command " + std::string(cmd->name) + " expected a value for key " +
                  key + " but the IPC call used a bytes payload");
}

}  // namespace vl
