#include "app/bridge.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "crypto/vle.hpp"
#include "vl/classify.hpp"
#include "vl/create.hpp"
#include "vl/extract.hpp"
#include "base/text.hpp"
#include "zip/zip_archive.hpp"
#include "base/messages.hpp"

namespace vl {
namespace {

using json = nlohmann::json;

// ---- argument decoding ------------------------------------------------------

enum class Kind { RequiredString, OptionalString, StringArray };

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
        case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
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
    const json* v = nullptr;
    if (args.is_object()) {
        const auto it = args.find(spec.key);
        if (it != args.end()) v = &*it;
    }
    const bool optional = spec.kind == Kind::OptionalString;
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
                if (!e.is_string()) return invalid_type(e, "a string");
                out.push_back(e.get<std::string>());
            }
            return ArgValue(std::move(out));
        }
    }
    return std::string("unreachable");
}

// ---- result records as JSON (key order is part of the interface) -----------
//
// Answers are written straight into their text instead of through a generic
// JSON value: a listing of 100,000 entries spent half its time building and
// dumping a tree of small objects. The output is what a JSON library writes in
// compact form with non-ASCII kept as UTF-8.

class JsonOut {
public:
    JsonOut& raw(std::string_view s) {
        out_ += s;
        return *this;
    }
    JsonOut& key(std::string_view k) {  // keys are fixed ASCII identifiers
        // One append per key (a listing writes seven keys per entry).
        char buf[32];
        std::size_t n = 0;
        if (need_comma_) buf[n++] = ',';
        buf[n++] = '"';
        if (k.size() <= sizeof buf - 4) {
            std::memcpy(buf + n, k.data(), k.size());
            n += k.size();
        } else {
            out_.append(buf, n);
            out_ += k;
            n = 0;
        }
        buf[n++] = '"';
        buf[n++] = ':';
        out_.append(buf, n);
        need_comma_ = false;
        return *this;
    }
    JsonOut& str(std::string_view s) {
        comma();
        out_ += '"';
        if (plain_ascii(s))
            out_ += s;
        else if (is_valid_utf8(s))
            escape(s);
        else
            escape(utf8_lossy(s));
        out_ += '"';
        return *this;
    }
    JsonOut& num(std::uint64_t n) {
        comma();
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, n);
        out_.append(buf, r.ptr);
        return *this;
    }
    JsonOut& boolean(bool b) {
        comma();
        out_ += b ? "true" : "false";
        return *this;
    }
    JsonOut& null() {
        comma();
        out_ += "null";
        return *this;
    }
    JsonOut& open(char c) {
        comma();
        out_ += c;
        need_comma_ = false;
        return *this;
    }
    JsonOut& close(char c) {
        out_ += c;
        need_comma_ = true;
        return *this;
    }
    void reserve(std::size_t n) { out_.reserve(out_.size() + n); }
    std::string take() { return std::move(out_); }

private:
    void comma() {
        if (need_comma_) out_ += ',';
        need_comma_ = true;
    }
    // Printable ASCII without '"' and '\\': written as it is. Most names are.
    static bool plain_ascii(std::string_view s) {
        for (const char ch : s) {
            const auto c = static_cast<unsigned char>(ch);
            if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
        }
        return true;
    }
    void escape(std::string_view s) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::size_t run = 0;  // start of the pending run of bytes that need no escape
        for (std::size_t i = 0; i < s.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out_.append(s.substr(run, i - run));
            run = i + 1;
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                case '\n': out_ += "\\n"; break;
                case '\r': out_ += "\\r"; break;
                case '\t': out_ += "\\t"; break;
                default:
                    out_ += "\\u00";
                    out_ += kHex[c >> 4];
                    out_ += kHex[c & 15];
            }
        }
        out_.append(s.substr(run));
    }
    std::string out_;
    bool need_comma_ = false;
};

void write(JsonOut& j, const CreateResult& r) {
    j.open('{');
    j.key("out_path").str(r.out_path);
    j.key("count").num(r.count);
    j.key("total_original").num(r.total_original);
    j.key("total_compressed").num(r.total_compressed);
    j.key("encrypted").boolean(r.encrypted);
    j.close('}');
}

void write(JsonOut& j, const ArchEntry& e) {
    j.open('{');
    j.key("name").str(e.name);
    j.key("original_size").num(e.original_size);
    j.key("compressed_size").num(e.compressed_size);
    j.key("algo").num(e.algo);
    j.key("algo_label").str(e.algo_label);
    j.key("store").boolean(e.store);
    j.key("danger").boolean(e.danger);
    j.close('}');
}

void write(JsonOut& j, const std::vector<ArchEntry>& entries) {
    std::size_t size = 2;
    for (const auto& e : entries) size += 150 + e.name.size() + e.algo_label.size();  // keys and numbers
    j.reserve(size);
    j.open('[');
    for (const auto& e : entries) write(j, e);
    j.close(']');
}

// The extraction record goes out as a generic object with sorted keys, so
// its keys read errors, failed, ok.
void write(JsonOut& j, const ExtractResult& r) {
    j.open('{');
    j.key("errors").open('[');
    for (const auto& line : r.errors) j.str(line);
    j.close(']');
    j.key("failed").num(r.failed);
    j.key("ok").num(r.ok);
    j.close('}');
}

void write(JsonOut& j, const ClassInfo& c) {
    j.open('{');
    j.key("name").str(c.name);
    j.key("algo").num(c.algo);
    j.key("label").str(c.label);
    j.key("store").boolean(c.store);
    j.close('}');
}

void write(JsonOut& j, bool b) { j.boolean(b); }

std::string failure(std::string_view msg) {
    JsonOut j;
    j.open('{').key("ok").boolean(false).key("msg").str(msg).key("data").null().close('}');
    return j.take();
}

template <class T>
std::string success(const T& data) {
    JsonOut j;
    j.open('{').key("ok").boolean(true).key("msg").str("").key("data");
    write(j, data);
    j.close('}');
    return j.take();
}

template <class T>
std::string answer(Result<T>&& r) {
    if (!r) return failure(r.error());
    if constexpr (std::is_void_v<T>)
        return success(true);
    else
        return success(*r);
}

// ---- the command table -------------------------------------------------------

const std::string& str(const Args& a, std::size_t i) { return std::get<std::string>(a[i]); }
const std::optional<std::string>& opt(const Args& a, std::size_t i) {
    return std::get<std::optional<std::string>>(a[i]);
}
const std::vector<std::string>& list(const Args& a, std::size_t i) {
    return std::get<std::vector<std::string>>(a[i]);
}

struct Command {
    std::string_view name;
    std::vector<ArgSpec> args;  // decoded in this order
    std::function<std::string(const Args&)> body;
};

const std::vector<Command>& table() {
    static const std::vector<Command> t = {
        {"arch_create",
         {{"sources", Kind::StringArray}, {"outPath", Kind::RequiredString}, {"password", Kind::OptionalString}},
         [](const Args& a) { return answer(arch_create(list(a, 0), str(a, 1), opt(a, 2))); }},
        {"arch_list",
         {{"path", Kind::RequiredString}, {"password", Kind::OptionalString}},
         [](const Args& a) {
             // The branch follows the name only, never the content.
             if (is_zip_path(str(a, 0))) return answer(zip_list(str(a, 0)));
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
         [](const Args& a) { return success(classify_file(str(a, 0))); }},
    };
    return t;
}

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
        for (const auto& spec : cmd->args) {
            auto d = decode(args, cmd->name, spec);
            if (auto* reason = std::get_if<std::string>(&d))
                return refuse(refusal_prefix(spec.key, cmd->name) + *reason);
            decoded.push_back(std::move(std::get<ArgValue>(d)));
        }
        return Reply{false, cmd->body(decoded)};
    } catch (const std::bad_alloc&) {
        return Reply{false, failure(std::string(msg::kOutOfMemoryCancelled))};
    } catch (const std::exception& e) {
        return Reply{false, failure(std::string(msg::kInternalError) + e.what())};
    }
}

Reply dispatch_command(std::string_view command, std::string_view args_json) {
    json args;
    try {
        args = json::parse(args_json);
    } catch (const json::exception& e) {
        if (find(command) == nullptr) return not_found(command);
        return refuse("invalid args for command `" + std::string(command) + "`: " + e.what());
    }
    return dispatch_command(command, args);
}

Reply refuse_bytes_payload(std::string_view command) {
    const Command* cmd = find(command);
    if (cmd == nullptr) return not_found(command);
    const std::string key(cmd->args.front().key);
    return refuse(refusal_prefix(key, cmd->name) + "command " + std::string(cmd->name) + " expected a value for key " +
                  key + " but the IPC call used a bytes payload");
}

}  // namespace vl
