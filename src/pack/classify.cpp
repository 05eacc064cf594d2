/*
 * Turns a name into one of three method codes by matching its lower-cased extension against fixed
 * lists, then turns that code into a label or a DEFLATE level. The name rule runs first and knows
 * nothing of levels; method_at_level and deflate_level each adjust its result. No state is kept
 * between calls.
 */
#include "pack/classify.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/messages.hpp"

namespace vl {
namespace {

// The four lists never overlap; lookup order only matters for readability.
constexpr std::array<std::string_view, 45> kText = {
    "txt", "md",   "json", "xml",  "html", "htm", "css",  "js",   "mjs",    "ts",   "csv", "log",
    "ini", "conf", "cfg",  "srt",  "ass",  "ssa", "vtt",  "yml",  "yaml",   "py",   "java", "c",
    "cpp", "h",    "go",   "rs",   "php",  "sql", "bat",  "sh",   "svg",    "doc",  "docx", "xls",
    "xlsx", "ppt", "pptx", "pdf",  "epub", "sln", "csproj", "toml", "lock"};
constexpr std::array<std::string_view, 10> kImage = {"png",  "jpg", "jpeg", "gif",  "bmp",
                                                     "webp", "ico", "tiff", "heic", "avif"};
constexpr std::array<std::string_view, 14> kMedia = {"mp4", "mkv", "avi", "mov",  "wmv", "flv", "webm",
                                                     "mp3", "wav", "flac", "aac", "ogg", "m4a", "wma"};
constexpr std::array<std::string_view, 12> kPacked = {"zip", "rar", "7z",  "gz",  "bz2", "xz",
                                                      "tar", "zst", "iso", "cab", "apk", "vle"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view ext) {
    return std::find(list.begin(), list.end(), ext) != list.end();
}


}  // namespace

std::uint8_t classify_name(std::string_view name) {
    const auto dot = name.rfind('.');
    // "a.tar.gz" gives "gz" and is stored; "a.b/c" gives "b/c", which no list holds, so it falls
    // through to kFast.
    const std::string ext = to_lower_full(dot == std::string_view::npos ? name : name.substr(dot + 1));
    if (in(kText, ext)) return kBest;
    if (in(kImage, ext)) return kFast;
    if (in(kMedia, ext) || in(kPacked, ext)) return kStored;
    return kFast;
}

// The spans point into the constexpr arrays above, which live as long as the program, so callers
// may keep them.
ExtensionLists extension_lists() { return {kText, kImage, kMedia, kPacked}; }

std::string_view label_for_method(std::uint8_t code) {
    switch (code) {
        case kStored: return msg::kLabelStored;
        case kFast: return msg::kLabelFast;
        case kBest: return msg::kLabelBest;
        default: return msg::kLabelUnknown;
    }
}


ClassInfo classify_file(std::string_view path) {
    ClassInfo info;
    // Without a last component the name stays at its default and is still classified.
    if (auto comp = paths::last_component_any(path)) info.name = utf8_lossy(*comp);
    info.algo = classify_name(info.name);
    info.label = std::string(label_for_method(info.algo));
    info.store = info.algo == kStored;
    return info;
}

std::uint8_t method_at_level(std::uint8_t method, Level level) {
    // Stored is tested first so that no level can turn a stored entry into a compressed one.
    if (method == kStored || level == Level::kNormal) return method;
    return level == Level::kFast ? kFast : kBest;
}

int deflate_level(std::uint8_t method, Level level) {
    // kSmallest and kNormal can both go with kBest, yet give 12 and 9, so the level cannot be told
    // from the method code alone.
    if (level == Level::kSmallest) return 12;
    if (level == Level::kFast) return 1;
    return method == kBest ? 9 : 1;
}

}  // namespace vl
