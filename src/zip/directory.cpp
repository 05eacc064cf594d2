#include "zip/directory.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/cursor.hpp"
#include "base/text.hpp"

namespace vl::zipdir {
namespace {

// Reads a record's signature; false (and the cursor failed or moved on)
// when the bytes do not start with it.
bool signature(Cursor& c, const Signature& sig) {
    const auto got = c.bytes(sig.size());
    return c.ok() && std::equal(sig.begin(), sig.end(), got.begin());
}

// One field of a record, read or written as its type's width.
template <class T>
void take(Cursor& c, T& v) {
    if constexpr (sizeof(T) == 2)
        v = c.u16();
    else if constexpr (sizeof(T) == 4)
        v = c.u32();
    else
        v = c.u64();
}
template <class T>
void put(ByteWriter& w, T v) {
    if constexpr (sizeof(T) == 2)
        w.u16(v);
    else if constexpr (sizeof(T) == 4)
        w.u32(v);
    else
        w.u64(v);
}

// The record R at the start of `bytes`, signature first.
template <class R>
std::optional<R> read_record(std::span<const std::uint8_t> bytes) {
    Cursor c(bytes);
    if (!signature(c, R::kSignature)) return std::nullopt;
    R r;
    R::fields(r, [&](auto& v) { take(c, v); });
    if (!c.ok()) return std::nullopt;
    return r;
}

template <class R>
void write_record(const R& r, ByteWriter& w) {
    w.bytes(R::kSignature);
    R::fields(r, [&](const auto& v) { put(w, v); });
}

// The fixed length of each record is that of its signature and fields.
template <class R>
constexpr std::size_t fields_len() {
    std::size_t n = R::kSignature.size();
    R r{};
    R::fields(r, [&](const auto& v) { n += sizeof v; });
    return n;
}
static_assert(fields_len<EndRecord>() == EndRecord::kFixedLen);
static_assert(fields_len<Zip64Locator>() == Zip64Locator::kLen);
static_assert(fields_len<Zip64End>() == Zip64End::kFixedLen);
static_assert(fields_len<CentralHeader>() == CentralHeader::kFixedLen);
static_assert(fields_len<LocalHeader>() == LocalHeader::kFixedLen);

enum class FieldsEnd { whole, past_end, stopped };

// Hands each extra field of `extra` to each(id, data), in order, until it
// returns false. Fewer bytes than a field header at the end are no field:
// every reader others use skips them.
template <class Each>
FieldsEnd walk_extra(std::span<const std::uint8_t> extra, Each&& each) {
    Cursor fields(extra);
    while (fields.remaining() >= kExtraHeaderLen) {
        const std::uint16_t id = fields.u16();
        const auto data = fields.bytes(fields.u16());
        if (!fields.ok()) return FieldsEnd::past_end;
        if (!each(id, data)) return FieldsEnd::stopped;
    }
    return FieldsEnd::whole;
}

// Takes, from a ZIP64 field's data, the real value of each of `values` (in
// the field's order: size, compressed size, header offset) whose 32-bit
// field says kFromZip64: the bytes of the data left over, or nothing when
// it runs out first (the values before that are taken).
std::optional<std::size_t> take_zip64_values(std::span<const std::uint8_t> data,
                                             std::initializer_list<std::uint64_t*> values) {
    Cursor c(data);
    for (std::uint64_t* v : values) {
        if (*v != kFromZip64) continue;
        const std::uint64_t value = c.u64();
        if (!c.ok()) return std::nullopt;
        *v = value;
    }
    return c.remaining();
}

// The WinZip AES field's data: vendor version u16, "AE", strength u8 (1 to
// 3: AES-128 to AES-256), the real method u16.
struct AesField {
    std::uint16_t version = 0;
    bool vendor_ae = false;
    std::uint8_t strength = 0;
    std::uint16_t method = 0;
};
std::optional<AesField> read_aes_field(std::span<const std::uint8_t> data) {
    Cursor c(data);
    AesField f;
    f.version = c.u16();
    const auto vendor = c.bytes(2);
    f.strength = c.u8();
    f.method = c.u16();
    if (!c.ok()) return std::nullopt;
    f.vendor_ae = vendor[0] == 'A' && vendor[1] == 'E';
    return f;
}

// The extra fields of a central header: the ZIP64 values (the first ZIP64
// field holds, in order, those of size, compressed size and header offset
// whose u32 field is kFromZip64), whether a Unicode Path field is there, and
// the WinZip AES field's method and version. A field whose length runs past
// the end ends the walk.
void read_extra(std::span<const std::uint8_t> extra, DirectoryEntry& e) {
    const bool wants_zip64 = e.size == kFromZip64 || e.compressed_size == kFromZip64 || e.header_at == kFromZip64;
    bool zip64_read = false;
    walk_extra(extra, [&](std::uint16_t id, std::span<const std::uint8_t> data) {
        if (id == kUnicodePathField) e.unicode_path = true;
        // WinZip AES: the central method is 99, the real one is in the
        // field, which is the one libzip reports. libzip keeps this field
        // to itself.
        if (id == kWinZipAesField && e.method == kAesMethod)
            if (const auto aes = read_aes_field(data)) {
                e.method = aes->method;
                e.aes_version = aes->version;
            }
        if (id != kZip64Field || !wants_zip64 || zip64_read) return true;
        zip64_read = true;
        if (!take_zip64_values(data, {&e.size, &e.compressed_size, &e.header_at})) e.header_known = false;
        return true;
    });
    if (wants_zip64 && !zip64_read) e.header_known = false;
}

}  // namespace

std::optional<EndRecord> read_end_record(std::span<const std::uint8_t> bytes) { return read_record<EndRecord>(bytes); }

std::optional<Zip64Locator> read_zip64_locator(std::span<const std::uint8_t> bytes) {
    return read_record<Zip64Locator>(bytes);
}

std::optional<Zip64End> read_zip64_end(std::span<const std::uint8_t> bytes) { return read_record<Zip64End>(bytes); }

void EndRecord::write(ByteWriter& w) const { write_record(*this, w); }

void Zip64Locator::write(ByteWriter& w) const { write_record(*this, w); }

void Zip64End::write(ByteWriter& w) const { write_record(*this, w); }

void CentralHeader::write(ByteWriter& w) const { write_record(*this, w); }

void LocalHeader::write(ByteWriter& w) const { write_record(*this, w); }

std::optional<CentralHeader> read_central_fixed(std::span<const std::uint8_t> bytes) {
    return read_record<CentralHeader>(bytes);
}

std::optional<LocalHeader> read_local_fixed(std::span<const std::uint8_t> bytes) {
    return read_record<LocalHeader>(bytes);
}

std::vector<EndCandidate> find_end_records(std::span<const std::uint8_t> tail) {
    std::vector<EndCandidate> out;
    if (tail.size() < EndRecord::kFixedLen) return out;
    for (std::size_t at = tail.size() - EndRecord::kFixedLen + 1; at-- > 0;) {
        const auto end = read_end_record(tail.subspan(at));
        if (!end) continue;
        EndCandidate c;
        c.place = {end->directory_offset, end->directory_size, end->entries};
        if (at >= Zip64Locator::kLen)
            if (const auto loc = read_zip64_locator(tail.subspan(at - Zip64Locator::kLen)))
                c.zip64_end = loc->end_offset;
        out.push_back(c);
    }
    return out;
}

namespace {

// Whether the directory of `place` starts at `at`: a central header's
// signature there, or nothing to start for an empty one.
bool directory_starts_at(const DirectoryPlace& place, std::uint64_t at, const ReadAt& read) {
    if (place.entries == 0 && place.size == 0) return true;
    std::uint8_t sig[CentralHeader::kSignature.size()];
    return read(sig, at) && std::equal(std::begin(sig), std::end(sig), CentralHeader::kSignature.begin());
}

}  // namespace

namespace {

// An end record that checks out, with the directory it places (in the
// file's own offsets: base included).
struct Framed {
    Framing framing;
    DirectoryPlace directory;
};

// The end record at `at` in `tail` (which starts at file offset tail_at),
// if its comment fits in the file and its directory starts with a central
// header where the record says or, with data in front, where the
// directory's size puts it: right before the end record or the ZIP64 end
// record.
std::optional<Framed> check_end_record(std::span<const std::uint8_t> tail, std::uint64_t tail_at, std::size_t at,
                                       std::uint64_t file_size, const ReadAt& read) {
    const auto end = read_end_record(tail.subspan(at));
    if (!end) return std::nullopt;
    Framing f;
    f.end_at = tail_at + at;
    f.end = *end;
    if (end->comment_len > file_size - f.end_at - EndRecord::kFixedLen) return std::nullopt;
    DirectoryPlace place{end->directory_offset, end->directory_size, end->entries};
    std::uint64_t dir_end = f.end_at;  // where the record after the directory starts
    if (at >= Zip64Locator::kLen) {
        const std::uint64_t loc_at = f.end_at - Zip64Locator::kLen;
        if (const auto loc = read_zip64_locator(tail.subspan(at - Zip64Locator::kLen))) {
            // Where the locator points, or right in front of it when data in
            // front of the archive shifts everything.
            std::uint8_t rec[Zip64End::kFixedLen];
            std::optional<Zip64End> z;
            std::uint64_t z_at = loc->end_offset;
            if (within(z_at, sizeof rec, loc_at) && read(rec, z_at)) z = read_zip64_end(rec);
            if (!z && loc_at >= sizeof rec && read(rec, loc_at - sizeof rec)) {
                z_at = loc_at - sizeof rec;
                z = read_zip64_end(rec);
            }
            if (z) {
                place = place_of(*z);
                dir_end = z_at;
            } else {
                f.fake_locator = true;
            }
        }
    }
    if (place.size > dir_end) return std::nullopt;
    const std::uint64_t dir_at = dir_end - place.size;
    if (directory_starts_at(place, place.offset, read)) return Framed{f, place};
    if (place.offset < dir_at && place.entries != 0 && directory_starts_at(place, dir_at, read)) {
        f.base = dir_at - place.offset;
        place.offset = dir_at;
        return Framed{f, place};
    }
    return std::nullopt;
}

bool same_place(const DirectoryPlace& a, const DirectoryPlace& b) {
    return a.offset == b.offset && a.size == b.size && a.entries == b.entries;
}

}  // namespace

std::optional<Framing> frame_archive(std::uint64_t file_size, const ReadAt& read) {
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndSearchLen)));
    const std::uint64_t tail_at = file_size - tail.size();
    if (!read(tail, tail_at)) return std::nullopt;
    if (tail.size() < EndRecord::kFixedLen) return std::nullopt;
    // The last end record that checks out is the archive's: an earlier one
    // belongs to an archive stored inside it (zip keeps .zip files stored),
    // which also checks out as one with data in front.
    std::optional<Framed> last;
    for (std::size_t at = tail.size() - EndRecord::kFixedLen + 1; at-- > 0 && !last;)
        last = check_end_record(tail, tail_at, at, file_size, read);
    if (!last) return std::nullopt;
    // Copies of that end record in front of it (a comment full of them, say)
    // describe the same directory: the archive ends at the first of them, so
    // that what follows it is its comment and no reader tries them one by one.
    const std::size_t last_at = static_cast<std::size_t>(last->framing.end_at - tail_at);
    for (std::size_t at = 0; at < last_at; ++at) {
        if (tail[at] != EndRecord::kSignature[0]) continue;
        const auto earlier = check_end_record(tail, tail_at, at, file_size, read);
        if (earlier && earlier->framing.base == last->framing.base && same_place(earlier->directory, last->directory))
            return earlier->framing;
    }
    return last->framing;
}

DirectoryPlace place_of(const Zip64End& end) {
    return {end.directory_offset, end.directory_size, end.entries};
}

std::size_t reservable_entries(const DirectoryPlace& place) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(place.entries, place.size / CentralHeader::kFixedLen));
}

std::uint32_t name_hash(std::span<const std::uint8_t> name) {
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15u;
    const std::uint8_t* p = name.data();
    std::size_t n = name.size();
    std::uint64_t h = n * kMul;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * kMul;
        h ^= h >> 29;
    }
    std::uint64_t w = 0;
    if (n != 0) std::memcpy(&w, p, n);
    h = (h ^ w) * kMul;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

RecordRead read_central_record(std::span<const std::uint8_t> bytes, CentralRecord& out) {
    if (bytes.size() < CentralHeader::kFixedLen) return RecordRead::cut_off;
    Cursor c(bytes);
    if (!signature(c, CentralHeader::kSignature)) return RecordRead::bad_signature;
    CentralHeader::fields(out.header, [&](auto& v) { take(c, v); });
    out.name = c.bytes(out.header.name_len);
    out.extra = c.bytes(out.header.extra_len);
    out.comment = c.bytes(out.header.comment_len);
    return c.ok() ? RecordRead::ok : RecordRead::cut_off;
}

DirectoryEntry entry_of(const CentralRecord& r) {
    const CentralHeader& h = r.header;
    DirectoryEntry e;
    e.method = h.method;
    e.flags = h.flags;
    e.crc = h.crc;
    e.compressed_size = h.compressed_size;
    e.size = h.size;
    e.header_at = h.local_offset;
    e.name_hash = name_hash(r.name);
    e.name_has_nul = std::memchr(r.name.data(), 0, r.name.size()) != nullptr;
    read_extra(r.extra, e);
    return e;
}

RunRead read_central_run(std::span<const std::uint8_t> bytes, std::vector<DirectoryEntry>& out) {
    RunRead run;
    CentralRecord r;
    for (;;) {
        const RecordRead got = read_central_record(bytes.subspan(run.used), r);
        if (got == RecordRead::bad_signature) run.bad = true;
        if (got != RecordRead::ok) break;
        out.push_back(entry_of(r));
        run.used += r.header.length();
    }
    return run;
}

WalkEnd walk_directory(const DirectoryPlace& place, std::uint64_t file_size, const ReadAt& read,
                       const std::function<bool(const CentralRecord&)>& each) {
    if (!within(place.offset, place.size, file_size)) return WalkEnd::broken;
    std::vector<std::uint8_t> block;
    const std::uint64_t end = place.offset + place.size;
    std::uint64_t at = place.offset;
    CentralRecord r;
    while (end - at >= CentralHeader::kFixedLen) {
        block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWalkBlock, end - at)));
        if (!read(block, at)) return WalkEnd::broken;
        std::size_t used = 0;
        for (;;) {
            const RecordRead got = read_central_record(std::span<const std::uint8_t>(block).subspan(used), r);
            if (got == RecordRead::bad_signature) return WalkEnd::broken;
            if (got == RecordRead::cut_off) break;
            used += r.header.length();
            if (!each(r)) return WalkEnd::stopped;
        }
        // No record read from a block that ends the directory: the next one
        // runs past the directory's end.
        if (used == 0) return WalkEnd::broken;
        at += used;
    }
    return at == end ? WalkEnd::whole : WalkEnd::tail_left;
}

std::size_t short_extra_tail(std::span<const std::uint8_t> extra) {
    std::size_t used = 0;
    const FieldsEnd end = walk_extra(extra, [&](std::uint16_t, std::span<const std::uint8_t> data) {
        used += kExtraHeaderLen + data.size();
        return true;
    });
    return end == FieldsEnd::whole ? extra.size() - used : 0;
}

bool plain_utf8(std::span<const std::uint8_t> s) {
    for (const std::uint8_t b : s)
        if (b < 0x20 && b != '\t' && b != '\r' && b != '\n') return false;
    return is_valid_utf8({reinterpret_cast<const char*>(s.data()), s.size()});
}

std::optional<PlainEntry> read_plain_entry(const CentralRecord& r) {
    const CentralHeader& h = r.header;
    if (h.disk != 0 || r.name.empty() || std::memchr(r.name.data(), 0, r.name.size()) != nullptr) return std::nullopt;
    PlainEntry e;
    e.utf8_flag = (h.flags & kUtf8Flag) != 0;
    if (e.utf8_flag && !(plain_utf8(r.name) && plain_utf8(r.comment))) return std::nullopt;
    e.header_at = h.local_offset;
    e.size = h.size;
    e.method = h.method;
    e.encrypted = (h.flags & kEncryptedFlag) != 0;
    std::uint64_t compressed = h.compressed_size;
    const bool wants_zip64 = h.size == kFromZip64 || h.compressed_size == kFromZip64 || h.local_offset == kFromZip64;
    bool zip64_seen = false;
    bool aes_seen = false;
    bool time_seen = false;
    bool refused = false;
    const auto refuse = [&] {
        refused = true;
        return false;  // stops the walk
    };
    const FieldsEnd end = walk_extra(r.extra, [&](std::uint16_t id, std::span<const std::uint8_t> data) {
        if (id == kUnicodePathField) return refuse();
        // libzip takes the first field of each kind.
        if (id == kZip64Field && !zip64_seen) {
            zip64_seen = true;
            if (!wants_zip64) return true;
            const auto left = take_zip64_values(data, {&e.size, &compressed, &e.header_at});
            if (!left || *left != 0) return refuse();
        } else if (id == kWinZipAesField && !aes_seen) {
            aes_seen = true;
            if (h.method != kAesMethod) return true;
            const auto aes = read_aes_field(data);
            if (data.size() != kWinZipAesDataLen || !aes->vendor_ae || aes->version < 1 || aes->version > 2 ||
                aes->strength < 1 || aes->strength > 3)
                return refuse();
            e.method = aes->method;
            e.encrypted = true;
            e.aes_version = static_cast<std::uint8_t>(aes->version);
            e.aes_strength = aes->strength;
        } else if (id == kExtendedTimeField && !time_seen) {
            time_seen = true;
            // flags u8 (bit 0: the modification time follows), mtime i32
            Cursor c(data);
            const std::uint8_t has = c.u8();
            const std::uint32_t mtime = c.u32();
            if (c.ok() && (has & 0x01) != 0) e.extended_mtime = static_cast<std::int32_t>(mtime);
        }
        return true;
    });
    if (refused || end == FieldsEnd::past_end) return std::nullopt;
    if (wants_zip64 && !zip64_seen) return std::nullopt;
    if (h.method == kAesMethod && !aes_seen) return std::nullopt;
    if (e.header_at > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return e;
}

LocalCheck check_local_header(std::uint64_t at, std::uint64_t file_size, std::span<const std::uint8_t> read) {
    if (at > file_size || file_size - at < LocalHeader::kNameLenAt) return LocalCheck::outside;
    // `file_size` is the length seen at opening; a file grown since may read more.
    if (read.size() < LocalHeader::kFixedLen || file_size - at < LocalHeader::kFixedLen) return LocalCheck::cut_off;
    const auto h = read_local_fixed(read);
    if (!h) return LocalCheck::bad_signature;
    const std::uint64_t variable = std::uint64_t{h->name_len} + h->extra_len;
    if (variable > file_size - at - LocalHeader::kFixedLen) return LocalCheck::cut_off;
    return LocalCheck::ok;
}

}  // namespace vl::zipdir
