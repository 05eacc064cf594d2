#include "base/entry_names.hpp"

#include <iconv.h>
#include <uchardet/uchardet.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "base/text.hpp"

namespace vl::entry_names {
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

}  // namespace

// Eight bytes at a time: most names are plain ASCII, and a listing tests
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

namespace {

constexpr NameEncoding kOrder[] = {
    NameEncoding::kUtf8,  NameEncoding::kGbk,   NameEncoding::kBig5,  NameEncoding::kShiftJis,
    NameEncoding::kEucKr, NameEncoding::kCp437, NameEncoding::kCp866, NameEncoding::kWindows1252,
};

// The glibc converters. The Windows code pages stand for the names users
// pick: Windows writes CP932 for Shift_JIS, CP949 for EUC-KR and CP950 for
// Big5, each a superset; GB18030 covers GBK.
const char* iconv_name(NameEncoding e) {
    switch (e) {
        case NameEncoding::kGbk: return "GB18030";
        case NameEncoding::kBig5: return "CP950";
        case NameEncoding::kShiftJis: return "CP932";
        case NameEncoding::kEucKr: return "CP949";
        case NameEncoding::kCp866: return "CP866";
        case NameEncoding::kWindows1252: return "CP1252";
        default: return nullptr;
    }
}

// One converter per thread and encoding, opened on first use: iconv_open
// loads a gconv module, far too slow to repeat for each of 100,000 names.
struct Converter {
    iconv_t cd;
    explicit Converter(const char* from) : cd(iconv_open("UTF-8", from)) {}
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter() {
        if (ok()) iconv_close(cd);
    }
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

Converter& converter(NameEncoding e) {
    thread_local std::unique_ptr<Converter> open[std::size(kOrder) + 1];
    auto& c = open[static_cast<std::size_t>(e)];
    if (!c) c = std::make_unique<Converter>(iconv_name(e));
    return *c;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// `raw` decoded from `e` (not kAuto), each byte that starts no valid
// character replaced by U+FFFD and counted in `bad`.
std::string decode_as(std::string_view raw, NameEncoding e, std::size_t& bad) {
    bad = 0;
    if (e == NameEncoding::kCp437) return cp437_to_utf8(raw);
    if (e == NameEncoding::kUtf8) {
        if (is_valid_utf8(raw)) return std::string(raw);
        std::string out = utf8_lossy(raw);
        bad = 1;  // ill-formed: enough for the guess, which only weighs it
        for (std::size_t at = 0; (at = out.find(kReplacement, at)) != std::string::npos; at += kReplacement.size())
            ++bad;
        return out;
    }
    Converter& conv = converter(e);
    if (!conv.ok()) return utf8_lossy(raw);
    iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);  // reset the shift state
    std::string out;
    out.reserve(raw.size() * 3);
    char* in = const_cast<char*>(raw.data());  // iconv's signature; the input is not written
    std::size_t in_left = raw.size();
    char chunk[1024];
    while (in_left > 0) {
        char* o = chunk;
        std::size_t out_left = sizeof chunk;
        const std::size_t r = iconv(conv.cd, &in, &in_left, &o, &out_left);
        out.append(chunk, static_cast<std::size_t>(o - chunk));
        if (r != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) continue;
        // EILSEQ, or EINVAL for a sequence cut off at the end: that byte
        // goes, the next one starts afresh.
        out += kReplacement;
        ++bad;
        ++in;
        --in_left;
        iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

bool in(unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; }
bool ascii_letter(unsigned b) { return in(b, 'A', 'Z') || in(b, 'a', 'z'); }

// A name's bytes as the scorers read them: 0 past the end, so that a
// lookahead never needs a bounds check of its own.
struct NameBytes {
    std::string_view raw;
    unsigned at(std::size_t i) const { return i < raw.size() ? static_cast<unsigned char>(raw[i]) : 0u; }
    std::size_t size() const { return raw.size(); }
};

// UTF-8: three- and four-byte characters (CJK, kana, hangul) are what UTF-8
// names are mostly made of. A two-byte one counts where it sits as such
// letters do: an accented Latin letter inside a Latin word, a Cyrillic or
// Greek letter beside another; legacy double-byte text that happens to be
// well-formed UTF-8 yields them at random.
std::int64_t score_utf8(const NameBytes& s) {
    const auto two_byte_at = [&](std::size_t i) -> unsigned {
        if (!in(s.at(i), 0xC2, 0xDF) || !in(s.at(i + 1), 0x80, 0xBF)) return 0;
        return (s.at(i) & 0x1F) << 6 | (s.at(i + 1) & 0x3F);
    };
    const auto cyrillic_or_greek = [](unsigned cp) { return in(cp, 0x0370, 0x04FF); };
    std::int64_t score = 0;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned b = s.at(i);
        const std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        if (b < 0x80 || !is_valid_utf8(s.raw.substr(i, len))) {
            ++i;  // ill-formed bytes are the caller's
            continue;
        }
        if (len > 2) {
            score += 4 * static_cast<std::int64_t>(len);
        } else {
            const unsigned cp = two_byte_at(i);
            const bool latin = in(cp, 0xC0, 0x24F) && cp != 0xD7 && cp != 0xF7;
            const bool word = latin ? (i > 0 && ascii_letter(s.at(i - 1))) || ascii_letter(s.at(i + 2))
                                    : cyrillic_or_greek(cp) && ((i >= 2 && cyrillic_or_greek(two_byte_at(i - 2))) ||
                                                                cyrillic_or_greek(two_byte_at(i + 2)));
            score += word ? 8 : 2;
        }
        i += len;
    }
    return score;
}

// A double-byte encoding: which lead bytes stand alone, and the points of a
// character by its lead and trail byte.
struct DoubleByte {
    bool (*single)(unsigned lead);
    int (*points)(unsigned lead, unsigned trail);
    bool four_byte_trails = false;  // a digit trail starts a GB18030 four-byte character
};

// Walks a name as double-byte text. A character whose second byte is an
// ASCII letter, next to another ASCII letter, is what a Latin word with one
// accented letter looks like when read so ("se\xA4or"): points off.
std::int64_t score_double_byte(const NameBytes& s, const DoubleByte& enc) {
    std::size_t single_end = 0;  // one past the last byte that stood alone
    const auto glued = [&](std::size_t i) {
        const bool after_letter = i > 0 && single_end == i && ascii_letter(s.at(i - 1));
        return ascii_letter(s.at(i + 1)) && (after_letter || ascii_letter(s.at(i + 2)));
    };
    std::int64_t score = 0;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned b = s.at(i), t = s.at(i + 1);
        if (enc.single(b)) {
            single_end = ++i;
        } else if (enc.four_byte_trails && in(t, 0x30, 0x39)) {
            score -= 8;  // never in GBK names
            i += 4;
        } else {
            score += glued(i) ? -2 : enc.points(b, t);
            i += 2;
        }
    }
    return score;
}

bool single_byte_cjk(unsigned b) { return b < 0x81 || b == 0xFF; }

constexpr DoubleByte kGbk{single_byte_cjk, [](unsigned b, unsigned t) {
                              if (t >= 0xA1 && in(b, 0xB0, 0xD7)) return 6;  // GB2312 level 1 hanzi
                              if (t >= 0xA1 && in(b, 0xD8, 0xF7)) return 3;  // level 2
                              if (t >= 0xA1 && in(b, 0xA1, 0xA3)) return 2;  // punctuation, full-width forms
                              if (t >= 0xA1 && in(b, 0xA4, 0xA9)) return 0;  // kana, Greek, box drawing
                              return -4;                                     // GBK extensions, user areas
                          },
                          true};

constexpr DoubleByte kBig5{single_byte_cjk, [](unsigned b, unsigned t) {
                               if (in(b, 0xA4, 0xC5) || (b == 0xC6 && t < 0xA1)) return 6;  // level 1 hanzi
                               if (in(b, 0xC9, 0xF9)) return 3;                             // level 2
                               if (in(b, 0xA1, 0xA3)) return 2;                             // punctuation
                               return -4;                                                   // user areas, extensions
                           }};

// ASCII and half-width katakana stand alone and count for nothing either way.
constexpr DoubleByte kShiftJis{[](unsigned b) { return b < 0x81 || in(b, 0xA0, 0xDF) || b >= 0xFD; },
                               [](unsigned b, unsigned t) {
                                   const unsigned c = b << 8 | t;
                                   if (in(c, 0x829F, 0x82F1) || in(c, 0x8340, 0x8396)) return 6;  // hiragana, katakana
                                   if (in(c, 0x889F, 0x9872)) return 4;                           // level 1 kanji
                                   if (in(c, 0x8140, 0x81FC) || in(c, 0x824F, 0x829A)) return 2;  // punctuation
                                   if (in(c, 0x989F, 0xEAA4)) return 2;                           // level 2 kanji
                                   return -4;
                               }};

constexpr DoubleByte kEucKr{single_byte_cjk, [](unsigned b, unsigned t) {
                                if (t >= 0xA1 && in(b, 0xB0, 0xC8)) return 6;  // KS X 1001 hangul syllables
                                if (t >= 0xA1 && in(b, 0xA1, 0xA3)) return 2;  // punctuation, full-width
                                if (t >= 0xA1 && in(b, 0xCA, 0xFD)) return 1;  // hanja
                                if (in(b, 0x81, 0xC6)) return 0;               // the rarer syllables of CP949
                                return -4;
                            }};

// Code page 437 and Windows-1252: accented letters live inside Latin words;
// box drawing and the mathematical signs of 437 are rare in names.
std::int64_t score_latin(const NameBytes& s, bool oem) {
    std::int64_t score = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned b = s.at(i);
        if (b < 0x80) continue;
        const bool letter = oem ? (b <= 0xA5 || b == 0xE1) : (b >= 0xC0 && b != 0xD7 && b != 0xF7);
        if (letter) {
            const bool in_word = (i > 0 && ascii_letter(s.at(i - 1))) || ascii_letter(s.at(i + 1));
            score += in_word ? 3 : 1;
        } else if (oem && in(b, 0xB0, 0xDF)) {
            score -= 3;  // box drawing
        } else if (oem && in(b, 0xE0, 0xFE)) {
            score -= 1;  // Greek and mathematical signs
        }
    }
    return score;
}

// Code page 866: Cyrillic letters beside each other, not glued to Latin ones.
std::int64_t score_cp866(const NameBytes& s) {
    const auto cyrillic = [](unsigned b) { return in(b, 0x80, 0xAF) || in(b, 0xE0, 0xF7); };
    const auto upper = [](unsigned b) { return in(b, 0x80, 0x9F) || (in(b, 0xF0, 0xF7) && b % 2 == 0); };
    std::int64_t score = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned b = s.at(i);
        if (b < 0x80) continue;
        if (in(b, 0xB0, 0xDF)) {
            score -= 3;  // box drawing
            continue;
        }
        if (!cyrillic(b)) continue;
        const unsigned prev = i > 0 ? s.at(i - 1) : 0, next = s.at(i + 1);
        if (ascii_letter(prev) || ascii_letter(next)) {
            score -= 2;  // Cyrillic glued to Latin letters
        } else if (cyrillic(prev) && upper(b)) {
            // A capital inside a word: upper case throughout is rare in names.
        } else {
            // A lone one says little: the letters of code page 437 come first.
            score += cyrillic(prev) || cyrillic(next) ? 3 : 1;
        }
    }
    return score;
}

// One scorer per encoding: points for the characters a name holds under
// it, read from its bytes. Bytes that do not decode are weighed by the
// caller. The weights are per byte, so that a two-byte character and two
// one-byte letters compare.
using Scorer = std::int64_t (*)(const NameBytes&);
constexpr std::pair<NameEncoding, Scorer> kScorers[] = {
    {NameEncoding::kUtf8, score_utf8},
    {NameEncoding::kGbk, [](const NameBytes& s) { return score_double_byte(s, kGbk); }},
    {NameEncoding::kBig5, [](const NameBytes& s) { return score_double_byte(s, kBig5); }},
    {NameEncoding::kShiftJis, [](const NameBytes& s) { return score_double_byte(s, kShiftJis); }},
    {NameEncoding::kEucKr, [](const NameBytes& s) { return score_double_byte(s, kEucKr); }},
    {NameEncoding::kCp437, [](const NameBytes& s) { return score_latin(s, true); }},
    {NameEncoding::kWindows1252, [](const NameBytes& s) { return score_latin(s, false); }},
    {NameEncoding::kCp866, score_cp866},
};

std::int64_t plausibility(std::string_view raw, NameEncoding e) {
    for (const auto& [enc, score] : kScorers)
        if (enc == e) return score(NameBytes{raw});
    return 0;
}

// The libuchardet answer for `sample`, as one of ours (kAuto: none of ours).
NameEncoding uchardet_guess(const std::string& sample) {
    uchardet_t u = uchardet_new();
    if (u == nullptr) return NameEncoding::kAuto;
    NameEncoding out = NameEncoding::kAuto;
    if (uchardet_handle_data(u, sample.data(), sample.size()) == 0) {
        uchardet_data_end(u);
        const std::string_view c = uchardet_get_charset(u);
        if (c == "GB18030") out = NameEncoding::kGbk;
        else if (c == "BIG5") out = NameEncoding::kBig5;
        else if (c == "SHIFT_JIS") out = NameEncoding::kShiftJis;
        else if (c == "EUC-KR" || c == "UHC") out = NameEncoding::kEucKr;
    }
    uchardet_delete(u);
    return out;
}

bool east_asian(NameEncoding e) {
    return e == NameEncoding::kGbk || e == NameEncoding::kBig5 || e == NameEncoding::kShiftJis ||
           e == NameEncoding::kEucKr;
}

// True when `raw` is well-formed UTF-8 and each of its characters beyond
// ASCII is one a name is written with: a Latin letter (U+00C0..U+024F but
// the signs × and ÷), a Greek or Cyrillic letter (U+0386..U+0481,
// U+048A..U+04FF), or a character of three or four bytes outside the
// private-use areas and the specials (CJK, kana, hangul and the rest).
bool utf8_names_letters(std::string_view raw) {
    if (!is_valid_utf8(raw)) return false;
    for (std::size_t i = 0; i < raw.size();) {
        const auto b = static_cast<unsigned char>(raw[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        unsigned cp = b & (len == 2 ? 0x1Fu : len == 3 ? 0x0Fu : 0x07u);
        for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(raw[i + k]) & 0x3Fu);
        i += len;
        const bool ok = len == 2 ? (in(cp, 0xC0, 0x24F) && cp != 0xD7 && cp != 0xF7) || in(cp, 0x386, 0x481) ||
                                       in(cp, 0x48A, 0x4FF)
                                 : !in(cp, 0xE000, 0xF8FF) && !in(cp, 0xFFF0, 0xFFFF) && cp < 0xF0000;
        if (!ok) return false;
    }
    return true;
}

// Unmarked names weighed at most; past this many the guess no longer moves.
constexpr std::size_t kMaxGuessNames = 4096;
constexpr std::size_t kMaxSample = 64 * 1024;
constexpr std::int64_t kBadBytePoints = 10;

}  // namespace

std::optional<NameEncoding> name_encoding_from(std::string_view text) {
    static constexpr std::pair<std::string_view, NameEncoding> kNames[] = {
        {"auto", NameEncoding::kAuto},           {"utf-8", NameEncoding::kUtf8},
        {"gbk", NameEncoding::kGbk},             {"big5", NameEncoding::kBig5},
        {"shift_jis", NameEncoding::kShiftJis},  {"euc-kr", NameEncoding::kEucKr},
        {"cp437", NameEncoding::kCp437},         {"cp866", NameEncoding::kCp866},
        {"windows-1252", NameEncoding::kWindows1252},
    };
    for (const auto& [name, e] : kNames)
        if (name == text) return e;
    return std::nullopt;
}

NameGuess::NameGuess() = default;
NameGuess::~NameGuess() = default;

bool NameGuess::full() const { return names_ >= kMaxGuessNames; }

void NameGuess::add(std::string_view raw) {
    if (is_ascii(raw) || names_ >= kMaxGuessNames) return;
    ++names_;
    utf8_letters_ = utf8_letters_ && utf8_names_letters(raw);
    for (std::size_t k = 0; k < kCandidates; ++k) {
        std::size_t bad = 0;
        (void)decode_as(raw, kOrder[k], bad);
        score_[k] += plausibility(raw, kOrder[k]) - kBadBytePoints * static_cast<std::int64_t>(bad);
    }
    if (sample_.size() + raw.size() < kMaxSample) {
        sample_.append(raw);
        sample_ += '\n';
    }
}

NameEncoding NameGuess::result() const {
    if (names_ == 0 || utf8_letters_) return NameEncoding::kUtf8;
    std::size_t best = 0;
    for (std::size_t k = 1; k < kCandidates; ++k)
        if (score_[k] > score_[best]) best = k;
    if (!east_asian(kOrder[best]) || score_[best] <= 0) return kOrder[best];
    // Close East Asian candidates: valid hangul syllables, say, are common
    // hanzi in GBK too, and only character statistics tell them apart.
    const NameEncoding stats = uchardet_guess(sample_);
    if (stats == NameEncoding::kAuto || stats == kOrder[best]) return kOrder[best];
    for (std::size_t k = 0; k < kCandidates; ++k)
        if (kOrder[k] == stats && score_[k] * 10 >= score_[best] * 9) return stats;
    return kOrder[best];
}

std::string decode_entry_name(std::string_view raw, bool utf8_flag, NameEncoding enc) {
    if (is_ascii(raw)) return std::string(raw);
    if (utf8_flag) return utf8_lossy(raw);
    if (enc == NameEncoding::kAuto) {
        NameGuess guess;
        guess.add(raw);
        enc = guess.result();
    }
    std::size_t bad = 0;
    return decode_as(raw, enc, bad);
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

std::optional<std::string> link_target_inside(std::string_view target_path, std::string_view target) {
    if (target.empty() || target.front() == '/' || target.front() == '\\') return std::nullopt;
    if (target.find('\0') != std::string_view::npos) return std::nullopt;
    // "C:x" on Windows is relative to another drive's folder.
    if (target.size() >= 2 && target[1] == ':' && is_ascii_letter(target[0])) return std::nullopt;
    std::size_t depth = 0;  // folders above the link, below the extraction folder
    for (const char c : target_path) depth += c == '/';
    std::string out;
    bool named = false;  // a segment other than ".." came already
    bool ok = true;
    for_each_segment(target, [&](std::string_view seg) {
        if (!ok || seg.empty() || seg == ".") return;
        if (seg == "..") {
            if (named || depth == 0) {
                ok = false;
                return;
            }
            --depth;
        } else {
            named = true;
        }
        if (!out.empty()) out += '/';
        out += seg;
    });
    if (!ok) return std::nullopt;
    if (out.empty()) out.push_back('.');  // "./" names the link's own folder
    return out;
}

std::optional<std::string> safe_entry_name(std::string_view name) {
    std::string s(name);
    std::replace(s.begin(), s.end(), '\\', '/');
    const std::size_t first = s.find_first_not_of('/');
    if (first == std::string::npos) return std::nullopt;
    const std::size_t last = s.find_last_not_of('/');
    s = s.substr(first, last - first + 1);

    for (std::size_t start = 0;;) {
        const std::size_t slash = s.find('/', start);
        const std::size_t end = slash == std::string::npos ? s.size() : slash;
        if (std::string_view(s).substr(start, end - start) == "..") return std::nullopt;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // A last part "." names the folder the entry sits in, never a file.
    const std::size_t last_slash = s.rfind('/');
    if (std::string_view(s).substr(last_slash == std::string::npos ? 0 : last_slash + 1) == ".") return std::nullopt;
    const auto c = static_cast<unsigned char>(s[0]);
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (s.size() >= 2 && s[1] == ':' && letter) return std::nullopt;
    return s;
}

}  // namespace vl::entry_names
