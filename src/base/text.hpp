// Text helpers shared by the engine: lossy UTF-8 decoding and full Unicode
// lower-casing. Engine text is UTF-8 held in std::string.
#pragma once

#include <string>
#include <string_view>

namespace vl {

// True when `s` is well-formed UTF-8 (no surrogates, no overlongs, <= U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `bytes` as UTF-8 with every maximal ill-formed subsequence replaced by one
// U+FFFD (the Unicode "best practice" that most decoders follow).
std::string utf8_lossy(std::string_view bytes);

// Full Unicode lower-casing (SpecialCasing included, context-free): "İ" becomes
// "i̇", the KELVIN SIGN becomes "k". Ill-formed input is decoded lossily first.
std::string to_lower_full(std::string_view utf8);

}  // namespace vl
