// The ZIP archive reader: libzip over a file we open ourselves, with the
// engine's name decoding and error texts. Read only; one archive per command.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/entry_names.hpp"
#include "base/result.hpp"
#include "pack/deflate.hpp"
#include "zip/directory.hpp"

struct zip_file;

namespace vl::zipread {

struct EntryInfo {
    std::string name;        // decoded (see entry_names::decode_entry_name)
    std::uint64_t size = 0;  // uncompressed size from the central directory (ZIP64 value where present)
    bool encrypted = false;  // general-purpose bit 0
    // Traditional PKWARE encryption (a 1-byte password check, so a wrong
    // password can pass it and show only as damaged content).
    bool traditional = false;
    // Encrypted in a way no library here decrypts (strong encryption, …).
    bool encryption_unsupported = false;
    std::uint16_t method = 0;  // the real method, under WinZip AES too
    // A symbolic link made on Unix (file type in the external attributes):
    // the content is the link's target.
    bool symlink = false;
    std::optional<std::uint32_t> mode;   // permission bits, where made on Unix
    std::optional<std::int64_t> mtime;   // seconds since 1970: the extended timestamp, else the DOS time as local time
};

// Whether a compression method decodes here: stored, DEFLATE and bzip2
// through libzip; LZMA, zstd, xz and PPMd through libarchive.
bool method_supported(std::uint16_t method);

// One entry opened for reading. Closed when it goes away.
class EntryStream {
public:
    struct Impl;
    explicit EntryStream(std::unique_ptr<Impl> impl);
    EntryStream(EntryStream&& o) noexcept;
    EntryStream& operator=(EntryStream&&) = delete;
    ~EntryStream();

    // Reads up to buf.size() bytes of content; 0 at the end, and only once
    // the end checked out: the CRC-32 (for WinZip AES, the authentication
    // code, and the CRC-32 where AE-1 stores one) is checked on reaching it
    // ("Invalid checksum"); damaged DEFLATE data gives "corrupt deflate
    // stream"; methods libarchive decodes give its text; other failures a
    // reader error text.
    Result<std::size_t> read(std::span<std::uint8_t> buf);

private:
    std::unique_ptr<Impl> impl_;
};

// One entry as listing shows it, read straight from its central header.
struct ListedEntry {
    std::string_view raw_name;  // the stored bytes, valid during the call only
    std::uint64_t size = 0;
    std::uint16_t method = 0;   // the real method, under WinZip AES too
    bool encrypted = false;
    bool utf8_flag = false;     // decode the name as UTF-8
};

// Where list_directory hands its entries.
class ListSink {
public:
    virtual ~ListSink() = default;
    // How many entries to make room for, before the first add().
    virtual void expect(std::size_t entries) = 0;
    virtual void add(const ListedEntry& e) = 0;
};

// Lists the archive at `path` the way Reader::open and check_entry on each
// entry would, without libzip: the end records and the central directory
// are read in blocks of bounded size, each entry's local header is checked
// as check_entry checks it, and the unmarked names go into one guess (with
// kAuto). Gives the encoding to decode the unmarked names from. Fails as
// zip_list fails: "无法打开文件：…" as Reader::open, a read error of the
// records as "不是有效的 ZIP 压缩包：" + reader error, an entry's failure as
// "读取压缩包条目失败：" + check_entry's text. Gives nothing (and the sink's
// entries are to be dropped) for an archive that is not of the plain shape
// that libzip reads without a word (see zipdir::read_plain_entry: also one
// set of end records that agree and a directory that fills its room with
// exactly the records counted): Reader then says what it makes of it.
// Without a sink only the names are read, for their guess: no local header
// is checked and no entry fails.
Result<std::optional<entry_names::NameEncoding>> list_directory(const std::string& path, entry_names::NameEncoding names,
                                                             ListSink* sink);

// Where the central directory of an archive of the plain shape lies (as
// list_directory reads it), for an archive whose offsets count from the
// file's first byte (nothing in front of it); with `comment`, the archive's
// comment too. Nothing for any other archive. Failures: "无法打开文件：…"
// and a read error as "不是有效的 ZIP 压缩包：" + reader error.
Result<std::optional<zipdir::DirectoryPlace>> plain_directory(const std::string& path, Bytes* comment = nullptr);

class Reader;

// Reads the plain entries of a Reader's archive straight from the file: a
// descriptor shared with the Reader, read at offsets, with a block cache of
// its own, and no libzip. Safe on a thread other than the Reader's (and
// alongside it); must not outlive it. Made by Reader::plain_reader().
class PlainReader {
public:
    ~PlainReader();
    PlainReader(const PlainReader&) = delete;
    PlainReader& operator=(const PlainReader&) = delete;

    // What Reader::read_plain gives for entry i, from the same bytes: false
    // for an entry that is not plain (see Reader::plain_reader) or larger
    // than `max`, and wherever anything disagrees (the local header, the
    // data's place, damaged data, a size or CRC-32 other than the record's,
    // a read error); the caller then reads it through the Reader, which
    // says what is wrong.
    bool read(std::uint64_t i, std::uint64_t max, Decompressor& inflate, Bytes& out);

    struct Impl;

private:
    friend class Reader;
    explicit PlainReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class Reader {
public:
    // Opens the file at `path` for reading ("无法打开文件：" + OS error; a folder
    // counts as a failure to open) and reads its central directory
    // ("不是有效的 ZIP 压缩包：" + reader error). The file stays open until the
    // Reader goes away. Names without a UTF-8 mark are decoded from `names`;
    // kAuto guesses one encoding from all of them (entry_names::NameGuess).
    // An archive of the plain shape (see list_directory) is read without
    // libzip: every entry's facts come from the reader's own reading of the
    // directory, and libzip reads it only once an entry needs libzip to be
    // read (a method, an encryption or damage the reader leaves to it); a
    // failure of that late opening is the entry's.
    static Result<Reader> open(const std::string& path,
                               entry_names::NameEncoding names = entry_names::NameEncoding::kAuto);
    // open(), with the directory read through libzip whatever the archive's
    // shape, as open() reads an archive of any other shape: the reading the
    // reader's own one stands in for.
    static Result<Reader> open_with_libzip(const std::string& path,
                                           entry_names::NameEncoding names = entry_names::NameEncoding::kAuto);

    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) = delete;
    ~Reader();

    std::uint64_t count() const;
    // Entry i (0-based, below count()) as the central directory describes it.
    EntryInfo info(std::uint64_t i) const;
    // Opens entry i for reading, decrypting with `password` where it is
    // encrypted: refuses a method that method_supported() denies and an
    // encrypted entry without a password (kPasswordRequired) or with a wrong
    // one (kWrongPassword, as far as the password check stored with the
    // entry tells), then checks the entry's local header (signature; fixed
    // part, name and extra field within the file). Failures are reader
    // error texts.
    Result<EntryStream> open_entry(std::uint64_t i, const std::optional<std::string>& password = std::nullopt);
    // Entry i whole, for a plain entry (not encrypted; stored or DEFLATE)
    // of at most `max` bytes: its raw bytes read through libzip after the
    // local header checks of open_entry, decoded by `inflate` and checked
    // against its record (size and CRC-32). Gives nothing for any other
    // entry and wherever anything disagrees (damaged data, a size or CRC
    // other than the record's, a read error): open_entry then reads it as
    // usual and says what is wrong. The faster path for small entries: the
    // content goes to `out`, whose room is reused; false for nothing.
    bool read_plain(std::uint64_t i, std::uint64_t max, Decompressor& inflate, Bytes& out);
    // A reader of the plain entries, those read_plain takes whatever their
    // size: not encrypted, stored or DEFLATE with a compressed size the
    // content could have, and the reader's own reading of the record
    // agreeing with libzip's (so that its local header is placed). The
    // first call finds them all, on this Reader's thread; nothing where the
    // system gives no second descriptor.
    std::unique_ptr<PlainReader> plain_reader();
    // Entry i as info() gives it, after the local header checks of
    // open_entry, without setting up a content stream: what listing needs.
    // Method and encryption are not refused here.
    Result<EntryInfo> check_entry(std::uint64_t i);

    // Whether entry i's local header and data (as far as the central
    // directory tells: fixed part and compressed size) overlap another
    // entry's: the overlapping-entry bomb, many records sharing one
    // compressed stream. An entry of no stored bytes never counts: it
    // expands nothing. Found for all entries at the first call, by
    // sorting the header offsets. A reader error while reading the
    // directory counts as no overlap here; opening the entry reports it.
    bool overlaps(std::uint64_t i);

    struct State;

private:
    explicit Reader(std::unique_ptr<State> s);
    static Result<Reader> open_as(const std::string& path, entry_names::NameEncoding names, bool own_reading);
    std::unique_ptr<State> s_;
};

}  // namespace vl::zipread
