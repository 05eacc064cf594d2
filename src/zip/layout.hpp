// The records the archive writer lays out for each entry and at the end,
// on the structs of zip/directory.hpp: every ZIP64 decision lives here, as
// functions of sizes, offsets and counts, so that they can be checked with
// made-up values instead of files past 4 GiB.
//
// Entries: names in UTF-8 with general-purpose bit 11; the modification
// time as the DOS field and the extended-timestamp extra (modification time
// only); the Unix mode in the external attributes (made by Unix, format 6.3);
// WinZip AES-256 AE-2 (method 99, the real method in its field, CRC-32 0).
// ZIP64 fields appear only where a value needs them, and in the local header
// of an entry that may reach 4 GiB while it streams.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace vl::zipwrite {

inline constexpr std::uint16_t kMethodStored = 0, kMethodDeflate = 8;

// One entry as its headers describe it.
struct EntryRecord {
    std::string name;
    std::uint16_t method = kMethodStored;  // the real one (under AES: inside the AES field)
    bool aes = false;
    bool folder = false;
    bool zip64_local = false;  // the local header carries the ZIP64 sizes
    std::uint32_t dos = 0;     // DOS date (high half) and time (low half)
    std::int64_t mtime = 0;    // seconds since 1970
    std::uint32_t mode = 0;    // Unix mode bits
    std::uint32_t crc = 0;     // 0 under AE-2
    std::uint64_t size = 0, packed = 0, offset = 0;
};

// Whether the local header of a streamed file of `size` bytes must carry
// the ZIP64 sizes: when its stored bytes may reach 4 GiB (zlib's worst case
// stays far below an eighth more than the input).
bool streams_as_zip64(std::uint64_t size);

// The DOS date and time of `t` in local time, kept within what the field
// can hold (1980 to 2107).
std::uint32_t dos_date_time(std::int64_t t);

// The local header: fixed part, name, extra fields.
Bytes local_header(const EntryRecord& e);
// Appends the central header: fixed part, name, extra fields. Sizes go to
// the ZIP64 field when they do not fit, and always when the local header
// has them there, so that both headers agree.
void append_central_header(Bytes& out, const EntryRecord& e);
// Appends the end records of a directory of `count` records at `cd_offset`,
// `cd_size` bytes long: the ZIP64 end record and its locator first when a
// value does not fit the classic record.
void append_end_records(Bytes& out, std::uint64_t count, std::uint64_t cd_offset, std::uint64_t cd_size);

}  // namespace vl::zipwrite
