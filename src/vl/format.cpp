/*
 * Builds a .vl archive in one buffer and takes one apart again: header, file index, data region,
 * then an optional block of folder records closed by its own trailer. Building computes the size
 * of each part first, fills the buffer, seals the payload in place when there is a password, and
 * writes the header last. Parsing follows the header's flags to the payload, then reads the index
 * from the front and the folders from the back. The header, index and folder readers also accept
 * pieces read separately, which is how open_archive reads an archive in parts.
 */
#include "vl/format.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "base/cursor.hpp"
#include "crypto/seal.hpp"
#include "base/text.hpp"
#include "base/messages.hpp"

namespace vl {
namespace {

// The file header, kArchiveHeaderLen bytes:
//   "VLAR" | version u16 | flags u16 | salt copy (16) | nonce copy (12)
struct FileHeader {
    static constexpr std::array<std::uint8_t, 4> kMagic = kArchiveMagic;
    std::uint16_t version = 0;
    std::uint16_t flags = 0;
};
static_assert(FileHeader::kMagic.size() + 2 + 2 + kSaltLen + kNonceLen == kArchiveHeaderLen);
constexpr std::uint16_t kVersion = 1;
// Flags are single bits tested by mask: a sealed archive with folders carries 1 | 2 = 3.
constexpr std::uint16_t kFlagSealed = 1;
constexpr std::uint16_t kFlagFolders = 2;
constexpr std::size_t kCountLen = kArchiveCountLen;

// The header at the start of `bytes`: nothing when they are shorter or
// start with another magic. The salt and nonce copies are not read.
std::optional<FileHeader> read_file_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kArchiveHeaderLen) return std::nullopt;
    Cursor c(bytes);
    const auto magic = c.bytes(FileHeader::kMagic.size());
    FileHeader h;
    h.version = c.u16();
    h.flags = c.u16();
    if (!c.ok() || !std::equal(magic.begin(), magic.end(), FileHeader::kMagic.begin())) return std::nullopt;
    return h;
}

// One index record, kEntryFixedLen bytes and the name:
//   name length u16 | name | method u8 | original_size u64 |
//   compressed_size u64 | offset u64 | crc32 u32
static_assert(2 + 1 + 8 + 8 + 8 + 4 == kEntryFixedLen);

// The record at the cursor; nothing (and the cursor failed) when it does
// not lie wholly within the cursor's bytes. The name is decoded only then.
std::optional<IndexEntry> read_entry_record(Cursor& c) {
    const std::uint16_t name_len = c.u16();
    const auto name = c.bytes(name_len);
    IndexEntry e;
    e.method = c.u8();
    e.original_size = c.u64();
    e.compressed_size = c.u64();
    e.offset = c.u64();
    e.crc32 = c.u32();
    // One check covers all the reads above, so no field is used from a record cut short.
    // IndexReader::read relies on this to tell an incomplete record from a whole one.
    if (!c.ok()) return std::nullopt;
    e.name = utf8_lossy(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
    return e;
}

void write_entry_record(ByteWriter& w, const IndexEntry& e) {
    // The cast would cut a longer length, so names must have passed check_format_limits first.
    w.u16(static_cast<std::uint16_t>(e.name.size()));
    w.bytes({reinterpret_cast<const std::uint8_t*>(e.name.data()), e.name.size()});
    w.u8(e.method);
    w.u64(e.original_size);
    w.u64(e.compressed_size);
    w.u64(e.offset);
    w.u32(e.crc32);
}

// One folder record, kFolderRecordFixedLen bytes and the name:
//   name length u16 | name
std::optional<IndexEntry> read_folder_record(Cursor& c) {
    const std::uint16_t name_len = c.u16();
    const auto name = c.bytes(name_len);
    // Tests the raw bytes before decoding; the empty test also keeps back() valid. A folder name
    // without its final "/" counts as damage.
    if (!c.ok() || name.empty() || name.back() != '/') return std::nullopt;
    IndexEntry e;
    e.folder = true;
    e.name = utf8_lossy(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
    return e;
}

}  // namespace

std::size_t payload_offset(bool sealed) { return kArchiveHeaderLen + (sealed ? kRecordHeaderLen : 0); }

// Two files with names of 5 and 7 bytes take 4 + 2 * 31 + 12 = 78 bytes.
std::uint64_t index_size(std::uint64_t count, std::uint64_t total_name_bytes) {
    return kCountLen + count * kEntryFixedLen + total_name_bytes;
}

std::uint64_t folder_block_size(std::uint64_t count, std::uint64_t total_name_bytes) {
    if (count == 0) return 0;
    return count * kFolderRecordFixedLen + total_name_bytes + kFolderTrailerLen;
}

// Files and folders are counted apart, each against the same maximum, because each count is stored
// in its own u32.
Result<void> check_format_limits(std::span<const IndexEntry> entries) {
    std::uint64_t folders = 0;
    for (const auto& e : entries) folders += e.folder;
    if (entries.size() - folders > kMaxEntryCount || folders > kMaxEntryCount)
        return fail(FailureKind::too_large, msg::kTooManyEntries);
    for (const auto& e : entries)
        if (e.name.size() > kMaxEntryNameLen) return fail(FailureKind::too_large, msg::kNameTooLong);
    return {};
}

void write_index(std::span<const IndexEntry> entries, std::span<std::uint8_t> out) {
    ByteWriter w(out);
    std::uint32_t files = 0;
    for (const auto& e : entries) files += !e.folder;
    w.u32(files);
    for (const auto& e : entries)
        if (!e.folder) write_entry_record(w, e);
}

// The trailer comes last so that a reader can find the block from the end of the data region. For
// "a/" and "bc/" the records take 4 + 5 = 9 bytes and the trailer 12, the 21 bytes
// folder_block_size gives.
void write_folder_block(std::span<const std::string> names, std::span<std::uint8_t> out) {
    ByteWriter w(out);
    std::uint64_t records = 0;
    for (const auto& n : names) {
        w.u16(static_cast<std::uint16_t>(n.size()));
        w.bytes({reinterpret_cast<const std::uint8_t*>(n.data()), n.size()});
        records += kFolderRecordFixedLen + n.size();
    }
    w.u32(static_cast<std::uint32_t>(names.size()));
    w.u64(records);
}

Result<void> finish_archive(Bytes& file, std::optional<std::string_view> password, bool folders) {
    const bool sealed = password.has_value();
    if (sealed) {
        if (auto r = seal_in_place(file, kArchiveHeaderLen, *password); !r) return r;
    }
    // Must follow sealing: the header copies the salt and nonce out of the finished record.
    write_archive_header(file, sealed, folders);
    return {};
}

void write_archive_header(std::span<std::uint8_t> file, bool sealed, bool folders) {
    ByteWriter w{file.first(kArchiveHeaderLen)};
    w.bytes(FileHeader::kMagic);
    w.u16(kVersion);
    w.u16(static_cast<std::uint16_t>((sealed ? kFlagSealed : 0) | (folders ? kFlagFolders : 0)));
    // Informational copy of the record's salt and nonce; readers use the record's own.
    if (sealed)
        w.bytes(std::span<const std::uint8_t>(file).subspan(kArchiveHeaderLen + kRecordSaltAt, kSaltLen + kNonceLen));
    else
        w.zeros(kSaltLen + kNonceLen);
}

// Entry offsets are written as given, so they must count from the start of `data`, not from the
// start of the file.
Result<Bytes> build_archive(std::span<const IndexEntry> entries, std::span<const std::uint8_t> data,
                            std::optional<std::string_view> password) {
    if (auto r = check_format_limits(entries); !r) return fail(std::move(r).error());
    std::uint64_t names = 0, folder_names = 0;
    std::vector<std::string> folders;
    for (const auto& e : entries) {
        if (e.folder) {
            folders.push_back(e.name);
            folder_names += e.name.size();
        } else {
            names += e.name.size();
        }
    }
    const std::uint64_t index = index_size(entries.size() - folders.size(), names);
    const std::uint64_t block = folder_block_size(folders.size(), folder_names);
    const bool sealed = password.has_value();
    // The payload is written where it will stay, leaving a gap for the record header when sealing.
    // Room for the tag is reserved but not part of the size yet.
    const std::size_t head = payload_offset(sealed);
    Bytes file;
    try {
        file.reserve(head + index + data.size() + block + (sealed ? kTagLen : 0));  // the final size: no regrowth
        file.resize(head + index + data.size() + block);
    } catch (const std::bad_alloc&) {
        return fail(FailureKind::out_of_memory, msg::kOutOfMemory);
    }
    write_index(entries, std::span(file).subspan(head, index));
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!data.empty()) std::memcpy(file.data() + head + index, data.data(), data.size());
    write_folder_block(folders, std::span(file).subspan(head + index + data.size()));
    if (auto r = finish_archive(file, password, !folders.empty()); !r) return fail(std::move(r).error());
    return file;
}

ArchiveKind archive_kind(std::span<const std::uint8_t> head) {
    const auto h = read_file_header(head);
    if (!h) return ArchiveKind::kNone;
    return (h->flags & kFlagSealed) ? ArchiveKind::kSealed : ArchiveKind::kPlain;
}

bool has_folder_block(std::span<const std::uint8_t> head) {
    const auto h = read_file_header(head);
    return h && (h->flags & kFlagFolders) != 0;
}

// `trailer` is the last bytes of the data region and `data_size` the size of that whole region,
// trailer included. With data_size 100 the records may take at most 88 bytes, and since the
// shortest record is 3 bytes (length and "/"), at most 29 folders are accepted.
std::optional<FolderTrailer> read_folder_trailer(std::span<const std::uint8_t> trailer, std::uint64_t data_size) {
    // Keeps the subtraction below from wrapping.
    if (data_size < kFolderTrailerLen) return std::nullopt;
    Cursor c(trailer);
    FolderTrailer t;
    t.count = c.u32();
    t.records_len = c.u64();
    if (!c.ok() || c.remaining() != 0) return std::nullopt;
    // Remaining-length form: records_len + the trailer could wrap.
    if (t.records_len > data_size - kFolderTrailerLen) return std::nullopt;
    // A count the records could not hold is damage, found before reserving.
    if (t.count > t.records_len / (kFolderRecordFixedLen + 1)) return std::nullopt;
    return t;
}

std::optional<std::vector<IndexEntry>> read_folder_records(std::span<const std::uint8_t> records,
                                                           const FolderTrailer& t) {
    if (records.size() != t.records_len) return std::nullopt;
    Cursor c(records);
    std::vector<IndexEntry> out;
    out.reserve(t.count);
    for (std::uint32_t i = 0; i < t.count; ++i) {
        auto e = read_folder_record(c);
        if (!e) return std::nullopt;
        out.push_back(std::move(*e));
    }
    // The records must fill their declared length exactly; leftover bytes refuse the whole block.
    if (c.remaining() != 0) return std::nullopt;
    return out;
}

// A sealed single file starts with the record magic instead of the archive's, and gets its own
// failure kind. The size test comes first because std::equal reads that many bytes of `head`.
Failure not_archive_failure(std::span<const std::uint8_t> head) {
    const bool record = head.size() >= kRecordMagic.size() && std::equal(kRecordMagic.begin(), kRecordMagic.end(), head.begin());
    if (record) return Failure{FailureKind::is_encrypted_file, 0, std::string(msg::kIsEncryptedFile)};
    return Failure{FailureKind::not_archive, 0, std::string(msg::kNotArchive)};
}

// A sealed payload is decrypted inside `file`, and the returned data is a view into it, so the
// buffer is changed and must outlive the result.
Result<ParsedArchive> parse_archive(std::span<std::uint8_t> file, std::optional<std::string_view> password) {
    const ArchiveKind kind = archive_kind(file);
    if (kind == ArchiveKind::kNone) return fail(not_archive_failure(file));

    std::span<const std::uint8_t> payload;
    if (kind == ArchiveKind::kSealed) {
        if (!password) return fail(FailureKind::needs_password, msg::kNeedPassword);
        auto opened = open_in_place(file.subspan(kArchiveHeaderLen), *password);
        if (!opened) return fail(std::move(opened).error());
        payload = *opened;
    } else {
        payload = file.subspan(kArchiveHeaderLen);
    }
    // Must precede IndexReader, whose constructor reads the count and subtracts its length from
    // the payload size.
    if (payload.size() < kCountLen) return fail(FailureKind::damaged, msg::kPayloadDamaged);

    IndexReader index(payload, payload.size());
    index.read(payload);
    if (!index.done()) return fail(FailureKind::damaged, msg::kIndexDamaged);
    ParsedArchive out;
    out.data = payload.subspan(index.end());
    out.entries = index.take();
    if (has_folder_block(file)) {
        // last() may not ask for more than the span holds; a region too short for a trailer is
        // refused by its real size.
        const auto t = read_folder_trailer(out.data.last(std::min(out.data.size(), kFolderTrailerLen)), out.data.size());
        if (!t) return fail(FailureKind::damaged, msg::kIndexDamaged);
        // Counted back from the end: 121 bytes of data with 9 bytes of records give 121 - 21 =
        // 100.
        const std::size_t records_at = out.data.size() - static_cast<std::size_t>(t->block_len());
        auto folders = read_folder_records(out.data.subspan(records_at, static_cast<std::size_t>(t->records_len)), *t);
        if (!folders) return fail(FailureKind::damaged, msg::kIndexDamaged);
        // The block is cut off so that no entry's range can reach into the folder records.
        out.data = out.data.first(records_at);
        out.entries.insert(out.entries.end(), std::make_move_iterator(folders->begin()),
                           std::make_move_iterator(folders->end()));
    }
    return out;
}

// `head` needs only the count, while `payload_size` is that of the whole payload. A claimed
// million entries in 3104 bytes reserves (3104 - 4) / 31 = 100.
IndexReader::IndexReader(std::span<const std::uint8_t> head, std::uint64_t payload_size)
    : count_(Cursor(head).u32()) {
    // The count is only a claim: reserve no more records than the rest could hold.
    entries_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count_, (payload_size - pos_) / kEntryFixedLen)));
}

// Can be called again with a longer prefix of the same payload: finished records stay and reading
// resumes at pos_. Names are copied out, so the caller may reallocate its buffer between calls.
// Stopping early is not an error here; the caller decides whether more bytes can come or the index
// is damaged.
void IndexReader::read(std::span<const std::uint8_t> prefix) {
    // pos_ may lie past a short prefix, where subspan would be undefined.
    while (entries_.size() < count_ && pos_ <= prefix.size()) {
        Cursor c(prefix.subspan(pos_));
        auto e = read_entry_record(c);
        if (!e) break;
        entries_.push_back(std::move(*e));
        // Advances by the bytes consumed, not by the decoded name's size, which may differ after
        // lossy decoding.
        pos_ += c.pos();
    }
}

}  // namespace vl
