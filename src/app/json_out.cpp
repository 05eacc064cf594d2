#include "app/json_out.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace vl::app {
namespace {

// Printable ASCII without '"' and '\\': written as it is. Most names are.
bool plain_ascii(std::string_view s) {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
    }
    return true;
}

}  // namespace

JsonOut& JsonOut::str(std::string_view s) {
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

void JsonOut::escape(std::string_view s) {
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

void write(JsonOut& j, const CreateResult& r) {
    j.open('{');
    j.key("out_path").str(r.out_path);
    j.key("count").num(r.count);
    j.key("total_original").num(r.total_original);
    j.key("total_compressed").num(r.total_compressed);
    j.key("encrypted").boolean(r.encrypted);
    j.key("volumes").num(r.volumes);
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
    if (e.encrypted) j.key("encrypted").boolean(true);
    j.close('}');
}

namespace {

// About the JSON of one entry besides its name: keys, numbers, label.
constexpr std::size_t kEntryJson = 150;
// A count read from the archive is not trusted past this much room.
constexpr std::size_t kMostExpected = std::size_t{1} << 22;

}  // namespace

void write(JsonOut& j, const std::vector<ArchEntry>& entries) {
    std::size_t size = 2;
    for (const auto& e : entries) size += kEntryJson + e.name.size() + e.algo_label.size();
    j.reserve(size);
    j.open('[');
    for (const auto& e : entries) write(j, e);
    j.close(']');
}

std::string list_answer(const std::function<Result<void>(ArchEntrySink&)>& list) {
    class Writer final : public ArchEntrySink {
    public:
        explicit Writer(JsonOut& j) : j_(j), start_(j.size()) { j_.open('['); }
        // Room for the entries and names of the usual length: a large
        // allocation only takes memory where it is written, and growing
        // would copy what is written so far.
        void expect(std::size_t n) override { j_.reserve(std::min(n, kMostExpected) * (kEntryJson + 64)); }
        void add(const ArchEntry& e) override { write(j_, e); }
        void restart() override {
            j_.rewind(start_);
            j_.open('[');
            damaged.clear();
        }
        void mark_damaged(std::string_view line) override { damaged = line; }
        std::string damaged;

    private:
        JsonOut& j_;
        std::size_t start_;
    };
    JsonOut j;
    j.open('{').key("ok").boolean(true).key("msg").str("").key("data");
    Writer w(j);
    if (auto r = list(w); !r) return failure(r.error());
    j.close(']');
    // Only a listing that damage cut short has the key.
    if (!w.damaged.empty()) j.key("damaged").str(w.damaged);
    j.close('}');
    return j.take();
}

std::string list_columns_answer(const std::function<Result<void>(ArchEntrySink&)>& list) {
    class Columns final : public ArchEntrySink {
    public:
        Columns() { restart(); }
        void expect(std::size_t n) override {
            n = std::min(n, kMostExpected);
            names.reserve(n * 48);
            sizes.reserve(n * 8);
            label.reserve(n * 2);
            flags.reserve(n * 2);
        }
        void add(const ArchEntry& e) override {
            ++count;
            names.str(e.name);
            sizes.num(e.original_size);
            label.num(label_index(e.algo_label));
            flags.num((e.danger ? 1u : 0u) | (e.encrypted ? 2u : 0u) | (e.store ? 4u : 0u));
        }
        void restart() override {
            count = 0;
            for (JsonOut* c : {&names, &sizes, &label, &flags}) {
                *c = JsonOut{};
                c->open('[');
            }
            labels.clear();
            damaged.clear();
        }
        void mark_damaged(std::string_view line) override { damaged = line; }
        std::size_t label_index(std::string_view l) {
            for (std::size_t i = 0; i < labels.size(); ++i)
                if (labels[i] == l) return i;
            labels.push_back(l);
            return labels.size() - 1;
        }
        std::uint64_t count = 0;
        JsonOut names, sizes, label, flags;
        std::vector<std::string_view> labels;  // the fixed labels: views, never copies
        std::string damaged;
    };
    Columns c;
    if (auto r = list(c); !r) return failure(r.error());
    JsonOut labels;
    labels.open('[');
    for (std::string_view l : c.labels) labels.str(l);
    labels.close(']');
    JsonOut j;
    j.reserve(c.names.size() + c.sizes.size() + c.label.size() + c.flags.size() + labels.size() + 128);
    j.open('{').key("ok").boolean(true).key("msg").str("").key("data").open('{');
    j.key("count").num(c.count);
    j.key("names").value(c.names.close(']').take());
    j.key("sizes").value(c.sizes.close(']').take());
    j.key("labels").value(labels.take());
    j.key("label").value(c.label.close(']').take());
    j.key("flags").value(c.flags.close(']').take());
    j.close('}');
    if (!c.damaged.empty()) j.key("damaged").str(c.damaged);
    j.close('}');
    return j.take();
}

// The extraction record goes out as a generic object with sorted keys, so
// its keys read errors, failed, ok (then skipped, wrongPassword).
void write(JsonOut& j, const ExtractResult& r) {
    j.open('{');
    j.key("errors").open('[');
    for (const auto& line : r.errors) j.str(line);
    j.close(']');
    j.key("failed").num(r.failed);
    j.key("ok").num(r.ok);
    // Only a skipping extraction has the key, so other answers keep their shape.
    if (r.skipped) j.key("skipped").num(r.skipped);
    // Likewise only an answer with entries to ask a password again for.
    if (!r.wrong_password.empty()) {
        j.key("wrongPassword").open('[');
        for (const auto& w : r.wrong_password) j.open('{').key("line").num(w.line).key("name").str(w.name).close('}');
        j.close(']');
    }
    // Only a smart extraction that wrote something says where it went.
    if (!r.placed.empty()) j.key("placed").str(r.placed);
    if (!r.again_dir.empty()) j.key("againDir").str(r.again_dir);
    j.close('}');
}

void write(JsonOut& j, const std::vector<std::string>& names) {
    j.open('[');
    for (const auto& n : names) j.str(n);
    j.close(']');
}

void write(JsonOut& j, const ClassInfo& c) {
    j.open('{');
    j.key("name").str(c.name);
    j.key("algo").num(c.algo);
    j.key("label").str(c.label);
    j.key("store").boolean(c.store);
    j.close('}');
}

void write(JsonOut& j, const PasswordCheck& c) {
    j.open('{');
    j.key("right").boolean(c.right);
    j.key("needed").boolean(c.needed);
    j.close('}');
}

std::string failure(const Failure& f) {
    JsonOut j;
    j.open('{').key("ok").boolean(false).key("msg").str(f.text).key("code").str(code_of(f.kind));
    j.key("data").null().close('}');
    return j.take();
}

}  // namespace vl::app
