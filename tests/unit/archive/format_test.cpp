// The .vl container: exact bytes of a known archive, structure checks of the
// parser against hand-made files, sealing, and the entry-name rule.
#include <gtest/gtest.h>

#include <cstring>

#include "base/entry_names.hpp"
#include "archive/raw.hpp"
#include "vl/format.hpp"

namespace {

using vltest::raw_archive;
using vltest::raw_header;
using vltest::raw_payload;
using vltest::RawEntry;

// The fields run name, method, original size, compressed size, offset, CRC-32. Method 0 stores the
// bytes as they are, so both sizes are 3, and 0x352441C2 is the real CRC-32 of "abc".
vl::IndexEntry abc_entry() { return vl::IndexEntry{"a.txt", 0, 3, 3, 0, 0x352441C2}; }

// The span borrows the characters without copying them, so the string behind it must outlive every
// use of the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string as_string(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// Pins the on-disk layout byte by byte, then parses the same buffer back. A change of field order,
// width or byte order fails here even if writer and reader still agree with each other.
TEST(BuildArchive, KnownAnswerOneStoredEntry) {
    const vl::IndexEntry e = abc_entry();
    auto file = vl::build_archive(std::span(&e, 1), bytes_of("abc"), std::nullopt);
    ASSERT_TRUE(file) << file.error();
    // The 36-byte header: magic, version 1 and flags 0 as little-endian 16-bit values, then 28
    // bytes that stay zero in a plain archive. The explicit length 8 keeps the NULs, at which a
    // bare literal would end.
    std::string expected = std::string("VLAR\x01\x00\x00\x00", 8) + std::string(28, '\0');
    // A 32-bit entry count opens the payload. The record follows: a 16-bit name length, the name
    // without a terminator, and one method byte.
    expected += std::string("\x01\x00\x00\x00", 4) + std::string("\x05\x00", 2) + "a.txt" + std::string(1, '\0');
    // Original size, compressed size and offset take 8 bytes each; the offset counts from the
    // start of the data region, not of the file.
    expected += std::string("\x03\0\0\0\0\0\0\0", 8) + std::string("\x03\0\0\0\0\0\0\0", 8) + std::string(8, '\0');
    expected += "\xC2\x41\x24\x35";
    expected += "abc";
    // 36 header + 4 count + 36 record (2 + 5 + 1 + 24 + 4) + 3 data = 79.
    ASSERT_EQ(expected.size(), 79u);
    EXPECT_EQ(as_string(*file), expected);
    // The capacity is the final size: the buffer was never regrown.
    EXPECT_EQ(file->capacity(), 79u);

    auto parsed = vl::parse_archive(*file, std::nullopt);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->entries.size(), 1u);
    const auto& p = parsed->entries[0];
    EXPECT_EQ(p.name, "a.txt");
    EXPECT_EQ(p.method, 0);
    EXPECT_EQ(p.original_size, 3u);
    EXPECT_EQ(p.compressed_size, 3u);
    EXPECT_EQ(p.offset, 0u);
    EXPECT_EQ(p.crc32, 0x352441C2u);
    EXPECT_EQ(as_string(parsed->data), "abc");
}

// Rows run from the outside in: header, flags, then index records. With the sealed bit (1) set, a
// missing password is reported before the body is looked at, since the body here is no sealed
// record. The cut record keeps 28 of the 29 bytes that follow a name, so it ends one byte short.
TEST(ParseArchive, StructureFailuresAndBoundaries) {
    const std::string zero_count = raw_payload({}, "");
    struct Case {
        const char* what;
        std::string file;
        const char* message;  // nullptr: parses
    } cases[] = {
        {"35 bytes", raw_header().substr(0, 35), "不是有效的 .vl 压缩包"},
        {"bad magic", "VLAX" + raw_header().substr(4) + zero_count, "不是有效的 .vl 压缩包"},
        {"header only (36 bytes)", raw_header(), "压缩包内容损坏"},
        {"payload of 3 bytes", raw_header() + "\0\0\0", "压缩包内容损坏"},
        {"count 0 (40 bytes)", raw_header() + zero_count, nullptr},
        {"version 0", raw_header(0, 0) + zero_count, nullptr},
        {"version 2", raw_header(0, 2) + zero_count, nullptr},
        {"unknown flag 4 is plain", raw_header(4) + zero_count, nullptr},
        {"flag 2 with no room for a folder block", raw_header(2) + zero_count, "压缩包索引损坏"},
        {"flags 1 without password", raw_header(1) + zero_count, "该压缩包已加密，请输入密码"},
        {"flags 3 without password", raw_header(3) + zero_count, "该压缩包已加密，请输入密码"},
        {"count 3, two records",
         raw_archive({RawEntry{"a", 0, 1, 1, 0, 0}, RawEntry{"b", 0, 1, 1, 1, 0}}, "ab", 3), "压缩包索引损坏"},
        {"count 2^32-1 in a short file", raw_archive({RawEntry{"a", 0, 0, 0, 0, 0}}, "", 0xFFFFFFFFu),
         "压缩包索引损坏"},
        {"record cut inside its fixed fields", raw_archive({RawEntry{"abc", 0, 0, 0, 0, 0}}, "").substr(0, 36 + 4 + 2 + 3 + 28),
         "压缩包索引损坏"},
        {"lone byte where a name length should be", raw_header() + raw_payload({}, "", 1) + "x", "压缩包索引损坏"},
    };
    // The loop variable is not const because the parser is handed mutable bytes.
    for (auto& c : cases) {
        auto r = vl::parse_archive(vltest::mutable_bytes(c.file), std::nullopt);
        // Every row that parses has a count of 0 and nothing after it, so entries and data must
        // both be empty.
        if (c.message == nullptr) {
            ASSERT_TRUE(r) << c.what << ": " << r.error();
            EXPECT_TRUE(r->entries.empty()) << c.what;
            EXPECT_TRUE(r->data.empty()) << c.what;
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), c.message) << c.what;
        }
    }
}

TEST(ParseArchive, EntriesAsStoredTrailingBytesAndBadUtf8) {
    // Nothing but structure is checked: method 7, an offset past the end and a
    // duplicate name all parse; bytes no entry names stay in the data region.
    std::string file = raw_archive({RawEntry{"x\xFF\xFEy.txt", 7, 10, 20, ~0ull, 0xDEADBEEF},
                                    RawEntry{"dup", 0, 1, 1, 0, 1}, RawEntry{"dup", 2, 2, 2, 1, 2}},
                                   "0123456789");
    auto r = vl::parse_archive(vltest::mutable_bytes(file), "ignored for plain archives");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->entries.size(), 3u);
    // Each undecodable byte becomes its own U+FFFD, so two bad bytes give two replacement
    // characters.
    EXPECT_EQ(r->entries[0].name, "x\uFFFD\uFFFDy.txt");
    EXPECT_EQ(r->entries[0].method, 7);
    EXPECT_EQ(r->entries[0].original_size, 10u);
    EXPECT_EQ(r->entries[0].compressed_size, 20u);
    // The data region holds only 10 bytes. Such an offset is reported when the entry is extracted,
    // not when the index is parsed.
    EXPECT_EQ(r->entries[0].offset, ~0ull);
    EXPECT_EQ(r->entries[0].crc32, 0xDEADBEEFu);
    EXPECT_EQ(r->entries[1].name, "dup");
    EXPECT_EQ(r->entries[2].name, "dup");
    EXPECT_EQ(r->entries[2].method, 2);
    EXPECT_EQ(as_string(r->data), "0123456789");
}

TEST(ParseArchive, SealedOpensOnlyWithItsPassword) {
    // The second entry covers "XY" at offset 3. Its original size 9 and CRC 77 do not describe
    // real content; building and parsing only carry them along.
    const std::vector<vl::IndexEntry> entries = {abc_entry(), vl::IndexEntry{"dir/b", 1, 9, 2, 3, 77}};
    const std::string data = "abcXY";
    auto plain = vl::build_archive(entries, bytes_of(data), std::nullopt);
    ASSERT_TRUE(plain);
    auto sealed = vl::build_archive(entries, bytes_of(data), "");  // the empty password seals too
    ASSERT_TRUE(sealed) << sealed.error();
    // Sealing adds 48 bytes: the 4-byte "VLE1" mark, 28 bytes of salt and nonce, and 16 for the
    // tag at the end.
    ASSERT_EQ(sealed->size(), plain->size() + 48);
    EXPECT_EQ(sealed->capacity(), sealed->size());
    EXPECT_EQ((*sealed)[6], 1);
    // The header's salt and nonce copy those of the record at offset 36.
    EXPECT_TRUE(std::equal(sealed->begin() + 8, sealed->begin() + 36, sealed->begin() + 40));
    EXPECT_TRUE(std::equal(sealed->begin() + 36, sealed->begin() + 40, "VLE1"));

    {
        // Each block works on its own copy, because parsing may change the buffer and some blocks
        // damage it on purpose.
        vl::Bytes copy = *sealed;
        auto r = vl::parse_archive(copy, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "该压缩包已加密，请输入密码");
    }
    {
        vl::Bytes copy = *sealed;
        auto r = vl::parse_archive(copy, "x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "密码错误，或文件已损坏");
        // A failed opening leaves nothing decrypted behind.
        EXPECT_EQ(std::search(copy.begin(), copy.end(), data.begin(), data.end()), copy.end());
    }
    {
        // Flags 5 is sealed (bit 2 means nothing yet); the informational
        // salt/nonce copy is never used.
        vl::Bytes copy = *sealed;
        copy[6] = 5;
        // XOR with a nonzero value changes all 28 bytes, so opening can succeed only with the salt
        // and nonce inside the record.
        for (int i = 8; i < 36; ++i) copy[i] ^= 0x5A;
        auto r = vl::parse_archive(copy, "");
        ASSERT_TRUE(r) << r.error();
        auto p = vl::parse_archive(*plain, std::nullopt);
        ASSERT_TRUE(p);
        ASSERT_EQ(r->entries.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(r->entries[i].name, p->entries[i].name);
            EXPECT_EQ(r->entries[i].method, p->entries[i].method);
            EXPECT_EQ(r->entries[i].offset, p->entries[i].offset);
            EXPECT_EQ(r->entries[i].crc32, p->entries[i].crc32);
        }
        EXPECT_EQ(as_string(r->data), data);
    }
    {
        // A body that is not a sealed record at all.
        vl::Bytes copy = *sealed;
        // The password is right here; the broken "VLE1" mark gives a different error from a failed
        // decryption.
        copy[36] = 'X';
        auto r = vl::parse_archive(copy, "");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "不是有效的 .vle 加密文件");
    }
    {
        vl::Bytes copy = *sealed;
        // A damaged tag and a wrong password both fail authentication, so they share one message.
        copy.back() ^= 1;  // the tag
        auto r = vl::parse_archive(copy, "");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "密码错误，或文件已损坏");
    }
}

TEST(BuildArchive, RefusesWhatTheFormatCannotHold) {
    const vl::IndexEntry ok{std::string(65535, 'n'), 0, 0, 0, 0, 0};
    EXPECT_TRUE(vl::build_archive(std::span(&ok, 1), {}, std::nullopt));
    // The name length is a 16-bit field: 65535 is the largest it holds, and 65536 would wrap to 0.
    const vl::IndexEntry long_name{std::string(65536, 'n'), 0, 0, 0, 0, 0};
    auto r = vl::build_archive(std::span(&long_name, 1), {}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "文件路径过长（超过 65535 字节），无法放入压缩包");
}

// Backslashes count as slashes, and separators at either end are dropped before the other checks:
// "/C:/x" becomes "C:/x" and is refused as a drive path. Only a single ASCII letter before the
// colon makes a drive, so "1:x" and "ab:c" pass. A ".." component is refused anywhere, a "." only
// as the last one, and a name with nothing left is unsafe.
TEST(SafeEntryName, Rules) {
    struct Case {
        const char* name;
        const char* safe;  // nullptr: unsafe
    } cases[] = {
        {"a\\b/c.txt", "a/b/c.txt"},
        {"/etc/x", "etc/x"},
        {"dir/", "dir"},
        {"a//./b", "a//./b"},
        {"\\\\server\\x", "server/x"},
        {"...", "..."},
        {"a/..b/c", "a/..b/c"},
        {"../x", nullptr},
        {"a/../b", nullptr},
        {"..", nullptr},
        {"a\\..", nullptr},
        {"C:/x", nullptr},
        {"c:x", nullptr},
        {"C:", nullptr},
        {"/C:/x", nullptr},
        {"1:x", "1:x"},
        {"ab:c", "ab:c"},
        {"é:x", "é:x"},
        {"", nullptr},
        {"/", nullptr},
        {"\\", nullptr},
        {"//\\//", nullptr},
        {".", nullptr},
        {"a/.", nullptr},
        {"a\\.\\", nullptr},
        {"./a", "./a"},
        {"a/.b", "a/.b"},
    };
    for (const auto& c : cases) {
        const auto got = vl::entry_names::safe_entry_name(c.name);
        if (c.safe == nullptr) {
            // The streamed text is evaluated only when the check fails, so the result is
            // dereferenced only when it holds a value.
            EXPECT_FALSE(got) << c.name << " gave " << *got;
        } else {
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(*got, c.safe) << c.name;
        }
    }
}

}  // namespace
