// arch_list and arch_extract for .vl archives.
//
// A plain archive in a regular file is not read whole: listing reads the
// header and the index, extraction then reads each requested entry's stored
// bytes. A sealed archive (one record over index and data) in a regular file
// above kStreamThreshold is first checked whole in pieces (its tag), then
// read like a plain one, each piece decrypted as it is read (RecordCipher).
// Smaller sealed archives and inputs whose size cannot be trusted (pipes,
// devices) are read whole and parsed in memory.
// Either way the outcome is that of reading the whole file first, except that
// a read error in an entry's stored bytes fails that entry alone
// ("{name}：解压失败：读取失败：…"), as any other problem with one entry does.
//
// Extraction goes through the one pipeline (unpack/extract.hpp): this file
// gives it the archive's entries, each decoded whole and checked, or above
// kStreamThreshold read, decoded and checked in pieces.
#include "vl/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "crypto/seal.hpp"
#include "pack/classify.hpp"
#include "pack/deflate.hpp"
#include "base/io/read.hpp"
#include "unpack/extract.hpp"
#include "vl/format.hpp"
#include "base/messages.hpp"

namespace vl {
namespace {

// An archive opened for listing or extraction: its index, and its data region
// either in memory (`data`) or in the file (`file`: the payload from
// `payload_at`, its data region from payload byte `data_at`).
struct Archive {
    std::vector<IndexEntry> entries;
    Bytes whole;                          // the whole file, when it was read whole
    std::span<const std::uint8_t> data;   // the data region within `whole`
    Fd file;                              // an archive read in parts
    std::uint64_t payload_at = 0, data_at = 0, data_size = 0;
    mutable std::optional<RecordCipher> cipher;  // sealed and read in parts: its tag already checked
    mutable std::mutex cipher_m;          // the cipher is shared by the two threads

    // Reads payload bytes from `at` (decrypted when sealed): the count read.
    Result<std::size_t> read_payload(std::uint64_t at, std::span<std::uint8_t> out) const {
        auto got = read_full(file.fd, out, static_cast<off_t>(payload_at + at));
        if (!got || !cipher) return got;
        std::lock_guard lk(cipher_m);
        if (auto r = cipher->apply_at(at, out.first(*got)); !r) return fail(FailureKind::wrong_password, msg::kOpenFailed);
        return got;
    }

    // Stored bytes of the data region from `offset` (in range), read from
    // the file or copied from memory.
    Result<std::size_t> read_data(std::uint64_t offset, std::span<std::uint8_t> out) const {
        if (file.fd >= 0) return read_payload(data_at + offset, out);
        std::memcpy(out.data(), data.data() + offset, out.size());
        return out.size();
    }
};

// First read of the index of a plain archive; doubled while it does not hold
// the whole index.
constexpr std::size_t kIndexFirstRead = 1 << 20;

// open_input without its size limit: a .vl file of any size is read in parts.
Result<InputFile> open_archive_file(const std::string& path) {
    auto in = open_input_any_size(path);
    // Only what is read whole keeps the limit of whole reads.
    if (in && !in->regular && in->size > kMaxReadableFile) return fail(FailureKind::too_large, size_limit_message());
    return in;
}

// The record of a large sealed archive, checked in pieces: the same checks,
// order and messages as open_in_place, without holding it. Sets a.cipher,
// a.payload_at; returns the payload's length.
// With `ctx`, progress (phase "check") and cancelling every piece.
Result<std::uint64_t> open_sealed(Archive& a, std::uint64_t file_size, std::string_view password,
                                  OpContext* ctx) {
    const std::uint64_t record_len = file_size - kArchiveHeaderLen;
    std::array<std::uint8_t, kRecordHeaderLen> header{};
    auto got = read_full(a.file.fd, header, static_cast<off_t>(kArchiveHeaderLen));
    if (!got) return fail(std::move(got).error());
    if (*got < header.size()) return fail(FailureKind::not_archive, msg::kNotRecord);
    auto cipher = RecordCipher::open(header, password);
    if (!cipher) return fail(std::move(cipher).error());
    if (record_len - kRecordHeaderLen < kTagLen) return fail(FailureKind::wrong_password, msg::kOpenFailed);
    const std::uint64_t n = record_len - kRecordHeaderLen - kTagLen;
    if (n > kMaxSealPlain) return fail(FailureKind::wrong_password, msg::kOpenFailed);
    auto gcm = cipher->stream(GcmStream::Direction::Open);
    if (!gcm) return fail(std::move(gcm).error());
    const std::uint64_t body_at = kArchiveHeaderLen + kRecordHeaderLen;
    Bytes piece(kStreamChunk);
    std::optional<ProgressMeter> meter;
    if (ctx) meter.emplace(*ctx, "check", n);
    for (std::uint64_t at = 0; at < n;) {
        if (meter) {
            meter->at(at);
            if (ctx->cancelled()) return cancelled_failure();
        }
        const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(n - at, piece.size()));
        const auto part = std::span(piece).first(len);
        auto r = read_full(a.file.fd, part, static_cast<off_t>(body_at + at));
        if (!r) return fail(std::move(r).error());
        if (*r < len || !gcm->update(part, part)) return fail(FailureKind::wrong_password, msg::kOpenFailed);
        at += len;
    }
    secure_wipe(piece.data(), piece.size());  // unverified content is not kept
    std::array<std::uint8_t, kTagLen> tag{};
    got = read_full(a.file.fd, tag, static_cast<off_t>(body_at + n));
    if (!got) return fail(std::move(got).error());
    if (*got < tag.size() || !gcm->finish_open(tag)) return fail(FailureKind::wrong_password, msg::kOpenFailed);
    a.cipher.emplace(std::move(*cipher));
    a.payload_at = body_at;
    if (meter) meter->finish();
    return n;
}

// The folder block at the end of the data region of an archive read in
// parts: its folders join the entries, and the data region ends before it.
Result<void> read_folders(Archive& a) {
    std::array<std::uint8_t, kFolderTrailerLen> tail{};
    std::optional<FolderTrailer> t;
    if (a.data_size >= tail.size()) {
        auto got = a.read_payload(a.data_at + a.data_size - tail.size(), tail);
        if (!got) return fail(std::move(got).error());
        if (*got == tail.size()) t = read_folder_trailer(tail, a.data_size);
    }
    if (!t) return fail(FailureKind::damaged, msg::kIndexDamaged);
    const std::uint64_t records_at = a.data_size - t->block_len();
    Bytes records(static_cast<std::size_t>(t->records_len));
    auto got = a.read_payload(a.data_at + records_at, records);
    if (!got) return fail(std::move(got).error());
    auto folders = *got == records.size() ? read_folder_records(records, *t) : std::nullopt;
    if (!folders) return fail(FailureKind::damaged, msg::kIndexDamaged);
    a.data_size = records_at;
    a.entries.insert(a.entries.end(), std::make_move_iterator(folders->begin()), std::make_move_iterator(folders->end()));
    return {};
}

// Opens the archive into `out` (it holds a lock, so it stays where it is made).
Result<void> open_archive(const std::string& path, const std::optional<std::string>& password,
                          std::unique_ptr<Archive>& out, OpContext* ctx = nullptr) {
    auto in = open_archive_file(path);
    if (!in) return fail(std::move(in).error());
    out = std::make_unique<Archive>();
    Archive& a = *out;
    if (in->regular) {
        std::uint8_t head[kArchiveHeaderLen];
        auto got = read_full(in->f.fd, head, 0);
        if (!got) return fail(std::move(got).error());
        const ArchiveKind kind = archive_kind(std::span(head, *got));
        if (kind == ArchiveKind::kNone) return fail(not_archive_failure(std::span(head, *got)));
        const bool sealed_in_parts = kind == ArchiveKind::kSealed && in->size > kStreamThreshold;
        if (sealed_in_parts && !password) return fail(FailureKind::needs_password, msg::kNeedPassword);
        if (kind == ArchiveKind::kPlain || sealed_in_parts) {
            a.file.fd = in->f.release();
            // The payload as the whole file would hold it: what the system
            // reports, or less where the file ends sooner.
            std::uint64_t payload = std::max<std::uint64_t>(in->size, kArchiveHeaderLen) - kArchiveHeaderLen;
            a.payload_at = kArchiveHeaderLen;
            if (sealed_in_parts) {
                auto n = open_sealed(a, in->size, *password, ctx);
                if (!n) return fail(std::move(n).error());
                payload = *n;
            }
            Bytes index(static_cast<std::size_t>(std::min<std::uint64_t>(payload, kIndexFirstRead)));
            std::optional<IndexReader> reader;
            for (std::size_t have = 0;;) {
                auto n = a.read_payload(have, std::span(index).subspan(have));
                if (!n) return fail(std::move(n).error());
                have += *n;
                if (have < index.size()) payload = have;  // the file ended early
                if (!reader) {
                    if (have < kArchiveCountLen) return fail(FailureKind::damaged, msg::kPayloadDamaged);
                    reader.emplace(std::span(index.data(), have), payload);
                }
                reader->read(std::span(index.data(), have));
                if (reader->done()) break;
                if (have == payload) return fail(FailureKind::damaged, msg::kIndexDamaged);
                index.resize(static_cast<std::size_t>(std::min<std::uint64_t>(payload, index.size() * 2)));
            }
            a.data_at = reader->end();
            a.data_size = payload - reader->end();
            a.entries = reader->take();
            if (has_folder_block(std::span(head, *got))) return read_folders(a);
            return {};
        }
    }
    auto bytes = read_input(*in);
    if (!bytes) return fail(std::move(bytes).error());
    a.whole = std::move(*bytes);
    auto parsed = parse_archive(a.whole, password);
    if (!parsed) return fail(std::move(parsed).error());
    a.entries = std::move(parsed->entries);
    a.data = parsed->data;
    a.data_size = a.data.size();
    return {};
}

// The pipeline's reader of an opened archive. Entries are found by their
// names as listed; the stored bytes of one entry are read (from memory or
// the file), decoded and checked against its CRC-32 by a lane, on whichever
// thread the pipeline runs it: lanes share the archive, whose reads are
// positioned and whose cipher is locked.
class VlReader final : public unpack::IndexedReader {
public:
    explicit VlReader(const Archive& a) : a_(a) {}

    unpack::NameRule name_rule() const override { return unpack::NameRule::own; }
    std::size_t count() const override { return a_.entries.size(); }
    std::string_view name(std::size_t i) const override { return a_.entries[i].name; }
    Failure missing(const std::string& n) const override {
        return Failure{FailureKind::not_found, 0, msg::line_missing(n)};
    }
    Result<unpack::EntryFacts> check(std::size_t i, const std::string& n) override {
        const IndexEntry& e = a_.entries[i];
        unpack::EntryFacts f;
        if (e.folder) {
            f.kind = unpack::EntryKind::folder;
            return f;
        }
        // Remaining-length form: offset + compressed_size could wrap.
        if (e.compressed_size > a_.data_size || e.offset > a_.data_size - e.compressed_size)
            return fail(FailureKind::damaged, msg::line_damaged(n));
        if (e.method != kStored && e.method != kFast && e.method != kBest)
            return fail(FailureKind::unsupported, msg::line_unknown_method(n));
        // What the entry decodes to; where the stored bytes are more than
        // one piece can hold (stored content, or a damaged index), never less
        // than they are, so that they are streamed.
        const bool many = e.method == kStored || e.compressed_size > kStreamThreshold;
        f.size = many ? std::max(e.original_size, e.compressed_size) : e.original_size;
        return f;
    }
    std::uint64_t whole_limit() const override { return kStreamThreshold; }
    Result<std::unique_ptr<unpack::Lane>> lane(const std::string&) override;

private:
    const Archive& a_;
};

// A decoding failure's line: content past the declared size is damage.
Failure decode_line(const std::string& n, const Failure& why) {
    if (over_declared(why)) return Failure{FailureKind::damaged, 0, msg::line_damaged(n)};
    return Failure{why.kind, why.os_error, msg::line_decode(n, why.text)};
}

// One entry above kStreamThreshold: its stored bytes read in pieces of
// kStreamChunk and decoded as they come, never past the declared size; the
// end is given only once the stream ended and the CRC-32 matches.
class StreamedData final : public unpack::EntryData {
public:
    StreamedData(const Archive& a, const IndexEntry& e, std::string name)
        : a_(a), e_(e), name_(std::move(name)),
          in_(static_cast<std::size_t>(std::min<std::uint64_t>(e.compressed_size, kStreamChunk))) {
        if (e.method != kStored) inflater_.emplace(e.original_size);
    }

    Result<unpack::Piece> next() override {
        for (;;) {
            // A full output piece may leave more to come from the same input.
            if (feeding_) {
                auto used = inflater_->feed(rest_, decoded_);
                if (!used) return fail(decode_line(name_, used.error()));
                rest_ = rest_.subspan(*used);
                feeding_ = !inflater_->ended() && !(rest_.empty() && decoded_.empty());
                if (!decoded_.empty()) return give(decoded_);
                continue;
            }
            if (read_ == e_.compressed_size || (inflater_ && inflater_->ended())) return end();
            const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(e_.compressed_size - read_, in_.size()));
            auto got = a_.read_data(e_.offset + read_, std::span(in_).first(len));
            if (!got) return fail(FailureKind::io, msg::line_decode(name_, got.error().text));
            if (*got < len) return fail(FailureKind::damaged, msg::line_damaged(name_));  // the file ended early
            read_ += len;
            if (!inflater_) return give(std::span(in_).first(len));
            rest_ = std::span(in_).first(len);
            feeding_ = true;
        }
    }

private:
    unpack::Piece give(std::span<const std::uint8_t> bytes) {
        crc_ = crc32_update(crc_, bytes);
        const unpack::Piece p{given_, bytes, false};
        given_ += bytes.size();
        return p;
    }
    Result<unpack::Piece> end() {
        if (inflater_ && !inflater_->ended()) return fail(FailureKind::damaged, msg::line_decode(name_, "corrupt deflate stream"));
        if (crc_ != e_.crc32) return fail(FailureKind::damaged, msg::line_crc(name_));
        return unpack::Piece{given_, {}, true};
    }

    const Archive& a_;
    const IndexEntry& e_;
    const std::string name_;
    Bytes in_, decoded_;
    std::span<const std::uint8_t> rest_;  // stored bytes read and not yet decoded
    std::optional<StreamInflater> inflater_;
    bool feeding_ = false;                // rest_, or output still inside the inflater
    std::uint64_t read_ = 0, given_ = 0;
    std::uint32_t crc_ = 0;
};

class VlLane final : public unpack::Lane {
public:
    explicit VlLane(const Archive& a) : a_(a) {}

    Result<std::span<const std::uint8_t>> whole(std::size_t i, const std::string& n, Bytes& room) override {
        try {
            return decode(a_.entries[i], n, room);
        } catch (const std::bad_alloc&) {
            Bytes().swap(stored_);
            Bytes().swap(room);
            return fail(FailureKind::out_of_memory, msg::line_decode(n, "out of memory"));
        }
    }

    Result<std::unique_ptr<unpack::EntryData>> open(std::size_t i, const std::string& n) override {
        return std::make_unique<StreamedData>(a_, a_.entries[i], n);
    }

private:
    // A buffer for compressed bytes above this is not kept for the next entry.
    static constexpr std::size_t kKeep = std::size_t{16} << 20;

    Result<std::span<const std::uint8_t>> decode(const IndexEntry& e, const std::string& n, Bytes& room) {
        std::span<const std::uint8_t> stored;
        if (a_.file.fd < 0) {
            stored = a_.data.subspan(static_cast<std::size_t>(e.offset), static_cast<std::size_t>(e.compressed_size));
        } else {
            // Stored content is read straight into the room; compressed bytes
            // into a buffer kept for the next entry. In range (checked):
            // offset + compressed_size is within the data region.
            Bytes& into = e.method == kStored ? room : stored_;
            if (into.capacity() > kKeep && e.compressed_size <= kKeep) Bytes().swap(into);
            into.resize(static_cast<std::size_t>(e.compressed_size));
            auto got = a_.read_data(e.offset, into);
            if (!got) return fail(FailureKind::io, msg::line_decode(n, got.error().text));
            if (*got < into.size()) return fail(FailureKind::damaged, msg::line_damaged(n));  // the file ended early
            stored = into;
        }
        std::span<const std::uint8_t> content = stored;
        if (e.method != kStored) {
            if (auto r = inflate_.decompress_into(stored, e.original_size, room); !r)
                return fail(decode_line(n, r.error()));
            content = room;
        }
        // original_size is not compared: the CRC alone decides.
        if (crc32_of(content) != e.crc32) return fail(FailureKind::damaged, msg::line_crc(n));
        return content;
    }

    const Archive& a_;
    Decompressor inflate_;
    Bytes stored_;
};

Result<std::unique_ptr<unpack::Lane>> VlReader::lane(const std::string&) {
    return std::make_unique<VlLane>(a_);
}

}  // namespace

Result<std::vector<ArchEntry>> vl_list(const std::string& path, const std::optional<std::string>& password) {
    try {
        std::unique_ptr<Archive> parsed;
        if (auto r = open_archive(path, password, parsed); !r) return fail(std::move(r).error());
        std::vector<ArchEntry> out;
        out.reserve(parsed->entries.size());
        for (auto& e : parsed->entries) {
            ArchEntry a;
            a.danger = !entry_names::safe_entry_name(e.name);
            a.name = std::move(e.name);
            if (e.folder) {
                // As ZIP folder entries are listed.
                a.algo_label = msg::kLabelFolder;
                out.push_back(std::move(a));
                continue;
            }
            a.original_size = e.original_size;
            a.compressed_size = e.compressed_size;
            a.algo = e.method;
            a.algo_label = label_for_method(e.method);
            a.store = e.method == kStored;
            out.push_back(std::move(a));
        }
        return out;
    } catch (const std::bad_alloc&) {
        return fail(FailureKind::out_of_memory, msg::kOutOfMemory);
    }
}

Result<PasswordCheck> vl_check_password(const std::string& path, const std::string& password, OpContext& ctx) {
    try {
        if (ctx.cancelled()) return cancelled_failure();
        std::unique_ptr<Archive> archive;
        auto plain = open_archive(path, std::nullopt, archive);
        if (plain) return PasswordCheck{true, false};
        if (plain.error().kind != FailureKind::needs_password) return fail(std::move(plain).error());
        ctx.report("key", 0, 0);  // the seal opens with the key derivation
        auto sealed = open_archive(path, password, archive, &ctx);
        if (!sealed && sealed.error().kind != FailureKind::wrong_password) return fail(std::move(sealed).error());
        return PasswordCheck{sealed.has_value(), true};
    } catch (const std::bad_alloc&) {
        return fail(FailureKind::out_of_memory, msg::kOutOfMemory);
    }
}

Result<ExtractResult> vl_extract(const std::string& path, const std::vector<std::string>& names,
                                 const std::string& out_dir, const std::optional<std::string>& password,
                                 OpContext& ctx, OnConflict on_conflict, unpack::Output output) {
    try {
        if (ctx.cancelled()) return cancelled_failure();
        if (password) ctx.report("key", 0, 0);  // a sealed archive opens with the key derivation
        std::unique_ptr<Archive> archive;
        if (auto r = open_archive(path, password, archive); !r) return fail(std::move(r).error());
        VlReader reader(*archive);
        return unpack::extract(reader, names, out_dir, ctx, on_conflict, output);
    } catch (const std::bad_alloc&) {
        return fail(FailureKind::out_of_memory, msg::kOutOfMemory);
    }
}

}  // namespace vl
