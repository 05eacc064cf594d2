// The record cursor: values in little-endian order, and a failure that
// sticks once a read runs past the end, whatever the requested length.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>

#include "base/cursor.hpp"

namespace {

constexpr std::array<std::uint8_t, 15> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                                 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

TEST(Cursor, ReadsLittleEndianFieldsInOrder) {
    vl::Cursor c(kBytes);
    EXPECT_EQ(c.u8(), 0x01u);
    EXPECT_EQ(c.u16(), 0x0302u);
    EXPECT_EQ(c.u32(), 0x07060504u);
    EXPECT_EQ(c.u64(), 0x0F0E0D0C0B0A0908u);
    EXPECT_TRUE(c.ok());
    EXPECT_EQ(c.remaining(), 0u);
    EXPECT_EQ(c.pos(), kBytes.size());
}

TEST(Cursor, FailsOnlyPastTheEndAndStaysFailed) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    struct Case {
        const char* what;
        std::size_t skip_first;  // bytes skipped before the read under test
        std::size_t read_len;    // length passed to bytes()
        bool fits;
    } cases[] = {
        {"whole record", 0, 15, true},
        {"empty read at the end", 15, 0, true},
        {"last byte", 14, 1, true},
        {"one past the end", 0, 16, false},
        {"one past after a skip", 14, 2, false},
        {"SIZE_MAX", 0, kMax, false},
        {"SIZE_MAX after a skip: pos + n would wrap to a small number", 1, kMax, false},
        {"SIZE_MAX - 13 after 14: pos + n wraps to 0", 14, kMax - 13, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        vl::Cursor c(kBytes);
        c.skip(k.skip_first);
        ASSERT_TRUE(c.ok());
        const auto got = c.bytes(k.read_len);
        EXPECT_EQ(c.ok(), k.fits);
        if (k.fits) {
            EXPECT_EQ(got.size(), k.read_len);
            EXPECT_EQ(got.data(), kBytes.data() + k.skip_first);  // viewed in place
            EXPECT_EQ(c.remaining(), kBytes.size() - k.skip_first - k.read_len);
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(c.remaining(), 0u);
            // Sticky: even a read that would have fitted before fails now.
            c.skip(0);
            EXPECT_EQ(c.u8(), 0u);
            EXPECT_FALSE(c.ok());
        }
    }
}

TEST(Cursor, FieldsCutOffByTheEndReadAsZero) {
    // Each integer width with one byte too few left.
    for (std::size_t width : {2u, 4u, 8u}) {
        SCOPED_TRACE(width);
        vl::Cursor c{std::span<const std::uint8_t>(kBytes).first(width - 1)};
        const std::uint64_t v = width == 2 ? c.u16() : width == 4 ? c.u32() : c.u64();
        EXPECT_EQ(v, 0u);
        EXPECT_FALSE(c.ok());
    }
    vl::Cursor empty(std::span<const std::uint8_t>{});
    EXPECT_EQ(empty.u8(), 0u);
    EXPECT_FALSE(empty.ok());
}

TEST(ByteWriter, WritesWhatCursorReadsAndRefusesOverflow) {
    std::array<std::uint8_t, 17> out{};
    vl::ByteWriter w(out);
    w.u8(0xAB);
    w.u16(0x1234);
    w.u32(0xDEADBEEF);
    w.u64(0x0102030405060708);
    const std::uint8_t tail[] = {0x55, 0x66};
    w.bytes(tail);
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.remaining(), 0u);

    vl::Cursor c(out);
    EXPECT_EQ(c.u8(), 0xABu);
    EXPECT_EQ(c.u16(), 0x1234u);
    EXPECT_EQ(c.u32(), 0xDEADBEEFu);
    EXPECT_EQ(c.u64(), 0x0102030405060708u);
    EXPECT_EQ(c.u16(), 0x6655u);
    EXPECT_TRUE(c.ok());

    // A write past the room writes nothing at all.
    std::array<std::uint8_t, 3> small{7, 7, 7};
    vl::ByteWriter s(small);
    s.u32(0);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(small, (std::array<std::uint8_t, 3>{7, 7, 7}));
    s.u8(1);  // would fit, but the writer has failed
    EXPECT_EQ(small[0], 7u);
}

}  // namespace
