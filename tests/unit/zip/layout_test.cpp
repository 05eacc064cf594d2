// The archive writer's records, read back with the reader's own structs:
// every ZIP64 decision at made-up sizes, offsets and counts on both sides
// of its limit, without writing 4 GiB.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "zip/directory.hpp"
#include "zip/layout.hpp"

namespace {

using namespace vl;
using namespace vl::zipwrite;
namespace zd = vl::zipdir;

// 2^32, the first value that no longer fits a 32-bit field.
constexpr std::uint64_t k4G = 0x100000000ull;
// The largest 32-bit value is also the ZIP64 marker in the classic headers. A real size or offset
// of exactly 2^32 - 1 would be read as that marker, so the limit itself already needs ZIP64 and
// only 2^32 - 2 and below stay classic.
constexpr std::uint64_t kMax32 = 0xFFFFFFFFull;

// The ZIP64 field of an extra field block, if there is one.
std::optional<std::span<const std::uint8_t>> zip64_field(std::span<const std::uint8_t> extra) {
    vl::Cursor c(extra);
    // Fewer bytes than one id and length pair cannot hold a field, so a short tail ends the walk.
    while (c.remaining() >= zd::kExtraHeaderLen) {
        const std::uint16_t id = c.u16();
        const auto data = c.bytes(c.u16());
        // A length that runs past the block fails the cursor; its data is not looked at and the
        // result is "no field".
        if (!c.ok()) break;
        // The span points into the caller's buffer, which must outlive it.
        if (id == zd::kZip64Field) return data;
    }
    return std::nullopt;
}

// Each case is written as a central and a local header, then parsed again. The central field grows
// by what it carries: 16 bytes for the two sizes, which go in together even when only one is at
// its limit, and 8 for the offset, so 24 for all three. A ZIP64 local header brings both sizes
// into the central field too, even for sizes 5 and 3.
TEST(ZipLayout, EntryHeadersCarryZip64FieldsExactlyWhereAValueNeedsThem) {
    struct Case {
        const char* what;
        std::uint64_t size, packed, offset;
        bool zip64_local, aes;
        std::size_t central_zip64_len;  // 0: no ZIP64 field
    } cases[] = {
        {"small", 5, 3, 7, false, false, 0},
        {"sizes one below the limit", kMax32 - 1, kMax32 - 1, kMax32 - 1, false, false, 0},
        {"size at the limit", kMax32, 100, 0, false, false, 16},
        {"stored size at the limit", 10, kMax32, 0, false, false, 16},
        {"offset at the limit", 5, 3, kMax32, false, false, 8},
        {"everything past 4 GiB", 5 * k4G, 5 * k4G + 9, 3 * k4G, false, false, 24},
        {"streamed small: sizes in ZIP64 on both sides", 5, 3, 0, true, false, 16},
        {"streamed past 4 GiB, offset too", 6 * k4G, 6 * k4G - 1, 2 * k4G, true, false, 24},
        {"AES past 4 GiB", 5 * k4G, 5 * k4G + 28, 0, false, true, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EntryRecord e;
        e.name = "目录/a.txt";
        e.method = kMethodDeflate;
        e.aes = c.aes;
        e.zip64_local = c.zip64_local;
        e.size = c.size;
        e.packed = c.packed;
        e.offset = c.offset;
        // AES entries here are version 2 (checked below), which leaves the CRC field zero.
        e.crc = c.aes ? 0 : 0x1234;

        Bytes cd;
        append_central_header(cd, e);
        zd::CentralRecord r;
        ASSERT_EQ(zd::read_central_record(cd, r), zd::RecordRead::ok);
        EXPECT_EQ(r.header.length(), cd.size());
        const auto z64 = zip64_field(r.extra);
        EXPECT_EQ(z64 ? z64->size() : 0, c.central_zip64_len);
        const zd::DirectoryEntry got = zd::entry_of(r);
        EXPECT_TRUE(got.header_known);
        EXPECT_EQ(got.size, c.size);
        EXPECT_EQ(got.compressed_size, c.packed);
        EXPECT_EQ(got.header_at, c.offset);
        // For AES entries too, this is the real compression method, not the AES marker that the
        // local header shows.
        EXPECT_EQ(got.method, kMethodDeflate);
        EXPECT_EQ(got.aes_version, c.aes ? 2 : 0);
        // A second parser over the same record must agree with entry_of.
        const auto plain = zd::read_plain_entry(r);
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(plain->size, c.size);
        EXPECT_EQ(plain->header_at, c.offset);
        EXPECT_EQ(plain->encrypted, c.aes);
        EXPECT_TRUE(plain->utf8_flag);

        const Bytes local = local_header(e);
        const auto h = zd::read_local_fixed(local);
        ASSERT_TRUE(h.has_value());
        // The slice below relies on these lengths; equality also shows that nothing follows the
        // extra block.
        ASSERT_EQ(local.size(), zd::LocalHeader::kFixedLen + h->name_len + h->extra_len);
        const auto local_extra = std::span<const std::uint8_t>(local).subspan(zd::LocalHeader::kFixedLen + h->name_len);
        const auto local64 = zip64_field(local_extra);
        // Only zip64_local decides this: a 5 * 2^32 size without it gets no local field, and its
        // low 32 bits, 0, are stored.
        ASSERT_EQ(local64.has_value(), c.zip64_local);
        if (c.zip64_local) {
            EXPECT_EQ(h->size, kMax32);
            EXPECT_EQ(h->compressed_size, kMax32);
            vl::Cursor v(*local64);
            // Original size first, then stored size; a local field has no offset, so 16 bytes use
            // it up.
            EXPECT_EQ(v.u64(), c.size);
            EXPECT_EQ(v.u64(), c.packed);
            EXPECT_EQ(v.remaining(), 0u);
        } else {
            // Truncated here: the caller refuses a file that outgrew its header.
            EXPECT_EQ(h->size, static_cast<std::uint32_t>(c.size));
        }
        EXPECT_EQ(h->method, c.aes ? zd::kAesMethod : kMethodDeflate);
    }
}

// Only the source size is passed in, so the answer rests on a worst case. For 3816816640 the bound
// is 3816816640 + 477102080 + 1048576 = 2^32. One byte less also rounds the eighth down, giving
// 2^32 - 2, just under the limit. At the largest 64-bit size a plain sum would wrap round and look
// small.
TEST(ZipLayout, StreamedFilesGetZip64HeadersWhenTheirStoredBytesMayReach4GiB) {
    struct Case {
        std::uint64_t size;
        bool zip64;
    } cases[] = {
        {0, false},
        {3 * (k4G / 4), false},        // 3 GiB: at most 3.375 GiB + 1 MiB stored
        // The first size whose bound (an eighth and 1 MiB more) reaches 2^32 - 1, and the one before.
        {3816816639, false},
        {3816816640, true},
        {5 * k4G, true},
        {std::numeric_limits<std::uint64_t>::max(), true},  // no overflow
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(streams_as_zip64(c.size), c.zip64);
    }
}

// The entry count has a 16-bit limit, the directory's offset and size 32-bit ones; reaching any
// one of them adds both ZIP64 records.
TEST(ZipLayout, EndRecordsGoZip64AtEachLimitAndReadBack) {
    struct Case {
        const char* what;
        std::uint64_t count, cd_offset, cd_size;
        bool zip64;
    } cases[] = {
        {"empty archive", 0, 0, 0, false},
        {"65,534 entries", 65534, 1000, 5000, false},
        {"65,535 entries", 65535, 1000, 5000, true},
        {"70,000 entries", 70000, 1000, 5000, true},
        {"directory offset one below the limit", 10, kMax32 - 1, 100, false},
        {"directory offset at the limit", 10, kMax32, 100, true},
        {"directory size at the limit", 10, 100, kMax32, true},
        {"all past", 100000, 5 * k4G, k4G + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b;
        append_end_records(b, c.count, c.cd_offset, c.cd_size);
        const std::size_t want =
            zd::EndRecord::kFixedLen + (c.zip64 ? zd::Zip64End::kFixedLen + zd::Zip64Locator::kLen : 0);
        ASSERT_EQ(b.size(), want);
        // With no archive comment, the classic record is exactly the tail of the buffer.
        const auto end = zd::read_end_record(std::span<const std::uint8_t>(b).last(zd::EndRecord::kFixedLen));
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->comment_len, 0);
        EXPECT_EQ(end->entries, end->entries_here);
        if (!c.zip64) {
            EXPECT_EQ(end->entries, c.count);
            EXPECT_EQ(end->directory_offset, c.cd_offset);
            EXPECT_EQ(end->directory_size, c.cd_size);
            continue;
        }
        // The order is ZIP64 end record, locator, classic record, so this one is read from the
        // front and the locator right behind it.
        const auto z = zd::read_zip64_end(b);
        ASSERT_TRUE(z.has_value());
        EXPECT_EQ(z->record_size, zd::Zip64End::kFixedLen - 12);  // counts the bytes after its own field
        const zd::DirectoryPlace place = zd::place_of(*z);
        EXPECT_EQ(place.entries, c.count);
        EXPECT_EQ(place.offset, c.cd_offset);
        EXPECT_EQ(place.size, c.cd_size);
        const auto loc = zd::read_zip64_locator(std::span<const std::uint8_t>(b).subspan(zd::Zip64End::kFixedLen));
        ASSERT_TRUE(loc.has_value());
        // The offset counts from the start of the archive, not of this buffer: in the last case 5
        // * 2^32 + 2^32 + 1.
        EXPECT_EQ(loc->end_offset, c.cd_offset + c.cd_size);  // the ZIP64 end record follows the directory
        EXPECT_EQ(loc->disks, 1u);
        // The classic record says "see ZIP64" in every field that does not fit.
        EXPECT_EQ(end->entries, c.count >= 0xFFFF ? 0xFFFF : c.count);
        // Fields that fit keep their value: with 70,000 entries the count reads 0xFFFF while the
        // offset stays 1000.
        EXPECT_EQ(end->directory_offset, c.cd_offset >= kMax32 ? kMax32 : c.cd_offset);
    }
}

}  // namespace
