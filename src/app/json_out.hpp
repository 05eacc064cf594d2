// Answers as JSON text, written straight into their string instead of
// through a generic JSON value: a listing of 100,000 entries spent half its
// time building and dumping a tree of small objects. The output is what a
// JSON library writes in compact form with non-ASCII kept as UTF-8; key
// order is part of the interface.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/records.hpp"
#include "base/result.hpp"

namespace vl::app {

class JsonOut {
public:
    JsonOut& raw(std::string_view s) {
        out_ += s;
        return *this;
    }
    // A value already written as JSON text (another JsonOut's).
    JsonOut& value(std::string_view json) {
        comma();
        out_ += json;
        need_comma_ = true;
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
    // A string value; bytes that are not UTF-8 are written as U+FFFD.
    JsonOut& str(std::string_view s);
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
    std::size_t size() const { return out_.size(); }
    // Back to an earlier size(), taken where no comma was due.
    void rewind(std::size_t to) {
        out_.resize(to);
        need_comma_ = false;
    }
    std::string take() { return std::move(out_); }

private:
    void comma() {
        if (need_comma_) out_ += ',';
        need_comma_ = true;
    }
    void escape(std::string_view s);
    std::string out_;
    bool need_comma_ = false;
};

// The data of each command.
void write(JsonOut& j, const CreateResult& r);
void write(JsonOut& j, const ArchEntry& e);
void write(JsonOut& j, const std::vector<ArchEntry>& entries);
void write(JsonOut& j, const ExtractResult& r);
void write(JsonOut& j, const ClassInfo& c);
void write(JsonOut& j, const PasswordCheck& c);  // check_password: {right, needed}
void write(JsonOut& j, const std::vector<std::string>& names);  // extract_conflicts
inline void write(JsonOut& j, bool b) { j.boolean(b); }

// An arch_list answer written while the archive is read: one entry at a
// time, never a second copy of the listing.
std::string list_answer(const std::function<Result<void>(ArchEntrySink&)>& list);

// The same listing column by column, for the window's list of hundreds of
// thousands of rows: a quarter of the text, no object per entry, each label
// once. data: {"count":N,"names":[…],"sizes":[…],"labels":[…],"label":[…],
// "flags":[…]}: entry i is names[i] of sizes[i] bytes, its label
// labels[label[i]], flags[i] the sum of 1 (unsafe path, locked), 2 (needs a
// password) and 4 (stored as it is).
std::string list_columns_answer(const std::function<Result<void>(ArchEntrySink&)>& list);

// The envelope: {"ok":false,"msg":…,"code":…,"data":null}, `code` the
// failure's kind (code_of) for the page to decide on …
std::string failure(const Failure& f);

// … or {"ok":true,"msg":"","data":…}.
template <class T>
std::string success(const T& data) {
    JsonOut j;
    j.open('{').key("ok").boolean(true).key("msg").str("").key("data");
    write(j, data);
    j.close('}');
    return j.take();
}

// The envelope of a result; a void success has `true` as its data.
template <class T>
std::string answer(const Result<T>& r) {
    if (!r) return failure(r.error());
    if constexpr (std::is_void_v<T>)
        return success(true);
    else
        return success(*r);
}

}  // namespace vl::app
