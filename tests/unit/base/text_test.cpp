// Lossy UTF-8 decoding and full Unicode lower-casing.
#include <gtest/gtest.h>

#include "base/text.hpp"

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"abc", "abc"},
        {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},                 // 中
        {"\x80.txt", kFffd + ".txt"},                        // lone continuation byte
        {"\xE4\xB8", kFffd},                                 // truncated 3-byte sequence: one U+FFFD
        {"\xE4\xB8x", kFffd + "x"},
        {"\xC0\xAF", kFffd + kFffd},                         // overlong: two
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},             // surrogate
        {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd}, // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vl::utf8_lossy(c.in), c.out);
        EXPECT_EQ(vl::is_valid_utf8(c.in), c.in == c.out);
    }
}

TEST(ToLowerFull, FullUnicodeMapping) {
    EXPECT_EQ(vl::to_lower_full("ABC.Zip"), "abc.zip");
    EXPECT_EQ(vl::to_lower_full("\u212A"), "k");              // KELVIN SIGN
    EXPECT_EQ(vl::to_lower_full("\u0130"), "i\u0307");        // İ: full mapping, two code points
    EXPECT_EQ(vl::to_lower_full("\u00C7\u0391\u0416"), "\u00E7\u03B1\u0436");
    EXPECT_EQ(vl::to_lower_full("中文"), "中文");
    EXPECT_EQ(vl::to_lower_full("\x80"), kFffd);
}

}  // namespace
