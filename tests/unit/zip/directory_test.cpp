// The central directory reader over bytes, fed hand-made records: what it
// reads from sound records, and where it stops on damaged ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <limits>
#include <string>
#include <vector>

#include "zip/directory.hpp"

// The cases name only the fields in which a record differs from a sound one.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace vl::zipdir;
using Bytes = std::vector<std::uint8_t>;

// Little-endian field appenders, so each record below reads field by field.
void u16(Bytes& b, std::uint16_t v) {
    // The cast keeps the low eight bits, so the low byte goes in first: 0x1234 is appended as 34
    // 12.
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void u32(Bytes& b, std::uint32_t v) {
    // Low half first, each half through u16, which keeps the whole value little-endian: 0x12345678
    // becomes 78 56 34 12. Swapping the two calls would give 34 12 78 56.
    u16(b, static_cast<std::uint16_t>(v));
    u16(b, static_cast<std::uint16_t>(v >> 16));
}
void u64(Bytes& b, std::uint64_t v) {
    // Same halving as u32, one level up, so the byte order rests on u16 alone.
    u32(b, static_cast<std::uint32_t>(v));
    u32(b, static_cast<std::uint32_t>(v >> 32));
}
// Copies by the string's own size, so a NUL inside an entry name survives. A signature passed as a
// plain literal is turned into a string up to its first NUL, which works because none of the
// signatures here contains a zero byte.
void raw(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// Gives 22 bytes: 4 of signature, four 16-bit fields, two 32-bit fields and the comment length. A
// caller that declares a comment has to append that many bytes itself, or leave them out on
// purpose to get a record whose comment runs past the end.
Bytes end_record(std::uint16_t entries, std::uint32_t cd_size, std::uint32_t cd_offset, std::uint16_t comment_len) {
    Bytes b;
    raw(b, "PK\x05\x06");      // signature
    u16(b, 0);                 // disk
    u16(b, 0);                 // directory disk
    // The count for this disk and the total count get the same value, as in an archive held in one
    // piece.
    u16(b, entries);           // entries here
    u16(b, entries);           // entries
    u32(b, cd_size);           // directory size
    u32(b, cd_offset);         // directory offset
    u16(b, comment_len);       // comment length (the comment itself is not appended)
    return b;
}

// Gives 20 bytes (4 + 4 + 8 + 4). The tests put it directly in front of an end record, which is
// where find_end_records is expected to pick up its offset.
Bytes zip64_locator(std::uint64_t end_offset) {
    Bytes b;
    raw(b, "PK\x06\x07");  // signature
    u32(b, 0);             // disk of the ZIP64 end record
    u64(b, end_offset);    // its offset
    u32(b, 1);             // disks
    return b;
}

// Gives 56 bytes: 4 + 8 + 2 + 2 + 4 + 4 and four 64-bit values. The count is written twice, as in
// end_record.
Bytes zip64_end(std::uint64_t entries, std::uint64_t cd_size, std::uint64_t cd_offset) {
    Bytes b;
    raw(b, "PK\x06\x06");  // signature
    // The size leaves out the signature and this field itself: 56 - 4 - 8 = 44. It has to change
    // if a field is added below.
    u64(b, 44);            // size of the rest of the record
    u16(b, 45);            // made by
    u16(b, 45);            // needed
    u32(b, 0);             // disk
    u32(b, 0);             // directory disk
    u64(b, entries);       // entries here
    u64(b, entries);       // entries
    u64(b, cd_size);       // directory size
    u64(b, cd_offset);     // directory offset
    return b;
}

// The defaults make a sound record with a five-letter name, 46 + 5 = 51 bytes long. The tests set
// members through designated initializers, which C++ accepts only in declaration order, so moving
// a member here breaks calls such as central({.extra = ..., .method = ...}).
struct Central {
    std::string name = "a.txt";
    Bytes extra;
    std::string comment;
    std::uint32_t crc = 0x12345678;
    std::uint32_t compressed = 3;
    std::uint32_t size = 5;
    std::uint32_t offset = 0;
    std::uint16_t method = 8;
    std::optional<std::uint16_t> name_len;  // a length other than the name's own
    std::uint16_t flags = 0;
};

// The fixed part comes to 46 bytes, followed by name, extra field and comment in that order. The
// lengths are taken from the members, so a record is consistent unless name_len is set.
Bytes central(const Central& c) {
    Bytes b;
    raw(b, "PK\x01\x02");                                                  // signature
    u16(b, 20);                                                            // made by
    u16(b, 20);                                                            // needed
    u16(b, c.flags);                                                       // flags
    u16(b, c.method);                                                      // method
    u16(b, 0);                                                             // time
    u16(b, 0);                                                             // date
    u32(b, c.crc);                                                         // crc-32
    u32(b, c.compressed);                                                  // compressed size
    u32(b, c.size);                                                        // size
    // With name_len set, only the declared length changes; the bytes appended below are still the
    // name's own. A name "a" with name_len 2 therefore claims one byte more than the record holds.
    u16(b, c.name_len.value_or(static_cast<std::uint16_t>(c.name.size())));  // name length
    u16(b, static_cast<std::uint16_t>(c.extra.size()));                    // extra length
    u16(b, static_cast<std::uint16_t>(c.comment.size()));                  // comment length
    u16(b, 0);                                                             // disk
    u16(b, 0);                                                             // internal attributes
    u32(b, 0);                                                             // external attributes
    u32(b, c.offset);                                                      // local header offset
    raw(b, c.name);
    b.insert(b.end(), c.extra.begin(), c.extra.end());
    raw(b, c.comment);
    return b;
}

// An extra field: id, length, data.
Bytes field(std::uint16_t id, const Bytes& data, std::optional<std::uint16_t> len = {}) {
    // As with name_len above, a given len replaces only the declared length. field(0x5455, {1, 2},
    // 3) yields six bytes: a four-byte header claiming 3 and the 2 data bytes, so the field runs
    // one byte past its end.
    Bytes b;
    u16(b, id);
    u16(b, len.value_or(static_cast<std::uint16_t>(data.size())));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}
// Packs the values one after another, 8 bytes each, which is the form of the data in a ZIP64 extra
// field.
Bytes u64s(std::initializer_list<std::uint64_t> vs) {
    Bytes b;
    for (auto v : vs) u64(b, v);
    return b;
}

// Gives the 30 bytes of the fixed part. The name and extra field are declared by length only; a
// test that wants them in the file appends them itself.
Bytes local(std::uint16_t name_len, std::uint16_t extra_len, const char* sig = "PK\x03\x04") {
    Bytes b;
    // Takes exactly four bytes from sig, so a caller's signature must be at least that long. The
    // parameter exists for the case that puts a central header's signature where a local one
    // belongs.
    raw(b, std::string(sig, 4));  // signature
    u16(b, 20);                   // needed
    u16(b, 0);                    // flags
    u16(b, 0);                    // method
    u16(b, 0);                    // time
    u16(b, 0);                    // date
    u32(b, 0);                    // crc-32
    u32(b, 0);                    // compressed size
    u32(b, 0);                    // size
    u16(b, name_len);             // name length
    u16(b, extra_len);            // extra length
    return b;
}

// Joins the parts in the order given. A bare braced list works as a part too: {7, 8} becomes a
// vector of those two bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(ZipDirectory, RecordsOfTheirExactLengthReadAndOneByteLessDoesNot) {
    const Bytes end = end_record(3, 100, 200, 0);
    const Bytes loc = zip64_locator(1234);
    const Bytes e64 = zip64_end(7, 300, 400);
    const Bytes cen = central({});
    const Bytes loc_header = local(0, 0);
    // These lengths are asserted before anything is read, since dropping one byte proves something
    // only if the record starts out at exactly its minimum. The central record is 5 over because
    // of its default name "a.txt".
    ASSERT_EQ(end.size(), EndRecord::kFixedLen);
    ASSERT_EQ(loc.size(), Zip64Locator::kLen);
    ASSERT_EQ(e64.size(), Zip64End::kFixedLen);
    ASSERT_EQ(cen.size(), CentralHeader::kFixedLen + 5);
    ASSERT_EQ(loc_header.size(), LocalHeader::kFixedLen);

    const auto r = read_end_record(end);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->entries, 3u);
    EXPECT_EQ(r->directory_size, 100u);
    EXPECT_EQ(r->directory_offset, 200u);
    // The locator carries just one value the tests care about, the position of the ZIP64 end
    // record.
    EXPECT_EQ(read_zip64_locator(loc)->end_offset, 1234u);
    const auto z = read_zip64_end(e64);
    ASSERT_TRUE(z);
    // place_of turns the ZIP64 record into the entries, size and offset of a directory. Three
    // different numbers are used so that a mix-up between the fields would show.
    EXPECT_EQ(place_of(*z).entries, 7u);
    EXPECT_EQ(place_of(*z).size, 300u);
    EXPECT_EQ(place_of(*z).offset, 400u);
    const auto c = read_central_fixed(cen);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name_len, 5u);
    // The length covers the variable parts too: 46 + 5 + 0 + 0 = 51, the whole vector.
    EXPECT_EQ(c->length(), cen.size());
    EXPECT_TRUE(read_local_fixed(loc_header));

    // Returns a view into the caller's vector, not a copy, so the vector has to outlive the view.
    const auto shorter = [](const Bytes& b) { return std::span<const std::uint8_t>(b).first(b.size() - 1); };
    EXPECT_FALSE(read_end_record(shorter(end)));
    EXPECT_FALSE(read_zip64_locator(shorter(loc)));
    EXPECT_FALSE(read_zip64_end(shorter(e64)));
    // The shorter helper would not do here: it would leave 50 of the 51 bytes, still enough for
    // the fixed part of 46. The cut has to fall inside the fixed part itself.
    EXPECT_FALSE(read_central_fixed(std::span<const std::uint8_t>(cen).first(CentralHeader::kFixedLen - 1)));
    EXPECT_FALSE(read_local_fixed(shorter(loc_header)));
    // Another record's signature is not this one's.
    EXPECT_FALSE(read_end_record(cat({zip64_locator(0), Bytes(2)})));
}

TEST(ZipDirectory, EndRecordsAreFoundWhereAWholeOneFits) {
    // Declares one entry in a directory of 46 bytes. No directory is present in the tail, because
    // finding candidates does not require one; checking the directory is left to framing.
    const Bytes end = end_record(1, 46, 0, 0);
    const Bytes locator = zip64_locator(99);
    struct Case {
        const char* what;
        Bytes tail;
        std::vector<std::optional<std::uint64_t>> found;  // one per candidate: its ZIP64 end offset
    } cases[] = {
        {"end record alone", end_record(1, 46, 0, 0), {std::nullopt}},
        {"after other bytes", cat({Bytes(10, 'x'), end_record(1, 46, 0, 0)}), {std::nullopt}},
        {"truncated end record: 21 bytes", Bytes(end.begin(), end.end() - 1), {}},
        // libzip opens such archives too: the comment is not needed to place the directory.
        {"comment length past the end", end_record(1, 46, 0, 0xFFFF), {std::nullopt}},
        {"with a ZIP64 locator in front", cat({zip64_locator(99), end_record(0xFFFF, 0, 0, 0)}), {99}},
        {"locator cut at the front", cat({Bytes(locator.begin() + 1, locator.end()), end}), {std::nullopt}},
        {"a comment holding a second end record",
         cat({end_record(1, 46, 0, 22), end_record(2, 92, 0, 0)}), {std::nullopt, std::nullopt}},
        {"empty tail", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = find_end_records(c.tail);
        // Asserted, not just expected, because the loop below indexes c.found by the positions of
        // got.
        ASSERT_EQ(got.size(), c.found.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].zip64_end, c.found[i]);
    }
    // Candidates come back to front (the last is the archive's), each with its own values.
    const auto two = find_end_records(cat({end_record(1, 46, 0, 22), end_record(2, 92, 0, 0)}));
    // The first record declares a 22-byte comment, which is exactly the second record, so both are
    // whole and both are candidates.
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].place.entries, 2u);
    EXPECT_EQ(two[1].place.entries, 1u);
}

// Covers the two places where numbers read from a file could overflow: the range check and the
// number of entries to reserve memory for.
TEST(ZipDirectory, OffsetsFromTheFileNeverWrap) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t at, len, size;
        bool in;
    } cases[] = {
        {0, 100, 100, true},
        {100, 0, 100, true},             // empty, at the very end
        {44, 56, 100, true},             // a ZIP64 end record ending at the file's end
        {45, 56, 100, false},            // one byte past
        {101, 0, 100, false},            // a locator pointing past the end
        {kMax, 56, 100, false},          // at + len wraps to 55
        {10, kMax, 100, false},          // a directory size that wraps
        {kMax - 10, 20, kMax, false},
    };
    // A check written as at + len <= size would accept the wrapping rows: 10 + kMax wraps to 9,
    // which is below 100, and kMax - 10 + 20 wraps to 9 as well, below a size of kMax. The message
    // prints the three numbers, since the rows have no names.
    for (const auto& c : cases) EXPECT_EQ(within(c.at, c.len, c.size), c.in) << c.at << " + " << c.len << " in " << c.size;

    // A count far above what the directory's bytes could hold reserves only that.
    EXPECT_EQ(reservable_entries({0, 2 * CentralHeader::kFixedLen + 45, kMax}), 2u);
    // The smaller of the two limits decides. Above, 2 * 46 + 45 = 137 bytes have room for two
    // whole fixed parts, whatever the count claims; here the bytes would allow far more, and the
    // count of 3 holds.
    EXPECT_EQ(reservable_entries({0, kMax, 3}), 3u);
}

TEST(ZipDirectory, RunsOfCentralHeadersStopAtTheFirstThatDoesNotFit) {
    // The two records differ in length, 51 bytes against 46 + 7 + 4 = 57, so a reader that stepped
    // by a fixed amount would miss the second one.
    const Bytes one = central({});
    const Bytes two = central({.name = "b/c.txt", .comment = "note", .offset = 77});
    struct Case {
        const char* what;
        Bytes bytes;
        std::size_t records;
        std::size_t used;
        bool bad;
    } cases[] = {
        {"two records", cat({one, two}), 2, one.size() + two.size(), false},
        {"trailing bytes shorter than a fixed part are left", cat({one, Bytes(45, 0)}), 1, one.size(), false},
        {"a second signature missing", cat({one, Bytes(46, 0)}), 1, one.size(), true},
        {"name length past the record", central({.name = "a", .name_len = 2}), 0, 0, false},
        {"comment cut by one byte", Bytes(two.begin(), two.end() - 1), 0, 0, false},
        {"fixed part cut", Bytes(one.begin(), one.begin() + 45), 0, 0, false},
        {"nothing", {}, 0, 0, false},
    };
    // In each row, used counts the bytes of whole records only, so it is also where the next read
    // would begin: 51 after the first record, 108 after both. A record that is cut short leaves
    // bad false; bad is expected only where 46 bytes are there and the signature is wrong.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<DirectoryEntry> out;
        const RunRead run = read_central_run(c.bytes, out);
        EXPECT_EQ(out.size(), c.records);
        EXPECT_EQ(run.used, c.used);
        EXPECT_EQ(run.bad, c.bad);
    }
    // Read again outside the table to look at the fields. The second record is the one checked,
    // since its values come out right only if reading resumed at byte 51.
    std::vector<DirectoryEntry> out;
    read_central_run(cat({one, two}), out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].header_at, 77u);
    // The CRC-32, both sizes and the method are the defaults of Central; the offset 77 is the one
    // numeric field set for this record.
    EXPECT_EQ(out[1].crc, 0x12345678u);
    EXPECT_EQ(out[1].size, 5u);
    EXPECT_EQ(out[1].compressed_size, 3u);
    EXPECT_EQ(out[1].method, 8u);
    const std::string name = "b/c.txt";
    // The entry is compared by the hash of its name, computed here with the same function over the
    // same bytes. The cast is needed because that function takes unsigned bytes, while the string
    // holds char.
    EXPECT_EQ(out[1].name_hash, name_hash({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}));
    EXPECT_NE(out[0].name_hash, out[1].name_hash);
}

TEST(ZipDirectory, Zip64ExtraFieldSuppliesExactlyTheMaskedValues) {
    // A 32-bit field holding this value means that the real one is in the extra field with id 1.
    // That field lists size, compressed size and offset in this order, but holds only those that
    // are masked. One value with just the offset masked is therefore the offset, while {10, 20,
    // 30} with all three masked gives size 10, compressed size 20 and offset 30.
    constexpr std::uint32_t k64 = kFromZip64;
    struct Case {
        const char* what;
        Central rec;
        std::uint64_t size, compressed, header_at;
        bool header_known;
    } cases[] = {
        {"offset only", {.extra = field(1, u64s({1ull << 40})), .offset = k64}, 5, 3, 1ull << 40, true},
        {"all three, in order",
         {.extra = field(1, u64s({10, 20, 30})), .compressed = k64, .size = k64, .offset = k64}, 10, 20, 30, true},
        {"sizes only: the offset stays",
         {.extra = field(1, u64s({10, 20})), .compressed = k64, .size = k64, .offset = 9}, 10, 20, 9, true},
        {"field too short for the offset",
         {.extra = field(1, u64s({10})), .size = k64, .offset = k64}, 10, 3, k64, false},
        {"no ZIP64 field", {.offset = k64}, 5, 3, k64, false},
        {"only the first ZIP64 field counts",
         {.extra = cat({field(1, u64s({7})), field(1, u64s({8}))}), .offset = k64}, 5, 3, 7, true},
        {"a field before it whose length runs past the extra field",
         {.extra = cat({field(0x5455, {1}, 200), field(1, u64s({7}))}), .offset = k64}, 5, 3, k64, false},
        {"ZIP64 field not wanted: ignored", {.extra = field(1, u64s({7})), .offset = 4}, 5, 3, 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<DirectoryEntry> out;
        // The record is read even where the ZIP64 value is missing or unreachable; such a case
        // shows in header_known, not in a missing entry. In the row with {10}, the size takes the
        // one value and nothing is left for the offset.
        read_central_run(central(c.rec), out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].size, c.size);
        EXPECT_EQ(out[0].compressed_size, c.compressed);
        EXPECT_EQ(out[0].header_known, c.header_known);
        // The offset is compared only when it is known. The other rows carry k64 in that column,
        // and no test depends on what header_at holds then.
        if (c.header_known) {
            EXPECT_EQ(out[0].header_at, c.header_at);
        }
    }
}

TEST(ZipDirectory, NamesThatAnotherReadingMayChangeAreMarked) {
    std::vector<DirectoryEntry> out;
    // The name is built with an explicit length of 3; from the plain literal it would end at the
    // NUL and become "a".
    read_central_run(cat({central({.name = std::string("a\0b", 3)}),
                          central({.extra = field(kUnicodePathField, {1, 0, 0, 0, 0, 'u'})}), central({})}),
                     out);
    ASSERT_EQ(out.size(), 3u);
    // Each mark is checked on its own record and checked to be absent from the other one, so
    // neither can stand in for the other. The third record has the default name and no extra
    // field, and carries neither mark.
    EXPECT_TRUE(out[0].name_has_nul);
    EXPECT_FALSE(out[0].unicode_path);
    EXPECT_TRUE(out[1].unicode_path);
    EXPECT_FALSE(out[1].name_has_nul);
    EXPECT_FALSE(out[2].name_has_nul || out[2].unicode_path);
}

// The WinZip AES field gives the real method and the version (whether the
// CRC-32 is stored) only on a record of method 99 and when it is whole.
TEST(ZipDirectory, WinZipAesFieldGivesMethodAndVersion) {
    // The field's seven data bytes are the version (two bytes), the letters AE, the strength (one
    // byte) and the real method (two bytes). {1, 0, 'A', 'E', 3, 8, 0} therefore gives version 1
    // and method 8.
    struct Case {
        const char* what;
        std::uint16_t method;
        Bytes extra;
        std::uint16_t want_method, want_version;
    } cases[] = {
        {"AE-1, DEFLATE", kAesMethod, field(kWinZipAesField, {1, 0, 'A', 'E', 3, 8, 0}), 8, 1},
        {"AE-2, stored", kAesMethod, field(kWinZipAesField, {2, 0, 'A', 'E', 1, 0, 0}), 0, 2},
        {"after another field", kAesMethod,
         cat({field(0x5455, {1, 2, 3, 4, 5}), field(kWinZipAesField, {1, 0, 'A', 'E', 2, 8, 0})}), 8, 1},
        {"field cut short", kAesMethod, field(kWinZipAesField, {1, 0, 'A', 'E', 3, 8}), kAesMethod, 0},
        {"not method 99", 8, field(kWinZipAesField, {1, 0, 'A', 'E', 3, 0, 0}), 8, 0},
        {"no field", kAesMethod, {}, kAesMethod, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<DirectoryEntry> out;
        read_central_run(central({.extra = c.extra, .method = c.method}), out);
        ASSERT_EQ(out.size(), 1u);
        // When the field is cut to six bytes or absent, the method stays 99 and the version 0.
        // Version 0 thus tells a caller that nothing was read from the field.
        EXPECT_EQ(out[0].method, c.want_method);
        EXPECT_EQ(out[0].aes_version, c.want_version);
    }
}

// A directory several blocks long, with records of many lengths so that some
// straddle a block boundary: every record is handed over once, in order,
// and no read is longer than a block.
TEST(ZipDirectory, WalkHandsOverEveryRecordAcrossBlocks) {
    Bytes dir;
    std::vector<std::string> names;
    bool straddles = false;
    // Names grow from about 100 to 500 bytes and comments run from 0 to 6, so record starts drift
    // against the block size. The number at the front makes each name unique, which lets the
    // comparison below notice a lost, repeated or swapped record.
    for (std::size_t i = 0; dir.size() < 3 * kWalkBlock; ++i) {
        names.push_back(std::to_string(i) + "/" + std::string(100 + i % 400, 'n'));
        const Bytes rec = central({.name = names.back(), .comment = std::string(i % 7, 'c')});
        // Compares the block of the record's first byte with that of its last. This has to run
        // before the insert below, while dir.size() is still the position where the record will
        // start.
        straddles = straddles || dir.size() / kWalkBlock != (dir.size() + rec.size() - 1) / kWalkBlock;
        dir.insert(dir.end(), rec.begin(), rec.end());
    }
    // Guards the test itself: if the block size changed so that no record crossed a boundary, the
    // rest would pass without testing what it is for.
    ASSERT_TRUE(straddles);
    // The directory starts at 100, not 0, so positions in the directory and in the file differ.
    // The ten zero bytes behind it are too few for another fixed part.
    const Bytes file = cat({Bytes(100, 'x'), dir, Bytes(10, 0)});
    std::size_t longest_read = 0;
    const ReadAt read = [&](std::span<std::uint8_t> buf, std::uint64_t at) {
        longest_read = std::max(longest_read, buf.size());
        // A read that does not fit in the file fails as a whole; nothing is copied. The check has
        // to come before the copy, which would otherwise run past the end of the vector.
        if (!within(at, buf.size(), file.size())) return false;
        std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(at), buf.size(), buf.begin());
        return true;
    };
    // Walks size bytes from position 100 and returns both how the walk ended and the names it
    // handed over. By default stop_after is out of reach, so the callback keeps asking for more.
    const auto walk = [&](std::uint64_t size, std::size_t stop_after = SIZE_MAX) {
        std::vector<std::string> seen;
        // The entry count is given as 0, yet every record is expected: the walk goes by the
        // directory's size, not by the count.
        const WalkEnd end = walk_directory({100, size, 0}, file.size(), read, [&](const CentralRecord& r) {
            seen.emplace_back(r.name.begin(), r.name.end());
            // Returning false ends the walk. With stop_after 5 the fifth record is still stored
            // before the callback says stop, which is why five names are expected.
            return seen.size() < stop_after;
        });
        return std::make_pair(end, seen);
    };
    const auto [end, seen] = walk(dir.size());
    EXPECT_EQ(end, WalkEnd::whole);
    EXPECT_EQ(seen, names);
    EXPECT_LE(longest_read, kWalkBlock);

    // The ten extra bytes are inside the file but cannot hold a record, so they are reported as
    // left over and not as damage.
    EXPECT_EQ(walk(dir.size() + 10).first, WalkEnd::tail_left);
    EXPECT_EQ(walk(dir.size() - 1).first, WalkEnd::broken);  // the last comment runs past the end
    // The file has just 10 bytes after the directory, so a size that is 46 too large does not fit
    // in it.
    EXPECT_EQ(walk(dir.size() + 46).first, WalkEnd::broken);  // past the end of the file
    EXPECT_EQ(walk(dir.size(), 5).first, WalkEnd::stopped);
    EXPECT_EQ(walk(dir.size(), 5).second.size(), 5u);
}

// A bad signature deep in the directory, in a later block, breaks the walk there.
TEST(ZipDirectory, WalkStopsAtABadSignatureInALaterBlock) {
    Bytes dir;
    std::size_t records = 0;
    // Each record is 46 + 300 = 346 bytes long, so the directory is a whole number of equal
    // records and any record's start can be worked out from the end.
    while (dir.size() < 2 * kWalkBlock) {
        const Bytes rec = central({.name = std::string(300, 'a')});
        dir.insert(dir.end(), rec.begin(), rec.end());
        ++records;
    }
    // The start of the second-last record. The directory has at least two blocks, which places
    // this record well beyond the first one.
    const std::size_t bad_at = dir.size() - 2 * central({.name = std::string(300, 'a')}).size();
    // Changes the last of the four signature bytes, from 2 to 9. The lengths stay intact, so the
    // signature alone can be what stops the walk.
    dir[bad_at + 3] = 9;
    std::size_t seen = 0;
    const ReadAt read = [&](std::span<std::uint8_t> buf, std::uint64_t at) {
        std::copy_n(dir.begin() + static_cast<std::ptrdiff_t>(at), buf.size(), buf.begin());
        return true;
    };
    // The comma expression counts the record and then returns true, so the callback itself does
    // not end the walk.
    EXPECT_EQ(walk_directory({0, dir.size(), 0}, dir.size(), read, [&](const CentralRecord&) { return ++seen, true; }),
              WalkEnd::broken);
    // The records in front of the damaged one are handed over; the damaged one and the sound one
    // after it are not.
    EXPECT_EQ(seen, records - 2);
}

TEST(ZipDirectory, ShortTailsOfExtraFields) {
    struct Case {
        const char* what;
        Bytes extra;
        std::size_t tail;
    } cases[] = {
        {"none", {}, 0},
        {"fields fill it", cat({field(0x5455, {1, 2, 3, 4, 5}), field(0x7875, {})}), 0},
        {"1 byte alone", {7}, 1},
        {"3 bytes alone", {7, 8, 9}, 3},
        {"2 bytes after a field", cat({field(0x5455, {1}), {7, 8}}), 2},
        {"4 bytes: an empty field", {7, 8, 0, 0}, 0},
        {"a field running past the end", field(0x5455, {1, 2}, 3), 0},
    };
    // A field header takes four bytes, so the tail is what remains after the last field when fewer
    // than four are left. {7, 8, 0, 0} is a field of length 0 and leaves nothing. A field that
    // claims 3 bytes and has 2 is an overrun, not a tail, and gives 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(short_extra_tail(c.extra), c.tail);
    }
}

// What listing reads straight from a record, and the records it leaves to
// libzip because libzip would refuse them or read them differently.
TEST(ZipDirectory, PlainEntriesAndTheRecordsLeftToLibzip) {
    const Bytes aes = {2, 0, 'A', 'E', 3, 8, 0};  // AE-2, AES-256, DEFLATE
    struct Case {
        const char* what;
        Bytes rec;
        std::optional<PlainEntry> want;
    };
    // PlainEntry lists header offset, size, method, encrypted and UTF-8 flag. The offset comes
    // first here but last in a ZIP64 field, so the row with {1 << 33, 1 << 34} expects them the
    // other way round. A ZIP64 field that nothing asks for is accepted, but once a value is masked
    // the field must hold exactly the masked ones: {1, 2} for the size alone is refused.
    const Case cases[] = {
        {"sound", central({.offset = 7}), PlainEntry{7, 5, 8, false, false}},
        {"bit 11 over UTF-8", central({.name = "\xe4\xb8\xad", .flags = 0x0800}), PlainEntry{0, 5, 8, false, true}},
        {"encrypted", central({.flags = 0x0001}), PlainEntry{0, 5, 8, true, false}},
        {"ZIP64 size and offset", central({.extra = field(0x0001, u64s({1ull << 33, 1ull << 34})), .size = 0xFFFFFFFF,
                                           .offset = 0xFFFFFFFF}),
         PlainEntry{1ull << 34, 1ull << 33, 8, false, false}},
        {"WinZip AES", central({.extra = field(0x9901, aes), .method = 99}), PlainEntry{0, 5, 8, true, false}},
        {"an AES field under another method", central({.extra = field(0x9901, aes)}), PlainEntry{0, 5, 8, false, false}},
        {"a ZIP64 field nothing asks for", central({.extra = field(0x0001, u64s({9}))}), PlainEntry{0, 5, 8, false, false}},
        {"bit 11 over bytes that are not UTF-8", central({.name = "\xff", .flags = 0x0800}), std::nullopt},
        {"bit 11 over a control character", central({.name = "a\x01", .flags = 0x0800}), std::nullopt},
        {"bit 11 over a comment that is not UTF-8", central({.comment = "\xfe", .flags = 0x0800}), std::nullopt},
        {"NUL in the name", central({.name = std::string("a\0b", 3)}), std::nullopt},
        {"no name", central({.name = ""}), std::nullopt},
        {"Unicode Path field", central({.extra = field(0x7075, {1, 0, 0, 0, 0, 'x'})}), std::nullopt},
        {"ZIP64 value missing", central({.size = 0xFFFFFFFF}), std::nullopt},
        {"ZIP64 field too long", central({.extra = field(0x0001, u64s({1, 2})), .size = 0xFFFFFFFF}), std::nullopt},
        {"ZIP64 field too short", central({.extra = field(0x0001, u64s({1})), .size = 0xFFFFFFFF,
                                           .offset = 0xFFFFFFFF}),
         std::nullopt},
        {"AES method without its field", central({.method = 99}), std::nullopt},
        {"AES field one byte long", central({.extra = field(0x9901, cat({aes, {0}})), .method = 99}), std::nullopt},
        {"AES vendor other than AE", central({.extra = field(0x9901, {2, 0, 'A', 'X', 3, 8, 0}), .method = 99}),
         std::nullopt},
        {"AES strength 4", central({.extra = field(0x9901, {2, 0, 'A', 'E', 4, 8, 0}), .method = 99}), std::nullopt},
        {"AES version 3", central({.extra = field(0x9901, {3, 0, 'A', 'E', 3, 8, 0}), .method = 99}), std::nullopt},
        {"extra field running past its room", central({.extra = field(0x5455, {1, 2}, 3)}), std::nullopt},
        // Too few bytes for a field header are no field, as every other reader takes them.
        {"1 byte for an extra field", central({.extra = Bytes{0x5A}}), PlainEntry{0, 5, 8, false, false}},
        {"3 bytes after the last extra field",
         central({.extra = cat({field(0x0001, u64s({9})), {0x5A, 0x5A, 0x5A}}), .size = 0xFFFFFFFF}),
         PlainEntry{0, 9, 8, false, false}},
        {"2 bytes after a ZIP64 field", central({.extra = cat({field(0x0001, u64s({9})), {0, 0}}), .size = 0xFFFFFFFF}),
         PlainEntry{0, 9, 8, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CentralRecord r;
        // Each record must be well formed at this level, including those with nullopt, so that a
        // refusal comes from read_plain_entry and not from the step before.
        ASSERT_EQ(read_central_record(c.rec, r), RecordRead::ok);
        const auto got = read_plain_entry(r);
        // Asserted so that got and c.want are either both set or both empty; the rows without an
        // entry end at the next line, and the others can be dereferenced.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->header_at, c.want->header_at);
        EXPECT_EQ(got->size, c.want->size);
        EXPECT_EQ(got->method, c.want->method);
        // Either flag bit 0 or method 99 with its AES field makes an entry encrypted. The WinZip
        // AES row leaves the bit unset and still expects true, with method 8 taken from the field.
        EXPECT_EQ(got->encrypted, c.want->encrypted);
        EXPECT_EQ(got->utf8_flag, c.want->utf8_flag);
    }
}

TEST(ZipDirectory, LocalHeaderChecks) {
    // Declares 3 bytes of name and 2 of extra field, so the entry's data starts 30 + 5 bytes after
    // its header. At offset 10 the file must reach 45; with 44 the header counts as cut off.
    const Bytes sound = local(3, 2);
    struct Case {
        const char* what;
        std::uint64_t at, file_size;
        Bytes read;
        LocalCheck want;
    } cases[] = {
        {"name and extra end at the file's end", 10, 10 + 30 + 5, sound, LocalCheck::ok},
        {"extra field one byte past the end", 10, 10 + 30 + 4, sound, LocalCheck::cut_off},
        {"header past the end", 101, 100, {}, LocalCheck::outside},
        {"length fields past the end", 75, 100, {}, LocalCheck::outside},
        {"28 of 30 bytes in the file", 72, 100, Bytes(sound.begin(), sound.begin() + 28), LocalCheck::cut_off},
        {"whole header but the file was measured shorter", 72, 100, sound, LocalCheck::cut_off},
        {"central signature in its place", 0, 100, local(0, 0, "PK\x01\x02"), LocalCheck::bad_signature},
        {"huge offset", std::numeric_limits<std::uint64_t>::max(), 100, {}, LocalCheck::outside},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The two failures for a short file differ in how much of the header is there. From 75 in
        // a file of 100, 25 bytes remain and the length fields, which start at byte 26, are out of
        // reach: outside. From 72, 28 bytes remain: cut_off. The file size decides even when the
        // buffer holds a whole header.
        EXPECT_EQ(check_local_header(c.at, c.file_size, c.read), c.want);
    }
}

}  // namespace

namespace {

// Runs frame_archive over bytes in memory, through a reader that refuses a range outside them as a
// failed file read would.
std::optional<Framing> frame(const Bytes& file) {
    return frame_archive(file.size(), [&](std::span<std::uint8_t> buf, std::uint64_t at) {
        // The first test makes the subtraction in the second one valid: with at no larger than the
        // size, it cannot go below zero. Adding at and the length instead could wrap for a huge
        // offset.
        if (at > file.size() || buf.size() > file.size() - at) return false;
        std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(at), buf.size(), buf.begin());
        return true;
    });
}

}  // namespace

// Where the archive lies: the last end record that checks out places it,
// not that of an archive stored inside; data in front shifts it, a comment
// full of end record copies and a locator look-alike in front of the end
// record do not mislead, and an end record whose comment runs past the file
// is not one.
TEST(ZipDirectory, FramingFindsTheEndRecordWhoseDirectoryChecksOut) {
    const Bytes cd = central({.offset = 0});
    // A local header, 5 bytes for the name and 3 of data, which matches the default name and
    // compressed size of Central: 38 bytes. The directory thus lies at 38, is 51 bytes long and
    // ends at 89.
    const Bytes body = cat({local(5, 0), Bytes(5 + 3, 'x')});
    const auto cd_size = static_cast<std::uint32_t>(cd.size());
    const auto cd_at = static_cast<std::uint32_t>(body.size());
    Bytes copies;
    // 2000 copies of 22 bytes make 44000, which fits the 16-bit comment length they are declared
    // with further down. More than 2978 copies would not fit.
    for (int i = 0; i < 2000; ++i) copies = cat({copies, end_record(1, cd_size, cd_at, 0)});
    // A name whose last 20 bytes form a locator pointing at nothing.
    Bytes tail_name;
    // The name is exactly the 20 bytes of a locator that points to offset 3, with no ZIP64 end
    // record there.
    raw(tail_name, "PK\x06\x07");
    u32(tail_name, 0);
    u64(tail_name, 3);
    u32(tail_name, 1);
    // The record has neither extra field nor comment, so the name is its last part and ends right
    // where the end record begins. Giving it either one would move the look-alike away from the
    // place where a locator is looked for.
    const Bytes lookalike_cd = central({.name = std::string(tail_name.begin(), tail_name.end())});
    const Bytes stub(27, '#');
    // A whole archive stored as the one entry of another, which ends after it.
    const Bytes inner = cat({body, cd, end_record(1, cd_size, cd_at, 0)});
    // Header, name and inner archive come to 30 + 6 + 111 = 147 bytes. The inner end record then
    // lies at 36 + 89 = 125, and taking it for the archive's would give a base of 125 - 51 - 38 =
    // 36 instead of 0.
    const Bytes outer_body = cat({local(6, 0), Bytes(6, 'i'), inner});
    // Keeps the default sizes of 3 and 5, although 111 bytes are stored. The framing expected
    // below does not depend on an entry's sizes.
    const Bytes outer_cd = central({.name = "in.zip", .offset = 0});
    const auto outer_cd_size = static_cast<std::uint32_t>(outer_cd.size());
    const auto outer_cd_at = static_cast<std::uint32_t>(outer_body.size());
    const Bytes outer = cat({outer_body, outer_cd, end_record(1, outer_cd_size, outer_cd_at, 0)});
    // 147 + 52 = 199, the position of the end record that has to win over the one at 125.
    const std::uint64_t outer_end = outer_body.size() + outer_cd.size();

    struct Case {
        const char* what;
        Bytes file;
        std::optional<std::uint64_t> end_at;  // nothing: no framing
        std::uint64_t base;
        bool fake_locator;
    };
    const std::uint64_t plain_end = body.size() + cd.size();
    // The base is what remains when directory size and offset are taken from the end record's
    // position: with the 27-byte stub, 116 - 51 - 38 = 27. An offset one too high would need a
    // base of -1, so that row expects no framing. A comment running past the file gives none
    // either, although find_end_records lists such a record as a candidate.
    const Case cases[] = {
        {"plain", cat({body, cd, end_record(1, cd_size, cd_at, 0)}), plain_end, 0, false},
        {"data in front", cat({stub, body, cd, end_record(1, cd_size, cd_at, 0)}), 27 + plain_end, 27, false},
        {"end record flood in the comment",
         cat({body, cd, end_record(1, cd_size, cd_at, static_cast<std::uint16_t>(copies.size())), copies}), plain_end,
         0, false},
        {"comment past the end", cat({body, cd, end_record(1, cd_size, cd_at, 9)}), std::nullopt, 0, false},
        {"locator look-alike", cat({body, lookalike_cd, end_record(1, static_cast<std::uint32_t>(lookalike_cd.size()), cd_at, 0)}),
         body.size() + lookalike_cd.size(), 0, true},
        {"no directory where it says", cat({body, cd, end_record(1, cd_size, cd_at + 1, 0)}), std::nullopt, 0, false},
        // The stored archive's end record checks out too (as one with data
        // in front), but the last one is the archive's.
        {"archive stored inside", outer, outer_end, 0, false},
        {"archive stored inside, comment", cat({outer_body, outer_cd, end_record(1, outer_cd_size, outer_cd_at, 5),
                                                Bytes(5, 'c')}), outer_end, 0, false},
        {"archive stored inside, data in front", cat({stub, outer}), 27 + outer_end, 27, false},
        {"archive stored inside, its own end record in the comment",
         cat({outer_body, outer_cd, end_record(1, outer_cd_size, outer_cd_at, 22), end_record(1, cd_size, cd_at, 0)}),
         outer_end, 0, false},
        // An earlier end record counts only when no later one checks out.
        {"trailing bytes with a look-alike placing nothing",
         cat({body, cd, end_record(1, cd_size, cd_at, 0), end_record(1, cd_size, cd_at + 1, 0)}), plain_end, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto f = frame(c.file);
        // As in the table of plain entries, this makes sure that both sides are set before they
        // are dereferenced, and the rows without framing stop at the next line.
        ASSERT_EQ(f.has_value(), c.end_at.has_value());
        if (!f) continue;
        EXPECT_EQ(f->end_at, *c.end_at);
        EXPECT_EQ(f->base, c.base);
        // A look-alike does not prevent framing. Its row expects the same kind of result as a
        // plain archive, with this flag as the one sign that the bytes in front of the end record
        // were no locator.
        EXPECT_EQ(f->fake_locator, c.fake_locator);
    }
}
