#include "zip/zip_archive.hpp"

#include <cerrno>
#include <array>
#include <mutex>
#include <optional>
#include <utility>

#include "zip/errors.hpp"
#include "base/entry_names.hpp"
#include "zip/reader.hpp"
#include "base/messages.hpp"
#include "unpack/extract.hpp"

namespace vl {
namespace {

// Content moves from the archive to disk in chunks of this size, so memory
// stays bounded whatever the entries claim or contain. An entry that fits in
// one chunk is read to its end (and its CRC-32 checked) before anything is
// created on disk.
constexpr std::size_t kChunk = 1 << 20;

// An entry's content is larger than its header says: a forged size, or an
// overlapping-entry bomb.
Failure larger_than_declared() { return Failure{FailureKind::damaged, 0, ziperr::kLargerThanDeclared}; }

// The line of an entry whose content failed to decode. Traditional
// encryption's stored check byte passes one wrong password in 256, and
// damaged content is what such a password gives: told as a wrong password.
Failure decode_failure(const std::string& name, const Failure& why, bool traditional) {
    if (traditional) return Failure{FailureKind::wrong_password, 0, msg::line_wrong_password(name)};
    return Failure{why.kind, why.os_error, msg::line_zip_decode(name, why.text)};
}

// Entries up to this size are decoded whole, ahead and on several threads,
// and written by the caller in order; larger ones are streamed by the caller
// in chunks.
constexpr std::uint64_t kDecodeAhead = std::uint64_t{4} << 20;

// The line of an entry that could not be opened for reading.
Failure open_failure_line(const std::string& name, const Failure& why) {
    if (why.kind == FailureKind::wrong_password)
        return Failure{FailureKind::wrong_password, 0, msg::line_wrong_password(name)};
    return Failure{why.kind, why.os_error, msg::line_unreadable(name, why.text)};
}

// The line of an entry refused before its content is touched: a method that
// does not decode here, an encryption no library here decrypts, or an
// encrypted entry and no password.
// `Info`: zipread::EntryInfo, or Entry below.
template <class Info>
std::optional<Failure> refusal(const Info& info, const std::string& name, const std::optional<std::string>& password) {
    if (!zipread::method_supported(info.method)) {
        const auto known = msg::zip_method_name(info.method);
        return Failure{FailureKind::unsupported, 0,
                       msg::line_zip_method(name, known ? std::string(*known) : std::to_string(info.method))};
    }
    if (info.encryption_unsupported)
        return Failure{FailureKind::unsupported_encryption, 0, msg::line_zip_encryption(name)};
    if (info.encrypted && !password) return Failure{FailureKind::needs_password, 0, msg::line_need_password(name)};
    return std::nullopt;
}

// One requested entry's content in chunks of kChunk: a chunk is filled
// before it is handed on, so an entry that fits in one is read to its end
// (and its CRC-32 checked) before anything is created on disk. Nothing past
// the declared size is handed on: one byte over tells a forged size or an
// overlapping-entry bomb.
class StreamedData final : public unpack::EntryData {
public:
    StreamedData(zipread::EntryStream in, std::uint64_t declared, bool traditional, std::string name)
        : in_(std::move(in)), left_(declared), traditional_(traditional), name_(std::move(name)), buf_(kChunk) {}

    Result<unpack::Piece> next() override {
        std::size_t have = 0;
        while (have < buf_.size() && !ended_) {
            const std::size_t room = buf_.size() - have;
            const std::size_t want = left_ >= room ? room : static_cast<std::size_t>(left_) + 1;
            auto got = in_.read(std::span<std::uint8_t>(buf_.data() + have, want));
            if (!got) return fail(decode_failure(name_, got.error(), traditional_));
            if (*got > left_) return fail(decode_failure(name_, larger_than_declared(), traditional_));
            ended_ = *got == 0;
            left_ -= *got;
            have += *got;
        }
        const unpack::Piece p{given_, std::span<const std::uint8_t>(buf_.data(), have), have == 0};
        given_ += have;
        return p;
    }

private:
    zipread::EntryStream in_;
    std::uint64_t left_;
    const bool traditional_;
    const std::string name_;
    Bytes buf_;
    std::uint64_t given_ = 0;
    bool ended_ = false;
};

// Reads a whole entry of at most kDecodeAhead declared bytes into `out`, with
// the checks of StreamedData.
Result<void> read_whole(zipread::EntryStream& in, std::uint64_t declared, bool traditional, const std::string& name,
                        Bytes& out) {
    out.resize(static_cast<std::size_t>(declared) + 1);
    std::size_t have = 0;
    for (;;) {
        if (have == out.size()) return fail(decode_failure(name, larger_than_declared(), traditional));
        auto got = in.read(std::span<std::uint8_t>(out.data() + have, out.size() - have));
        if (!got) return fail(decode_failure(name, got.error(), traditional));
        if (*got == 0) break;
        have += *got;
    }
    if (have > declared) return fail(decode_failure(name, larger_than_declared(), traditional));
    out.resize(have);
    return {};
}

// One entry as extraction needs it, its name in an arena beside the table:
// each EntryInfo, with its own string, holds about twice this, which counts
// for an archive of 250,000 entries.
struct Entry {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::uint64_t name_at = 0;  // in the arena
    std::uint32_t name_len = 0;
    std::uint32_t mode = 0;
    std::uint16_t method = 0;
    bool has_mode = false;
    bool has_mtime = false;
    bool encrypted = false;
    bool traditional = false;
    bool encryption_unsupported = false;
    bool symlink = false;
};

// One thread's reader of the archive. Plain entries are read by a
// PlainReader of its own, without libzip; the rest through a Reader, whose
// libzip handle is not shared: the first lane has the one opened to plan,
// the others open their own when first needed.
class ZipLane final : public unpack::Lane {
public:
    ZipLane(zipread::Reader& r, std::unique_ptr<zipread::PlainReader> plain,
            const std::vector<Entry>& infos, const std::optional<std::string>& password)
        : r_(&r), plain_(std::move(plain)), infos_(infos), password_(password) {}
    ZipLane(const std::string& path, entry_names::NameEncoding encoding, std::unique_ptr<zipread::PlainReader> plain,
            const std::vector<Entry>& infos, const std::optional<std::string>& password)
        : path_(&path), encoding_(encoding), plain_(std::move(plain)), infos_(infos), password_(password) {}

    Result<std::span<const std::uint8_t>> whole(std::size_t i, const std::string& n, Bytes& room) override {
        const Entry& info = infos_[i];
        if (!info.symlink && plain_ && plain_->read(i, kDecodeAhead, inflate_, room))
            return std::span<const std::uint8_t>(room);
        auto r = reader(n);
        if (!r) return fail(std::move(r).error());
        // Without a plain reader, the same fast path through libzip.
        if (!info.symlink && !plain_ && (*r)->read_plain(i, kDecodeAhead, inflate_, room))
            return std::span<const std::uint8_t>(room);
        auto stream = (*r)->open_entry(i, password_);
        if (!stream) return fail(open_failure_line(n, stream.error()));
        if (auto w = read_whole(*stream, info.size, info.traditional, n, room); !w) return fail(std::move(w).error());
        return std::span<const std::uint8_t>(room);
    }

    Result<std::unique_ptr<unpack::EntryData>> open(std::size_t i, const std::string& n) override {
        auto r = reader(n);
        if (!r) return fail(std::move(r).error());
        auto stream = (*r)->open_entry(i, password_);
        if (!stream) return fail(open_failure_line(n, stream.error()));
        return std::make_unique<StreamedData>(std::move(*stream), infos_[i].size, infos_[i].traditional, n);
    }

private:
    // The lane's Reader, opened on first use where it has none; a failure
    // to open is the line of entry `n`.
    Result<zipread::Reader*> reader(const std::string& n) {
        if (r_ != nullptr) return r_;
        auto opened = zipread::Reader::open(*path_, encoding_);
        if (!opened) return fail(opened.error(), msg::line_unreadable(n, opened.error().text));
        own_.emplace(std::move(*opened));
        r_ = &*own_;
        return r_;
    }

    const std::string* path_ = nullptr;
    entry_names::NameEncoding encoding_ = entry_names::NameEncoding::kAuto;
    std::optional<zipread::Reader> own_;
    zipread::Reader* r_ = nullptr;
    std::unique_ptr<zipread::PlainReader> plain_;
    const std::vector<Entry>& infos_;
    const std::optional<std::string>& password_;
    Decompressor inflate_;
};

// The pipeline's reader of a ZIP archive: names as listed (decoded as the
// listing decodes them), the refusals decided from the central directory,
// and a lane for each thread (see ZipLane).
class ZipReader final : public unpack::IndexedReader {
public:
    ZipReader(zipread::Reader& r, std::string path, entry_names::NameEncoding encoding,
              const std::optional<std::string>& password)
        : r_(r), path_(std::move(path)), encoding_(encoding), password_(password) {
        const std::uint64_t count = r.count();
        infos_.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            const zipread::EntryInfo info = r.info(i);
            Entry& e = infos_.emplace_back();
            e.size = info.size;
            e.has_mtime = info.mtime.has_value();
            e.mtime = info.mtime.value_or(0);
            e.name_at = names_.size();
            e.name_len = static_cast<std::uint32_t>(info.name.size());  // a stored name is below 64 KiB, decoded a few times that
            e.has_mode = info.mode.has_value();
            e.mode = info.mode.value_or(0);
            e.method = info.method;
            e.encrypted = info.encrypted;
            e.traditional = info.traditional;
            e.encryption_unsupported = info.encryption_unsupported;
            e.symlink = info.symlink;
            names_ += info.name;
        }
        names_.shrink_to_fit();
        // Made here, on the Reader's thread: the first finds the plain entries.
        for (auto& p : plain_) p = r.plain_reader();
    }

    unpack::NameRule name_rule() const override { return unpack::NameRule::foreign; }
    std::size_t count() const override { return infos_.size(); }
    std::string_view name(std::size_t i) const override {
        return std::string_view(names_).substr(static_cast<std::size_t>(infos_[i].name_at), infos_[i].name_len);
    }
    Failure missing(const std::string& n) const override {
        return Failure{FailureKind::not_found, 0, msg::line_unreadable(n, ziperr::kNotFound)};
    }
    Result<unpack::EntryFacts> check(std::size_t i, const std::string& n) override {
        const Entry& info = infos_[i];
        if (auto refused = refusal(info, n, password_)) return fail(std::move(*refused));
        if (r_.overlaps(i)) return fail(FailureKind::damaged, msg::line_overlap(n));
        unpack::EntryFacts f;
        f.kind = info.symlink ? unpack::EntryKind::symlink : unpack::EntryKind::file;
        f.size = info.size;
        if (info.has_mode) f.mode = info.mode;
        if (info.has_mtime) f.mtime = info.mtime;
        return f;
    }
    std::uint64_t whole_limit() const override { return kDecodeAhead; }

    Result<std::unique_ptr<unpack::Lane>> lane(const std::string&) override {
        std::lock_guard lk(m_);
        std::unique_ptr<zipread::PlainReader> plain;
        if (lanes_ < plain_.size()) plain = std::move(plain_[lanes_]);
        if (lanes_++ == 0) return std::make_unique<ZipLane>(r_, std::move(plain), infos_, password_);
        return std::make_unique<ZipLane>(path_, encoding_, std::move(plain), infos_, password_);
    }

private:
    zipread::Reader& r_;
    const std::string path_;
    const entry_names::NameEncoding encoding_;
    const std::optional<std::string>& password_;
    std::vector<Entry> infos_;
    std::string names_;  // every entry's decoded name, one after another
    std::mutex m_;
    std::size_t lanes_ = 0;
    // One for each lane the pipeline asks for: its caller and one helper.
    std::array<std::unique_ptr<zipread::PlainReader>, 2> plain_;
};

// The kind and label of an entry, from its decoded name and its method.
void describe(ArchEntry& e, std::uint16_t method) {
    const bool dir = entry_names::is_directory_name(e.name);
    e.danger = entry_names::is_dangerous_name(e.name);
    e.compressed_size = 0;
    e.algo = dir ? 0 : 1;
    e.algo_label = dir                                  ? msg::kLabelFolder
                   : zipread::method_supported(method) ? msg::kLabelZipEntry
                                                       : msg::zip_unsupported_label(method);
    e.store = false;
}

// Decodes each entry's stored name as list_directory hands it over and
// passes the described entry on: nothing is kept.
class Decoder final : public zipread::ListSink {
public:
    Decoder(ArchEntrySink& out, entry_names::NameEncoding enc) : out_(out), enc_(enc) {}
    void expect(std::size_t n) override { out_.expect(n); }
    void add(const zipread::ListedEntry& l) override {
        e_.name.assign(l.raw_name);
        if (!entry_names::is_ascii(e_.name)) e_.name = entry_names::decode_entry_name(e_.name, l.utf8_flag, enc_);
        e_.original_size = l.size;
        e_.encrypted = l.encrypted;
        describe(e_, l.method);
        out_.add(e_);
    }

private:
    ArchEntrySink& out_;
    entry_names::NameEncoding enc_;
    ArchEntry e_;  // one entry's room, reused
};

}  // namespace

Result<bool> zip_uses_method(const std::string& path, std::uint16_t method) {
    class Finder final : public zipread::ListSink {
    public:
        explicit Finder(std::uint16_t m) : m_(m) {}
        void expect(std::size_t) override {}
        void add(const zipread::ListedEntry& l) override { found = found || l.method == m_; }
        bool found = false;

    private:
        std::uint16_t m_;
    } finder(method);
    // Names are not decoded here: any encoding will do.
    auto listed = zipread::list_directory(path, entry_names::NameEncoding::kUtf8, &finder);
    if (!listed) return fail(std::move(listed).error());
    return listed->has_value() && finder.found;
}

Result<void> zip_list(const std::string& path, entry_names::NameEncoding names, ArchEntrySink& sink) {
    // A guess needs every name before the first one is decoded: a first walk
    // reads only the names, the second decodes and checks.
    entry_names::NameEncoding enc = names;
    bool plain = true;
    if (names == entry_names::NameEncoding::kAuto) {
        auto guessed = zipread::list_directory(path, names, nullptr);
        if (!guessed) return fail(std::move(guessed).error());
        plain = guessed->has_value();
        if (plain) enc = **guessed;
    }
    if (plain) {
        Decoder d(sink, enc);
        auto listed = zipread::list_directory(path, enc, &d);
        if (!listed) return fail(std::move(listed).error());
        if (*listed) return {};
        sink.restart();
    }
    auto entries = zip_list_through_reader(path, names);
    if (!entries) return fail(std::move(entries).error());
    sink.expect(entries->size());
    for (const auto& e : *entries) sink.add(e);
    return {};
}

Result<std::vector<ArchEntry>> zip_list(const std::string& path, entry_names::NameEncoding names) {
    ArchEntryList list;
    if (auto r = zip_list(path, names, list); !r) return fail(std::move(r).error());
    return std::move(list.entries);
}

Result<std::vector<ArchEntry>> zip_list_through_reader(const std::string& path, entry_names::NameEncoding names) {
    auto reader = zipread::Reader::open(path, names);
    if (!reader) return fail(std::move(reader).error());
    const std::uint64_t count = reader->count();
    std::vector<ArchEntry> entries;
    entries.reserve(count);  // libzip already holds a record for each
    for (std::uint64_t i = 0; i < count; ++i) {
        // Checks the local header; the content is not read.
        auto checked = reader->check_entry(i);
        if (!checked) return fail(prefixed(msg::kReadEntryFailed, std::move(checked).error()));
        zipread::EntryInfo& info = *checked;
        ArchEntry& e = entries.emplace_back();
        e.name = std::move(info.name);
        e.original_size = info.size;
        e.encrypted = info.encrypted;
        describe(e, info.method);
    }
    return entries;
}

Result<PasswordCheck> zip_check_password(const std::string& path, const std::string& password, OpContext& ctx,
                                         entry_names::NameEncoding encoding) {
    if (ctx.cancelled()) return cancelled_failure();
    auto reader = zipread::Reader::open(path, encoding);
    if (!reader) return fail(std::move(reader).error());
    // The smallest encrypted entry that decodes here, one with content
    // first: an empty one under traditional encryption checks nothing but
    // its header's check byte, which one wrong password in 256 passes.
    std::optional<std::uint64_t> pick;
    std::optional<zipread::EntryInfo> chosen, first_encrypted;
    for (std::uint64_t i = 0; i < reader->count(); ++i) {
        zipread::EntryInfo info = reader->info(i);
        if (!info.encrypted) continue;
        if (!first_encrypted) first_encrypted = info;
        if (info.encryption_unsupported || !zipread::method_supported(info.method)) continue;
        const auto better = [](const zipread::EntryInfo& a, const zipread::EntryInfo& b) {
            return (a.size == 0) != (b.size == 0) ? b.size == 0 : a.size < b.size;
        };
        if (!chosen || better(info, *chosen)) {
            pick = i;
            chosen = std::move(info);
        }
    }
    if (!first_encrypted) return PasswordCheck{true, false};
    // No encrypted entry decodes here: no password can be checked.
    if (!chosen) {
        auto refused = refusal(*first_encrypted, first_encrypted->name, password);
        return fail(refused ? std::move(*refused)
                            : Failure{FailureKind::unsupported_encryption, 0, msg::line_zip_encryption(first_encrypted->name)});
    }
    const std::string& name = chosen->name;
    // Decoding to the end checks the whole entry: the authentication code of
    // WinZip AES, the CRC-32 of traditional encryption. Either failing, or
    // the password check of the entry's header, tells a wrong password (or
    // damage, which looks the same).
    const auto wrong = [](const Failure& f) {
        return f.kind == FailureKind::wrong_password || f.kind == FailureKind::damaged;
    };
    auto stream = reader->open_entry(*pick, password);
    if (!stream) {
        if (wrong(stream.error())) return PasswordCheck{false, true};
        return fail(open_failure_line(name, stream.error()));
    }
    ProgressMeter meter(ctx, "check", chosen->size);
    meter.at(0, name);
    Bytes buf(kChunk);
    std::uint64_t got_total = 0;
    for (;;) {
        if (ctx.cancelled()) return cancelled_failure();
        auto got = stream->read(buf);
        if (!got) {
            if (wrong(got.error()) || chosen->traditional) return PasswordCheck{false, true};
            return fail(Failure{got.error().kind, got.error().os_error, msg::line_zip_decode(name, got.error().text)});
        }
        if (*got == 0) break;
        got_total += *got;
        // Past the declared size: a forged size, never a right answer.
        if (got_total > chosen->size) return PasswordCheck{false, true};
        meter.at(got_total, name);
    }
    meter.finish(name);
    return PasswordCheck{true, true};
}

Result<ExtractResult> zip_extract(const std::string& path, const std::vector<std::string>& names,
                                  const std::string& out_dir, const std::optional<std::string>& password,
                                  OpContext& ctx, OnConflict on_conflict, entry_names::NameEncoding encoding,
                                  unpack::Output output) {
    if (ctx.cancelled()) return cancelled_failure();
    auto reader = zipread::Reader::open(path, encoding);
    if (!reader) return fail(std::move(reader).error());
    ZipReader zip(*reader, path, encoding, password);
    return unpack::extract(zip, names, out_dir, ctx, on_conflict, output);
}

}  // namespace vl
