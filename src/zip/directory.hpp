// The ZIP central directory and local headers as bytes: one struct per
// record with its signature, one reader per record that checks the length
// before anything else, and one writer per record that the archive writer
// uses, so that both sides share every signature, id and fixed length. No
// libzip and no file access here: the caller reads or writes the bytes and
// decides what a failure means.
//
// All integers little-endian. Records, as far as the reader uses them:
//   end record (22 + comment):  PK\5\6 | disk u16 | directory disk u16 |
//       entries here u16 | entries u16 | directory size u32 |
//       directory offset u32 | comment length u16
//   ZIP64 locator (20):         PK\6\7 | end record disk u32 |
//       ZIP64 end record offset u64 | disks u32
//   ZIP64 end record (56 + …):  PK\6\6 | record size u64 | made by u16 |
//       needed u16 | disk u32 | directory disk u32 | entries here u64 |
//       entries u64 | directory size u64 | directory offset u64
//   central header (46 + …):    PK\1\2 | made by u16 | needed u16 | flags u16 |
//       method u16 | time u16 | date u16 | crc-32 u32 | compressed u32 |
//       size u32 | name length u16 | extra length u16 | comment length u16 |
//       disk u16 | internal attributes u16 | external attributes u32 |
//       local header offset u32 | name | extra | comment
//   local header (30 + …):      PK\3\4 | needed u16 | flags u16 | method u16 |
//       time u16 | date u16 | crc-32 u32 | compressed u32 | size u32 |
//       name length u16 | extra length u16 | name | extra
//   extra field:                id u16 | length u16 | data
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/cursor.hpp"

namespace vl::zipdir {

using Signature = std::array<std::uint8_t, 4>;

struct EndRecord {
    static constexpr Signature kSignature = {'P', 'K', 5, 6};
    static constexpr std::size_t kFixedLen = 22;  // without the comment
    std::uint16_t disk = 0;
    std::uint16_t directory_disk = 0;
    std::uint16_t entries_here = 0;
    std::uint16_t entries = 0;
    std::uint32_t directory_size = 0;
    std::uint32_t directory_offset = 0;
    std::uint16_t comment_len = 0;
    // Every field after the signature, in file order: the one list that
    // reading and writing share.
    template <class R, class F>
    static constexpr void fields(R& r, F&& f) {
        f(r.disk);
        f(r.directory_disk);
        f(r.entries_here);
        f(r.entries);
        f(r.directory_size);
        f(r.directory_offset);
        f(r.comment_len);
    }
    // The record without its comment, kFixedLen bytes.
    void write(ByteWriter& w) const;
};
// The end record at the start of `bytes` (its comment need not be there).
std::optional<EndRecord> read_end_record(std::span<const std::uint8_t> bytes);

struct Zip64Locator {
    static constexpr Signature kSignature = {'P', 'K', 6, 7};
    static constexpr std::size_t kLen = 20;
    std::uint32_t end_disk = 0;
    std::uint64_t end_offset = 0;  // of the ZIP64 end record
    std::uint32_t disks = 0;
    // Every field after the signature, in file order.
    template <class R, class F>
    static constexpr void fields(R& r, F&& f) {
        f(r.end_disk);
        f(r.end_offset);
        f(r.disks);
    }
    void write(ByteWriter& w) const;
};
std::optional<Zip64Locator> read_zip64_locator(std::span<const std::uint8_t> bytes);

struct Zip64End {
    static constexpr Signature kSignature = {'P', 'K', 6, 6};
    static constexpr std::size_t kFixedLen = 56;  // without the extensible data
    std::uint64_t record_size = 0;
    std::uint16_t made_by = 0;
    std::uint16_t needed = 0;
    std::uint32_t disk = 0;
    std::uint32_t directory_disk = 0;
    std::uint64_t entries_here = 0;
    std::uint64_t entries = 0;
    std::uint64_t directory_size = 0;
    std::uint64_t directory_offset = 0;
    // Every field after the signature, in file order.
    template <class R, class F>
    static constexpr void fields(R& r, F&& f) {
        f(r.record_size);
        f(r.made_by);
        f(r.needed);
        f(r.disk);
        f(r.directory_disk);
        f(r.entries_here);
        f(r.entries);
        f(r.directory_size);
        f(r.directory_offset);
    }
    // The record without extensible data (record_size 44), kFixedLen bytes.
    void write(ByteWriter& w) const;
};
std::optional<Zip64End> read_zip64_end(std::span<const std::uint8_t> bytes);

// The fields the local and the central header share, in the same order:
// needed u16 | flags u16 | method u16 | time u16 | date u16 | crc-32 u32 |
// compressed u32 | size u32 | name length u16 | extra length u16.
struct EntryHeaderFields {
    std::uint16_t needed = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t size = 0;
    std::uint16_t name_len = 0;
    std::uint16_t extra_len = 0;
    template <class R, class F>
    static constexpr void fields(R& r, F&& f) {
        f(r.needed);
        f(r.flags);
        f(r.method);
        f(r.time);
        f(r.date);
        f(r.crc);
        f(r.compressed_size);
        f(r.size);
        f(r.name_len);
        f(r.extra_len);
    }
};

struct CentralHeader : EntryHeaderFields {
    static constexpr Signature kSignature = {'P', 'K', 1, 2};
    static constexpr std::size_t kFixedLen = 46;  // without name, extra field and comment
    static constexpr std::size_t kFlagsAt = 8;    // flags u16, for a reader that edits them in place
    // The longest record: the fixed part and three fields of up to 65535 bytes.
    static constexpr std::size_t kMaxLen = kFixedLen + 3 * 0xFFFF;
    std::uint16_t made_by = 0;  // before the shared fields
    std::uint16_t comment_len = 0;
    std::uint16_t disk = 0;
    std::uint16_t internal_attributes = 0;
    std::uint32_t external_attributes = 0;
    std::uint32_t local_offset = 0;
    // Every field after the signature, in file order.
    template <class R, class F>
    static constexpr void fields(R& r, F&& f) {
        f(r.made_by);
        EntryHeaderFields::fields(r, f);
        f(r.comment_len);
        f(r.disk);
        f(r.internal_attributes);
        f(r.external_attributes);
        f(r.local_offset);
    }
    // The length of the whole record, fixed part and variable fields.
    std::size_t length() const { return kFixedLen + name_len + extra_len + comment_len; }
    // The fixed part, kFixedLen bytes; name, extra field and comment follow it.
    void write(ByteWriter& w) const;
};
// The fixed part of the central header at the start of `bytes`; the
// variable fields need not be there.
std::optional<CentralHeader> read_central_fixed(std::span<const std::uint8_t> bytes);

// Its fields after the signature are exactly the shared ones.
struct LocalHeader : EntryHeaderFields {
    static constexpr Signature kSignature = {'P', 'K', 3, 4};
    static constexpr std::size_t kFixedLen = 30;    // without name and extra field
    static constexpr std::size_t kNameLenAt = 26;   // name length u16, then extra length u16
    // The fixed part, kFixedLen bytes; name and extra field follow it.
    void write(ByteWriter& w) const;
};
// The fixed part of the local header at the start of `bytes`, signature included.
std::optional<LocalHeader> read_local_fixed(std::span<const std::uint8_t> bytes);

// General-purpose flag bit 11: name and comment are UTF-8.
inline constexpr std::uint16_t kUtf8Flag = 0x0800;
// A u32 field of this value has its real value in the ZIP64 extra field.
inline constexpr std::uint32_t kFromZip64 = 0xFFFFFFFF;
// An extra field's header: id u16, length u16.
inline constexpr std::size_t kExtraHeaderLen = 4;
inline constexpr std::uint16_t kZip64Field = 0x0001;
inline constexpr std::uint16_t kExtendedTimeField = 0x5455;
inline constexpr std::uint16_t kUnicodePathField = 0x7075;
inline constexpr std::uint16_t kWinZipAesField = 0x9901;
inline constexpr std::uint16_t kAesMethod = 99;
// The WinZip AES field's data: vendor version u16, "AE", strength u8, method u16.
inline constexpr std::size_t kWinZipAesDataLen = 7;
// General-purpose flag bit 0: the entry is encrypted.
inline constexpr std::uint16_t kEncryptedFlag = 0x0001;
// General-purpose flag bit 6: strong encryption, which nothing here decrypts.
inline constexpr std::uint16_t kStrongEncryptionFlag = 0x0040;

// An extra field's header, then its data of `len` bytes.
inline void write_extra_header(ByteWriter& w, std::uint16_t id, std::uint16_t len) {
    w.u16(id);
    w.u16(len);
}

// The end record lies in the last 64 KiB of comment plus its own length,
// with the ZIP64 locator in front of it: the tail of a file to search.
inline constexpr std::size_t kEndSearchLen = 0xFFFF + EndRecord::kFixedLen + Zip64Locator::kLen;

// Where a central directory is, by an end record or the ZIP64 end record it leads to.
struct DirectoryPlace {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t entries = 0;
};
struct EndCandidate {
    DirectoryPlace place;                    // by the end record itself
    std::optional<std::uint64_t> zip64_end;  // where a ZIP64 locator in front of it points
};
// Whether [at, at + len) lies within a file of `size` bytes, without
// computing at + len (offsets come from the file and may be anything).
inline bool within(std::uint64_t at, std::uint64_t len, std::uint64_t size) {
    return at <= size && len <= size - at;
}

// Every end record signature in `tail` (a file's last bytes), back to front,
// each read with the locator in front of it where there is one. A signature
// too close to the end for a whole record is not one.
std::vector<EndCandidate> find_end_records(std::span<const std::uint8_t> tail);
// The directory a ZIP64 end record describes.
DirectoryPlace place_of(const Zip64End& end);
// How many records to reserve room for: the count is only a claim, and the
// directory's bytes cannot hold more than one record per fixed part.
std::size_t reservable_entries(const DirectoryPlace& place);

// Where an archive really lies in its file, as its end record shows it.
struct Framing {
    std::uint64_t end_at = 0;  // the end record's offset in the file
    EndRecord end;
    // What the directory's recorded offset (and every local header offset)
    // counts from: the length of data in front of an archive whose offsets
    // count from its own start (a self-extracting stub, say), else 0.
    std::uint64_t base = 0;
    // The 20 bytes in front of the end record carry a ZIP64 locator's
    // signature but lead to no ZIP64 end record: the tail of a name.
    bool fake_locator = false;
};
// Reads exactly buf.size() bytes at a file offset; false when the file ends
// first or the read fails.
using ReadAt = std::function<bool(std::span<std::uint8_t> buf, std::uint64_t at)>;
// The archive's end record: the last one in the file's last kEndSearchLen
// bytes whose comment fits in the file and whose directory starts with a
// central header where the record says (or, with data in front, where the
// directory's size puts it: right before the end record or the ZIP64 end
// record). An earlier one counts only when no later one checks out: after
// trailing bytes that hold a look-alike, say. Of copies of that record
// describing the same directory (a comment full of them), the first. Each
// candidate costs a few small reads, never a reading of the directory, so a
// comment full of end records costs no more than two passes over 64 KiB.
// Nothing when no candidate checks out.
std::optional<Framing> frame_archive(std::uint64_t file_size, const ReadAt& read);

// One central header, read as far as finding its entry's local header needs.
struct DirectoryEntry {
    std::uint64_t header_at = 0;  // the local header's offset, ZIP64 value where given
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::uint32_t name_hash = 0;  // name_hash() of the raw name
    std::uint16_t method = 0;     // the real one under WinZip AES
    std::uint16_t flags = 0;
    // The WinZip AES field's vendor version: 1 (AE-1) stores the CRC-32, 2
    // (AE-2) stores 0 in its place; 0 without the field.
    std::uint16_t aes_version = 0;
    bool header_known = true;  // false: a ZIP64 offset without the extra field that holds it
    bool name_has_nul = false;
    bool unicode_path = false;  // an Info-ZIP Unicode Path extra field is present
};

// A hash of a raw name, to match a record against another reading of it; a
// few instructions per eight bytes.
std::uint32_t name_hash(std::span<const std::uint8_t> name);

// One central header with its variable fields, viewed where they lie.
struct CentralRecord {
    CentralHeader header;
    std::span<const std::uint8_t> name;
    std::span<const std::uint8_t> extra;
    std::span<const std::uint8_t> comment;
};
enum class RecordRead {
    ok,
    cut_off,        // the bytes end inside the record: more are needed
    bad_signature,
};
// The central header at the start of `bytes`, into `out` when ok.
RecordRead read_central_record(std::span<const std::uint8_t> bytes, CentralRecord& out);
// The record as far as finding its entry's local header needs.
DirectoryEntry entry_of(const CentralRecord& r);

// Reads central headers one after another from the start of `bytes` into
// `out`, as many as lie wholly within it.
struct RunRead {
    std::size_t used = 0;    // bytes of the records read
    bool bad = false;        // the next record lacks its signature
};
RunRead read_central_run(std::span<const std::uint8_t> bytes, std::vector<DirectoryEntry>& out);

// The walk over a whole directory reads it in blocks of this size, so its
// memory stays the same however large the directory; one block holds the
// longest record, so every block yields at least one.
inline constexpr std::size_t kWalkBlock = 256 * 1024;
static_assert(kWalkBlock >= CentralHeader::kMaxLen);

enum class WalkEnd {
    whole,      // the records fill the directory exactly
    tail_left,  // fewer bytes than a fixed part are left after the last record
    broken,     // a record lacks its signature or runs past the end, or a read failed
    stopped,    // `each` said so
};
// Hands each record of the directory at `place` (in a file of `file_size`
// bytes, read through `read`) to `each`, in order; `each` returns false to
// stop. A record may straddle two blocks: the next block starts with it. The
// spans handed over are valid during the call only.
WalkEnd walk_directory(const DirectoryPlace& place, std::uint64_t file_size, const ReadAt& read,
                       const std::function<bool(const CentralRecord&)>& each);

// How many bytes (1 to 3) follow the last extra field of `extra`, too few
// for a field header; 0 when the fields fill it or one runs past its end.
std::size_t short_extra_tail(std::span<const std::uint8_t> extra);

// Text that libzip takes under bit 11 without complaint: well-formed UTF-8
// without control characters other than tab, CR and LF.
bool plain_utf8(std::span<const std::uint8_t> s);

// What listing shows of a record whose every field libzip reads the plain
// way: values in their fields or in one exact ZIP64 field, no Unicode Path
// field, a name that is not empty and has no NUL byte, a well-formed WinZip
// AES field where the method calls for one, bit 11 only over plain UTF-8
// name and comment, extra fields that fill their room (but for fewer bytes
// than a field header at the end, which no reader takes for a field), disk 0.
// Nothing for any other record: libzip's own reading of it decides.
struct PlainEntry {
    std::uint64_t header_at = 0;
    std::uint64_t size = 0;
    std::uint16_t method = 0;  // the real one under WinZip AES
    bool encrypted = false;    // bit 0, or WinZip AES
    bool utf8_flag = false;
    // The WinZip AES field's vendor version (1 or 2) and strength (1 to 3:
    // AES-128 to AES-256) where the method is 99; 0 otherwise.
    std::uint8_t aes_version = 0;
    std::uint8_t aes_strength = 0;
    // The modification time of the first extended timestamp field (0x5455),
    // where that field holds one: seconds since 1970, UTC, signed as stored.
    std::optional<std::int32_t> extended_mtime;
};
std::optional<PlainEntry> read_plain_entry(const CentralRecord& r);

// What a local header at `at` in a file of `file_size` bytes looks like,
// given `read`: the bytes a read of LocalHeader::kFixedLen bytes at `at`
// returned (fewer at the end of the file).
enum class LocalCheck {
    ok,
    outside,        // the header, or its length fields, start past the end of the file
    cut_off,        // the file ends inside the fixed part, or inside name and extra field
    bad_signature,
};
LocalCheck check_local_header(std::uint64_t at, std::uint64_t file_size, std::span<const std::uint8_t> read);

}  // namespace vl::zipdir
