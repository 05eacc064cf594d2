// libzip reads the archive through a source of our own over a descriptor we
// opened. Besides reading, the source makes up for two things libzip 1.7.3
// does differently from what the engine needs:
//
//  * libzip refuses the WHOLE archive ("inconsistent") when one central
//    directory record sets bit 11 but its name or comment is not UTF-8 (or
//    holds control characters). While libzip reads the central directory, the
//    source clears bit 11 in such records and remembers their raw names, so
//    the archive opens and those names still decode as flagged UTF-8, with
//    U+FFFD for the ill-formed bytes.
//  * Opening an entry, libzip reads the local header's name and extra field
//    lengths but never checks the header's signature, and for an empty entry
//    it does not read the header at all.
//
// So the reader checks local headers itself. libzip does not tell where an
// entry's local header is, so the reader reads the central directory a
// second time, on its own, for the header offsets; an offset is used only
// when the rest of its record (CRC-32, sizes, method, name) matches what
// libzip read for the same entry. Listing needs no more than that check,
// which spares it libzip's per-entry open (a source stack and a
// decompressor set up and torn down for each of maybe 100,000 entries).
// Where the two readings disagree, the entry is opened through libzip and
// the source notes where libzip read the local header, so that its
// signature is still checked.
#include "zip/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/io/read.hpp"
#include "base/text.hpp"
#include "zip/errors.hpp"
#include "zip/names.hpp"
#include "base/messages.hpp"

namespace vl::zipread {
namespace {

constexpr std::uint8_t kCentralSig[4] = {'P', 'K', 1, 2};
constexpr std::uint8_t kLocalSig[4] = {'P', 'K', 3, 4};
constexpr std::uint8_t kEndSig[4] = {'P', 'K', 5, 6};
constexpr std::uint8_t kEnd64LocatorSig[4] = {'P', 'K', 6, 7};
constexpr std::uint8_t kEnd64Sig[4] = {'P', 'K', 6, 6};
constexpr std::size_t kCentralFixed = 46;  // central directory record without its variable fields
constexpr std::size_t kLocalFixed = 30;    // local header without its name and extra field
constexpr std::size_t kEndFixed = 22;      // end of central directory record without its comment
constexpr std::size_t kEnd64LocatorLen = 20;
constexpr std::size_t kEnd64Fixed = 56;
// The end record lies in the last 64 KiB of comment plus its own size, with
// the ZIP64 locator in front of it.
constexpr std::size_t kEndSearch = 0xFFFF + kEndFixed + kEnd64LocatorLen;
constexpr std::uint16_t kUtf8Flag = 0x0800;  // general-purpose bit 11
constexpr std::uint16_t kZip64Field = 0x0001;
constexpr std::uint16_t kUnicodePathField = 0x7075;
// libzip reads the directory and each local header in pieces of a few dozen
// bytes; serving them from one block cuts the system calls of listing 100,000
// entries from about 400,000 to a few hundred.
constexpr std::size_t kBlock = 64 * 1024;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | (static_cast<std::uint32_t>(le16(p + 2)) << 16); }
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

// Identifies a central directory record by its raw name and its CRC-32 (u32
// LE), so that records sharing a raw name but not the flag stay apart.
std::string flag_key(std::string_view raw_name, const std::uint8_t crc_le[4]) {
    std::string key(raw_name);
    key.append(reinterpret_cast<const char*>(crc_le), 4);
    return key;
}

// Text libzip accepts under bit 11 without complaint: well-formed UTF-8
// without control characters other than tab, CR and LF.
bool plain_utf8(std::string_view s) {
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 && b != '\t' && b != '\r' && b != '\n') return false;
    }
    return is_valid_utf8(s);
}

// A hash of a name, to match a record against libzip's reading of it; a
// few instructions per eight bytes.
std::uint32_t name_hash(const std::uint8_t* p, std::size_t n) {
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15u;
    std::uint64_t h = n * kMul;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * kMul;
        h ^= h >> 29;
    }
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * kMul;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// One central directory record as the reader's own pass reads it: where
// its local header is, and what must match libzip's reading of the record
// before that offset is trusted.
struct LocalRef {
    std::uint64_t header_at = 0;
    std::uint64_t comp_size = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::uint32_t name_hash = 0;
    std::uint16_t method = 0;
    bool header_known = true;  // false: a ZIP64 offset without its extra field
    bool name_known = true;    // false: a NUL in the name, or a Unicode Path field that may stand in for it
};

}  // namespace

struct Reader::State {
    int fd = -1;
    std::uint64_t size = 0;
    std::uint64_t pos = 0;
    zip_error_t error{};
    zip_t* za = nullptr;

    enum class Phase { idle, directory, entry } phase = Phase::idle;
    // flag_key of the records whose bit 11 was hidden, by the raw names that
    // libzip reports.
    std::unordered_set<std::string> utf8_flagged;
    // Entry phase: where libzip skipped to a local header's length fields
    // (seek +26 from the header), and the header it then read them from.
    std::optional<std::uint64_t> length_seek_from;
    std::optional<std::uint64_t> local_header_at;
    // The last block read for small reads: file bytes [block_at, block_at + block_len).
    std::vector<std::uint8_t> block;
    std::uint64_t block_at = 0;
    std::size_t block_len = 0;
    // The reader's own reading of the central directory, made on first use;
    // empty when it found no directory that libzip's count agrees with.
    bool locals_read = false;
    std::vector<LocalRef> locals;
    int locals_errno = 0;       // a read error met while reading them
    mutable int io_errno = 0;   // the last read error of pread_full

    State() { zip_error_init(&error); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (za != nullptr) zip_discard(za);  // frees the source too
        zip_error_fini(&error);
        if (fd >= 0) ::close(fd);
    }

    // Entry i as the central directory describes it (nothing valid if i is out of range).
    zip_stat_t stat(std::uint64_t i) const;
    EntryInfo describe(const zip_stat_t& st) const;
    Result<zip_file_t*> open_file(std::uint64_t i, bool check_signature);

    // Reads exactly n bytes at `at` unless the file ends first; the count
    // read, or -1 with errno set.
    ssize_t pread_full(std::uint8_t* buf, std::size_t n, std::uint64_t at) const {
        std::size_t done = 0;
        while (done < n) {
            const ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(at + done));
            if (r < 0) {
                if (errno == EINTR) continue;
                io_errno = errno;
                return -1;
            }
            if (r == 0) break;
            done += static_cast<std::size_t>(r);
        }
        return static_cast<ssize_t>(done);
    }

    // Makes the block hold the file from `at` on, unless it already holds
    // [at, at + n); false on a read error (errno set). n is below kBlock.
    bool cache(std::uint64_t at, std::size_t n) {
        if (at >= block_at && at - block_at < block_len && n <= block_len - (at - block_at)) return true;
        block.resize(kBlock);
        const ssize_t r = pread_full(block.data(), kBlock, at);
        if (r < 0) {
            block_len = 0;
            return false;
        }
        block_at = at;
        block_len = static_cast<std::size_t>(r);
        return true;
    }

    // pread_full through the block cache for reads smaller than a block.
    ssize_t read_at(std::uint8_t* buf, std::size_t n, std::uint64_t at) {
        if (n >= kBlock) return pread_full(buf, n, at);
        if (!cache(at, n)) return -1;
        const std::uint64_t off = at - block_at;
        const std::size_t have = off < block_len ? std::min<std::size_t>(n, block_len - off) : 0;
        std::memcpy(buf, block.data() + off, have);
        return static_cast<ssize_t>(have);
    }

    // The n bytes at `at`, in the block (valid until the next read) or, for
    // long runs, in `scratch`; null when the file ends first or on a read error.
    const std::uint8_t* peek(std::uint64_t at, std::size_t n, std::vector<std::uint8_t>& scratch) {
        if (n >= kBlock) {
            scratch.resize(n);
            return pread_full(scratch.data(), n, at) == static_cast<ssize_t>(n) ? scratch.data() : nullptr;
        }
        if (!cache(at, n) || at < block_at || at - block_at > block_len || n > block_len - (at - block_at))
            return nullptr;
        return block.data() + (at - block_at);
    }

    // The n bytes at file offset `at`, from buf (which holds the file from
    // buf_at on) where it covers them, else from the file; short at the end.
    std::string bytes_at(const std::uint8_t* buf, std::size_t buf_len, std::uint64_t buf_at, std::uint64_t at,
                         std::size_t n) {
        if (at >= buf_at && at - buf_at <= buf_len && n <= buf_len - (at - buf_at))
            return std::string(reinterpret_cast<const char*>(buf + (at - buf_at)), n);
        std::string out(n, '\0');
        const ssize_t r = read_at(reinterpret_cast<std::uint8_t*>(out.data()), n, at);
        out.resize(r < 0 ? 0 : static_cast<std::size_t>(r));
        return out;
    }

    // Directory phase: hides bit 11 from libzip in every central directory
    // record of buf whose name or comment libzip would refuse under it.
    // libzip reads a record either inside one large buffer (a directory near
    // the end of the file) or with its fixed part in a read of its own, so a
    // record's fixed part always lies within one read.
    void hide_bad_utf8_flags(std::uint8_t* buf, std::size_t len, std::uint64_t buf_at) {
        for (std::size_t i = 0; len - i >= kCentralFixed; ++i) {
            // memchr for the signature's first byte: most of a directory is names.
            const void* p = std::memchr(buf + i, kCentralSig[0], len - i - kCentralFixed + 1);
            if (p == nullptr) break;
            i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - buf);
            std::uint8_t* rec = buf + i;
            if (std::memcmp(rec, kCentralSig, 4) != 0) continue;
            if ((le16(rec + 8) & kUtf8Flag) == 0) continue;
            const std::uint16_t name_len = le16(rec + 28), extra_len = le16(rec + 30), comment_len = le16(rec + 32);
            const std::uint64_t name_at = buf_at + i + kCentralFixed;
            std::string name = bytes_at(buf, len, buf_at, name_at, name_len);
            const std::string comment =
                bytes_at(buf, len, buf_at, name_at + name_len + extra_len, comment_len);
            if (plain_utf8(name) && plain_utf8(comment)) continue;
            rec[9] &= static_cast<std::uint8_t>(~(kUtf8Flag >> 8));
            // libzip hands names over with NUL bytes turned into spaces.
            for (char& c : name)
                if (c == '\0') c = ' ';
            if (!is_valid_utf8(name)) utf8_flagged.insert(flag_key(name, rec + 16));  // crc-32
        }
    }

    // Reads the central directory of [cd_at, cd_at + cd_size) into `out`,
    // one LocalRef per record; false when it is not a run of records.
    bool read_directory(std::uint64_t cd_at, std::uint64_t cd_size, std::uint64_t expected,
                        std::vector<LocalRef>& out) {
        if (cd_at > size || cd_size > size - cd_at) return false;
        out.clear();
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, cd_size / kCentralFixed)));
        std::vector<std::uint8_t> scratch;
        const std::uint64_t end = cd_at + cd_size;
        for (std::uint64_t at = cd_at; end - at >= kCentralFixed;) {
            const std::uint8_t* r = peek(at, kCentralFixed, scratch);
            if (r == nullptr || std::memcmp(r, kCentralSig, 4) != 0) return false;
            LocalRef ref;
            ref.method = le16(r + 10);                              // compression method (u16 LE)
            ref.crc = le32(r + 16);                                 // crc-32 (u32 LE)
            ref.comp_size = le32(r + 20);                           // compressed size (u32 LE)
            ref.size = le32(r + 24);                                // uncompressed size (u32 LE)
            const std::size_t name_len = le16(r + 28), extra_len = le16(r + 30), comment_len = le16(r + 32);
            ref.header_at = le32(r + 42);                           // local header offset (u32 LE)
            if (name_len + extra_len + comment_len > end - at - kCentralFixed) return false;
            const std::uint8_t* v = peek(at + kCentralFixed, name_len + extra_len, scratch);
            if (v == nullptr) return false;
            ref.name_hash = name_hash(v, name_len);
            // libzip hands names over with NUL bytes turned into spaces.
            if (std::memchr(v, 0, name_len) != nullptr) ref.name_known = false;
            read_extra(v + name_len, extra_len, ref);
            out.push_back(ref);
            at += kCentralFixed + name_len + extra_len + comment_len;
        }
        return true;
    }

    // The extra fields of a central directory record: the ZIP64 values
    // (the first ZIP64 field holds, in order, those of uncompressed size,
    // compressed size and header offset whose u32 field is 0xFFFFFFFF) and
    // whether a Unicode Path field is present.
    static void read_extra(const std::uint8_t* x, std::size_t len, LocalRef& ref) {
        constexpr std::uint32_t kFromZip64 = 0xFFFFFFFF;
        const bool wants_zip64 = ref.size == kFromZip64 || ref.comp_size == kFromZip64 || ref.header_at == kFromZip64;
        bool zip64_read = false;
        for (std::size_t p = 0; len - p >= 4;) {
            const std::uint16_t id = le16(x + p), field_len = le16(x + p + 2);
            p += 4;
            if (field_len > len - p) break;
            if (id == kUnicodePathField) ref.name_known = false;
            if (id == kZip64Field && wants_zip64 && !zip64_read) {
                zip64_read = true;
                const std::uint8_t* f = x + p;
                std::size_t left = field_len;
                for (std::uint64_t* v : {&ref.size, &ref.comp_size, &ref.header_at}) {
                    if (*v != kFromZip64) continue;
                    if (left < 8) {
                        ref.header_known = false;
                        break;
                    }
                    *v = le64(f);
                    f += 8;
                    left -= 8;
                }
            }
            p += field_len;
        }
        if (wants_zip64 && !zip64_read) ref.header_known = false;
    }

    // Finds the central directory the way libzip does (the end records in
    // the file's last kEndSearch bytes, tried from the first) and keeps the
    // first one that reads as `count` records.
    void read_locals(std::uint64_t count) {
        locals_read = true;
        io_errno = 0;
        find_locals(count);
        // A failed read is the archive's failure, not a reason to look elsewhere.
        if (io_errno != 0) {
            locals_errno = io_errno;
            locals.clear();
        }
    }

    void find_locals(std::uint64_t count) {
        const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSearch));
        const std::uint64_t tail_at = size - tail_len;
        std::vector<std::uint8_t> tail(tail_len);
        if (pread_full(tail.data(), tail_len, tail_at) != static_cast<ssize_t>(tail_len)) return;
        std::vector<std::uint8_t> scratch;
        for (std::size_t e = 0; tail_len - e >= kEndFixed; ++e) {
            const std::uint8_t* rec = tail.data() + e;
            if (std::memcmp(rec, kEndSig, 4) != 0) continue;
            std::uint64_t entries = le16(rec + 10);  // total number of entries (u16 LE)
            std::uint64_t cd_size = le32(rec + 12);  // size of the central directory (u32 LE)
            std::uint64_t cd_at = le32(rec + 16);    // offset of the central directory (u32 LE)
            if (e >= kEnd64LocatorLen && std::memcmp(rec - kEnd64LocatorLen, kEnd64LocatorSig, 4) == 0) {
                const std::uint64_t end64_at = le64(rec - kEnd64LocatorLen + 8);  // ZIP64 end record offset (u64 LE)
                if (end64_at > size || size - end64_at < kEnd64Fixed) continue;
                const std::uint8_t* r64 = peek(end64_at, kEnd64Fixed, scratch);
                if (r64 == nullptr || std::memcmp(r64, kEnd64Sig, 4) != 0) continue;
                entries = le64(r64 + 32);  // total number of entries (u64 LE)
                cd_size = le64(r64 + 40);  // size of the central directory (u64 LE)
                cd_at = le64(r64 + 48);    // offset of the central directory (u64 LE)
            }
            if (read_directory(cd_at, cd_size, entries, locals) && locals.size() == count) return;
        }
        locals.clear();
        locals.shrink_to_fit();
    }

    // Where entry i's local header is, when the reader's own reading of its
    // record agrees with libzip's (`st`); nothing otherwise. A read error
    // during that reading is a reader error.
    Result<std::optional<std::uint64_t>> local_header_of(std::uint64_t i, const zip_stat_t& st) {
        if (!locals_read) {
            const zip_int64_t n = zip_get_num_entries(za, 0);
            read_locals(n < 0 ? 0 : static_cast<std::uint64_t>(n));
        }
        if (locals_errno != 0) return fail(ziperr::reader_error(ZIP_ER_READ, locals_errno, ziperr::Stage::entry));
        if (i >= locals.size()) return std::nullopt;
        const LocalRef& r = locals[i];
        constexpr zip_uint64_t kNeeded =
            ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
        if (!r.header_known || (st.valid & kNeeded) != kNeeded) return std::nullopt;
        if (st.size != r.size || st.comp_size != r.comp_size || st.crc != r.crc || st.comp_method != r.method)
            return std::nullopt;
        if (r.name_known &&
            name_hash(reinterpret_cast<const std::uint8_t*>(st.name), std::strlen(st.name)) != r.name_hash)
            return std::nullopt;
        return r.header_at;
    }

    // Refuses what libzip's open refuses about a local header at `at`, with
    // libzip's texts (a header that starts or has its length fields past
    // the end: "Invalid argument" from the seek there; one cut off before
    // its length fields end: "unexpected end of file"), then checks what
    // libzip leaves unchecked: the signature, and that the name and extra
    // field end within the file.
    Result<void> check_local_header(std::uint64_t at) {
        constexpr std::size_t kLengthsAt = 26;  // name length (u16 LE), extra length (u16 LE)
        if (at > size || size - at < kLengthsAt) return fail(ziperr::reader_error(ZIP_ER_INVAL, 0, ziperr::Stage::entry));
        std::uint8_t h[kLocalFixed];
        const ssize_t n = read_at(h, sizeof h, at);
        if (n < 0) return fail(ziperr::reader_error(ZIP_ER_READ, errno, ziperr::Stage::entry));
        // `size` is the length seen at opening; a file grown since may read more.
        if (static_cast<std::size_t>(n) < kLocalFixed || size - at < kLocalFixed)
            return fail(ziperr::reader_error(ZIP_ER_EOF, 0, ziperr::Stage::entry));
        if (std::memcmp(h, kLocalSig, 4) != 0) return fail(ziperr::kBadLocalHeader);
        const std::uint64_t variable = std::uint64_t{le16(h + 26)} + le16(h + 28);
        if (variable > size - at - kLocalFixed) return fail(ziperr::reader_error(ZIP_ER_EOF, 0, ziperr::Stage::entry));
        return {};
    }

    zip_int64_t on_read(std::uint8_t* buf, std::uint64_t len) {
        if (phase == Phase::entry && length_seek_from && len == 4 && pos - *length_seek_from == 26)
            local_header_at = *length_seek_from;
        length_seek_from.reset();
        const std::uint64_t left = size - std::min(pos, size);
        const std::uint64_t want = std::min<std::uint64_t>(len, left);
        const ssize_t n = read_at(buf, static_cast<std::size_t>(want), pos);
        if (n < 0) {
            zip_error_set(&error, ZIP_ER_READ, errno);
            return -1;
        }
        if (phase == Phase::directory) hide_bad_utf8_flags(buf, static_cast<std::size_t>(n), pos);
        pos += static_cast<std::uint64_t>(n);
        return n;
    }

    zip_int64_t on_seek(void* data, zip_uint64_t len) {
        auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &error);
        if (args == nullptr) return -1;
        const zip_int64_t to = zip_source_seek_compute_offset(pos, size, data, len, &error);
        if (to < 0) return -1;
        length_seek_from.reset();
        if (phase == Phase::entry && args->whence == SEEK_CUR && args->offset == 26) length_seek_from = pos;
        pos = static_cast<std::uint64_t>(to);
        return 0;
    }

    static zip_int64_t callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* s = static_cast<State*>(ud);
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            s->pos = 0;
            return 0;
        case ZIP_SOURCE_READ:
            return s->on_read(static_cast<std::uint8_t*>(data), len);
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;  // the descriptor belongs to State
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
            if (st == nullptr) return -1;
            zip_stat_init(st);
            st->size = s->size;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&s->error, data, len);
        case ZIP_SOURCE_SEEK:
            return s->on_seek(data, len);
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(s->pos);
        case ZIP_SOURCE_ACCEPT_EMPTY:
            return 0;  // an empty file is not an archive
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                  ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
                                                  ZIP_SOURCE_ACCEPT_EMPTY, -1);
        default:
            zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }
};

EntryStream::~EntryStream() {
    if (f_ != nullptr) zip_fclose(f_);
}

Result<std::size_t> EntryStream::read(std::span<std::uint8_t> buf) {
    const zip_int64_t n = zip_fread(f_, buf.data(), buf.size());
    if (n < 0) {
        const zip_error_t* e = zip_file_get_error(f_);
        return fail(ziperr::reader_error(zip_error_code_zip(e), zip_error_code_system(e), ziperr::Stage::content));
    }
    return static_cast<std::size_t>(n);
}

Reader::Reader(std::unique_ptr<State> s) : s_(std::move(s)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::open(const std::string& path) {
    auto s = std::make_unique<State>();
    s->fd = open_for_reading(path);
    if (s->fd < 0) return os_failure(msg::kCannotOpen, errno);
    struct stat st{};
    if (::fstat(s->fd, &st) != 0) return os_failure(msg::kCannotOpen, errno);
    // A folder opens on POSIX; it must fail where opening fails elsewhere.
    if (S_ISDIR(st.st_mode)) return os_failure(msg::kCannotOpen, EISDIR);
    s->size = static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);

    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_function_create(&State::callback, s.get(), &err);
    if (src != nullptr) {
        s->phase = State::Phase::directory;
        s->za = zip_open_from_source(src, ZIP_RDONLY, &err);
        s->phase = State::Phase::idle;
        if (s->za == nullptr) zip_source_free(src);  // not taken over on failure
    }
    if (s->za == nullptr) {
        std::string msg = std::string(msg::kNotZip) + ziperr::reader_error(zip_error_code_zip(&err),
                                                                    zip_error_code_system(&err),
                                                                    ziperr::Stage::archive);
        zip_error_fini(&err);
        return fail(std::move(msg));
    }
    zip_error_fini(&err);
    return Reader(std::move(s));
}

std::uint64_t Reader::count() const {
    const zip_int64_t n = zip_get_num_entries(s_->za, 0);
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

zip_stat_t Reader::State::stat(std::uint64_t i) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0) zip_stat_init(&st);
    return st;
}

EntryInfo Reader::State::describe(const zip_stat_t& st) const {
    EntryInfo e;
    if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
    if (st.valid & ZIP_STAT_ENCRYPTION_METHOD) e.encrypted = st.encryption_method != ZIP_EM_NONE;
    if (st.valid & ZIP_STAT_COMP_METHOD) e.method = st.comp_method;
    const std::string_view raw_name =
        (st.valid & ZIP_STAT_NAME) && st.name != nullptr ? std::string_view(st.name) : std::string_view();
    bool flagged = false;
    if (!utf8_flagged.empty()) {
        const std::uint32_t crc = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
        const std::uint8_t crc_le[4] = {static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                                        static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24)};
        flagged = utf8_flagged.contains(flag_key(raw_name, crc_le));
    }
    e.name = zipnames::decode_entry_name(raw_name, flagged);
    return e;
}

EntryInfo Reader::info(std::uint64_t i) const { return s_->describe(s_->stat(i)); }

namespace {

// The refusals that need only the central directory.
Result<void> refuse_unreadable(const zip_stat_t& st) {
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        return fail(ziperr::kPasswordRequired);
    // Checked here because libzip would also decode bzip2, xz and others.
    if (!(st.valid & ZIP_STAT_COMP_METHOD) ||
        (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE))
        return fail(ziperr::kMethodNotSupported);
    return {};
}

}  // namespace

// Opens entry i through libzip; with check_signature, also checks the
// signature of the local header libzip read (if it read one).
Result<zip_file_t*> Reader::State::open_file(std::uint64_t i, bool check_signature) {
    phase = check_signature ? Phase::entry : Phase::idle;
    length_seek_from.reset();
    local_header_at.reset();
    zip_file_t* f = zip_fopen_index(za, i, 0);
    phase = Phase::idle;
    if (f == nullptr) {
        const zip_error_t* err = zip_get_error(za);
        return fail(ziperr::reader_error(zip_error_code_zip(err), zip_error_code_system(err), ziperr::Stage::entry));
    }
    if (check_signature && local_header_at) {
        std::uint8_t sig[4];
        const ssize_t n = read_at(sig, sizeof sig, *local_header_at);
        const int read_errno = errno;
        if (n != sizeof sig || std::memcmp(sig, kLocalSig, sizeof sig) != 0) {
            zip_fclose(f);
            if (n < 0) return fail(ziperr::reader_error(ZIP_ER_READ, read_errno, ziperr::Stage::entry));
            return fail(ziperr::kBadLocalHeader);
        }
    }
    return f;
}

// What listing and extraction both refuse about entry i: an encrypted entry,
// an unsupported method, and a damaged local header. `checked` tells whether
// the header was checked here; where the reader could not place it, libzip's
// opening (with its signature check) has to do it.
static Result<bool> refuse_entry(Reader::State& s, std::uint64_t i, const zip_stat_t& st) {
    if (auto r = refuse_unreadable(st); !r) return fail(std::move(r).error());
    const auto at = s.local_header_of(i, st);
    if (!at) return fail(at.error());
    if (!*at) return false;
    if (auto r = s.check_local_header(**at); !r) return fail(std::move(r).error());
    return true;
}

Result<EntryInfo> Reader::check_entry(std::uint64_t i) {
    const zip_stat_t st = s_->stat(i);
    const auto checked = refuse_entry(*s_, i, st);
    if (!checked) return fail(checked.error());
    if (!*checked) {
        auto f = s_->open_file(i, true);
        if (!f) return fail(std::move(f).error());
        zip_fclose(*f);
    }
    return s_->describe(st);
}

Result<EntryStream> Reader::open_entry(std::uint64_t i) {
    const zip_stat_t st = s_->stat(i);
    // Checked here too, so that extraction refuses what listing refuses
    // (libzip does not read an empty entry's local header at all).
    const auto checked = refuse_entry(*s_, i, st);
    if (!checked) return fail(checked.error());
    auto f = s_->open_file(i, !*checked);
    if (!f) return fail(std::move(f).error());
    return EntryStream(*f);
}

}  // namespace vl::zipread
