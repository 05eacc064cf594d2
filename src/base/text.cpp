/*
 * Decodes, repairs and lower-cases UTF-8 held in plain byte strings. The public functions share
 * next_scalar, which moves the caller's index forward by at least one byte per call, so their
 * loops end on malformed input too. It reports an ill-formed sequence as a value above U+10FFFF;
 * validation turns that into false, the other two into U+FFFD. Lower-casing then looks the decoded
 * value up in a static table and writes the row's bytes, or the character itself when it has no
 * row.
 */
#include "base/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vl {
namespace {

struct LowerRow {
    char32_t cp;
    unsigned char len;
    const char* utf8;
};

// Rows must ascend by cp, since to_lower_full finds them by binary search.
constexpr LowerRow kLower[] = {
#include "base/lower_table.inc"
};

// Decodes one scalar value at s[i]; on success advances i and returns it,
// on an ill-formed sequence advances i past its maximal subpart and returns
// a value above U+10FFFF.
char32_t next_scalar(std::string_view s, std::size_t& i) {
    constexpr char32_t kBad = 0x110000;
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1; cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2; cp = b0 & 0x0F;
        // E0 followed by less than A0 would be an overlong form: E0 9F BF spells U+07FF, which
        // fits in two bytes.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3; cp = b0 & 0x07;
        // Below 90 is overlong here too (under U+10000); after F4, anything above 8F would pass
        // U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes, C0, C1 and F5 upwards can start no character, so one byte is
        // skipped.
        ++i;
        return kBad;
    }
    std::size_t j = i + 1;
    for (int k = 0; k < need; ++k, ++j) {
        if (j >= s.size()) { i = j; return kBad; }
        const auto b = static_cast<unsigned char>(s[j]);
        const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
        // The offending byte is left unread because it may start the next character: E2 82 41
        // yields one bad result, then "A".
        if (b < l || b > h) { i = j; return kBad; }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    i = j;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace

namespace {

// The eight bytes at p are all ASCII (no high bit set).
bool ascii8(const char* p) {
    // Copied because p may be unaligned; the caller guarantees eight readable bytes.
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return (w & 0x8080808080808080ull) == 0;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Runs of ASCII go eight bytes at a time: most names are mostly ASCII.
        if (s.size() - i >= 8 && ascii8(s.data() + i)) {
            i += 8;
        } else if (next_scalar(s, i) > 0x10FFFF) {
            return false;
        }
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t start = i;
        const char32_t cp = next_scalar(bytes, i);
        if (cp > 0x10FFFF)
            out += kReplacement;
        else
            out.append(bytes.substr(start, i - start));
    }
    return out;
}

std::string to_lower_full(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b0 = static_cast<unsigned char>(utf8[i]);
        if (b0 < 0x80) {  // ASCII fast path
            out += static_cast<char>(b0 >= 'A' && b0 <= 'Z' ? b0 + 32 : b0);
            ++i;
            continue;
        }
        const char32_t cp = next_scalar(utf8, i);
        if (cp > 0x10FFFF) {
            out += kReplacement;
            continue;
        }
        const auto* end = std::end(kLower);
        const auto* row = std::lower_bound(std::begin(kLower), end, cp,
                                           [](const LowerRow& r, char32_t c) { return r.cp < c; });
        // lower_bound stops at the first row not below cp, which may belong to a later character.
        if (row != end && row->cp == cp)
            out.append(row->utf8, row->len);
        else
            append_utf8(out, cp);
    }
    return out;
}

}  // namespace vl
