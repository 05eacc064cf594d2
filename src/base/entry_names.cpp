#include "base/entry_names.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/text.hpp"

namespace vl::zipnames {
namespace {

// Code points of the bytes 0x80..0xFF in code page 437.
constexpr std::uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// One converter per thread, opened on first use: iconv_open loads a gconv
// module, far too slow to repeat for each of 100,000 names.
struct Gb18030 {
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    Gb18030() = default;
    Gb18030(const Gb18030&) = delete;
    Gb18030& operator=(const Gb18030&) = delete;
    ~Gb18030() {
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
};

template <class F>
void for_each_segment(std::string_view name, F&& f) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            f(name.substr(start, i - start));
            start = i + 1;
        }
    }
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Eight bytes at a time: most names are plain ASCII, and a listing decodes
// every one of them.
bool is_ascii(std::string_view s) {
    std::size_t i = 0;
    std::uint64_t high = 0;
    for (; s.size() - i >= 8; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        high |= w;
    }
    for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
    return (high & 0x8080808080808080u) == 0;
}

}  // namespace

std::string cp437_to_utf8(std::string_view raw) {
    std::string out;
    out.reserve(raw.size() * 2);
    for (const char ch : raw) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out += ch;
            continue;
        }
        const std::uint16_t cp = kCp437High[b - 0x80];
        if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::optional<std::string> gb18030_to_utf8(std::string_view raw) {
    thread_local Gb18030 conv;
    if (conv.cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);  // reset the shift state
    // GB18030 uses at most 4 bytes per character and UTF-8 at most 4 per code point.
    std::string out(raw.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(raw.data());  // iconv's signature; the input is not written
    std::size_t in_left = raw.size();
    char* o = out.data();
    std::size_t out_left = out.size();
    if (iconv(conv.cd, &in, &in_left, &o, &out_left) == static_cast<std::size_t>(-1) || in_left != 0)
        return std::nullopt;  // EILSEQ, or EINVAL for a sequence cut off at the end
    out.resize(out.size() - out_left);
    return out;
}

std::string decode_entry_name(std::string_view raw, bool utf8_flag) {
    if (is_ascii(raw) || is_valid_utf8(raw)) return std::string(raw);
    if (utf8_flag) return utf8_lossy(raw);
    if (auto gb = gb18030_to_utf8(raw)) return std::move(*gb);
    return cp437_to_utf8(raw);
}

bool is_directory_name(std::string_view name) {
    return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

bool is_dangerous_name(std::string_view name) {
    // One pass over the segments (every listed name goes through here).
    bool any_named = false;
    for (std::size_t start = 0, i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '/' && name[i] != '\\') continue;
        const std::size_t len = i - start;
        // "", "." or ".."
        const bool dots = len == 0 || (len <= 2 && name[start] == '.' && (len == 1 || name[start + 1] == '.'));
        if (dots && len == 2) return true;
        if (!dots) any_named = true;
        start = i + 1;
    }
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return true;
    if (name.find(":\\") != std::string_view::npos) return true;
    if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return true;
    return !any_named && !is_directory_name(name);
}

std::string relative_target(std::string_view name) {
    std::string out;
    for_each_segment(name, [&](std::string_view seg) {
        if (seg.empty() || seg == ".") return;
        if (!out.empty()) out += '/';
        out += seg;
    });
    return out;
}

}  // namespace vl::zipnames
