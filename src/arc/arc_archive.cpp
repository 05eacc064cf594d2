#include "arc/arc_archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <deque>
#include <thread>
#include <unordered_map>
#include <utility>

#include "arc/bounds.hpp"
#include "arc/detect.hpp"
#include "arc/input.hpp"
#include "arc/rar5_crypt.hpp"
#include "arc/utf8_locale.hpp"
#include "base/entry_names.hpp"
#include "base/io/read.hpp"
#include "base/messages.hpp"
#include "base/paths.hpp"
#include "unpack/extract.hpp"

namespace vl::arc {
namespace {

struct ArchiveFree {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
};

// What one opened archive needs: libarchive's handle reading from our input.
struct Opened {
    std::vector<std::string> volumes;
    std::unique_ptr<Input> input;  // fixed in place: libarchive points at it
    std::unique_ptr<archive, ArchiveFree> a;
    Kind kind = Kind::none;
    std::string_view label;
    bool store = false;
    std::string single_name;  // the entry name of a single compressed file
    bool resynced = false;    // headers were passed over to find the next good one: damage
    // A compressed stream of no bytes is a single empty file; libarchive
    // has no entry to give for it (its raw reader wants a byte), so this one
    // stands in, and the archive is at its end once it has been given.
    std::unique_ptr<archive_entry, EntryFree> empty_single;
    std::vector<bool> rar5_encrypted;  // per entry of a RAR 5, in order (rar5_crypt.hpp)
    std::size_t headers_read = 0;      // entries given so far; the current one is the last

    bool compressed_kind() const {
        return kind == Kind::gzip || kind == Kind::bzip2 || kind == Kind::xz || kind == Kind::zstd || kind == Kind::lz4;
    }
    bool encrypting_format() const { return kind == Kind::sevenzip || kind == Kind::rar || kind == Kind::rar5; }
};

std::string_view label_of(Kind k) {
    switch (k) {
        case Kind::sevenzip: return msg::kLabel7z;
        case Kind::rar: return msg::kLabelRar;
        case Kind::rar5: return msg::kLabelRar5;
        case Kind::tar: return msg::kLabelTar;
        case Kind::gzip: return msg::kLabelGzip;
        case Kind::bzip2: return msg::kLabelBzip2;
        case Kind::xz: return msg::kLabelXz;
        case Kind::zstd: return msg::kLabelZstd;
        case Kind::lz4: return msg::kLabelLz4;
        case Kind::iso: return msg::kLabelIso;
        case Kind::cpio: return msg::kLabelCpio;
        case Kind::cab: return msg::kLabelCab;
        case Kind::zip: return msg::kLabelZipEntry;
        case Kind::none: break;
    }
    return msg::kLabelUnknown;
}


// The 7z signature header: the signature and version, the start header's
// CRC, then where the next header lies (after this header) and its size.
struct SevenZipStart {
    static constexpr std::size_t kLen = 32;
    static constexpr std::size_t kNextOffsetAt = 12;
    static constexpr std::size_t kNextSizeAt = 20;
};

std::uint64_t le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// A split 7z is one byte stream cut into pieces; its start header says how
// long the whole is, so a missing piece shows before anything is read.
Result<void> check_7z_length(const std::vector<std::string>& set, std::uint64_t total) {
    if (set.size() == 1 && next_volume(set).empty()) return {};
    Fd f(open_for_reading(set.front()));
    if (f.fd < 0) return os_failure(msg::kCannotOpen, errno);
    std::uint8_t head[SevenZipStart::kLen] = {};
    auto got = read_full(f.fd, head, 0);
    if (!got) return fail(std::move(got).error());
    if (*got < SevenZipStart::kLen) return fail(FailureKind::damaged, msg::kArcDamaged);
    const std::uint64_t off = le64(head + SevenZipStart::kNextOffsetAt), size = le64(head + SevenZipStart::kNextSizeAt);
    // Each at most the total first, so that the sum cannot wrap.
    if (off > total || size > total || SevenZipStart::kLen + off + size > total)
        return fail(FailureKind::not_found, msg::arc_missing_volume(next_volume(set)));
    return {};
}

// The outer compressions Input decodes on its own thread: a stream that is
// read from start to end (a compressed tar or a single compressed file).
Codec codec_of(Kind k) {
    switch (k) {
        case Kind::gzip: return Codec::gzip;
        case Kind::zstd: return Codec::zstd;
        case Kind::xz: return Codec::xz;
        case Kind::bzip2: return Codec::bzip2;
        default: return Codec::none;
    }
}

Result<Opened> open_archive(const std::string& path, const std::optional<std::string>& password, bool raw_only) {
    Opened o;
    auto set = volume_set(path);
    if (!set) return fail(std::move(set).error());
    o.volumes = std::move(*set);
    const Located where = locate(o.volumes.front());
    o.kind = where.kind;
    if (o.kind == Kind::none) {
        if (Fd f(open_for_reading(o.volumes.front())); f.fd < 0) return os_failure(msg::kCannotOpen, errno);
        return fail(FailureKind::not_archive, msg::kArcUnknown);
    }
    o.label = label_of(o.kind);
    o.store = o.kind == Kind::tar || o.kind == Kind::iso || o.kind == Kind::cpio;
    if (o.compressed_kind()) o.single_name = std::string(paths::without_suffix(paths::file_name(path)));  // "notes.txt.gz" -> "notes.txt"

    auto in = Input::open(o.volumes, codec_of(o.kind), where.offset);
    if (!in) return fail(std::move(in).error());
    o.input = std::make_unique<Input>(std::move(*in));
    if (o.kind == Kind::rar5) {
        auto crypt = rar5_crypt(o.volumes, where.offset);
        if (!crypt) return fail(std::move(crypt).error());
        if (crypt->headers) return fail(FailureKind::unsupported_encryption, msg::kArcEncrypted);
        o.rar5_encrypted = std::move(crypt->files);
    }
    if (o.kind == Kind::sevenzip)
        if (auto r = check_7z_length(o.volumes, o.input->total_size()); !r) return fail(std::move(r).error());
    // What libarchive would trust of a 7z header or an ISO's directory tree
    // is checked first: neither may cost more memory than the archive's
    // bytes can describe, nor a walk that never ends.
    if (o.kind == Kind::sevenzip || o.kind == Kind::iso) {
        const Input& in = *o.input;
        const ReadAt read = [&in](std::uint64_t at, std::span<std::uint8_t> out) { return in.read_at(at, out); };
        auto r = o.kind == Kind::sevenzip ? check_7z_counts(read, in.total_size())
                                          : check_iso_continuations(read, in.total_size());
        if (!r) return fail(std::move(r).error());
    }

    // Only the format the first bytes named is enabled: nothing is read as
    // a format it was not meant as, and libarchive's other readers (mtree,
    // which opens files named inside it, among them) never run.
    o.a.reset(archive_read_new());
    if (!o.a) return fail(FailureKind::out_of_memory, msg::kOutOfMemory);
    archive* a = o.a.get();
    // gzip, zstd, xz and bzip2 are decoded by Input, ahead of the walk; lz4
    // (and a compression inside the decoded bytes) by libarchive's filters,
    // which use the libraries libarchive links (never an outside program).
    const auto filters = [a] {
        archive_read_support_filter_bzip2(a);
        archive_read_support_filter_xz(a);
        archive_read_support_filter_zstd(a);
        archive_read_support_filter_lz4(a);
        archive_read_support_format_empty(a);  // a stream of no bytes (see Opened::empty_single)
    };
    switch (raw_only ? Kind::none : o.kind) {
        case Kind::none:
            filters();
            archive_read_support_format_raw(a);
            break;
        case Kind::sevenzip: archive_read_support_format_7zip(a); break;
        case Kind::rar: archive_read_support_format_rar(a); break;
        case Kind::rar5: archive_read_support_format_rar5(a); break;
        case Kind::tar: archive_read_support_format_tar(a); break;
        case Kind::iso: archive_read_support_format_iso9660(a); break;
        case Kind::cpio: archive_read_support_format_cpio(a); break;
        case Kind::cab: archive_read_support_format_cab(a); break;
        // A ZIP reaches here split into volumes or after a stub, which the
        // ZIP reader does not read; libarchive's finds it from its end.
        case Kind::zip: archive_read_support_format_zip_seekable(a); break;
        default:
            filters();
            archive_read_support_format_tar(a);
            archive_read_support_format_cpio(a);
            archive_read_support_format_iso9660(a);
            archive_read_support_format_raw(a);
            break;
    }
    if (password) archive_read_add_passphrase(a, password->c_str());
    if (o.input->attach(a) != ARCHIVE_OK) return fail(FailureKind::damaged, msg::kArcDamaged);
    return o;
}

// The next header; ARCHIVE_WARN (a name libarchive could not convert, for
// instance) still gives a usable entry. A damaged header is passed over
// for the next good one, as the tar tools do, and leaves o.resynced set.
int next_header(Opened& o, archive_entry** e) {
    if (o.empty_single) return ARCHIVE_EOF;  // libarchive is past its end already
    for (int tries = 0;; ++tries) {
        const int rc = archive_read_next_header(o.a.get(), e);
        if (rc == ARCHIVE_RETRY) o.resynced = true;
        if (rc == ARCHIVE_RETRY && tries < 8) continue;
        const int got = rc == ARCHIVE_WARN ? ARCHIVE_OK : rc;
        if (got == ARCHIVE_OK) ++o.headers_read;
        return got;
    }
}

// A "compressed" file that no decompressor took: libarchive's raw reader
// would hand over the bytes as they are.
bool raw_uncompressed(const Opened& o) {
    return archive_format(o.a.get()) == ARCHIVE_FORMAT_RAW && archive_filter_count(o.a.get()) <= 1 &&
           !o.input->decodes();
}

// Opens the archive and reads its first header into `e`, giving the code of
// that read. libarchive reads a stream of zero blocks as an empty tar; when
// a compressed file turns out to be one, it is a single compressed file of
// zeros (a disk image, say), and is opened again as that.
Result<Opened> open_first(const std::string& path, const std::optional<std::string>& password, archive_entry** e,
                          int& rc) {
    auto o = open_archive(path, password, false);
    if (!o) return o;
    rc = next_header(*o, e);
    if (rc == ARCHIVE_EOF && o->compressed_kind() && (archive_format(o->a.get()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR) {
        o = open_archive(path, password, true);
        if (!o) return o;
        rc = next_header(*o, e);
    }
    if (rc == ARCHIVE_EOF && o->compressed_kind() && archive_format(o->a.get()) == ARCHIVE_FORMAT_EMPTY) {
        o->empty_single.reset(archive_entry_new());
        if (!o->empty_single) return fail(FailureKind::out_of_memory, msg::kOutOfMemory);
        archive_entry_set_filetype(o->empty_single.get(), AE_IFREG);
        archive_entry_set_size(o->empty_single.get(), 0);
        *e = o->empty_single.get();
        rc = ARCHIVE_OK;
    }
    return o;
}

// The whole-command failure when the archive cannot be walked at all.
Failure open_failure(const Opened& o) {
    archive* a = o.a.get();
    if (o.encrypting_format()) {
        // libarchive says that a 7z header is encrypted only in its English
        // text (its errno is the generic ARCHIVE_ERRNO_MISC): read here, where
        // the error arises, and nowhere downstream.
        const char* why = archive_error_string(a);
        // libarchive's RAR reader says "encryption" where its 7z reader says "encrypted".
        if (archive_read_has_encrypted_entries(a) > 0 || (why && std::string_view(why).find("encrypt") != std::string_view::npos))
            return Failure{FailureKind::unsupported_encryption, 0, std::string(msg::kArcEncrypted)};
    }
    if (raw_uncompressed(o)) return Failure{FailureKind::not_archive, 0, std::string(msg::kArcUnknown)};
    if ((o.kind == Kind::rar || o.kind == Kind::rar5) && o.volumes.size() > 1) {
        if (const std::string next = next_volume(o.volumes); !next.empty())
            return Failure{FailureKind::not_found, 0, msg::arc_missing_volume(next)};
    }
    return Failure{FailureKind::damaged, 0, std::string(msg::kArcDamaged)};
}

// An entry's name as stored, and whether it is known to be UTF-8 (the
// formats that store UTF-16 or UTF-8, and a single compressed file, named
// after the archive file).
struct RawName {
    std::string_view bytes;
    bool utf8 = false;
};
RawName raw_name(const Opened& o, archive_entry* e) {
    if (archive_format(o.a.get()) == ARCHIVE_FORMAT_RAW || o.empty_single) return {o.single_name, true};
    const char* p = archive_entry_pathname(e);
    if (p == nullptr) p = archive_entry_pathname_utf8(e);
    return {p ? std::string_view(p) : std::string_view{}, o.kind == Kind::sevenzip || o.kind == Kind::rar5};
}

// The listed name of an entry: stored bytes decoded as the ZIP names are
// (unmarked ones from `names`), directories ending in "/".
std::string listed_name(std::string_view raw, bool utf8, bool folder, entry_names::NameEncoding names) {
    std::string name = entry_names::decode_entry_name(raw, utf8, names);
    if (folder && !entry_names::is_directory_name(name)) name += '/';
    return name;
}

std::string entry_name(const Opened& o, archive_entry* e, entry_names::NameEncoding names) {
    const RawName raw = raw_name(o, e);
    return listed_name(raw.bytes, raw.utf8, archive_entry_filetype(e) == AE_IFDIR, names);
}

// The encoding of an archive's unmarked names, guessed from all of them: a
// walk over the headers only.
Result<entry_names::NameEncoding> guess_names(const std::string& path, const std::optional<std::string>& password,
                                          OpContext& ctx);

bool is_dir(unsigned type, const std::string& name) {
    return type == AE_IFDIR || entry_names::is_directory_name(name);
}

// The size an entry declares, when it declares one: the header's, or for a
// single gzip file the trailer's when that is exact.
std::optional<std::uint64_t> declared_size(const Opened& o, archive_entry* e) {
    if (archive_format(o.a.get()) == ARCHIVE_FORMAT_RAW) {
        if (o.input->gzip() && o.input->gzip_claimed_size() != 0) return o.input->gzip_claimed_size();
        return std::nullopt;
    }
    if (!archive_entry_size_is_set(e)) return std::nullopt;
    const la_int64_t s = archive_entry_size(e);
    return s < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(s));
}

bool encrypted_entry(const Opened& o, archive_entry* e) {
    const std::size_t at = o.headers_read - 1;
    if (o.kind == Kind::rar5 && o.headers_read > 0 && at < o.rar5_encrypted.size() && o.rar5_encrypted[at]) return true;
    return o.encrypting_format() && archive_entry_is_encrypted(e);
}

// A RAR's encrypted entries are refused one by one, its other entries read
// as usual; its listing is refused as a whole only when every file in it is
// encrypted. A 7z's encryption covers whole streams: refused as a whole.
bool refused_alone(const Opened& o) { return o.kind == Kind::rar || o.kind == Kind::rar5; }

// How the data of an entry ended: read whole, or the failure that stopped
// it (a failed check, other damage, more bytes than the header declared);
// `open` while the rest is still to be read.
enum class DataEnd : std::uint8_t { open, whole, check, damaged, forged, encrypted };

// A failed read of entry data: a failed check (CRC, checksum) or other damage.
DataEnd data_failure(const Opened& o) {
    if (o.input->check_failed()) return DataEnd::check;
    // libarchive gives every failed check the generic errno and tells a CRC
    // or checksum from other damage only in its English text: classified
    // here, once, where the read fails.
    std::string why = archive_error_string(o.a.get()) ? archive_error_string(o.a.get()) : "";
    for (char& c : why) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (why.find("crc") != std::string::npos || why.find("checksum") != std::string::npos) return DataEnd::check;
    return DataEnd::damaged;
}

// The line of an entry whose data did not end whole.
std::string data_failure_line(DataEnd end, const std::string& name) {
    if (end == DataEnd::encrypted) return msg::line_zip_encryption(name);
    return end == DataEnd::check ? msg::line_crc(name) : msg::line_damaged(name);
}

// What the walk needs of an entry besides its data: everything but the
// decoded name, so that an entry read before the names' encoding is known
// can be named later.
struct HeaderFacts {
    std::string raw;   // the name as stored
    bool utf8 = false;  // of the name and the link target
    unsigned type = 0;  // archive_entry_filetype
    bool hardlink = false;
    std::string link;  // a symbolic or hard link's target as stored
    std::optional<std::uint64_t> declared;
    std::uint32_t perm = 0;
    std::optional<std::int64_t> mtime;
    bool content_later = false;  // an empty member of a cpio link set: its content comes with a later one

    // Whether the names' encoding changes what this entry is called or
    // where its link points.
    bool needs_encoding() const {
        return !utf8 && (!entry_names::is_ascii(raw) || ((type == AE_IFLNK || hardlink) && !entry_names::is_ascii(link)));
    }
    std::string name(entry_names::NameEncoding names) const { return listed_name(raw, utf8, type == AE_IFDIR, names); }
};

HeaderFacts facts_of(const Opened& o, archive_entry* e) {
    HeaderFacts f;
    const RawName raw = raw_name(o, e);
    f.raw = raw.bytes;
    f.utf8 = raw.utf8;
    f.type = archive_entry_filetype(e);
    if (const char* to = archive_entry_hardlink(e); to != nullptr) {
        f.hardlink = true;
        f.link = to;
    } else if (f.type == AE_IFLNK) {
        const char* to = archive_entry_symlink(e);
        if (to == nullptr) to = archive_entry_symlink_utf8(e);
        if (to != nullptr) f.link = to;
    }
    f.declared = declared_size(o, e);
    f.perm = static_cast<std::uint32_t>(archive_entry_perm(e)) & 07777;
    if (archive_entry_mtime_is_set(e)) f.mtime = archive_entry_mtime(e);
    f.content_later = !f.hardlink && f.declared == 0 && archive_entry_nlink(e) > 1 &&
                      (archive_format(o.a.get()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_CPIO;
    return f;
}

// The names' encoding guessed on a thread of its own, by a second walk over
// the headers, while the extraction walks on. Stopped and waited for when
// dropped.
class GuessAhead {
public:
    GuessAhead(std::string path, std::optional<std::string> password)
        : thread_([this, path = std::move(path), password = std::move(password)] {
              Utf8Locale locale;
              OpContext ctx({}, &stop_);
              result_ = guess_names(path, password, ctx);
          }) {}
    ~GuessAhead() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    GuessAhead(const GuessAhead&) = delete;
    GuessAhead& operator=(const GuessAhead&) = delete;

    Result<entry_names::NameEncoding> wait() {
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    std::atomic<bool> stop_{false};
    Result<entry_names::NameEncoding> result_ = entry_names::NameEncoding::kUtf8;
    std::thread thread_;  // last: started once the rest is in place
};

}  // namespace

Result<std::vector<ArchEntry>> list(const std::string& path, const std::optional<std::string>& password,
                                    OpContext& ctx, entry_names::NameEncoding names, entry_names::NameEncoding* chosen,
                                    std::string* damaged) {
    Utf8Locale locale;
    archive_entry* e = nullptr;
    int rc = ARCHIVE_OK;
    auto opened = open_first(path, password, &e, rc);
    if (!opened) return fail(std::move(opened).error());
    Opened& o = *opened;
    std::vector<ArchEntry> entries;
    entry_names::NameGuess guess;
    struct Redo {
        std::size_t index;
        std::string raw;
        bool dir;
    };
    std::vector<Redo> redo;  // entries with unmarked names that need a guess
    std::optional<std::size_t> cut_at;  // damage met after this many entries
    std::size_t encrypted = 0, plain_files = 0;
    for (bool have = true;; have = false) {
        if (ctx.cancelled()) return cancelled_failure();
        if (!have) rc = next_header(o, &e);
        if (o.resynced && !cut_at) cut_at = entries.size();
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) {
            if (entries.empty()) return fail(open_failure(o));
            if (!cut_at) cut_at = entries.size();  // what was read stays listed
            break;
        }
        if (encrypted_entry(o, e)) {
            if (!refused_alone(o)) return fail(FailureKind::unsupported_encryption, msg::kArcEncrypted);
            ++encrypted;
        } else if (archive_entry_filetype(e) == AE_IFREG) {
            ++plain_files;
        }
        if (raw_uncompressed(o)) return fail(FailureKind::not_archive, msg::kArcUnknown);
        // A header without a name is no entry: damage, passed over as the
        // tar tools pass it.
        if (raw_name(o, e).bytes.empty()) {
            if (!cut_at) cut_at = entries.size();
            continue;
        }
        ArchEntry entry;
        // Named for now as if alone; the names are decoded again below
        // once all of them have been seen.
        entry.name = entry_name(o, e, names);
        const RawName raw = raw_name(o, e);
        if (names == entry_names::NameEncoding::kAuto && !raw.utf8 && !entry_names::is_ascii(raw.bytes)) {
            guess.add(raw.bytes);
            redo.push_back({entries.size(), std::string(raw.bytes), archive_entry_filetype(e) == AE_IFDIR});
        }
        const bool dir = is_dir(archive_entry_filetype(e), entry.name);
        entry.original_size = dir ? 0 : declared_size(o, e).value_or(0);
        entry.algo = dir ? 0 : 1;
        entry.algo_label = dir ? msg::kLabelFolder : o.label;
        entry.store = !dir && o.store;
        entries.push_back(std::move(entry));
        ctx.report("list", o.input->consumed(), o.input->total_size(), entries.back().name);
    }
    if (encrypted > 0 && plain_files == 0) return fail(FailureKind::unsupported_encryption, msg::kArcEncrypted);
    if (chosen) *chosen = names;
    if (names == entry_names::NameEncoding::kAuto) {
        const entry_names::NameEncoding guessed = guess.result();
        if (chosen) *chosen = guessed;
        for (const Redo& r : redo) {
            entries[r.index].name = listed_name(r.raw, false, r.dir, guessed);
        }
    }
    for (ArchEntry& entry : entries) entry.danger = entry_names::is_dangerous_name(entry.name);
    if (damaged) {
        damaged->clear();
        if (cut_at)
            *damaged = msg::line_damaged_after(*cut_at > 0 ? std::string_view(entries[*cut_at - 1].name)
                                                            : paths::file_name(path));
    }
    return entries;
}

namespace {

// The pipeline's reader of an archive walked through libarchive.
//
// Requested names of ASCII only match the same entries whatever the
// encoding (no other byte decodes to ASCII). Others need the guess a listing
// makes from all the names. Until it is known, the entries whose names it
// decides are held back (their data read into memory, at most kHoldBytes in
// all) while the walk gathers the names itself: a walk that reaches the end
// has the guess without a second one. Where it is needed sooner (the data
// held would pass the bound, a read fails for good), a second walk over the
// headers makes it; it starts once half the bound is taken, so that it is
// well on its way when the bound is met. Held entries then go out in archive
// order, before the entry that needed the guess.
class ArcWalk final : public unpack::WalkReader {
public:
    ArcWalk(std::string path, std::optional<std::string> password, OpContext& ctx,
            entry_names::NameEncoding encoding, bool guessing)
        : path_(std::move(path)), password_(std::move(password)), ctx_(ctx), encoding_(encoding),
          guessing_(guessing), data_(*this) {}

    // Opens the archive and reads its first header.
    Result<void> open() {
        auto opened = open_first(path_, password_, &e_, rc_);
        if (!opened) return fail(std::move(opened).error());
        o_ = std::move(*opened);
        return {};
    }

    unpack::NameRule name_rule() const override { return unpack::NameRule::foreign; }
    std::optional<std::string> damaged_at() const override {
        // A single compressed file has no entries after its one.
        if (!damage_ || (o_.a && archive_format(o_.a.get()) == ARCHIVE_FORMAT_RAW)) return std::nullopt;
        if (*damage_) return (*damage_)->name(encoding_);
        return std::string(paths::file_name(path_));
    }
    std::uint64_t consumed() const override { return o_.input->consumed(); }
    std::uint64_t total() const override { return o_.input->total_size(); }

    Result<void> rewind() override {
        // The names are decoded the second time as the first: a guess still
        // open is made now.
        if (auto r = settle(false); !r) return r;
        queue_.clear();
        first_ = true;
        finished_ = died_ = false;
        current_.reset();
        current_whole_ = current_failed_ = false;
        last_whole_.reset();
        damage_.reset();
        o_.a.reset();  // before the input it reads from
        o_.input.reset();
        return open();
    }

    Result<std::optional<unpack::WalkEntry>> next() override {
        while (queue_.empty() && !finished_)
            if (auto r = step(); !r) return fail(std::move(r).error());
        if (queue_.empty()) return std::optional<unpack::WalkEntry>();
        Held h = std::move(queue_.front());
        queue_.pop_front();
        unpack::WalkEntry out;
        out.name = h.facts.name(encoding_);
        out.facts = facts(h.facts);
        data_.reset(out.name, std::move(h));
        out.data = &data_;
        return std::optional<unpack::WalkEntry>(std::move(out));
    }

private:
    // Bytes of an entry held in memory: `len` bytes from `from` in the held
    // data go to offset `at` of the content.
    struct Part {
        std::uint64_t at = 0;
        std::size_t from = 0;
        std::size_t len = 0;
    };

    // An entry met, with the data read so far: all of it (`end` says how it
    // ended), or where `end` is open, the first part, the rest still in the
    // archive (only for the last entry queued). Holes take no memory: only
    // the bytes of the data are held, with where they go.
    struct Held {
        HeaderFacts facts;
        Bytes data;
        std::vector<Part> parts;
        std::uint64_t next = 0;  // where the content read so far ends, or once whole, its length
        DataEnd end = DataEnd::open;
    };

    // One read of the current entry's data: a block of bytes at `at`, or
    // how the data ended (a whole end: `at` is where it ends, past the last
    // block when the entry ends in a hole). libarchive keeps the bytes until
    // the next read.
    struct Block {
        std::uint64_t at = 0;
        std::span<const std::uint8_t> bytes;
        DataEnd end = DataEnd::open;
    };

    class Data final : public unpack::EntryData {
    public:
        explicit Data(ArcWalk& w) : w_(w) {}
        void reset(std::string name, Held h) {
            name_ = std::move(name);
            h_ = std::move(h);
            given_ = 0;
        }
        Result<unpack::Piece> next() override {
            // Held data that ended in a failure is not written at all.
            if (given_ < h_.parts.size() && (h_.end == DataEnd::open || h_.end == DataEnd::whole)) {
                const Part& p = h_.parts[given_++];
                return unpack::Piece{p.at, std::span<const std::uint8_t>(h_.data).subspan(p.from, p.len), false};
            }
            if (h_.end == DataEnd::open) {
                const Block b = w_.read_block(h_.facts, h_.next);
                if (b.end == DataEnd::open) {
                    h_.next = b.at + b.bytes.size();
                    return unpack::Piece{b.at, b.bytes, false};
                }
                h_.end = b.end;
                h_.next = std::max(h_.next, b.at);
            }
            if (h_.end != DataEnd::whole) return fail(FailureKind::damaged, data_failure_line(h_.end, name_));
            return unpack::Piece{h_.next, {}, true};
        }

    private:
        ArcWalk& w_;
        std::string name_;
        Held h_;
        std::size_t given_ = 0;  // held parts handed on
    };

    // A regular file's data, or a mode without any type bits, as some
    // writers store for plain files.
    static bool regular(unsigned type) { return type == AE_IFREG || type == 0; }

    // What the pipeline is told of an entry, its link target decoded as its
    // name is.
    unpack::EntryFacts facts(const HeaderFacts& f) const {
        unpack::EntryFacts out;
        out.kind = f.hardlink            ? unpack::EntryKind::hardlink
                   : regular(f.type)     ? unpack::EntryKind::file
                   : f.type == AE_IFDIR  ? unpack::EntryKind::folder
                   : f.type == AE_IFLNK  ? unpack::EntryKind::symlink
                                         : unpack::EntryKind::special;
        out.size = f.declared.value_or(0);
        if (f.perm != 0) out.mode = f.perm;  // 0: not stored (a file no one may read is never meant)
        out.mtime = f.mtime;
        out.content_later = f.content_later && regular(f.type);
        if (f.type == AE_IFLNK || f.hardlink) out.link = entry_names::decode_entry_name(f.link, f.utf8, encoding_);
        return out;
    }

    // The next block of the current entry's data from `done` on. Nothing
    // past the declared size is handed on; a read the archive cannot go on
    // after ends the walk.
    Block read_block(const HeaderFacts& f, std::uint64_t done) {
        const Block b = read_block_raw(f, done);
        if (b.end == DataEnd::whole) current_whole_ = true;
        if (b.end != DataEnd::open && b.end != DataEnd::whole) current_failed_ = true;
        if (died_ && !damage_) damage_ = last_whole_;
        return b;
    }

    Block read_block_raw(const HeaderFacts& f, std::uint64_t done) {
        if (o_.empty_single) return Block{0, {}, DataEnd::whole};
        const void* bytes = nullptr;
        std::size_t size = 0;
        la_int64_t at = 0;
        const int r = archive_read_data_block(o_.a.get(), &bytes, &size, &at);
        if (r != ARCHIVE_OK && r != ARCHIVE_EOF) {
            if (r == ARCHIVE_FATAL) finished_ = died_ = true;
            return Block{done, {}, data_failure(o_)};
        }
        if (r == ARCHIVE_EOF && (at < 0 || static_cast<std::uint64_t>(at) < done)) at = static_cast<la_int64_t>(done);
        if (at < 0 || static_cast<std::uint64_t>(at) < done) return Block{done, {}, DataEnd::damaged};  // out of order
        if (r == ARCHIVE_EOF) size = 0;
        const auto from = static_cast<std::uint64_t>(at);
        if (f.declared && (from > *f.declared || size > *f.declared - from)) return Block{done, {}, DataEnd::forged};
        if (r == ARCHIVE_EOF) return Block{from, {}, DataEnd::whole};
        return Block{from, std::span(static_cast<const std::uint8_t*>(bytes), size), DataEnd::open};
    }

    // Reads the current entry's data into h while the held data stays
    // within kHoldBytes; h.end says how far it got.
    Result<void> hold(Held& h) {
        if (h.end == DataEnd::encrypted) return {};  // refused without reading
        if (!regular(h.facts.type)) {
            h.end = DataEnd::whole;
            return {};
        }
        for (;;) {
            const Block b = read_block(h.facts, h.next);
            if (b.end != DataEnd::open) {
                h.end = b.end;
                h.next = std::max(h.next, b.at);  // past the last block when it ends in a hole
                break;
            }
            h.parts.push_back(Part{b.at, h.data.size(), b.bytes.size()});
            h.data.insert(h.data.end(), b.bytes.begin(), b.bytes.end());
            h.next = b.at + b.bytes.size();
            if (ctx_.cancelled()) return cancelled_failure();
            if (held_bytes_ + h.data.size() > kHoldBytes) return {};
        }
        // The bound counts what is held, not what growing it left spare.
        h.data.shrink_to_fit();
        h.parts.shrink_to_fit();
        return {};
    }

    // The guess is made (from the names seen when the walk went through,
    // else by the second walk) and the held entries queued under it.
    Result<void> settle(bool walked_all) {
        if (!guessing_) return {};
        Result<entry_names::NameEncoding> guessed = seen_.result();
        if (!walked_all) {
            if (!ahead_) ahead_.emplace(path_, password_);
            guessed = ahead_->wait();
        }
        if (!guessed) return fail(std::move(guessed).error());
        encoding_ = *guessed;
        guessing_ = false;
        ahead_.reset();
        for (Held& h : held_) queue_.push_back(std::move(h));
        held_.clear();
        held_bytes_ = 0;
        return {};
    }

    // Reads one more header and queues what can go out.
    Result<void> step() {
        if (ctx_.cancelled()) return cancelled_failure();
        if (!first_) rc_ = next_header(o_, &e_);
        // The entry before was read whole when its data came to its end, or
        // when the archive went on after it without a failure in its data.
        const bool went_on = rc_ == ARCHIVE_OK || rc_ == ARCHIVE_EOF;
        if (current_ && (current_whole_ || (went_on && !current_failed_))) last_whole_ = std::move(current_);
        current_.reset();
        current_whole_ = current_failed_ = false;
        // Damage is told where it is first met: headers passed over, or a
        // header or data the walk cannot go on after.
        if ((o_.resynced || (rc_ != ARCHIVE_OK && rc_ != ARCHIVE_EOF) || died_) && !damage_) damage_ = last_whole_;
        if (rc_ == ARCHIVE_EOF) {
            finished_ = true;
            return settle(true);
        }
        if (rc_ != ARCHIVE_OK) {
            if (first_) return fail(open_failure(o_));
            finished_ = died_ = true;  // the rest of the archive cannot be reached
            return settle(false);
        }
        const bool encrypted = encrypted_entry(o_, e_);
        if (encrypted && !refused_alone(o_)) return fail(FailureKind::unsupported_encryption, msg::kArcEncrypted);
        if (raw_uncompressed(o_)) return fail(FailureKind::not_archive, msg::kArcUnknown);
        Held h{facts_of(o_, e_), {}, {}, 0, encrypted ? DataEnd::encrypted : DataEnd::open};
        first_ = false;
        // A header without a name is no entry: damage, passed over as the
        // tar tools pass it.
        if (h.facts.raw.empty()) {
            if (!damage_) damage_ = last_whole_;
            return {};
        }
        current_ = h.facts;
        if (guessing_ && !h.facts.utf8) seen_.add(h.facts.raw);  // as the listing's guess takes them
        if (!guessing_ || !h.facts.needs_encoding()) {
            queue_.push_back(std::move(h));
            return {};
        }
        // A link named in ASCII whose target needs the guess waits for it
        // rather than be held: a later entry of the same name must not come
        // first.
        if (entry_names::is_ascii(h.facts.raw)) {
            if (auto r = settle(false); !r) return r;
            queue_.push_back(std::move(h));
            return {};
        }
        if (auto r = hold(h); !r) return r;
        if (h.end == DataEnd::open) {
            // Too much to hold: this one goes on once the rest is settled.
            if (auto r = settle(false); !r) return r;
            queue_.push_back(std::move(h));
            return {};
        }
        held_bytes_ += h.data.size();
        held_.push_back(std::move(h));
        if (died_) return settle(false);
        if (held_bytes_ > kHoldBytes / 2 && !ahead_) ahead_.emplace(path_, password_);
        return {};
    }

    static constexpr std::size_t kHoldBytes = std::size_t{16} << 20;

    Utf8Locale locale_;  // first: names are read under it from the start
    Opened o_;
    archive_entry* e_ = nullptr;
    int rc_ = ARCHIVE_OK;
    const std::string path_;
    const std::optional<std::string> password_;
    OpContext& ctx_;
    entry_names::NameEncoding encoding_;
    bool guessing_;
    entry_names::NameGuess seen_;
    std::optional<GuessAhead> ahead_;
    std::vector<Held> held_;
    std::size_t held_bytes_ = 0;
    std::deque<Held> queue_;          // ready to go out, in archive order
    bool first_ = true;
    bool finished_ = false;           // no more headers to read
    bool died_ = false;               // damage ended the walk early
    std::optional<HeaderFacts> current_;     // the entry whose data is being read
    bool current_whole_ = false;             // its data came to its end
    bool current_failed_ = false;            // a read of its data failed
    std::optional<HeaderFacts> last_whole_;  // the last entry read whole
    // Where damage was first met: after the entry read whole before it, or
    // (empty) before any.
    std::optional<std::optional<HeaderFacts>> damage_;
    Data data_;
};

}  // namespace

Result<std::unique_ptr<unpack::WalkReader>> open_walk(const std::string& path,
                                                      const std::optional<std::string>& password, OpContext& ctx,
                                                      entry_names::NameEncoding encoding) {
    const bool guessing = encoding == entry_names::NameEncoding::kAuto;
    auto walk = std::make_unique<ArcWalk>(path, password, ctx,
                                          guessing ? entry_names::NameEncoding::kUtf8 : encoding, guessing);
    if (auto r = walk->open(); !r) return fail(std::move(r).error());
    return std::unique_ptr<unpack::WalkReader>(std::move(walk));
}

Result<ExtractResult> extract(const std::string& path, const std::vector<std::string>& names,
                              const std::string& out_dir, const std::optional<std::string>& password, OpContext& ctx,
                              OnConflict on_conflict, entry_names::NameEncoding encoding, unpack::Output output) {
    // Requested names of ASCII only match the same entries whatever the
    // encoding (no other byte decodes to ASCII): they need no guess.
    if (encoding == entry_names::NameEncoding::kAuto &&
        std::all_of(names.begin(), names.end(), [](const std::string& n) { return entry_names::is_ascii(n); }))
        encoding = entry_names::NameEncoding::kUtf8;
    auto walk = open_walk(path, password, ctx, encoding);
    if (!walk) return fail(std::move(walk).error());
    return unpack::extract(**walk, names, out_dir, ctx, on_conflict, output);
}

namespace {

Result<entry_names::NameEncoding> guess_names(const std::string& path, const std::optional<std::string>& password,
                                          OpContext& ctx) {
    archive_entry* e = nullptr;
    int rc = ARCHIVE_OK;
    auto opened = open_first(path, password, &e, rc);
    if (!opened) return fail(std::move(opened).error());
    entry_names::NameGuess guess;
    // A damaged or encrypted archive fails in the walk that follows, with
    // its own message: the guess stops where the headers stop.
    for (bool have = true; rc == ARCHIVE_OK && !guess.full(); have = false) {
        if (ctx.cancelled()) return cancelled_failure();
        if (!have && (rc = next_header(*opened, &e)) != ARCHIVE_OK) break;
        const RawName raw = raw_name(*opened, e);
        if (!raw.utf8) guess.add(raw.bytes);
    }
    return guess.result();
}

}  // namespace

}  // namespace vl::arc
