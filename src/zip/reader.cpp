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
#include "zip/reader.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/cursor.hpp"
#include "base/io/read.hpp"
#include "base/messages.hpp"
#include "zip/directory.hpp"
#include "zip/errors.hpp"
#include "zip/libzip_source.hpp"
#include "base/entry_names.hpp"

namespace vl::zipread {
namespace {

using zipdir::DirectoryEntry;

// The reader's own reading of the directory goes in windows of this size;
// one holds the longest central header, so every window reads at least one.
constexpr std::size_t kWindow = 256 * 1024;
static_assert(kWindow >= zipdir::CentralHeader::kMaxLen);

}  // namespace

struct Reader::State {
    Source src;
    zip_t* za = nullptr;

    // The reader's own reading of the central directory, made on first use;
    // empty when it found no directory that libzip's count agrees with.
    bool locals_read = false;
    std::vector<DirectoryEntry> locals;
    int locals_errno = 0;  // a read error met while reading them
    int io_errno = 0;      // the first read error of the current reading

    State(Fd fd, std::uint64_t size) : src(std::move(fd), size) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (za != nullptr) zip_discard(za);  // frees the libzip source too
    }

    // Shows libzip (and the reader's own reading) the archive as the first
    // end record that checks out places it (zipdir::frame_archive); where
    // none does, the file as it is, for libzip to say what is wrong. A read
    // error is the archive's failure (its system error code).
    int frame() {
        int read_error = 0;
        const auto framing = zipdir::frame_archive(src.file_size(), [&](std::span<std::uint8_t> buf, std::uint64_t at) {
            const ssize_t n = src.read_file_at(buf, at);
            if (n < 0 && read_error == 0) read_error = src.read_errno();
            return n == static_cast<ssize_t>(buf.size());
        });
        if (read_error != 0) return read_error;
        if (!framing) return 0;
        Source::Frame f;
        f.base = framing->base;
        f.body_end = framing->end_at;
        f.gap = framing->fake_locator ? zipdir::Zip64Locator::kLen : 0;
        const zipdir::EndRecord& e = framing->end;
        ByteWriter w(f.end);
        w.bytes(zipdir::EndRecord::kSignature);
        w.u16(e.disk);
        w.u16(e.directory_disk);
        w.u16(e.entries_here);
        w.u16(e.entries);
        w.u32(e.directory_size);
        w.u32(e.directory_offset);
        w.u16(0);  // no comment
        src.set_frame(f);
        return 0;
    }

    // Entry i as the central directory describes it (nothing valid if i is out of range).
    zip_stat_t stat(std::uint64_t i) const;
    EntryInfo describe(const zip_stat_t& st) const;
    Result<zip_file_t*> open_file(std::uint64_t i, bool check_signature);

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
        const std::uint64_t size = src.size();
        if (!zipdir::within(place.offset, place.size, size)) return false;
        out.clear();
        out.reserve(zipdir::reservable_entries(place));
        std::vector<std::uint8_t> window;
        const std::uint64_t end = place.offset + place.size;
        for (std::uint64_t at = place.offset; end - at >= zipdir::CentralHeader::kFixedLen;) {
            window.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, end - at)));
            if (!read_exactly(window, at)) return false;
            const zipdir::RunRead run = zipdir::read_central_run(window, out);
            // No record read from a window that ends the directory: the next
            // one runs past the directory's end.
            if (run.bad || run.used == 0) return false;
            at += run.used;
        }
        return true;
    }

    // Finds the central directory the way libzip does (the end records in
    // the file's last kEndSearchLen bytes, tried from the first) and keeps
    // the first one that reads as `count` records.
    void read_locals(std::uint64_t count) {
        locals_read = true;
        io_errno = 0;
        find_locals(count);
        // A failed read is the archive's failure, not a reason to look elsewhere.
        if (io_errno != 0) {
            locals_errno = io_errno;
            locals.clear();
        }
        // The headers the entry phase watches for when the readings disagree.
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

    // Refuses what libzip's open refuses about a local header at `at`, with
    // libzip's texts (a header that starts or has its length fields past
    // the end: "Invalid argument" from the seek there; one cut off before
    // its length fields end: "unexpected end of file"), then checks what
    // libzip leaves unchecked: the signature, and that the name and extra
    // field end within the file.
    Result<void> check_local_header(std::uint64_t at) {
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
        return fail(ziperr::kBadLocalHeader);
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
    Fd fd(open_for_reading(path));
    if (fd.fd < 0) return os_failure(msg::kCannotOpen, errno);
    struct stat st{};
    if (::fstat(fd.fd, &st) != 0) return os_failure(msg::kCannotOpen, errno);
    // A folder opens on POSIX; it must fail where opening fails elsewhere.
    if (S_ISDIR(st.st_mode)) return os_failure(msg::kCannotOpen, EISDIR);
    auto s = std::make_unique<State>(std::move(fd), static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size));

    if (const int e = s->frame(); e != 0)
        return fail(std::string(msg::kNotZip) + ziperr::reader_error(ZIP_ER_READ, e, ziperr::Stage::archive));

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
    const bool flagged = src.utf8_flag_hidden(raw_name, (st.valid & ZIP_STAT_CRC) ? st.crc : 0);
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
    src.set_phase(check_signature ? Source::Phase::entry : Source::Phase::idle);
    src.take_headers_read();
    zip_file_t* f = zip_fopen_index(za, i, 0);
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
