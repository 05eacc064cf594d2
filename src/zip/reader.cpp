// The ZIP reader: libzip opens the archive and decodes entries through a
// source of our own (zip/libzip_source.*), and the reader checks what libzip
// leaves unchecked.
//
// Opening an entry, libzip never checks its local header's signature, and
// for an empty entry it does not read the header at all. So the reader
// checks local headers itself. libzip does not tell where an entry's local
// header is, so the reader reads the central directory a second time, on
// its own (zip/directory.*), for the header offsets; an offset is used only
// when the rest of its record (CRC-32, sizes, method, name) matches what
// libzip read for the same entry. Listing needs no more than that check,
// which spares it libzip's per-entry open (a source stack and a
// decompressor set up and torn down for each of maybe 100,000 entries).
// Where the two readings disagree, the entry is opened through libzip and
// the source notes which local header libzip read, so that its signature
// is still checked.
//
// Listing an archive of the plain shape, the one libzip reads without a
// word, needs no libzip at all (list_directory): libzip's record per entry
// is most of what listing a directory of a million entries would hold. For
// the same reason a Reader of such an archive takes every entry's facts from
// its own reading, as libzip would give them (State::stat), and opens libzip
// only for an entry that libzip has to read; the plain entries of the
// extraction's fast path never do (PlainReader).
// Every reading goes through one walk over the directory (zipdir::walk_directory).
#include "zip/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <archive.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <vector>

#include "base/cursor.hpp"
#include "base/io/read.hpp"
#include "base/messages.hpp"
#include "crypto/winzip_aes.hpp"
#include "pack/deflate.hpp"
#include "zip/directory.hpp"
#include "zip/errors.hpp"
#include "zip/libzip_source.hpp"
#include "base/entry_names.hpp"

namespace vl::zipread {
namespace {

using zipdir::DirectoryEntry;

// The methods libarchive decodes for us (libzip as built here has none of them).
constexpr std::uint16_t kMethodLzma = 14;
constexpr std::uint16_t kMethodZstd = 93;
constexpr std::uint16_t kMethodXz = 95;
constexpr std::uint16_t kMethodPpmd = 98;
bool libzip_decodes(std::uint16_t method) {
    return method == ZIP_CM_STORE || method == ZIP_CM_DEFLATE || method == ZIP_CM_BZIP2;
}
// Bytes that encryption adds in front of (and behind) the compressed data.
std::uint64_t encryption_overhead(std::uint16_t em) {
    switch (em) {
    case ZIP_EM_TRAD_PKWARE: return 12;
    case ZIP_EM_AES_128: return 8 + 2 + 10;   // salt, password check, authentication code
    case ZIP_EM_AES_192: return 12 + 2 + 10;
    case ZIP_EM_AES_256: return 16 + 2 + 10;
    default: return 0;
    }
}
// Shows libzip (and the reader's own reading) the archive as the first end
// record that checks out places it (zipdir::frame_archive); where none does,
// the file as it is, for libzip to say what is wrong. A read error is the
// archive's failure (its system error code, in `read_error`).
std::optional<zipdir::Framing> frame_source(Source& src, int& read_error) {
    read_error = 0;
    auto framing = zipdir::frame_archive(src.file_size(), [&](std::span<std::uint8_t> buf, std::uint64_t at) {
        const ssize_t n = src.read_file_at(buf, at);
        if (n < 0 && read_error == 0) read_error = src.read_errno();
        return n == static_cast<ssize_t>(buf.size());
    });
    if (read_error != 0 || !framing) return std::nullopt;
    Source::Frame f;
    f.base = framing->base;
    f.body_end = framing->end_at;
    f.gap = framing->fake_locator ? zipdir::Zip64Locator::kLen : 0;
    zipdir::EndRecord e = framing->end;
    e.comment_len = 0;
    ByteWriter w(f.end);
    e.write(w);
    src.set_frame(f);
    return framing;
}

// Refuses what libzip's open refuses about a local header at `at` (of the
// framed archive), with libzip's texts (a header that starts or has its
// length fields past the end: "Invalid argument" from the seek there; one
// cut off before its length fields end: "unexpected end of file"), then
// checks what libzip leaves unchecked: the signature, and that the name and
// extra field end within the file.
Result<void> check_local_header(Source& src, std::uint64_t at) {
    const std::uint64_t size = src.size();
    std::uint8_t h[zipdir::LocalHeader::kFixedLen];
    std::span<const std::uint8_t> read;
    if (at <= size && size - at >= zipdir::LocalHeader::kNameLenAt) {
        const ssize_t n = src.read_at(h, at);
        if (n < 0) return fail(ziperr::reader_error(ZIP_ER_READ, src.read_errno(), ziperr::Stage::entry));
        read = std::span<const std::uint8_t>(h, static_cast<std::size_t>(n));
    }
    switch (zipdir::check_local_header(at, size, read)) {
    case zipdir::LocalCheck::ok:
        return {};
    case zipdir::LocalCheck::outside:
        return fail(ziperr::reader_error(ZIP_ER_INVAL, 0, ziperr::Stage::entry));
    case zipdir::LocalCheck::cut_off:
        return fail(ziperr::reader_error(ZIP_ER_EOF, 0, ziperr::Stage::entry));
    case zipdir::LocalCheck::bad_signature:
        break;
    }
    return fail(FailureKind::damaged, ziperr::kBadLocalHeader);
}

}  // namespace


// What the reader's own reading keeps of an entry's central header beyond
// DirectoryEntry, for an archive it reads without libzip: every fact that
// info() and the entry's opening ask libzip for, as libzip would give it.
struct OwnRecord {
    std::uint64_t name_at = 0;  // the raw name, NUL-terminated, in State::own_names
    std::int32_t extended_mtime = 0;
    std::uint32_t external_attributes = 0;
    std::uint16_t time = 0, date = 0;  // DOS time and date
    std::uint16_t encryption = ZIP_EM_NONE;
    std::uint8_t system = 0;  // "made by", high byte
    bool has_extended_mtime = false;
    bool crc_valid = true;
};

struct Reader::State {
    Source src;
    // libzip's reading of the archive: opened with the Reader where the
    // reader's own reading does not take the archive (`own`), else only once
    // an entry needs libzip to read it (lazy_libzip).
    zip_t* za = nullptr;

    // The archive is of the plain shape (the one libzip reads without a
    // word, see list_directory) and the reader took every entry's facts from
    // its own reading: `locals` and `own_records` by entry. libzip's record
    // of each entry is most of what extracting 250,000 entries would hold.
    bool own = false;
    std::vector<OwnRecord> own_records;
    std::string own_names;
    std::optional<Failure> libzip_failure;  // a lazy opening that failed, for every later entry

    // The reader's own reading of the central directory, made on first use;
    // empty when it found no directory that libzip's count agrees with.
    bool locals_read = false;
    std::vector<DirectoryEntry> locals;
    int locals_errno = 0;  // a read error met while reading them
    int io_errno = 0;      // the first read error of the current reading

    // The encoding of the names without a UTF-8 mark, decided at opening.
    entry_names::NameEncoding names = entry_names::NameEncoding::kUtf8;

    Bytes raw;  // read_plain's compressed bytes, its room reused

    State(Fd fd, std::uint64_t size) : src(std::move(fd), size) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (za != nullptr) zip_discard(za);  // frees the libzip source too
    }

    std::uint64_t count() const {
        if (own) return locals.size();
        const zip_int64_t n = zip_get_num_entries(za, 0);
        return n < 0 ? 0 : static_cast<std::uint64_t>(n);
    }
    // Entry i as the central directory describes it (nothing valid if i is out of range).
    zip_stat_t stat(std::uint64_t i) const;
    // Reads the directory at `place` as the plain shape has it into `locals`
    // and own_records, and sets `own`; leaves both empty and `own` false
    // where a record is not plain or the records do not fill the directory
    // exactly as counted. A read error is the archive's failure.
    Result<void> read_own(const zipdir::DirectoryPlace& place);
    // libzip's handle, opened now where the reader's own reading took the
    // archive; a failure to open it is that of the entry that needed it.
    Result<zip_t*> lazy_libzip();
    // Whether entry i's record is made on Unix, and its external attributes.
    bool attributes(std::uint64_t i, zip_uint8_t& system, zip_uint32_t& attributes) const;
    std::optional<std::int64_t> extended_mtime(std::uint64_t i) const;
    EntryInfo describe(const zip_stat_t& st) const;
    bool utf8_marked(std::uint64_t i, std::string_view raw_name, std::uint32_t crc) const;
    Result<zip_file_t*> open_file(std::uint64_t i, bool check_signature, zip_flags_t flags, const char* password);
    Result<EntryStream> open_aes(std::uint64_t i, const zip_stat_t& st, const std::string& password, bool placed);

    // Reads exactly buf.size() bytes at `at`; false when the file ends first
    // or on a read error (noted in io_errno).
    bool read_exactly(std::span<std::uint8_t> buf, std::uint64_t at) {
        const ssize_t n = src.read_at(buf, at);
        if (n < 0 && io_errno == 0) io_errno = src.read_errno();
        return n == static_cast<ssize_t>(buf.size());
    }

    // Reads the central directory at `place` into `out`, one entry per
    // record; false when it is not a run of records.
    bool read_directory(const zipdir::DirectoryPlace& place, std::vector<DirectoryEntry>& out) {
        out.clear();
        if (!zipdir::within(place.offset, place.size, src.size())) return false;
        out.reserve(zipdir::reservable_entries(place));
        const zipdir::WalkEnd end = zipdir::walk_directory(
            place, src.size(), [&](std::span<std::uint8_t> buf, std::uint64_t at) { return read_exactly(buf, at); },
            [&](const zipdir::CentralRecord& r) {
                out.push_back(zipdir::entry_of(r));
                return true;
            });
        return end == zipdir::WalkEnd::whole || end == zipdir::WalkEnd::tail_left;
    }

    // Finds the central directory libzip read: of the end records in the
    // framed view's last kEndSearchLen bytes, tried from the last (the one
    // the framing chose), the first that reads as `count` records.
    void read_locals(std::uint64_t count) {
        locals_read = true;
        io_errno = 0;
        find_locals(count);
        // A failed read is the archive's failure, not a reason to look elsewhere.
        if (io_errno != 0) {
            locals_errno = io_errno;
            locals.clear();
        }
        watch_locals();
    }

    // The headers the entry phase watches for when the readings disagree.
    void watch_locals() {
        std::vector<std::uint64_t> offsets;
        offsets.reserve(locals.size());
        for (const DirectoryEntry& e : locals)
            if (e.header_known) offsets.push_back(e.header_at);
        std::sort(offsets.begin(), offsets.end());
        offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
        src.watch_local_headers(std::move(offsets));
    }

    void find_locals(std::uint64_t count) {
        const std::uint64_t size = src.size();
        std::vector<std::uint8_t> tail(static_cast<std::size_t>(std::min<std::uint64_t>(size, zipdir::kEndSearchLen)));
        if (!read_exactly(tail, size - tail.size())) return;
        std::vector<std::uint8_t> end64(zipdir::Zip64End::kFixedLen);
        for (const zipdir::EndCandidate& c : zipdir::find_end_records(tail)) {
            zipdir::DirectoryPlace place = c.place;
            if (c.zip64_end) {
                const std::uint64_t at = *c.zip64_end;
                if (!zipdir::within(at, zipdir::Zip64End::kFixedLen, size)) continue;
                if (!read_exactly(end64, at)) {
                    if (io_errno != 0) return;
                    continue;
                }
                const auto rec = zipdir::read_zip64_end(end64);
                if (!rec) continue;
                place = zipdir::place_of(*rec);
            }
            if (read_directory(place, locals) && locals.size() == count) return;
            if (io_errno != 0) return;
        }
        locals.clear();
        locals.shrink_to_fit();
    }

    // Entries PlainReader reads (see Reader::plain_reader), found once.
    bool plain_found = false;
    std::vector<bool> plain;

    void find_plain();

    // Entries whose span overlaps another's (see Reader::overlaps), found once.
    bool overlaps_found = false;
    std::vector<bool> overlapping;

    void find_overlaps() {
        overlaps_found = true;
        if (!locals_read) read_locals(count());
        overlapping.assign(locals.size(), false);
        std::vector<std::uint32_t> order;
        order.reserve(locals.size());
        // An entry of no stored bytes expands nothing, wherever its header
        // lies: records repeated for one empty entry are not a bomb.
        for (std::uint32_t k = 0; k < locals.size(); ++k)
            if (locals[k].header_known && locals[k].compressed_size != 0) order.push_back(k);
        std::sort(order.begin(), order.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return locals[a].header_at < locals[b].header_at; });
        const auto end_of = [&](const DirectoryEntry& e) {
            // The local name and extra field are left out: their lengths may
            // differ from the central ones, and leaving them out can only
            // miss an overlap of a few bytes, never invent one.
            constexpr std::uint64_t len = zipdir::LocalHeader::kFixedLen;
            constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
            if (e.header_at > kMax - len) return kMax;
            const std::uint64_t data_at = e.header_at + len;
            return e.compressed_size > kMax - data_at ? kMax : data_at + e.compressed_size;
        };
        // Sweep by start: an entry starting before the furthest end so far
        // overlaps the entry that reaches there.
        std::uint64_t reach = 0;
        std::uint32_t owner = 0;
        bool any = false;
        for (const std::uint32_t k : order) {
            const DirectoryEntry& e = locals[k];
            if (any && e.header_at < reach) overlapping[k] = overlapping[owner] = true;
            if (!any || end_of(e) > reach) {
                reach = end_of(e);
                owner = k;
            }
            any = true;
        }
    }

    // Where entry i's local header is, when the reader's own reading of its
    // record agrees with libzip's (`st`); nothing otherwise. A read error
    // during that reading is a reader error.
    Result<std::optional<std::uint64_t>> local_header_of(std::uint64_t i, const zip_stat_t& st) {
        if (!locals_read) read_locals(count());
        if (locals_errno != 0) return fail(ziperr::reader_error(ZIP_ER_READ, locals_errno, ziperr::Stage::entry));
        if (i >= locals.size()) return std::nullopt;
        const DirectoryEntry& r = locals[i];
        constexpr zip_uint64_t kNeeded =
            ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
        if (!r.header_known || (st.valid & kNeeded) != kNeeded) return std::nullopt;
        if (st.size != r.size || st.comp_size != r.compressed_size || st.crc != r.crc || st.comp_method != r.method)
            return std::nullopt;
        // libzip hands names over with NUL bytes turned into spaces, and a
        // Unicode Path field may stand in for the name: no hash to compare then.
        const bool name_known = !r.name_has_nul && !r.unicode_path;
        if (name_known &&
            zipdir::name_hash({reinterpret_cast<const std::uint8_t*>(st.name), std::strlen(st.name)}) != r.name_hash)
            return std::nullopt;
        return r.header_at;
    }

    Result<void> check_local_header(std::uint64_t at) { return zipread::check_local_header(src, at); }
};

// A WinZip AES entry whose real method is stored or DEFLATE, read here
// rather than through libzip: libzip's raw bytes (salt and verifier already
// taken at opening), decrypted with keys from the reader's own, faster
// PBKDF2 and decoded with zlib. The content is complete only once the
// authentication code, the decoded size and, for AE-1, the CRC-32 agree.
struct AesContent {
    std::optional<WzAesDecryptor> cipher;
    std::optional<StreamInflater> inflater;  // DEFLATE; none for stored
    std::uint64_t cipher_left = 0;           // ciphertext bytes not read yet
    std::uint64_t declared = 0;              // the entry's size
    std::uint64_t produced = 0;              // content bytes decoded so far
    bool check_crc = false;                  // AE-1: the CRC-32 is stored
    std::uint32_t want_crc = 0, crc = 0;
    Bytes chunk;                             // ciphertext, decrypted in place
    std::span<const std::uint8_t> input;     // decrypted bytes not yet given to the inflater
    Bytes decoded;
    std::span<const std::uint8_t> ready;     // content not yet handed out
    bool done = false;
};

// An entry's content: libzip's stream; for WinZip AES entries stored or
// DEFLATE-compressed, AesContent over libzip's raw bytes; for the methods
// libzip lacks, libzip's stream of the (decrypted) compressed bytes fed to
// libarchive behind a local header made up for it, so that libarchive's
// decoders and its CRC-32 check do the rest.
struct EntryStream::Impl {
    zip_file_t* f = nullptr;
    std::optional<AesContent> aes;
    archive* a = nullptr;
    std::vector<std::uint8_t> header;  // served to libarchive before the data
    bool header_sent = false;
    std::vector<std::uint8_t> chunk;
    bool zip_failed = false;  // the failure came from libzip, not from decoding
    Failure zip_error;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (a != nullptr) archive_read_free(a);
        if (f != nullptr) zip_fclose(f);
    }

    static la_ssize_t feed(archive*, void* ud, const void** out) {
        auto* m = static_cast<Impl*>(ud);
        if (!m->header_sent) {
            m->header_sent = true;
            *out = m->header.data();
            return static_cast<la_ssize_t>(m->header.size());
        }
        const zip_int64_t n = zip_fread(m->f, m->chunk.data(), m->chunk.size());
        if (n < 0) {
            const zip_error_t* e = zip_file_get_error(m->f);
            m->zip_failed = true;
            m->zip_error = ziperr::reader_error(zip_error_code_zip(e), zip_error_code_system(e), ziperr::Stage::content);
            return -1;
        }
        *out = m->chunk.data();
        return static_cast<la_ssize_t>(n);
    }
};

EntryStream::EntryStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EntryStream::EntryStream(EntryStream&&) noexcept = default;
EntryStream::~EntryStream() = default;

namespace {

// The libzip failure of reading `f`, as a reader error.
Failure read_error_of(zip_file_t* f, ziperr::Stage stage) {
    const zip_error_t* e = zip_file_get_error(f);
    return ziperr::reader_error(zip_error_code_zip(e), zip_error_code_system(e), stage);
}

// Reads exactly buf.size() raw bytes of `f`: a read error is libzip's text,
// a short read "unexpected end of file".
Result<void> read_raw(zip_file_t* f, std::span<std::uint8_t> buf, ziperr::Stage stage) {
    for (std::size_t at = 0; at < buf.size();) {
        const zip_int64_t n = zip_fread(f, buf.data() + at, buf.size() - at);
        if (n < 0) return fail(read_error_of(f, stage));
        if (n == 0) return fail(ziperr::reader_error(ZIP_ER_EOF, 0, stage));
        at += static_cast<std::size_t>(n);
    }
    return {};
}

// The checks at the end of the ciphertext: the authentication code first
// (a damaged byte anywhere shows there), then that the DEFLATE stream
// ended, the decoded size and, for AE-1, the CRC-32.
Result<void> finish_aes(zip_file_t* f, AesContent& c) {
    std::array<std::uint8_t, kWzTagLen> tag{};
    if (auto r = read_raw(f, tag, ziperr::Stage::content); !r) return r;
    const auto authentic = c.cipher->finish(tag);
    if (!authentic) return fail(authentic.error());
    if (!*authentic) return fail(ziperr::reader_error(ZIP_ER_CRC, 0, ziperr::Stage::content));
    if (c.inflater && !c.inflater->ended()) return fail(ziperr::reader_error(ZIP_ER_ZLIB, 0, ziperr::Stage::content));
    if (c.produced != c.declared) return fail(ziperr::reader_error(ZIP_ER_INCONS, 0, ziperr::Stage::content));
    if (c.check_crc && c.crc != c.want_crc) return fail(ziperr::reader_error(ZIP_ER_CRC, 0, ziperr::Stage::content));
    return {};
}

// Makes the next content of an AES entry ready (c.ready), or ends it (c.done).
Result<void> advance_aes(zip_file_t* f, AesContent& c) {
    while (c.ready.empty() && !c.done) {
        if (!c.input.empty()) {
            // Bytes after the end of the DEFLATE stream are authenticated, not decoded.
            if (c.inflater->ended()) {
                c.input = {};
                continue;
            }
            const auto used = c.inflater->feed(c.input, c.decoded);
            if (!used) {
                // "corrupt deflate stream" as libzip's decoder says it, or out of memory.
                if (over_declared(used.error())) return fail(FailureKind::damaged, ziperr::kLargerThanDeclared);
                return fail(std::move(used).error());
            }
            if (*used == 0 && c.decoded.empty() && !c.inflater->ended())
                return fail(ziperr::reader_error(ZIP_ER_ZLIB, 0, ziperr::Stage::content));
            c.input = c.input.subspan(*used);
            c.ready = c.decoded;
        } else if (c.cipher_left == 0) {
            if (auto r = finish_aes(f, c); !r) return r;
            c.done = true;
            return {};
        } else {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(c.cipher_left, c.chunk.size()));
            const std::span<std::uint8_t> piece = std::span(c.chunk).first(n);
            if (auto r = read_raw(f, piece, ziperr::Stage::content); !r) return r;
            if (auto r = c.cipher->decrypt(piece); !r) return r;
            c.cipher_left -= n;
            if (c.inflater)
                c.input = piece;
            else
                c.ready = piece;
        }
        c.produced += c.ready.size();
        if (c.check_crc) c.crc = crc32_update(c.crc, c.ready);
    }
    return {};
}

}  // namespace

Result<std::size_t> EntryStream::read(std::span<std::uint8_t> buf) {
    Impl& m = *impl_;
    if (m.aes) {
        AesContent& c = *m.aes;
        if (auto r = advance_aes(m.f, c); !r) return fail(std::move(r).error());
        const std::size_t n = std::min(buf.size(), c.ready.size());
        std::copy_n(c.ready.begin(), n, buf.begin());
        c.ready = c.ready.subspan(n);
        return n;
    }
    if (m.a == nullptr) {
        const zip_int64_t n = zip_fread(m.f, buf.data(), buf.size());
        if (n < 0) {
            const zip_error_t* e = zip_file_get_error(m.f);
            return fail(ziperr::reader_error(zip_error_code_zip(e), zip_error_code_system(e), ziperr::Stage::content));
        }
        return static_cast<std::size_t>(n);
    }
    const la_ssize_t n = archive_read_data(m.a, buf.data(), buf.size());
    if (n < 0) {
        if (m.zip_failed) return fail(m.zip_error);
        const char* why = archive_error_string(m.a);
        // libarchive's own words for content its decoders refuse.
        return fail(FailureKind::damaged, why != nullptr ? std::string(why) : std::string("corrupt compressed data"));
    }
    return static_cast<std::size_t>(n);
}

namespace {

// Where the plain shape has the directory of the framed archive: one end
// record for a single disk, the ZIP64 end record where its locator (in front
// of the end record) says and the 32-bit values agreeing with it or saying
// "see ZIP64", and the directory right in front of them. Nothing otherwise.
std::optional<zipdir::DirectoryPlace> plain_place(Source& src, const zipdir::Framing& framing, int& read_error) {
    const auto read = [&](std::span<std::uint8_t> buf, std::uint64_t at) {
        const ssize_t n = src.read_at(buf, at);
        if (n < 0 && read_error == 0) read_error = src.read_errno();
        return n == static_cast<ssize_t>(buf.size());
    };
    const zipdir::EndRecord& e = framing.end;
    if (framing.fake_locator || e.disk != 0 || e.directory_disk != 0 || e.entries_here != e.entries)
        return std::nullopt;
    const std::uint64_t end_at = framing.end_at - framing.base;  // in the framed view
    zipdir::DirectoryPlace place{e.directory_offset, e.directory_size, e.entries};
    std::uint64_t dir_end = end_at;
    if (end_at >= zipdir::Zip64Locator::kLen) {
        const std::uint64_t loc_at = end_at - zipdir::Zip64Locator::kLen;
        std::uint8_t loc_bytes[zipdir::Zip64Locator::kLen];
        if (!read(loc_bytes, loc_at)) return std::nullopt;
        if (const auto loc = zipdir::read_zip64_locator(loc_bytes)) {
            if (loc->end_disk != 0 || loc->disks > 1) return std::nullopt;
            if (!zipdir::within(loc->end_offset, zipdir::Zip64End::kFixedLen, loc_at)) return std::nullopt;
            std::uint8_t rec[zipdir::Zip64End::kFixedLen];
            if (!read(rec, loc->end_offset)) return std::nullopt;
            const auto z = zipdir::read_zip64_end(rec);
            if (!z || z->disk != 0 || z->directory_disk != 0 || z->entries_here != z->entries) return std::nullopt;
            const auto agrees = [](std::uint64_t narrow, std::uint64_t max, std::uint64_t wide) {
                return narrow == max || narrow == wide;
            };
            if (!agrees(e.entries, 0xFFFF, z->entries) || !agrees(e.directory_size, zipdir::kFromZip64, z->directory_size) ||
                !agrees(e.directory_offset, zipdir::kFromZip64, z->directory_offset))
                return std::nullopt;
            place = zipdir::place_of(*z);
            dir_end = loc->end_offset;
        }
    }
    if (place.entries == 0 || place.size > dir_end || place.offset != dir_end - place.size) return std::nullopt;
    return place;
}

// A read error while reading the archive's records, as Reader::open reports it.
Failure read_failure(int error) {
    return prefixed(msg::kNotZip, ziperr::reader_error(ZIP_ER_READ, error, ziperr::Stage::archive));
}

// The archive file opened for reading, with its size; every way in (the
// reader, the plain listing, the directory's place) fails alike.
struct ArchiveFile {
    Fd fd;
    std::uint64_t size = 0;
};
Result<ArchiveFile> open_archive_file(const std::string& path) {
    Fd fd(open_for_reading(path));
    if (fd.fd < 0) return os_failure(msg::kCannotOpen, errno);
    struct stat st{};
    if (::fstat(fd.fd, &st) != 0) return os_failure(msg::kCannotOpen, errno);
    // A folder opens on POSIX; it must fail where opening fails elsewhere.
    if (S_ISDIR(st.st_mode)) return os_failure(msg::kCannotOpen, EISDIR);
    return ArchiveFile{std::move(fd), static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size)};
}

}  // namespace

Result<std::optional<entry_names::NameEncoding>> list_directory(const std::string& path, entry_names::NameEncoding names,
                                                             ListSink* sink) {
    using Listed = std::optional<entry_names::NameEncoding>;
    auto file = open_archive_file(path);
    if (!file) return fail(std::move(file).error());
    Source src(std::move(file->fd), file->size);
    int read_error = 0;
    const auto framing = frame_source(src, read_error);
    if (read_error != 0) return fail(read_failure(read_error));
    if (!framing) return Listed();
    const auto place = plain_place(src, *framing, read_error);
    if (read_error != 0) return fail(read_failure(read_error));
    if (!place) return Listed();

    if (sink) sink->expect(zipdir::reservable_entries(*place));
    entry_names::NameGuess guess;
    std::optional<Failure> failure;  // the first entry's failure, reported once the whole directory passed
    std::uint64_t count = 0;
    const auto read = [&](std::span<std::uint8_t> buf, std::uint64_t at) {
        const ssize_t n = src.read_at(buf, at);
        if (n < 0 && read_error == 0) read_error = src.read_errno();
        return n == static_cast<ssize_t>(buf.size());
    };
    const zipdir::WalkEnd end = zipdir::walk_directory(*place, src.size(), read, [&](const zipdir::CentralRecord& r) {
        const auto e = zipdir::read_plain_entry(r);
        if (!e || ++count > place->entries) return false;
        if (names == entry_names::NameEncoding::kAuto && !e->utf8_flag)  // the guess skips ASCII names
            guess.add({reinterpret_cast<const char*>(r.name.data()), r.name.size()});
        if (failure || !sink) return true;
        if (auto checked = check_local_header(src, e->header_at); !checked) {
            failure = prefixed(msg::kReadEntryFailed, std::move(checked).error());
            return true;
        }
        ListedEntry l;
        l.raw_name = {reinterpret_cast<const char*>(r.name.data()), r.name.size()};
        l.size = e->size;
        l.method = e->method;
        l.encrypted = e->encrypted;
        l.utf8_flag = e->utf8_flag;
        sink->add(l);
        return true;
    });
    if (read_error != 0) return fail(read_failure(read_error));
    if (end != zipdir::WalkEnd::whole || count != place->entries) return Listed();
    if (failure) return fail(std::move(*failure));
    return Listed(names == entry_names::NameEncoding::kAuto ? guess.result() : names);
}

Result<std::optional<zipdir::DirectoryPlace>> plain_directory(const std::string& path, Bytes* comment) {
    using Place = std::optional<zipdir::DirectoryPlace>;
    auto file = open_archive_file(path);
    if (!file) return fail(std::move(file).error());
    Source src(std::move(file->fd), file->size);
    int read_error = 0;
    const auto framing = frame_source(src, read_error);
    if (read_error != 0) return fail(read_failure(read_error));
    if (!framing || framing->base != 0 || framing->fake_locator) return Place();
    const auto place = plain_place(src, *framing, read_error);
    if (read_error != 0) return fail(read_failure(read_error));
    if (place && comment) {
        comment->resize(framing->end.comment_len);
        const std::uint64_t at = framing->end_at + zipdir::EndRecord::kFixedLen;
        if (src.read_file_at(*comment, at) != static_cast<ssize_t>(comment->size())) comment->clear();
    }
    return place;
}

bool method_supported(std::uint16_t method) {
    switch (method) {
    case ZIP_CM_STORE:
    case ZIP_CM_DEFLATE:
    case ZIP_CM_BZIP2:
    case kMethodLzma:
    case kMethodZstd:
    case kMethodXz:
    case kMethodPpmd:
        return true;
    default:
        return false;
    }
}

Result<void> Reader::State::read_own(const zipdir::DirectoryPlace& place) {
    const std::size_t room = zipdir::reservable_entries(place);
    locals.reserve(room);
    own_records.reserve(room);
    io_errno = 0;
    std::uint64_t seen = 0;
    const zipdir::WalkEnd end = zipdir::walk_directory(
        place, src.size(), [&](std::span<std::uint8_t> buf, std::uint64_t at) { return read_exactly(buf, at); },
        [&](const zipdir::CentralRecord& r) {
            const auto e = zipdir::read_plain_entry(r);
            if (!e || ++seen > place.entries) return false;
            const zipdir::CentralHeader& h = r.header;
            OwnRecord& o = own_records.emplace_back();
            o.name_at = own_names.size();
            o.time = h.time;
            o.date = h.date;
            o.external_attributes = h.external_attributes;
            o.system = static_cast<std::uint8_t>(h.made_by >> 8);
            if (e->extended_mtime) {
                o.has_extended_mtime = true;
                o.extended_mtime = *e->extended_mtime;
            }
            // As libzip decides it: bit 0 (strong encryption under bit 6,
            // which nothing here decrypts), overridden by a WinZip AES field.
            if ((h.flags & zipdir::kEncryptedFlag) != 0)
                o.encryption = (h.flags & zipdir::kStrongEncryptionFlag) != 0 ? ZIP_EM_UNKNOWN : ZIP_EM_TRAD_PKWARE;
            switch (e->aes_strength) {
            case 1: o.encryption = ZIP_EM_AES_128; break;
            case 2: o.encryption = ZIP_EM_AES_192; break;
            case 3: o.encryption = ZIP_EM_AES_256; break;
            default: break;
            }
            // libzip counts the CRC-32 of an AE-2 entry below 20 bytes as not
            // stored (AE-2 stores 0 in its place, and that short a content
            // could be told from it).
            o.crc_valid = !(e->aes_version == 2 && e->size < 20);
            locals.push_back(zipdir::entry_of(r));
            own_names.append(reinterpret_cast<const char*>(r.name.data()), r.name.size());
            own_names.push_back('\0');
            return true;
        });
    if (io_errno != 0) return fail(read_failure(io_errno));
    if (end != zipdir::WalkEnd::whole || seen != place.entries) {
        locals = {};
        own_records = {};
        own_names = {};
        return {};
    }
    own_names.shrink_to_fit();
    own = true;
    locals_read = true;
    return {};
}

Result<zip_t*> Reader::State::lazy_libzip() {
    if (za != nullptr) return za;
    if (libzip_failure) return fail(*libzip_failure);
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* zs = src.make(&err);
    if (zs != nullptr) {
        src.set_phase(Source::Phase::directory);
        za = zip_open_from_source(zs, ZIP_RDONLY, &err);
        src.set_phase(Source::Phase::idle);
        if (za == nullptr) zip_source_free(zs);  // not taken over on failure
    }
    if (za != nullptr) {
        const zip_int64_t n = zip_get_num_entries(za, 0);
        // The file changed under the reader: its own reading no longer tells
        // libzip's entries.
        if (n < 0 || static_cast<std::uint64_t>(n) != locals.size()) {
            zip_discard(za);
            za = nullptr;
            zip_error_set(&err, ZIP_ER_CHANGED, 0);
        }
    }
    if (za == nullptr) {
        libzip_failure = ziperr::reader_error(zip_error_code_zip(&err), zip_error_code_system(&err), ziperr::Stage::entry);
        zip_error_fini(&err);
        return fail(*libzip_failure);
    }
    zip_error_fini(&err);
    watch_locals();
    return za;
}

bool Reader::State::attributes(std::uint64_t i, zip_uint8_t& system, zip_uint32_t& attributes) const {
    if (own) {
        if (i >= own_records.size()) return false;
        system = own_records[i].system;
        attributes = own_records[i].external_attributes;
        return true;
    }
    return zip_file_get_external_attributes(za, i, 0, &system, &attributes) == 0;
}

Reader::Reader(std::unique_ptr<State> s) : s_(std::move(s)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::open(const std::string& path, entry_names::NameEncoding names) {
    return open_as(path, names, true);
}

Result<Reader> Reader::open_with_libzip(const std::string& path, entry_names::NameEncoding names) {
    return open_as(path, names, false);
}

Result<Reader> Reader::open_as(const std::string& path, entry_names::NameEncoding names, bool own_reading) {
    auto file = open_archive_file(path);
    if (!file) return fail(std::move(file).error());
    auto s = std::make_unique<State>(std::move(file->fd), file->size);

    int read_error = 0;
    const auto framing = frame_source(s->src, read_error);
    if (read_error != 0) return fail(read_failure(read_error));
    if (framing && own_reading) {
        const auto place = plain_place(s->src, *framing, read_error);
        if (read_error != 0) return fail(read_failure(read_error));
        if (place)
            if (auto r = s->read_own(*place); !r) return fail(std::move(r).error());
    }

    if (!s->own) {
        zip_error_t err;
        zip_error_init(&err);
        zip_source_t* src = s->src.make(&err);
        if (src != nullptr) {
            s->src.set_phase(Source::Phase::directory);
            s->za = zip_open_from_source(src, ZIP_RDONLY, &err);
            s->src.set_phase(Source::Phase::idle);
            if (s->za == nullptr) zip_source_free(src);  // not taken over on failure
        }
        if (s->za == nullptr) {
            Failure failed = prefixed(msg::kNotZip, ziperr::reader_error(zip_error_code_zip(&err),
                                                                         zip_error_code_system(&err),
                                                                         ziperr::Stage::archive));
            zip_error_fini(&err);
            return fail(std::move(failed));
        }
        zip_error_fini(&err);
    }
    s->names = names;
    if (names == entry_names::NameEncoding::kAuto) {
        // One encoding for the whole archive, from all its unmarked names.
        entry_names::NameGuess guess;
        const std::uint64_t n = s->count();
        for (std::uint64_t i = 0; i < n; ++i) {
            const zip_stat_t st = s->stat(i);
            if (!(st.valid & ZIP_STAT_NAME) || st.name == nullptr) continue;
            const std::string_view raw(st.name);
            if (std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
                continue;
            if (!s->utf8_marked(i, raw, (st.valid & ZIP_STAT_CRC) ? st.crc : 0)) guess.add(raw);
        }
        s->names = guess.result();
    }
    return Reader(std::move(s));
}

std::uint64_t Reader::count() const { return s_->count(); }

// The time libzip makes of a DOS time and date: local time, as mktime
// takes it (which also decides whether daylight saving applies, and carries
// a field out of its range over into the next).
static std::time_t dos_time(std::uint16_t time, std::uint16_t date) {
    std::tm tm{};
    tm.tm_isdst = -1;
    tm.tm_year = ((date >> 9) & 127) + 1980 - 1900;
    tm.tm_mon = ((date >> 5) & 15) - 1;
    tm.tm_mday = date & 31;
    tm.tm_hour = (time >> 11) & 31;
    tm.tm_min = (time >> 5) & 63;
    tm.tm_sec = (time << 1) & 62;
    return std::mktime(&tm);
}

zip_stat_t Reader::State::stat(std::uint64_t i) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (own) {
        if (i >= own_records.size()) return st;
        const DirectoryEntry& d = locals[i];
        const OwnRecord& o = own_records[i];
        st.valid = ZIP_STAT_NAME | ZIP_STAT_INDEX | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_MTIME |
                   ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD | (o.crc_valid ? ZIP_STAT_CRC : 0);
        st.name = own_names.data() + o.name_at;
        st.index = i;
        st.size = d.size;
        st.comp_size = d.compressed_size;
        st.mtime = dos_time(o.time, o.date);
        st.crc = d.crc;
        st.comp_method = d.method;
        st.encryption_method = o.encryption;
        return st;
    }
    if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0) zip_stat_init(&st);
    return st;
}

// The modification time of the extended timestamp field (0x5455) of entry
// i's central header, where it holds one: seconds since 1970, UTC. The DOS
// time of the header is local time of wherever the archive was made.
std::optional<std::int64_t> Reader::State::extended_mtime(std::uint64_t i) const {
    if (own) {
        if (i >= own_records.size() || !own_records[i].has_extended_mtime) return std::nullopt;
        return own_records[i].extended_mtime;
    }
    constexpr zip_uint16_t kExtendedTimestamp = 0x5455;
    constexpr std::uint8_t kHasMtime = 0x01;
    zip_uint16_t len = 0;
    const zip_uint8_t* f = zip_file_extra_field_get_by_id(za, i, kExtendedTimestamp, 0, &len, ZIP_FL_CENTRAL);
    if (f == nullptr || len < 5 || (f[0] & kHasMtime) == 0) return std::nullopt;
    const std::uint32_t raw = static_cast<std::uint32_t>(f[1]) | static_cast<std::uint32_t>(f[2]) << 8 |
                              static_cast<std::uint32_t>(f[3]) << 16 | static_cast<std::uint32_t>(f[4]) << 24;
    return static_cast<std::int32_t>(raw);  // signed, as the field stores it
}

EntryInfo Reader::State::describe(const zip_stat_t& st) const {
    EntryInfo e;
    if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
    if (st.valid & ZIP_STAT_ENCRYPTION_METHOD) {
        e.encrypted = st.encryption_method != ZIP_EM_NONE;
        e.traditional = st.encryption_method == ZIP_EM_TRAD_PKWARE;
        e.encryption_unsupported = e.encrypted && zip_encryption_method_supported(st.encryption_method, 0) == 0;
    }
    if (st.valid & ZIP_STAT_COMP_METHOD) e.method = st.comp_method;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if ((st.valid & ZIP_STAT_INDEX) && this->attributes(st.index, system, attributes)) {
        e.symlink = system == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0170000) == 0120000;
        if (system == ZIP_OPSYS_UNIX && (attributes >> 16) != 0) e.mode = (attributes >> 16) & 07777;
    }
    if (st.valid & ZIP_STAT_MTIME) e.mtime = static_cast<std::int64_t>(st.mtime);
    if (st.valid & ZIP_STAT_INDEX)
        if (const auto ut = extended_mtime(st.index)) e.mtime = ut;
    const std::string_view raw_name =
        (st.valid & ZIP_STAT_NAME) && st.name != nullptr ? std::string_view(st.name) : std::string_view();
    const bool flagged = utf8_marked(st.index, raw_name, (st.valid & ZIP_STAT_CRC) ? st.crc : 0);
    e.name = entry_names::decode_entry_name(raw_name, flagged, names);
    return e;
}

// Whether entry i's name is marked as UTF-8: bit 11 (also where the reader
// hid it from libzip for a name libzip would refuse), or a Unicode Path
// field libzip took. libzip tells the latter two only through its strict
// reading, which converts every name it does not know as UTF-8 from CP437:
// a name that comes back as it is was known as UTF-8.
bool Reader::State::utf8_marked(std::uint64_t i, std::string_view raw_name, std::uint32_t crc) const {
    if (own) {
        // What libzip's strict reading leaves as it is: a name under bit 11,
        // and one it takes for ASCII (printable, tab, CR and LF only).
        if (i < locals.size() && (locals[i].flags & zipdir::kUtf8Flag) != 0) return true;
        return std::all_of(raw_name.begin(), raw_name.end(), [](char ch) {
            const auto c = static_cast<unsigned char>(ch);
            return (c > 31 && c < 128) || c == '\r' || c == '\n' || c == '\t';
        });
    }
    if (src.utf8_flag_hidden(raw_name, crc)) return true;
    const char* strict = zip_get_name(za, i, ZIP_FL_ENC_STRICT);
    return strict != nullptr && std::string_view(strict) == raw_name;
}

EntryInfo Reader::info(std::uint64_t i) const { return s_->describe(s_->stat(i)); }

bool Reader::overlaps(std::uint64_t i) {
    if (!s_->overlaps_found) s_->find_overlaps();
    return i < s_->overlapping.size() && s_->overlapping[i];
}

// Opens entry i through libzip (with `flags` and `password`); with
// check_signature, also checks the signature of the local header libzip
// read (if it read one).
Result<zip_file_t*> Reader::State::open_file(std::uint64_t i, bool check_signature, zip_flags_t flags,
                                             const char* password) {
    if (auto opened = lazy_libzip(); !opened) return fail(std::move(opened).error());
    src.set_phase(check_signature ? Source::Phase::entry : Source::Phase::idle);
    src.take_headers_read();
    zip_file_t* f = zip_fopen_index_encrypted(za, i, flags, password);
    src.set_phase(Source::Phase::idle);
    const std::vector<std::uint64_t> headers = src.take_headers_read();
    if (f == nullptr) {
        const zip_error_t* err = zip_get_error(za);
        return fail(ziperr::reader_error(zip_error_code_zip(err), zip_error_code_system(err), ziperr::Stage::entry));
    }
    for (const std::uint64_t at : headers) {
        std::uint8_t sig[zipdir::LocalHeader::kSignature.size()];
        const ssize_t n = src.read_at(sig, at);
        if (n != sizeof sig || !std::equal(std::begin(sig), std::end(sig), zipdir::LocalHeader::kSignature.begin())) {
            zip_fclose(f);
            if (n < 0) return fail(ziperr::reader_error(ZIP_ER_READ, src.read_errno(), ziperr::Stage::entry));
            return fail(FailureKind::damaged, ziperr::kBadLocalHeader);
        }
    }
    return f;
}

// What listing and extraction both refuse about entry i: a damaged local
// header. `checked` tells whether the header was checked here; where the
// reader could not place it, libzip's opening (with its signature check)
// has to do it.
static Result<bool> refuse_entry(Reader::State& s, std::uint64_t i, const zip_stat_t& st) {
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
        // The raw bytes: no password or decoder needed to reach the header.
        auto f = s_->open_file(i, true, ZIP_FL_COMPRESSED | ZIP_FL_ENCRYPTED, nullptr);
        if (!f) return fail(std::move(f).error());
        zip_fclose(*f);
    }
    return s_->describe(st);
}

// Whether read_plain's checks of the central directory pass for `st`: not
// encrypted, stored or DEFLATE, and a compressed size the content could have.
static bool plain_record(const zip_stat_t& st) {
    constexpr zip_uint64_t kNeeded =
        ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    if ((st.valid & kNeeded) != kNeeded || st.encryption_method != ZIP_EM_NONE) return false;
    if (st.comp_method == ZIP_CM_STORE) return st.comp_size == st.size;
    return st.comp_method == ZIP_CM_DEFLATE && st.comp_size <= deflate_bound(st.size);
}

void Reader::State::find_plain() {
    plain_found = true;
    if (!locals_read) read_locals(count());
    plain.assign(locals.size(), false);
    for (std::uint64_t i = 0; i < locals.size(); ++i) {
        const zip_stat_t st = stat(i);
        if (!plain_record(st)) continue;
        const auto at = local_header_of(i, st);
        plain[i] = at && at->has_value();
    }
}

struct PlainReader::Impl {
    const std::vector<DirectoryEntry>& locals;  // the Reader's, read only once found
    const std::vector<bool>& plain;
    Source src;
    Bytes raw;  // compressed bytes, the room reused

    Impl(const Reader::State& s, Fd fd)
        : locals(s.locals), plain(s.plain), src(std::move(fd), s.src.file_size()) {
        if (s.src.frame()) src.set_frame(*s.src.frame());
    }

    bool read_exactly(std::span<std::uint8_t> buf, std::uint64_t at) {
        return src.read_at(buf, at) == static_cast<ssize_t>(buf.size());
    }
};

PlainReader::PlainReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PlainReader::~PlainReader() = default;

bool PlainReader::read(std::uint64_t i, std::uint64_t max, Decompressor& inflate, Bytes& out) {
    Impl& m = *impl_;
    if (i >= m.plain.size() || !m.plain[i]) return false;
    const DirectoryEntry& e = m.locals[i];
    if (e.size > max) return false;
    // The local header as open_entry checks it, then the data where libzip
    // takes it to start: after the local (not the central) name and extra field.
    if (!check_local_header(m.src, e.header_at)) return false;
    std::uint8_t h[zipdir::LocalHeader::kFixedLen];
    if (!m.read_exactly(h, e.header_at)) return false;
    const auto lh = zipdir::read_local_fixed(h);
    if (!lh) return false;
    const std::uint64_t size = m.src.size();
    const std::uint64_t head = zipdir::LocalHeader::kFixedLen + std::uint64_t{lh->name_len} + lh->extra_len;
    if (!zipdir::within(e.header_at, head, size)) return false;
    const std::uint64_t data_at = e.header_at + head;
    if (!zipdir::within(data_at, e.compressed_size, size)) return false;
    // Stored content is read straight into out.
    Bytes& raw = e.method == ZIP_CM_STORE ? out : m.raw;
    try {
        if (e.compressed_size > raw.capacity()) raw.clear();  // nothing in it to keep
        raw.resize(static_cast<std::size_t>(e.compressed_size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!m.read_exactly(raw, data_at)) return false;
    if (e.method == ZIP_CM_DEFLATE && (!inflate.decompress_into(raw, e.size, out) || out.size() != e.size))
        return false;
    return crc32_update(0, out) == e.crc;
}

std::unique_ptr<PlainReader> Reader::plain_reader() {
    if (!s_->plain_found) s_->find_plain();
    const int fd = ::fcntl(s_->src.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    return std::unique_ptr<PlainReader>(new PlainReader(std::make_unique<PlainReader::Impl>(*s_, Fd(fd))));
}

bool Reader::read_plain(std::uint64_t i, std::uint64_t max, Decompressor& inflate, Bytes& out) {
    const zip_stat_t st = s_->stat(i);
    constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
    if ((st.valid & kNeeded) != kNeeded || st.size > max) return false;
    const EntryInfo info = s_->describe(st);
    if (info.encrypted || (info.method != ZIP_CM_STORE && info.method != ZIP_CM_DEFLATE)) return false;
    // More than the stream could take for its size: not read here.
    if (info.method == ZIP_CM_STORE ? st.comp_size != st.size : st.comp_size > deflate_bound(st.size)) return false;
    const auto checked = refuse_entry(*s_, i, st);
    if (!checked) return false;
    auto f = s_->open_file(i, !*checked, ZIP_FL_COMPRESSED, nullptr);
    if (!f) return false;
    // Stored content is read straight into out.
    Bytes& raw = info.method == ZIP_CM_STORE ? out : s_->raw;
    try {
        if (st.comp_size > raw.capacity()) raw.clear();  // nothing in it to keep
        raw.resize(static_cast<std::size_t>(st.comp_size));
    } catch (const std::bad_alloc&) {
        zip_fclose(*f);
        return false;
    }
    const auto read = read_raw(*f, raw, ziperr::Stage::content);
    zip_fclose(*f);
    if (!read) return false;
    if (info.method == ZIP_CM_DEFLATE && (!inflate.decompress_into(raw, st.size, out) || out.size() != st.size))
        return false;
    return crc32_update(0, out) == st.crc;
}

namespace {

// The local header libarchive reads in front of an entry's compressed
// bytes: the entry's method, general-purpose bits 1 and 2 (method options)
// and sizes, no encryption and no data descriptor. Sizes that do not fit in
// 32 bits go in a ZIP64 extra field.
std::vector<std::uint8_t> made_up_header(std::uint16_t method, std::uint16_t flags, std::uint32_t crc,
                                         std::uint64_t compressed, std::uint64_t size) {
    const bool big = compressed >= zipdir::kFromZip64 || size >= zipdir::kFromZip64;
    constexpr std::uint16_t kZip64Len = zipdir::kExtraHeaderLen + 16;  // size u64, compressed size u64
    zipdir::LocalHeader lh;
    lh.needed = 63;
    lh.flags = flags & 0x0006;
    lh.method = method;
    lh.date = 0x0021;  // 1980-01-01
    lh.crc = crc;
    lh.compressed_size = big ? zipdir::kFromZip64 : static_cast<std::uint32_t>(compressed);
    lh.size = big ? zipdir::kFromZip64 : static_cast<std::uint32_t>(size);
    lh.name_len = 1;
    lh.extra_len = big ? kZip64Len : 0;
    std::vector<std::uint8_t> h(zipdir::LocalHeader::kFixedLen + lh.name_len + lh.extra_len);
    ByteWriter w(h);
    lh.write(w);
    w.u8('x');
    if (big) {
        zipdir::write_extra_header(w, zipdir::kZip64Field, kZip64Len - zipdir::kExtraHeaderLen);
        w.u64(size);
        w.u64(compressed);
    }
    return h;
}

}  // namespace

// A WinZip AES entry, stored or DEFLATE: libzip gives its raw bytes
// (salt ‖ verifier ‖ ciphertext ‖ authentication code, no password), the
// salt and verifier are read here so that a wrong password fails at
// opening, and AesContent does the rest.
// `placed`: the reader's own reading of the record agrees with libzip's
// (and its local header was checked); else libzip's opening checks the
// header's signature.
Result<EntryStream> Reader::State::open_aes(std::uint64_t i, const zip_stat_t& st, const std::string& password,
                                            bool placed) {
    WzStrength strength = WzStrength::aes256;
    switch (st.encryption_method) {
    case ZIP_EM_AES_128: strength = WzStrength::aes128; break;
    case ZIP_EM_AES_192: strength = WzStrength::aes192; break;
    case ZIP_EM_AES_256: strength = WzStrength::aes256; break;
    default: return fail(FailureKind::unsupported_encryption, ziperr::kEncryptionNotSupported);
    }
    const std::size_t salt_len = wz_salt_len(strength);
    if (!(st.valid & ZIP_STAT_COMP_SIZE) || st.comp_size < salt_len + kWzVerifierLen + kWzTagLen)
        return fail(ziperr::reader_error(ZIP_ER_INCONS, 0, ziperr::Stage::content));
    // AE-1 stores the CRC-32, AE-2 stores 0 in its place. The version is in
    // the reader's own reading of the record (libzip does not tell it);
    // where that reading disagrees with libzip's, a CRC-32 other than 0
    // counts as stored.
    const bool ae1 = placed && i < locals.size() ? locals[i].aes_version == 1 : st.crc != 0;

    auto f = open_file(i, !placed, ZIP_FL_COMPRESSED | ZIP_FL_ENCRYPTED, nullptr);
    if (!f) return fail(std::move(f).error());
    auto impl = std::make_unique<EntryStream::Impl>();
    impl->f = *f;
    std::array<std::uint8_t, kWzHeaderLen> header{};  // the longest salt and the verifier
    const std::span<std::uint8_t> head = std::span(header).first(salt_len + kWzVerifierLen);
    if (auto r = read_raw(impl->f, head, ziperr::Stage::entry); !r) return fail(std::move(r).error());
    auto cipher = WzAesDecryptor::create(password, strength, head.first(salt_len),
                                         head.subspan(salt_len).first<kWzVerifierLen>());
    if (!cipher) return fail(std::move(cipher).error());
    if (!*cipher) return fail(FailureKind::wrong_password, ziperr::kWrongPassword);

    AesContent& c = impl->aes.emplace();
    c.cipher.emplace(std::move(**cipher));
    c.cipher_left = st.comp_size - (salt_len + kWzVerifierLen + kWzTagLen);
    c.declared = st.size;
    c.check_crc = ae1;
    c.want_crc = st.crc;
    if (st.comp_method == ZIP_CM_DEFLATE) c.inflater.emplace(st.size);
    constexpr std::uint64_t kAesChunk = 256 * 1024;
    c.chunk.resize(static_cast<std::size_t>(std::min(c.cipher_left, kAesChunk)));
    return EntryStream(std::move(impl));
}

Result<EntryStream> Reader::open_entry(std::uint64_t i, const std::optional<std::string>& password) {
    const zip_stat_t st = s_->stat(i);
    const EntryInfo info = s_->describe(st);
    if (!(st.valid & ZIP_STAT_COMP_METHOD) || !method_supported(info.method))
        return fail(FailureKind::unsupported, ziperr::kMethodNotSupported);
    if (info.encryption_unsupported) return fail(FailureKind::unsupported_encryption, ziperr::kEncryptionNotSupported);
    if (info.encrypted && !password) return fail(FailureKind::needs_password, ziperr::kPasswordRequired);
    const char* pw = info.encrypted ? password->c_str() : nullptr;
    // Checked here too, so that extraction refuses what listing refuses
    // (libzip does not read an empty entry's local header at all).
    const auto checked = refuse_entry(*s_, i, st);
    if (!checked) return fail(checked.error());
    const bool aes = info.encrypted && !info.traditional;
    if (aes && (info.method == ZIP_CM_STORE || info.method == ZIP_CM_DEFLATE))
        return s_->open_aes(i, st, *password, *checked);
    // libzip 1.7.3 checks a WinZip AES version 2 entry's CRC-32 against the
    // 0 stored for it and fails every such entry at its end; under the
    // other methods it decrypts them (and checks their authentication code)
    // and libarchive decodes.
    const bool own = libzip_decodes(info.method) && !aes;
    auto f = s_->open_file(i, !*checked, own ? 0 : ZIP_FL_COMPRESSED, pw);
    if (!f) return fail(std::move(f).error());
    auto impl = std::make_unique<EntryStream::Impl>();
    impl->f = *f;
    if (own) return EntryStream(std::move(impl));

    const std::uint64_t overhead = encryption_overhead(st.encryption_method);
    const std::uint64_t compressed = st.comp_size >= overhead ? st.comp_size - overhead : 0;
    std::uint16_t flags = 0;
    if (i < s_->locals.size()) flags = s_->locals[i].flags;
    impl->header = made_up_header(info.method, flags, st.crc, compressed, st.size);
    impl->chunk.resize(64 * 1024);
    impl->a = archive_read_new();
    if (impl->a == nullptr) return fail(ziperr::reader_error(ZIP_ER_MEMORY, 0, ziperr::Stage::entry));
    archive_read_support_format_zip_streamable(impl->a);
    // WinZip AES version 2 stores no CRC-32: its authentication code,
    // checked by libzip, stands for it.
    if (info.encrypted && !info.traditional && st.crc == 0) archive_read_set_options(impl->a, "zip:ignorecrc32");
    archive_entry* entry = nullptr;
    if (archive_read_open(impl->a, impl.get(), nullptr, &EntryStream::Impl::feed, nullptr) != ARCHIVE_OK ||
        archive_read_next_header(impl->a, &entry) != ARCHIVE_OK) {
        if (impl->zip_failed) return fail(impl->zip_error);
        const char* why = archive_error_string(impl->a);
        return fail(FailureKind::unsupported, why != nullptr ? std::string(why) : std::string(ziperr::kMethodNotSupported));
    }
    return EntryStream(std::move(impl));
}

}  // namespace vl::zipread
