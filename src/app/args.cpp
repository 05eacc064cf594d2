/*
 * Turns one JSON argument of a command into a typed value, or into the refusal text that answers
 * the call. decode_args() visits its fields in order, the type of each target picks a read_arg()
 * overload, and the first refusal ends the decoding. An overload looks its key up with find(),
 * then deals with an absent or null value, a wrong JSON type and a string outside the accepted
 * set. Refusals all pass through refuse(), so they share the invalid_argument kind and the prefix
 * naming key and command.
 */
#include "app/args.hpp"

#include <nlohmann/json.hpp>

namespace vl::app {
namespace {

using json = nlohmann::json;

// The decoder's description of a value, in the words of "invalid type: …".
std::string describe(const json& v) {
    // The texts become part of a refusal: true gives "boolean `true`", -3 gives "integer `-3`".
    // Arrays and objects are named by kind only, so their contents never swell the message.
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
        // dump() adds the quotes and escapes. With its default error handler it would throw on a
        // string that is not valid UTF-8; replace substitutes the bad bytes instead.
        case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

// Returns the unexpected wrapper rather than a Result, so the same helper serves a return in
// whichever overload calls it.
unexpected<Failure> refuse(std::string_view key, std::string_view command, const std::string& reason) {
    return fail(FailureKind::invalid_argument, refusal_prefix(key, command) + reason);
}

unexpected<Failure> invalid_type(std::string_view key, std::string_view command, const json& v,
                                 std::string_view expected) {
    return refuse(key, command, "invalid type: " + describe(v) + ", expected " + std::string(expected));
}

// Only for keys without a default: the plain string and the string array.
unexpected<Failure> missing(std::string_view key, std::string_view command) {
    return refuse(key, command,
                  "command " + std::string(command) + " missing required key " + std::string(key));
}

// The value under `key`, or null when there is none.
const json* find(const json& args, std::string_view key) {
    // Arguments that are no object count as having no keys, so optional values get their defaults
    // and required ones are reported missing.
    if (!args.is_object()) return nullptr;
    const auto it = args.find(key);
    // Points into `args`, so it is good only as long as that object is. A key holding JSON null
    // gives a pointer to a null value, not nullptr; callers test for both.
    return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::string refusal_prefix(std::string_view key, std::string_view command) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
}

Result<void> read_arg(const json& args, std::string_view command, std::string_view key, std::string& out) {
    const json* v = find(args, key);
    if (v == nullptr) return missing(key, command);
    // An explicit null lands here, not in missing(): "invalid type: null, expected a string".
    if (!v->is_string()) return invalid_type(key, command, *v, "a string");
    out = v->get<std::string>();
    return {};
}

Result<void> read_arg(const json& args, std::string_view command, std::string_view key, bool& out) {
    const json* v = find(args, key);
    out = false;
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_boolean()) return invalid_type(key, command, *v, "a boolean");
    out = v->get<bool>();
    return {};
}

Result<void> read_arg(const json& args, std::string_view command, std::string_view key,
                      std::optional<bool>& out) {
    const json* v = find(args, key);
    // Reset first, so that absence stays distinct from an explicit false.
    out.reset();
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_boolean()) return invalid_type(key, command, *v, "a boolean");
    out = v->get<bool>();
    return {};
}

Result<void> read_arg(const json& args, std::string_view command, std::string_view key,
                      std::optional<std::string>& out) {
    const json* v = find(args, key);
    if (v == nullptr || v->is_null()) {
        out.reset();
        return {};
    }
    if (!v->is_string()) return invalid_type(key, command, *v, "a string");
    out = v->get<std::string>();
    return {};
}

Result<void> read_arg(const json& args, std::string_view command, std::string_view key,
                      std::vector<std::string>& out) {
    const json* v = find(args, key);
    if (v == nullptr) return missing(key, command);
    // Null is refused too, as "invalid type: null, expected a sequence"; an empty array is
    // accepted and gives an empty vector.
    if (!v->is_array()) return invalid_type(key, command, *v, "a sequence");
    out.clear();
    out.reserve(v->size());
    for (const auto& e : *v) {
        // Describes the offending element, not the array: ["a", 5] gives "invalid type: integer
        // `5`, expected a string". By then `out` holds "a"; decode_args() drops its half-filled
        // struct on failure.
        if (!e.is_string()) return invalid_type(key, command, e, "a string");
        out.push_back(e.get<std::string>());
    }
    return {};
}

Result<void> read_arg(const json& args, std::string_view command, std::string_view key, vl::Level& out) {
    const json* v = find(args, key);
    if (v == nullptr || v->is_null()) {
        out = vl::Level::kNormal;
        return {};
    }
    if (!v->is_string()) return invalid_type(key, command, *v, "a string");
    // A reference into the JSON value, which stays alive for the whole call, so nothing is copied
    // for the comparisons.
    const std::string& s = v->get_ref<const std::string&>();
    if (s == "fast") {
        out = vl::Level::kFast;
    } else if (s == "normal") {
        out = vl::Level::kNormal;
    } else if (s == "smallest") {
        out = vl::Level::kSmallest;
    } else {
        return refuse(key, command,
                      "unknown variant `" + v->get<std::string>() + "`, expected one of `fast`, `normal`, `smallest`");
    }
    return {};
}

Result<void> read_arg(const json& args, std::string_view command, std::string_view key, OnConflict& out) {
    const json* v = find(args, key);
    // The default is set before any check, which is why "overwrite" below can simply return.
    out = OnConflict::kOverwrite;
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return invalid_type(key, command, *v, "a string");
    const std::string s = v->get<std::string>();
    if (s == "overwrite") return {};
    if (s == "skip") {
        out = OnConflict::kSkip;
        return {};
    }
    if (s == "rename") {
        out = OnConflict::kRename;
        return {};
    }
    return refuse(key, command, "unknown variant `" + s + "`, expected one of `overwrite`, `skip`, `rename`");
}

Result<void> read_arg(const json& args, std::string_view command, std::string_view key,
                      vl::engine::PackFormat& out) {
    const json* v = find(args, key);
    if (v == nullptr || v->is_null()) {
        out = vl::engine::PackFormat::kVl;
        return {};
    }
    if (!v->is_string()) return invalid_type(key, command, *v, "a string");
    const std::string& s = v->get_ref<const std::string&>();
    if (const auto f = vl::engine::pack_format_from(s)) {
        out = *f;
        return {};
    }
    // Built from the same table that lists the formats, so the message follows it when a format is
    // added. The first name opens with a backtick, later ones with a comma before it: "`vl`,
    // `zip`".
    std::string expected;
    for (const auto& [name, format, password, volumes] : vl::engine::pack_formats())
        expected += (expected.empty() ? "`" : ", `") + std::string(name) + "`";
    return refuse(key, command, "unknown variant `" + s + "`, expected one of " + expected);
}

Result<void> read_arg(const json& args, std::string_view command, std::string_view key, std::uint64_t& out) {
    const json* v = find(args, key);
    out = 0;
    if (v == nullptr || v->is_null()) return {};
    // The JSON parser stores whole numbers from 0 up as unsigned, so -1 and 2.0 are both refused
    // here. A value built in code from a signed integer would be refused as well, even when
    // positive.
    if (!v->is_number_unsigned()) return invalid_type(key, command, *v, "a whole number of bytes");
    out = v->get<std::uint64_t>();
    return {};
}

Result<void> read_arg(const json& args, std::string_view command, std::string_view key,
                      entry_names::NameEncoding& out) {
    const json* v = find(args, key);
    out = entry_names::NameEncoding::kAuto;
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return invalid_type(key, command, *v, "a string");
    const std::string s = v->get<std::string>();
    if (const auto e = entry_names::name_encoding_from(s)) {
        out = *e;
        return {};
    }
    // This list is written out by hand and must be kept in step with what name_encoding_from()
    // accepts.
    return refuse(key, command,
                  "unknown variant `" + s +
                      "`, expected one of `auto`, `utf-8`, `gbk`, `big5`, `shift_jis`, `euc-kr`, `cp437`, `cp866`, "
                      "`windows-1252`");
}

}  // namespace vl::app
