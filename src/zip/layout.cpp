/*
 * Builds the ZIP records that surround entry data: a local header, a central header and the end
 * records that close the directory. Each builder first works out the exact length, sizes the
 * buffer once and then writes the parts in order through a ByteWriter, so the length sums and the
 * writes must agree byte for byte. Both headers of an entry come from the same EntryRecord and
 * share the helpers for version, flags and common extra fields, which keeps them consistent.
 */
#include "zip/layout.hpp"

#include <algorithm>
#include <climits>
#include <ctime>
#include <span>

#include "base/cursor.hpp"
#include "zip/directory.hpp"

namespace vl::zipwrite {
namespace {

using zipdir::kFromZip64;
constexpr std::uint16_t kMax16 = 0xFFFF;
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 63;  // Unix, format version 6.3
constexpr std::uint16_t kZip64EndNeeded = 45;
// The ZIP64 end record's size field counts the bytes after itself.
constexpr std::uint64_t kZip64EndRest = zipdir::Zip64End::kFixedLen - 12;
// Extended timestamp: flags u8 (bit 0: modification time), time u32.
constexpr std::uint16_t kTimeDataLen = 5;
constexpr std::uint8_t kAesVendorVersion = 2;  // AE-2: no CRC-32
constexpr std::uint8_t kAesStrength256 = 3;

// A value equal to kFromZip64 counts as too large, since that number in a field is the marker that
// sends a reader to the ZIP64 data.
std::uint32_t clamp32(std::uint64_t v) { return v >= kFromZip64 ? kFromZip64 : static_cast<std::uint32_t>(v); }

// The extended timestamp holds seconds in 32 bits, read as signed.
std::uint32_t unix_time32(std::int64_t t) {
    // Clamping comes before the narrowing, which would wrap: 2147483648 is stored as 2147483647,
    // not as a date before 1970.
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(std::clamp<std::int64_t>(t, INT32_MIN, INT32_MAX)));
}

// Tests run from the highest version down, so an entry with several features gets the largest
// number: AES with ZIP64 sizes needs 51, not 45.
std::uint16_t version_needed(const EntryRecord& e, bool zip64) {
    if (e.aes) return 51;
    if (zip64) return kZip64EndNeeded;
    return e.folder || e.method == kMethodDeflate ? 20 : 10;
}

std::uint16_t flags_of(const EntryRecord& e) { return zipdir::kUtf8Flag | (e.aes ? zipdir::kEncryptedFlag : 0); }

// Must count exactly what write_common_extras writes, because the buffers and extra_len rest on
// it; a field added there has to be added here.
std::size_t common_extras_len(const EntryRecord& e) {
    return zipdir::kExtraHeaderLen + kTimeDataLen + (e.aes ? zipdir::kExtraHeaderLen + zipdir::kWinZipAesDataLen : 0);
}

void write_common_extras(ByteWriter& w, const EntryRecord& e) {
    zipdir::write_extra_header(w, zipdir::kExtendedTimeField, kTimeDataLen);
    w.u8(1);
    w.u32(unix_time32(e.mtime));
    if (e.aes) {
        zipdir::write_extra_header(w, zipdir::kWinZipAesField, zipdir::kWinZipAesDataLen);
        w.u16(kAesVendorVersion);
        w.u8('A');
        w.u8('E');
        w.u8(kAesStrength256);
        w.u16(e.method);
    }
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

bool streams_as_zip64(std::uint64_t size) {
    // The allowance is an eighth plus 1 MiB, capped so that the sum cannot wrap. A size of
    // 3221225472 gives a bound of 3624927232 and stays classic; 4026531840 gives 4530896896 and
    // needs ZIP64.
    const std::uint64_t bound = size + std::min<std::uint64_t>(size / 8 + (1u << 20), UINT64_MAX - size);
    return bound >= kFromZip64;
}

std::uint32_t dos_date_time(std::int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    // tm_year counts from 1900, so 80 is 1980. Month and day start at 1 in this format, hence the
    // two ones instead of a zero date.
    if (::localtime_r(&tt, &tm) == nullptr || tm.tm_year < 80) return (1u << 5 | 1u) << 16;  // 1980-01-01 00:00
    // Seven bits of year end at 1980 + 127. Seconds are stored halved, so the 29 reads back as 58.
    if (tm.tm_year > 207) return (127u << 9 | 12u << 5 | 31u) << 16 | (23u << 11 | 59u << 5 | 29u);
    // tm_mon counts from 0, hence the + 1. 15 March 2024 gives 44 << 9 | 3 << 5 | 15 = 22639.
    const std::uint32_t date = static_cast<std::uint32_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    const std::uint32_t time = static_cast<std::uint32_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    return date << 16 | time;
}

Bytes local_header(const EntryRecord& e) {
    constexpr std::uint16_t kZip64Sizes = 16;  // size u64, compressed size u64
    const std::size_t extra_len = (e.zip64_local ? zipdir::kExtraHeaderLen + kZip64Sizes : 0) + common_extras_len(e);
    zipdir::LocalHeader h;
    h.needed = version_needed(e, e.zip64_local);
    h.flags = flags_of(e);
    h.method = e.aes ? zipdir::kAesMethod : e.method;
    h.time = static_cast<std::uint16_t>(e.dos);
    h.date = static_cast<std::uint16_t>(e.dos >> 16);
    h.crc = e.crc;
    // Without zip64_local the sizes are simply narrowed, so the flag must be set whenever either
    // can reach kFromZip64.
    h.compressed_size = e.zip64_local ? kFromZip64 : static_cast<std::uint32_t>(e.packed);
    h.size = e.zip64_local ? kFromZip64 : static_cast<std::uint32_t>(e.size);
    h.name_len = static_cast<std::uint16_t>(e.name.size());
    h.extra_len = static_cast<std::uint16_t>(extra_len);
    Bytes b(zipdir::LocalHeader::kFixedLen + e.name.size() + extra_len);
    ByteWriter w(b);
    h.write(w);
    w.bytes(bytes_of(e.name));
    if (e.zip64_local) {
        zipdir::write_extra_header(w, zipdir::kZip64Field, kZip64Sizes);
        w.u64(e.size);
        w.u64(e.packed);
    }
    write_common_extras(w, e);
    return b;
}

void append_central_header(Bytes& out, const EntryRecord& e) {
    const bool big_sizes = e.zip64_local || e.size >= kFromZip64 || e.packed >= kFromZip64;
    const bool big_offset = e.offset >= kFromZip64;
    // Holds 0, 8, 16 or 24. A small entry far into the archive gets 8: only its offset moves out,
    // and its sizes stay in the fixed part.
    const std::uint16_t zip64_len = static_cast<std::uint16_t>((big_sizes ? 16 : 0) + (big_offset ? 8 : 0));
    const std::size_t extra_len = (zip64_len != 0 ? zipdir::kExtraHeaderLen + zip64_len : 0) + common_extras_len(e);
    zipdir::CentralHeader h;
    h.made_by = kMadeByUnix;
    h.needed = version_needed(e, zip64_len != 0);
    h.flags = flags_of(e);
    h.method = e.aes ? zipdir::kAesMethod : e.method;
    h.time = static_cast<std::uint16_t>(e.dos);
    h.date = static_cast<std::uint16_t>(e.dos >> 16);
    h.crc = e.crc;
    h.compressed_size = big_sizes ? kFromZip64 : static_cast<std::uint32_t>(e.packed);
    h.size = big_sizes ? kFromZip64 : static_cast<std::uint32_t>(e.size);
    h.name_len = static_cast<std::uint16_t>(e.name.size());
    h.extra_len = static_cast<std::uint16_t>(extra_len);
    // The Unix mode above, the MS-DOS folder bit below.
    h.external_attributes = e.mode << 16 | (e.folder ? 0x10 : 0);
    h.local_offset = clamp32(e.offset);
    const std::size_t at = out.size();
    out.resize(at + zipdir::CentralHeader::kFixedLen + e.name.size() + extra_len);
    // The span is taken after the resize, which may move the buffer.
    ByteWriter w(std::span<std::uint8_t>(out).subspan(at));
    h.write(w);
    w.bytes(bytes_of(e.name));
    if (zip64_len != 0) {
        zipdir::write_extra_header(w, zipdir::kZip64Field, zip64_len);
        if (big_sizes) {
            w.u64(e.size);
            w.u64(e.packed);
        }
        // Readers take size, packed size and offset in this fixed order, expecting only those
        // whose fixed field holds the marker.
        if (big_offset) w.u64(e.offset);
    }
    write_common_extras(w, e);
}

void append_end_records(Bytes& out, std::uint64_t count, std::uint64_t cd_offset, std::uint64_t cd_size) {
    // The limits themselves already count as too large: 65534 entries fit the classic record,
    // 65535 do not.
    const bool zip64 = count >= kMax16 || cd_offset >= kFromZip64 || cd_size >= kFromZip64;
    const std::size_t at = out.size();
    out.resize(at + (zip64 ? zipdir::Zip64End::kFixedLen + zipdir::Zip64Locator::kLen : 0) +
               zipdir::EndRecord::kFixedLen);
    ByteWriter w(std::span<std::uint8_t>(out).subspan(at));
    if (zip64) {
        zipdir::Zip64End z;
        z.record_size = kZip64EndRest;
        z.made_by = kMadeByUnix;
        z.needed = kZip64EndNeeded;
        z.entries_here = z.entries = count;
        z.directory_size = cd_size;
        z.directory_offset = cd_offset;
        z.write(w);
        zipdir::Zip64Locator loc;
        // The ZIP64 end record is expected right behind the directory: with offset 1000 and size
        // 200 the locator points to 1200.
        loc.end_offset = cd_offset + cd_size;
        loc.disks = 1;
        loc.write(w);
    }
    zipdir::EndRecord end;
    // Each classic field is capped by itself: 70000 entries in a small directory give a count of
    // 65535 beside the real size and offset.
    end.entries_here = end.entries = count >= kMax16 ? kMax16 : static_cast<std::uint16_t>(count);
    end.directory_size = clamp32(cd_size);
    end.directory_offset = clamp32(cd_offset);
    end.write(w);
}

}  // namespace vl::zipwrite
