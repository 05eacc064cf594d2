// The records the 7z helper (vorla-7z-helper) sends to the engine over its
// pipe, and the engine's answers. The helper runs third-party decoders, so
// to the engine every record is hostile input: each frame's length is
// bounded before anything is read into memory, and each field is checked
// against what is left of its frame.
//
// Frame: type (u8), payload length (u32 LE), payload.
//   'C' count     u32 items in the archive (after a successful open)
//   'E' entry     u32 index, u8 flags (EntryFlag), u64 size, u64 packed
//                 size, u32 attributes, i64 mtime (s since 1970),
//                 u64 archive bytes read so far, u16 method length,
//                 method, then the name (UTF-8) to the payload's end
//   'D' data      u64 archive bytes read so far, then the next bytes of
//                 the current entry (at most kMaxData)
//   'R' result    i32 operation result (abi kOp…), u64 archive bytes read
//   'Z' end       nothing: the walk or listing reached the archive's end
//   'F' fatal     u8 HelperFault, i32 the library's HRESULT
//   'G' give      u32 index: (writing) the engine is to send that item's bytes
// The engine writes, on the helper's standard input: the password first
// (u8 present, u32 length, UTF-8 bytes), then, in walk mode, after the 'C'
// record, 'X' (the walk decodes) or 'T' (the library only tests: an entry
// sent gets no bytes but its result, and now and then an empty 'D' record
// for progress; a symbolic link's target is still sent), then one byte per
// 'E' record: 'W' (send its data) or 'S' (skip it). In writing mode it
// sends the plan (plan_frame) after the password, and for each 'G' the
// item's bytes as chunks (u32 length, bytes), a chunk of length 0 last.
// Instead of 'W' or 'S' the engine may answer 'L' and the names of the
// entries it wants (names_answer): the helper then decides that entry and
// every later one itself, without waiting — 'W' for an entry of one of
// those names, unless it is encrypted and no password was given — and
// reads no more answers. The answer 'A' does the same for every entry
// but folders (an archive's test in one pass, with no listing first).
// The engine tells what was decided from the records after an entry:
// data or a result where it was sent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::sevenz {

inline constexpr std::size_t kFrameHeader = 5;
inline constexpr std::uint32_t kMaxData = 1u << 20;
// An entry record: fixed fields, a method name and a path of at most 64 KiB
// each (more than any file system takes).
inline constexpr std::uint32_t kEntryFixed = 4 + 1 + 8 + 8 + 4 + 8 + 8 + 2;
inline constexpr std::uint32_t kMaxName = 1u << 16;

enum class RecordType : std::uint8_t {
    count = 'C',
    entry = 'E',
    data = 'D',
    result = 'R',
    end = 'Z',
    fatal = 'F',
    give = 'G',
};

enum EntryFlag : std::uint8_t {
    kFlagDir = 1,
    kFlagEncrypted = 2,
    kFlagHasMtime = 4,
    kFlagHasAttrib = 8,
    kFlagHasSize = 16,
};

// Why the helper gave up on the whole archive.
enum class HelperFault : std::uint8_t {
    library = 1,         // 7z.so missing or not the expected library
    not_archive = 2,     // no format of the library opens it
    needs_password = 3,  // names encrypted, no password given
    wrong_password = 4,  // names encrypted, the password does not open them
    damaged = 5,         // the library failed while reading
    internal = 6,        // a call that cannot fail did (memory, pipe)
};

struct EntryRecord {
    std::uint32_t index = 0;
    std::uint8_t flags = 0;
    std::uint64_t size = 0;
    std::uint64_t packed = 0;
    std::uint32_t attrib = 0;
    std::int64_t mtime = 0;
    std::uint64_t consumed = 0;
    std::string method;
    std::string name;
};

struct ResultRecord {
    std::int32_t op = 0;
    std::uint64_t consumed = 0;
};

struct FatalRecord {
    HelperFault fault = HelperFault::internal;
    std::int32_t hresult = 0;
};

// Frame builders (helper side), whole frames ready to write.
std::vector<std::uint8_t> frame_count(std::uint32_t items);
std::vector<std::uint8_t> frame_entry(const EntryRecord& e);
std::vector<std::uint8_t> frame_result(const ResultRecord& r);
std::vector<std::uint8_t> frame_end();
std::vector<std::uint8_t> frame_fatal(const FatalRecord& f);
// The header of a data frame carrying n bytes (n <= kMaxData): the 5 frame
// bytes and the u64 of archive bytes read.
inline constexpr std::size_t kDataHeader = kFrameHeader + 8;
std::array<std::uint8_t, kDataHeader> data_header(std::uint32_t n, std::uint64_t consumed);
// A data payload split: archive bytes read, and the entry's bytes.
struct DataRecord {
    std::uint64_t consumed = 0;
    std::span<const std::uint8_t> bytes;
};
std::optional<DataRecord> parse_data(std::span<const std::uint8_t> payload);

// Frame header check (engine side): the type and length, or nothing when
// the type is unknown or the length above what that type may carry.
struct FrameHead {
    RecordType type;
    std::uint32_t length;
};
std::optional<FrameHead> parse_head(std::span<const std::uint8_t, kFrameHeader> head);

// Payload parsers: nothing when the payload is malformed (short, long, a
// name longer than kMaxName, an unknown fault).
std::optional<std::uint32_t> parse_count(std::span<const std::uint8_t> payload);
std::optional<EntryRecord> parse_entry(std::span<const std::uint8_t> payload);
std::optional<ResultRecord> parse_result(std::span<const std::uint8_t> payload);
std::optional<FatalRecord> parse_fatal(std::span<const std::uint8_t> payload);

// What a 7z to be written holds and how it is made. In an update, an item
// with `from` set is that item of the old archive, copied as stored (under
// `name`); the rest are new data the engine streams.
inline constexpr std::uint32_t kNewItem = 0xFFFFFFFFu;
struct PlanItem {
    std::uint32_t from = kNewItem;
    bool folder = false;
    std::uint64_t size = 0;
    std::uint32_t attrib = 0;  // Windows bits, the POSIX mode in the upper half (kAttribUnixExtension)
    std::int64_t mtime = 0;
    std::string name;          // "a/b.txt", no trailing "/"
};
struct Plan {
    std::uint8_t level = 5;     // the library's -mx
    std::uint32_t threads = 1;
    bool encrypt_names = false;
    std::vector<PlanItem> items;
};
// u8 level, u8 encrypt_names, u32 threads, u32 count, then per item: u8
// folder, u64 size, u32 attrib, i64 mtime, u32 from, u16 name length, name.
std::vector<std::uint8_t> plan_frame(const Plan& plan);

// The answer 'L': u32 count, then per name u32 length and the name (each
// at most kMaxName bytes).
std::vector<std::uint8_t> names_answer(const std::vector<std::string_view>& names);

// The password frame the engine sends first.
std::vector<std::uint8_t> password_frame(const std::optional<std::string>& password);

}  // namespace vl::sevenz
