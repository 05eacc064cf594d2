#include "arc/arc_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <thread>
#include <unordered_map>
#include <utility>

#include "arc/detect.hpp"
#include "arc/input.hpp"
#include "base/entry_names.hpp"
#include "base/io/read.hpp"
#include "base/messages.hpp"
#include "base/paths.hpp"

namespace vl::arc {
namespace {

// The holes of a sparse entry go to the sink in blocks of these.
constexpr std::array<std::uint8_t, 256 * 1024> kZeros{};

// libarchive converts names it knows the charset of (7z and RAR5 UTF-16 or
// UTF-8, pax UTF-8, Joliet UCS-2) to the charset of the current locale, and
// leaves names it does not know (tar, cpio, older RAR) as stored bytes.
// Under the process locale a C or GBK locale would mangle the first kind;
// a thread-local C.UTF-8 makes every converted name UTF-8, whatever the
// program's locale, and leaves the raw bytes for decode_entry_name.
class Utf8Locale {
public:
    Utf8Locale() {
        static const locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", locale_t{});
        if (utf8 != locale_t{}) old_ = uselocale(utf8);
    }
    ~Utf8Locale() {
        if (old_ != locale_t{}) uselocale(old_);
    }
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;

private:
    locale_t old_{};
};

struct ArchiveFree {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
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
        case Kind::none: break;
    }
    return msg::kLabelUnknown;
}


std::uint64_t le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// A split 7z is one byte stream cut into pieces; its start header says how
// long the whole is, so a missing piece shows before anything is read.
Result<void> check_7z_length(const std::vector<std::string>& set, std::uint64_t total) {
    if (set.size() == 1 && next_volume(set).empty()) return {};
    Fd f(open_for_reading(set.front()));
    if (f.fd < 0) return os_failure(msg::kCannotOpen, errno);
    std::uint8_t head[32] = {};
    auto got = read_full(f.fd, head, 0);
    if (!got) return fail(std::move(got).error());
    if (*got < 32) return fail(FailureKind::damaged, msg::kArcDamaged);
    const std::uint64_t off = le(head + 12, 8), size = le(head + 20, 8);
    if (off > total || size > total || 32 + off + size > total) return fail(FailureKind::not_found, msg::arc_missing_volume(next_volume(set)));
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
    o.kind = sniff(o.volumes.front());
    if (o.kind == Kind::none) {
        if (Fd f(open_for_reading(o.volumes.front())); f.fd < 0) return os_failure(msg::kCannotOpen, errno);
        return fail(FailureKind::not_archive, msg::kArcUnknown);
    }
    o.label = label_of(o.kind);
    o.store = o.kind == Kind::tar || o.kind == Kind::iso || o.kind == Kind::cpio;
    if (o.compressed_kind()) o.single_name = std::string(paths::without_suffix(paths::file_name(path)));  // "notes.txt.gz" -> "notes.txt"

    auto in = Input::open(o.volumes, codec_of(o.kind));
    if (!in) return fail(std::move(in).error());
    o.input = std::make_unique<Input>(std::move(*in));
    if (o.kind == Kind::sevenzip)
        if (auto r = check_7z_length(o.volumes, o.input->total_size()); !r) return fail(std::move(r).error());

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
// instance) still gives a usable entry.
int next_header(archive* a, archive_entry** e) {
    for (int tries = 0;; ++tries) {
        const int rc = archive_read_next_header(a, e);
        if (rc == ARCHIVE_RETRY && tries < 8) continue;
        return rc == ARCHIVE_WARN ? ARCHIVE_OK : rc;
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
    rc = next_header(o->a.get(), e);
    if (rc == ARCHIVE_EOF && o->compressed_kind() && (archive_format(o->a.get()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR) {
        o = open_archive(path, password, true);
        if (!o) return o;
        rc = next_header(o->a.get(), e);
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
        if (archive_read_has_encrypted_entries(a) > 0 || (why && std::string_view(why).find("encrypted") != std::string_view::npos))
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
    if (archive_format(o.a.get()) == ARCHIVE_FORMAT_RAW) return {o.single_name, true};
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
    return o.encrypting_format() && archive_entry_is_encrypted(e);
}

// How the data of an entry ended: read whole, or the failure that stopped
// it (a failed check, other damage, more bytes than the header declared);
// `open` while the rest is still to be read.
enum class DataEnd : std::uint8_t { open, whole, check, damaged, forged };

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
    return end == DataEnd::check ? msg::line_crc(name) : msg::line_damaged(name);
}

// What the walk needs of an entry besides its data: everything but the
// decoded name, so that an entry read before the names' encoding is known
// can be named later.
struct EntryFacts {
    std::string raw;   // the name as stored
    bool utf8 = false;  // of the name and the link target
    unsigned type = 0;  // archive_entry_filetype
    bool hardlink = false;
    std::string link;  // a symbolic link's target as stored
    std::optional<std::uint64_t> declared;

    // Whether the names' encoding changes what this entry is called or
    // where its link points.
    bool needs_encoding() const {
        return !utf8 && (!entry_names::is_ascii(raw) || (type == AE_IFLNK && !entry_names::is_ascii(link)));
    }
    std::string name(entry_names::NameEncoding names) const { return listed_name(raw, utf8, type == AE_IFDIR, names); }
};

EntryFacts facts_of(const Opened& o, archive_entry* e) {
    EntryFacts f;
    const RawName raw = raw_name(o, e);
    f.raw = raw.bytes;
    f.utf8 = raw.utf8;
    f.type = archive_entry_filetype(e);
    f.hardlink = archive_entry_hardlink(e) != nullptr;
    if (f.type == AE_IFLNK) {
        const char* to = archive_entry_symlink(e);
        if (to == nullptr) to = archive_entry_symlink_utf8(e);
        if (to != nullptr) f.link = to;
    }
    f.declared = declared_size(o, e);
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
                                    OpContext& ctx, entry_names::NameEncoding names, entry_names::NameEncoding* chosen) {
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
    for (bool have = true;; have = false) {
        if (ctx.cancelled()) return cancelled_failure();
        if (!have) rc = next_header(o.a.get(), &e);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return entries.empty() ? fail(open_failure(o)) : fail(FailureKind::damaged, msg::kArcDamaged);
        if (encrypted_entry(o, e)) return fail(FailureKind::unsupported_encryption, msg::kArcEncrypted);
        if (raw_uncompressed(o)) return fail(FailureKind::not_archive, msg::kArcUnknown);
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
    if (chosen) *chosen = names;
    if (names == entry_names::NameEncoding::kAuto) {
        const entry_names::NameEncoding guessed = guess.result();
        if (chosen) *chosen = guessed;
        for (const Redo& r : redo) {
            entries[r.index].name = listed_name(r.raw, false, r.dir, guessed);
        }
    }
    for (ArchEntry& entry : entries) entry.danger = entry_names::is_dangerous_name(entry.name);
    return entries;
}

Result<ExtractResult> extract(const std::string& path, const std::vector<std::string>& names,
                              const std::optional<std::string>& password, EntrySink& sink, OpContext& ctx,
                              entry_names::NameEncoding encoding) {
    Utf8Locale locale;
    // Requested names of ASCII only match the same entries whatever the
    // encoding (no other byte decodes to ASCII). Others need the guess a
    // listing makes from all the names. Until it is known, the entries
    // whose names it decides are held back (see `held` below) while the
    // walk gathers the names itself: a walk that reaches the end has the
    // guess without a second one. Where it is needed sooner, a second walk
    // over the headers makes it.
    bool guessing = false;
    entry_names::NameGuess seen;
    std::optional<GuessAhead> ahead;
    if (encoding == entry_names::NameEncoding::kAuto) {
        encoding = entry_names::NameEncoding::kUtf8;
        guessing =
            !std::all_of(names.begin(), names.end(), [](const std::string& n) { return entry_names::is_ascii(n); });
    }
    archive_entry* e = nullptr;
    int rc = ARCHIVE_OK;
    auto opened = open_first(path, password, &e, rc);
    if (!opened) return fail(std::move(opened).error());
    Opened& o = *opened;
    archive* a = o.a.get();

    enum class State : std::uint8_t { pending, ok, line, skipped };
    struct Outcome {
        State state = State::pending;
        std::string line;
    };
    std::vector<Outcome> outcomes(names.size());
    // Requested names -> their places in `names`; of several entries with
    // one name the first wins, as in the ZIP reader.
    std::unordered_map<std::string, std::vector<std::size_t>> wanted;
    for (std::size_t k = 0; k < names.size(); ++k) {
        const std::string& n = names[k];
        if (entry_names::is_dangerous_name(n)) {
            outcomes[k] = {State::line, msg::line_unsafe(n)};
        } else if (entry_names::is_directory_name(n)) {
            outcomes[k].state = State::skipped;  // folders are created only as parents of files
        } else {
            wanted[n].push_back(k);
        }
    }

    // Progress counts archive bytes read: the only total known before a
    // compressed stream is walked. The meter keeps it monotonic where the
    // reader seeks back (7z reads its index at the end first).
    if (ctx.cancelled()) return cancelled_failure();
    ProgressMeter meter(ctx, "extract", o.input->total_size());
    meter.at(0);

    // The reader's current block of entry data: handed on in full unless the
    // taker stops inside the hole before it (it is then resumed there).
    // libarchive keeps the bytes until the next read.
    struct Block {
        const void* bytes = nullptr;
        std::size_t size = 0;
        std::uint64_t at = 0;
        bool end = false;   // no bytes: the end of the data (a hole may come before it)
        bool open = false;  // not yet handed on in full
    } block;
    // Reads the current entry's data on from `done` bytes, handing it to
    // `take` block by block as the reader holds it (holes as zeros) until
    // `take` returns false; returns how the data ended (`open` when `take`
    // stopped first). A read the archive cannot go on after sets `fatal`.
    // Nothing past the declared size is handed on.
    const auto pump = [&](const EntryFacts& f, std::uint64_t& done, std::string_view name, bool& fatal,
                          auto&& take) -> Result<DataEnd> {
        for (;;) {
            if (!block.open) {
                const void* bytes = nullptr;
                std::size_t size = 0;
                la_int64_t at = 0;
                const int r = archive_read_data_block(a, &bytes, &size, &at);
                if (r != ARCHIVE_OK && r != ARCHIVE_EOF) {
                    fatal = r == ARCHIVE_FATAL;
                    return data_failure(o);
                }
                // At the end `at` is where the data ends: past the last
                // block when the entry ends in a hole.
                if (r == ARCHIVE_EOF && (at < 0 || static_cast<std::uint64_t>(at) < done))
                    at = static_cast<la_int64_t>(done);
                if (at < 0 || static_cast<std::uint64_t>(at) < done) return DataEnd::damaged;  // blocks out of order
                if (r == ARCHIVE_EOF) size = 0;
                block = {bytes, size, static_cast<std::uint64_t>(at), r == ARCHIVE_EOF, true};
                if (f.declared && block.at + block.size > *f.declared) {
                    block.open = false;
                    return DataEnd::forged;
                }
            }
            while (done < block.at) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kZeros.size(), block.at - done));
                done += n;
                const bool go_on = take(std::span<const std::uint8_t>(kZeros.data(), n));
                meter.at(o.input->consumed(), name);
                if (ctx.cancelled()) return cancelled_failure();
                if (!go_on) return DataEnd::open;
            }
            block.open = false;
            if (block.end) return DataEnd::whole;
            done += block.size;
            const auto* bytes = static_cast<const std::uint8_t*>(block.bytes);
            const bool go_on = block.size == 0 || take(std::span<const std::uint8_t>(bytes, block.size));
            // A report is a step the user can see; none follows a cancel.
            meter.at(o.input->consumed(), name);
            if (ctx.cancelled()) return cancelled_failure();
            if (!go_on) return DataEnd::open;
        }
    };

    std::size_t left = wanted.size();
    bool died = false;  // damage ended the walk early

    // Settles the entry `f`, named `name`: `have` holds the bytes of its
    // data read so far and `end` how that read ended; `open` reads the rest
    // from the archive.
    const auto put = [&](const std::string& name, const EntryFacts& f, std::span<const std::uint8_t> have, DataEnd end,
                         bool fatal) -> Result<void> {
        if (fatal) died = true;  // whatever becomes of this entry, the walk ends with it
        if (is_dir(f.type, name)) return {};
        const auto it = wanted.find(name);
        if (it == wanted.end()) return {};
        const std::vector<std::size_t> places = std::move(it->second);
        wanted.erase(it);
        --left;
        const auto settle = [&](State s, const std::string& line) {
            for (std::size_t k : places) outcomes[k] = {s, line};
        };

        if (f.type == AE_IFLNK) {
            const std::string target = entry_names::decode_entry_name(f.link, f.utf8, encoding);
            const auto inside = entry_names::link_target_inside(entry_names::relative_target(name), target);
            if (!inside) {
                settle(State::line, msg::line_link_outside(name));
                return {};
            }
            auto linked = sink.link(name, *inside);
            if (!linked)
                settle(State::line, msg::line_write(name, linked.error().text));
            else
                settle(*linked ? State::ok : State::skipped, {});
            return {};
        }
        if (f.hardlink || f.type != AE_IFREG) {
            settle(State::line, msg::line_unsupported_type(name));
            return {};
        }

        auto writer = sink.begin(name);
        if (!writer) {
            settle(State::line, msg::line_write(name, writer.error().text));
            return {};
        }
        if (*writer == nullptr) {
            settle(State::skipped, {});
            return {};
        }
        EntryWriter& w = **writer;
        std::string line;
        if (end == DataEnd::open || end == DataEnd::whole) {
            if (auto r = have.empty() ? Result<void>{} : w.write(have); !r) line = msg::line_write(name, r.error().text);
        }
        if (line.empty() && end == DataEnd::open) {
            std::uint64_t done = have.size();
            auto ended = pump(f, done, name, fatal, [&](std::span<const std::uint8_t> bytes) {
                if (!line.empty()) return false;
                if (auto r = w.write(bytes); !r) {
                    line = msg::line_write(name, r.error().text);
                    return false;
                }
                return true;
            });
            if (!ended) {
                w.abort();
                return fail(std::move(ended).error());
            }
            end = *ended;
            if (fatal) died = true;
        }
        if (line.empty() && end != DataEnd::whole) line = data_failure_line(end, name);
        if (line.empty()) {
            if (auto r = w.finish(); !r) line = msg::line_write(name, r.error().text);
        } else {
            w.abort();
        }
        if (line.empty())
            settle(State::ok, {});
        else
            settle(State::line, line);
        return {};
    };

    // Entries met before the guess is known whose names it decides, in
    // archive order, with their data (at most kHoldBytes of it in all).
    // They are settled once it is: when the walk ends, when the data held
    // would pass the bound, or when a read fails for good. The second walk
    // starts once half the bound is taken, so that it is well on its way
    // when the bound is met. (The walk goes on while anything is held: a
    // held entry may be one still wanted.)
    struct Held {
        EntryFacts facts;
        Bytes data;
        DataEnd end = DataEnd::whole;
        bool fatal = false;
    };
    constexpr std::size_t kHoldBytes = std::size_t{16} << 20;
    std::vector<Held> held;
    std::size_t held_bytes = 0;
    const auto settle_held = [&](bool walked_all) -> Result<void> {
        Result<entry_names::NameEncoding> guessed = seen.result();
        if (!walked_all) {
            if (!ahead) ahead.emplace(path, password);
            guessed = ahead->wait();
        }
        if (!guessed) return fail(std::move(guessed).error());
        encoding = *guessed;
        guessing = false;
        ahead.reset();
        for (Held& h : held) {
            if (auto r = put(h.facts.name(encoding), h.facts, h.data, h.end, h.fatal); !r) return r;
            h.data = Bytes();
        }
        held.clear();
        held_bytes = 0;
        return {};
    };

    bool first = true;
    bool walked_all = false;
    for (bool have = true; left > 0 && !died; have = false) {
        if (ctx.cancelled()) return cancelled_failure();
        if (!have) rc = next_header(a, &e);
        block.open = false;  // whatever was left of the last entry's data is gone
        if (rc == ARCHIVE_EOF) {
            walked_all = true;
            break;
        }
        if (rc != ARCHIVE_OK) {
            if (first) return fail(open_failure(o));
            died = true;  // the rest of the archive cannot be reached
            break;
        }
        first = false;
        if (encrypted_entry(o, e)) return fail(FailureKind::unsupported_encryption, msg::kArcEncrypted);
        if (raw_uncompressed(o)) return fail(FailureKind::not_archive, msg::kArcUnknown);
        EntryFacts f = facts_of(o, e);
        if (guessing && !f.utf8) seen.add(f.raw);  // as the listing's guess takes them
        // A link named in ASCII whose target needs the guess waits for it
        // rather than be held: a later entry of the same name must not come
        // first.
        if (guessing && f.needs_encoding() && entry_names::is_ascii(f.raw))
            if (auto r = settle_held(false); !r) return fail(std::move(r).error());
        if (!guessing || !f.needs_encoding()) {
            if (auto r = put(f.name(encoding), f, {}, DataEnd::open, false); !r) return fail(std::move(r).error());
            continue;
        }
        Held h{std::move(f), {}, DataEnd::whole, false};
        if (h.facts.type == AE_IFREG && !h.facts.hardlink) {
            std::uint64_t done = 0;
            auto ended = pump(h.facts, done, {}, h.fatal, [&](std::span<const std::uint8_t> bytes) {
                h.data.insert(h.data.end(), bytes.begin(), bytes.end());
                return held_bytes + h.data.size() <= kHoldBytes;
            });
            if (!ended) return fail(std::move(ended).error());
            h.end = *ended;
            h.data.shrink_to_fit();  // the bound counts what is held, not what growing it left spare
        }
        if (h.end == DataEnd::open) {
            // Too much to hold: this one goes on once the rest is settled.
            if (auto r = settle_held(false); !r) return fail(std::move(r).error());
            if (auto r = put(h.facts.name(encoding), h.facts, h.data, DataEnd::open, false); !r)
                return fail(std::move(r).error());
            continue;
        }
        held_bytes += h.data.size();
        const bool fatal = h.fatal;
        held.push_back(std::move(h));
        if (fatal) {
            if (auto r = settle_held(false); !r) return fail(std::move(r).error());
        } else if (held_bytes > kHoldBytes / 2 && !ahead) {
            ahead.emplace(path, password);
        }
    }
    if (guessing && !held.empty())
        if (auto r = settle_held(walked_all); !r) return fail(std::move(r).error());
    meter.finish();

    ExtractResult result;
    for (std::size_t k = 0; k < names.size(); ++k) {
        Outcome& out = outcomes[k];
        switch (out.state) {
            case State::ok: ++result.ok; continue;
            case State::skipped: continue;
            case State::pending:
                // Never reached: not in the archive, or behind damage that
                // ended the walk.
                out.line = died ? msg::line_damaged(names[k]) : msg::line_missing(names[k]);
                break;
            case State::line: break;
        }
        ++result.failed;
        result.errors.push_back(std::move(out.line));
    }
    return result;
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
        if (!have && (rc = next_header(opened->a.get(), &e)) != ARCHIVE_OK) break;
        const RawName raw = raw_name(*opened, e);
        if (!raw.utf8) guess.add(raw.bytes);
    }
    return guess.result();
}

}  // namespace

}  // namespace vl::arc
