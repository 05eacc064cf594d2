// The .vl archive layout: a 36-byte header, then the payload (entry count,
// index, data region) either plain or sealed as one record.
//
//   file:    "VLAR" | version u16 | flags u16 | salt copy (16) | nonce copy (12) | body
//   payload: count u32 | count entry records | data region
//   record:  name length u16 | name | method u8 | original_size u64 |
//            compressed_size u64 | offset u64 | crc32 u32
//   flags:   bit 0 sealed; bit 1 the data region ends with a folder block
//   folder block: folder records | folder count u32 | records length u64
//   folder record: name length u16 | name (ending in "/")
// All integers little-endian. Offsets count from the start of the data region.
//
// Folders are recorded only where no file implies them (empty ones). Their
// block sits at the end of the data region, where no entry points: a reader
// that predates it takes it for data, lists and extracts every file as
// before, and never sees the folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/messages.hpp"
#include "base/entry_names.hpp"  // safe_entry_name

namespace vl {

inline constexpr std::size_t kArchiveHeaderLen = 36;
inline constexpr std::size_t kEntryFixedLen = 31;  // an entry record without its name
inline constexpr std::size_t kMaxEntryNameLen = 65535;
inline constexpr std::uint64_t kMaxEntryCount = 0xFFFFFFFFu;
inline constexpr std::size_t kFolderRecordFixedLen = 2;  // a folder record without its name
inline constexpr std::size_t kFolderTrailerLen = 12;     // folder count u32 | records length u64

struct IndexEntry {
    std::string name;  // UTF-8 text
    std::uint8_t method = 0;
    std::uint64_t original_size = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t offset = 0;  // from the first byte of the data region
    std::uint32_t crc32 = 0;
    // A folder's record from the folder block: name ends in "/", no content.
    bool folder = false;
};

// A parsed archive. `data` views the caller's file buffer (decrypted in
// place when sealed), so it lives as long as that buffer; it ends before the
// folder block. The folders follow the files in `entries`.
struct ParsedArchive {
    std::vector<IndexEntry> entries;
    std::span<const std::uint8_t> data;
};

// ---- building -------------------------------------------------------------

// Where the payload starts in a file buffer laid out for in-place sealing:
// the header, plus room for the sealed record's own 32-byte header.
std::size_t payload_offset(bool sealed);

// Bytes of count + index for entries with these name lengths summed.
std::uint64_t index_size(std::uint64_t count, std::uint64_t total_name_bytes);

// Bytes of the folder block for `count` folders with these name lengths
// summed; 0 for none (no block is written then).
std::uint64_t folder_block_size(std::uint64_t count, std::uint64_t total_name_bytes);

// Checks the format's limits (count of files, count of folders, name
// lengths). Messages: msg::kTooManyEntries, msg::kNameTooLong.
Result<void> check_format_limits(std::span<const IndexEntry> entries);

// Writes count + index records of the entries that are not folders into
// `out`, which holds exactly their size. The entries must pass
// check_format_limits.
void write_index(std::span<const IndexEntry> entries, std::span<std::uint8_t> out);

// Writes the folder block of these names (each ending in "/") into `out`,
// which holds exactly folder_block_size of them. Within the format's limits.
void write_folder_block(std::span<const std::string> names, std::span<std::uint8_t> out);

// Completes a file buffer laid out as [payload_offset(sealed) bytes][payload]:
// writes the header and, with a password, seals the payload in place (the
// buffer grows by the 16-byte tag; reserve it to avoid a reallocation) and
// copies the record's salt and nonce into the header. `folders`: the data
// region ends with a folder block. Message of the sealing ("加密失败" etc.)
// on failure; the buffer is then to be discarded.
Result<void> finish_archive(Bytes& file, std::optional<std::string_view> password, bool folders = false);

// Writes the file header into file's first kArchiveHeaderLen bytes; sealed,
// the record's header must follow it in `file` (its salt and nonce are copied).
void write_archive_header(std::span<std::uint8_t> file, bool sealed, bool folders = false);

// The complete bytes of a .vl file holding `entries` (offsets as given) and
// `data` as its data region, then the folder block of the entries marked
// `folder` where there are any, sealed when a password is given (the empty
// one included). The buffer is allocated once, at its final size. Messages:
// check_format_limits, sealing ("加密失败"), msg::kOutOfMemory.
Result<Bytes> build_archive(std::span<const IndexEntry> entries, std::span<const std::uint8_t> data,
                            std::optional<std::string_view> password);

// ---- parsing --------------------------------------------------------------

// Structure only: header, opening when sealed, count and index records,
// and the folder block where the header announces one. Method codes, sizes,
// offsets, CRCs and names are not checked. A sealed body is decrypted in place inside `file` (nothing decrypted stays after a failed
// opening); a password given for a plain archive is ignored. Names that are
// not UTF-8 get U+FFFD. Messages: msg::kNotArchive, msg::kNeedPassword, those of
// open_in_place, msg::kPayloadDamaged, msg::kIndexDamaged (also for a folder
// block that does not fit its data region).
Result<ParsedArchive> parse_archive(std::span<std::uint8_t> file, std::optional<std::string_view> password);

inline constexpr std::size_t kArchiveCountLen = 4;  // the payload's entry count

// What a file's first bytes say, as parse_archive reads them: not an archive
// (shorter than the header, or another magic), a plain or a sealed archive.
enum class ArchiveKind { kNone, kPlain, kSealed };
ArchiveKind archive_kind(std::span<const std::uint8_t> head);
// Whether the header at the start of `head` announces a folder block.
bool has_folder_block(std::span<const std::uint8_t> head);
// Why a file whose head is not an archive's cannot be opened:
// msg::kIsEncryptedFile for an encrypted file, else msg::kNotArchive.
Failure not_archive_failure(std::span<const std::uint8_t> head);

// The index records of a payload that is read in parts, front to back.
// parse_archive reads a payload held whole with it; a reader of a plain
// archive's file reads the index alone with it and leaves the data region on
// disk.
// The folder block at the end of a data region of `data_size` bytes, told by
// the region's last kFolderTrailerLen bytes (`trailer`): the length of its
// records, or nothing when the block cannot lie within the region.
struct FolderTrailer {
    std::uint32_t count = 0;
    std::uint64_t records_len = 0;
    std::uint64_t block_len() const { return records_len + kFolderTrailerLen; }
};
std::optional<FolderTrailer> read_folder_trailer(std::span<const std::uint8_t> trailer, std::uint64_t data_size);
// The folder entries of the block's records (exactly t.records_len bytes):
// nothing unless they hold exactly t.count records, each named with a final
// "/".
std::optional<std::vector<IndexEntry>> read_folder_records(std::span<const std::uint8_t> records,
                                                           const FolderTrailer& t);

class IndexReader {
public:
    // `head`: the payload's first kArchiveCountLen bytes or more;
    // `payload_size`: the length of the whole payload.
    IndexReader(std::span<const std::uint8_t> head, std::uint64_t payload_size);
    // Reads the records that lie wholly within `prefix`, the payload's first
    // bytes (the same bytes as at the previous call, and maybe more).
    void read(std::span<const std::uint8_t> prefix);
    // All records the count claims are read.
    bool done() const { return entries_.size() == count_; }
    // Where the data region starts: just after the last record read.
    std::size_t end() const { return pos_; }
    std::vector<IndexEntry> take() { return std::move(entries_); }

private:
    std::uint32_t count_ = 0;
    std::size_t pos_ = kArchiveCountLen;
    std::vector<IndexEntry> entries_;
};

}  // namespace vl
