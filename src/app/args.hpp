// Argument decoding: a call's JSON arguments into the engine's argument
// structs, by key name. A missing key or a value of the wrong type refuses
// the call with the decoder's text, e.g. "invalid args `outPath` for command
// `arch_create`: command arch_create missing required key outPath".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/entry_names.hpp"
#include "base/io/conflict.hpp"
#include "base/result.hpp"
#include "engine.hpp"
#include "pack/classify.hpp"

namespace vl::app {

// One key of a command and the field it fills: a required string, an
// optional string (absent or null: empty), an array of strings, a packing
// level (absent or null: "normal"), a packing format (absent or null: "vl")
// a choice of what to do with existing targets (absent or null: overwrite)
// a switch (absent or null: false) or a count of bytes (absent or null: 0).
template <class A>
struct ArgField {
    std::string_view key;
    std::variant<std::string A::*, std::optional<std::string> A::*, std::vector<std::string> A::*, vl::Level A::*,
                 vl::engine::PackFormat A::*, OnConflict A::*, entry_names::NameEncoding A::*, bool A::*,
                 std::optional<bool> A::*, std::uint64_t A::*>
        member;
};

// Each reads `key` of `args` (an object; anything else counts as one without
// keys) into `out`, or gives the whole refusal text.
Result<void> read_arg(const nlohmann::json& args, std::string_view command, std::string_view key, std::string& out);
// A switch: false when missing or null.
Result<void> read_arg(const nlohmann::json& args, std::string_view command, std::string_view key, bool& out);
// A switch whose absence means "as the other arguments decide": nullopt when missing or null.
Result<void> read_arg(const nlohmann::json& args, std::string_view command, std::string_view key,
                      std::optional<bool>& out);
Result<void> read_arg(const nlohmann::json& args, std::string_view command, std::string_view key,
                      std::optional<std::string>& out);
Result<void> read_arg(const nlohmann::json& args, std::string_view command, std::string_view key,
                      std::vector<std::string>& out);
// "fast", "normal" or "smallest"; any other string is refused with
// "unknown variant `…`, expected one of `fast`, `normal`, `smallest`".
Result<void> read_arg(const nlohmann::json& args, std::string_view command, std::string_view key, vl::Level& out);
// Absent or null: kOverwrite; otherwise one of "overwrite", "skip", "rename".
Result<void> read_arg(const nlohmann::json& args, std::string_view command, std::string_view key, OnConflict& out);
// Absent or null: kAuto; otherwise one of the texts name_encoding_from takes.
Result<void> read_arg(const nlohmann::json& args, std::string_view command, std::string_view key,
                      entry_names::NameEncoding& out);

// "vl", "zip", "7z", "tar", "tar.gz", "tar.xz" or "tar.zst" (absent or
// null: "vl"); any other string is refused with "unknown variant `…`,
// expected one of `vl`, `zip`, …".
Result<void> read_arg(const nlohmann::json& args, std::string_view command, std::string_view key,
                      vl::engine::PackFormat& out);

// A whole number of bytes, 0 and up: absent or null is 0.
Result<void> read_arg(const nlohmann::json& args, std::string_view command, std::string_view key, std::uint64_t& out);

// Decodes every field in the order given; the first that fails refuses the call.
template <class A>
Result<A> decode_args(const nlohmann::json& args, std::string_view command, std::span<const ArgField<A>> fields) {
    A out{};
    for (const ArgField<A>& f : fields) {
        auto r = std::visit([&](auto member) { return read_arg(args, command, f.key, out.*member); }, f.member);
        if (!r) return fail(std::move(r).error());
    }
    return out;
}

// The frame of every argument refusal: "invalid args `KEY` for command `COMMAND`: ".
std::string refusal_prefix(std::string_view key, std::string_view command);

}  // namespace vl::app
