// Method choice from a file's name alone: stored, fast DEFLATE or best DEFLATE.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/records.hpp"

namespace vl {

enum Method : std::uint8_t { kStored = 0, kFast = 1, kBest = 2 };

// How hard packing compresses. kNormal is the name rule as it always was;
// the others change only the DEFLATE level of what the rule compresses, never
// what it stores, and the archive format stays the same.
enum class Level : std::uint8_t { kFast, kNormal, kSmallest };

// The method code recorded for a file the rule gave `method`, at `level`:
// kFast makes every compressed entry kFast, kSmallest makes it kBest.
std::uint8_t method_at_level(std::uint8_t method, Level level);

// The libdeflate level (1, 9 or 12) behind a compressing method at `level`.
int deflate_level(std::uint8_t method, Level level);

// Method code for a file or entry name. The extension is the text after the
// last "." of the whole name (folder parts included), the whole name when it
// has no ".", empty when it ends in "."; it is lower-cased fully (Unicode).
std::uint8_t classify_name(std::string_view name);

// The extension lists behind classify_name, one per kind of content: text
// is compressed best, images fast, media and packed content are stored; any
// other extension is compressed fast. Lower case, no extension in two lists.
// The page's preview is generated from these (tools/gen_kinds.cpp).
struct ExtensionLists {
    std::span<const std::string_view> text, image, media, packed;
};
ExtensionLists extension_lists();

// Chinese label of a method code; "未知" for every code above 2.
std::string_view label_for_method(std::uint8_t code);

// The classify_file command: never fails, never touches the file system.
ClassInfo classify_file(std::string_view path);

}  // namespace vl
