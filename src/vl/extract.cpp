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
// Extraction checks and decodes the requested entries on a second thread
// while this thread writes them, in request order, through one StagedWriter
// below outDir (which resolves names without following links); content
// waiting to be written is bounded (kHeldBudget). Entries above
// kStreamThreshold are not prepared whole: the writing thread reads, decodes
// and writes them in pieces.
#include "vl/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "crypto/seal.hpp"
#include "pack/classify.hpp"
#include "pack/deflate.hpp"
#include "base/io/read.hpp"
#include "base/io/write.hpp"
#include "vl/format.hpp"
#include "base/messages.hpp"

namespace vl {
namespace {

// What steps 1 to 6 of the loop made of one requested name: a failure line,
// or the content and where it goes.
struct Prepared {
    bool done = false;
    std::string line;  // set: the name failed with this line
    std::string target;  // below outDir
    std::span<const std::uint8_t> content;  // views the archive in memory, or `decoded`
    Bytes decoded;                          // decoded content, or stored bytes read from the file
    const IndexEntry* streamed = nullptr;   // set: checked, to be read and decoded while written
};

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
Result<std::uint64_t> open_sealed(Archive& a, std::uint64_t file_size, std::string_view password) {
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
    for (std::uint64_t at = 0; at < n;) {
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
    return n;
}

// Opens the archive into `out` (it holds a lock, so it stays where it is made).
Result<void> open_archive(const std::string& path, const std::optional<std::string>& password,
                          std::unique_ptr<Archive>& out) {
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
                auto n = open_sealed(a, in->size, *password);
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

// A name whose last component is "." (".", "a/.") names a folder, never a
// file: it is refused like an unsafe name instead of reaching the writer.
bool names_a_file(std::string_view safe) {
    const std::size_t slash = safe.rfind('/');
    return safe.substr(slash == std::string_view::npos ? 0 : slash + 1) != ".";
}

class Preparer {
public:
    Preparer(const Archive& archive, const std::vector<std::string>& names, const OpContext& ctx)
        : archive_(archive), names_(names), ctx_(ctx), slots_(names.size()) {
        // A few names are searched for directly: hashing every name of a
        // large index costs more than a few passes over it.
        if (names.size() > kSearchedNames) {
            first_.reserve(archive.entries.size());
            for (std::size_t i = 0; i < archive.entries.size(); ++i) first_.emplace(archive.entries[i].name, i);
        }
    }

    ~Preparer() {
        {
            std::lock_guard lk(m_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // Starts the decoding thread; without it (the system refused) wait()
    // prepares each name on the caller's thread.
    void start() {
        if (names_.size() < 2) return;
        try {
            thread_ = std::thread([this] { work(); });
        } catch (const std::exception&) {
        }
    }

    Prepared& wait(std::size_t i) {
        if (!thread_.joinable()) {
            prepare(i, own_);
            return slots_[i];
        }
        std::unique_lock lk(m_);
        if (!slots_[i].done) {
            waiting_ = i;
            cv_.wait(lk, [&] { return slots_[i].done; });
            waiting_ = kNobody;
        }
        return slots_[i];
    }

    // The size the index gives for requested name i (0 when it is missing),
    // at most what an entry can decode to: the share of the progress total
    // that the name stands for.
    std::uint64_t claimed_size(std::size_t i) const {
        const auto found = find_first(names_[i]);
        return found ? archive_.entries[*found].original_size : 0;
    }

    // The caller is done with slot i: its content is freed.
    void release(std::size_t i) {
        const std::size_t size = slots_[i].decoded.capacity();
        Bytes().swap(slots_[i].decoded);
        slots_[i].content = {};
        std::string().swap(slots_[i].target);
        std::lock_guard lk(m_);
        held_ -= size;
        // The decoder resumes only once half the budget is free, so that it
        // is not woken for every entry written.
        if (paused_ && held_ <= kHeldBudget / 2) cv_.notify_all();
    }

private:
    // Bytes held ahead of the writer (the entry being written included)
    // before preparing pauses; at most one entry beyond it.
    static constexpr std::uint64_t kHeldBudget = 16ull << 20;

    static constexpr std::size_t kSearchedNames = 8;

    // The first entry named n, in index order.
    std::optional<std::size_t> find_first(const std::string& n) const {
        if (names_.size() > kSearchedNames) {
            const auto found = first_.find(n);
            if (found == first_.end()) return std::nullopt;
            return found->second;
        }
        for (std::size_t i = 0; i < archive_.entries.size(); ++i)
            if (archive_.entries[i].name == n) return i;
        return std::nullopt;
    }

    // What a preparing thread keeps between entries.
    struct Tools {
        Decompressor d;
        Bytes stored;  // a compressed entry's stored bytes read from the file
    };

    void work() {
        Tools tools;
        for (std::size_t i = 0; i < names_.size(); ++i) {
            {
                std::unique_lock lk(m_);
                if (held_ > kHeldBudget) {
                    paused_ = true;
                    cv_.wait(lk, [&] { return stop_ || held_ <= kHeldBudget / 2; });
                    paused_ = false;
                }
                if (stop_) return;
            }
            prepare(i, tools);
            std::lock_guard lk(m_);
            held_ += slots_[i].decoded.capacity();
            slots_[i].done = true;
            if (waiting_ == i) cv_.notify_all();
        }
    }

    void prepare(std::size_t i, Tools& tools) {
        Prepared& p = slots_[i];
        const std::string& n = names_[i];
        // Once cancelled the writer takes no more slots: they are only
        // marked done, so that it never waits for one.
        if (ctx_.cancelled()) {
            p.line = msg::kCancelled;
            return;
        }
        try {
            const auto found = find_first(n);
            if (!found) {
                p.line = msg::line_missing(n);
                return;
            }
            const IndexEntry& e = archive_.entries[*found];
            const auto safe = safe_entry_name(e.name);
            if (!safe || !names_a_file(*safe)) {
                p.line = msg::line_unsafe(n);
                return;
            }
            // Remaining-length form: offset + compressed_size could wrap.
            const std::uint64_t size = archive_.data_size;
            if (e.compressed_size > size || e.offset > size - e.compressed_size) {
                p.line = msg::line_damaged(n);
                return;
            }
            if (e.method != kStored && e.method != kFast && e.method != kBest) {
                p.line = msg::line_unknown_method(n);
                return;
            }
            if (e.compressed_size > kStreamThreshold || (e.method != kStored && e.original_size > kStreamThreshold)) {
                p.streamed = &e;
                p.target = std::move(*safe);
                return;
            }
            std::span<const std::uint8_t> stored;
            if (archive_.file.fd < 0) {
                stored = archive_.data.subspan(static_cast<std::size_t>(e.offset),
                                               static_cast<std::size_t>(e.compressed_size));
            } else {
                // Stored content is read straight into the slot; compressed
                // bytes into a buffer kept for the next entry.
                Bytes& into = e.method == kStored ? p.decoded : tools.stored;
                into.resize(static_cast<std::size_t>(e.compressed_size));
                // In range: offset + compressed_size is within the file, at most kStreamThreshold.
                auto got = archive_.read_data(e.offset, into);
                if (!got) {
                    p.line = msg::line_decode(n, got.error().text);
                    Bytes().swap(p.decoded);
                    return;
                }
                if (*got < into.size()) {  // the file ended before the data region did
                    p.line = msg::line_damaged(n);
                    Bytes().swap(p.decoded);
                    return;
                }
                stored = into;
            }
            if (e.method == kStored) {
                p.content = stored;
            } else {
                auto decoded = tools.d.decompress(stored, e.original_size);
                if (tools.stored.capacity() > kHeldBudget) Bytes().swap(tools.stored);
                if (!decoded) {
                    p.line = over_declared(decoded.error()) ? msg::line_damaged(n) : msg::line_decode(n, decoded.error().text);
                    return;
                }
                p.decoded = std::move(*decoded);
                p.content = p.decoded;
            }
            // original_size is not compared: the CRC alone decides.
            if (crc32_of(p.content) != e.crc32) {
                p.line = msg::line_crc(n);
                Bytes().swap(p.decoded);
                p.content = {};
                return;
            }
            p.target = std::move(*safe);
        } catch (const std::bad_alloc&) {
            Bytes().swap(p.decoded);
            p.content = {};
            p.line = msg::line_decode(n, "out of memory");
        }
    }

    const Archive& archive_;
    const std::vector<std::string>& names_;
    const OpContext& ctx_;  // read for cancelling only
    std::vector<Prepared> slots_;
    std::unordered_map<std::string_view, std::size_t> first_;  // first entry of each name, for many names
    Tools own_;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t held_ = 0;
    static constexpr std::size_t kNobody = ~std::size_t{0};
    std::size_t waiting_ = kNobody;  // the slot the writer waits for
    bool paused_ = false;             // the decoder waits for room
    bool stop_ = false;
};

std::string write_failure(const std::string& name, const Failure& writer_failure) {
    return msg::line_write(name, writer_failure.text);
}

// writer.stage in steps of the cancel interval: after each step but the last,
// `go_on(bytes written)` says whether to continue. Stopping drops the file
// being written (its temporary with it) and fails with "操作已取消".
template <class GoOn>
Result<std::size_t> stage_in_steps(StagedWriter& writer, const std::string& target,
                                   std::span<const std::uint8_t> content, GoOn&& go_on) {
    constexpr std::uint64_t kStep = OpContext::kCancelCheckBytes;
    if (content.size() <= kStep) return writer.stage(target, content);
    auto f = writer.open(target);
    if (!f) return fail(std::move(f).error());
    for (std::size_t at = 0; at < content.size();) {
        const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(content.size() - at, kStep));
        if (auto w = f->write(content.subspan(at, len)); !w) return fail(std::move(w).error());
        at += len;
        if (at < content.size() && !go_on(at)) return cancelled_failure();
    }
    return writer.finish(std::move(*f));
}

// What writing a streamed entry came to: its ticket, or a line, or the
// command was cancelled (the entry's temporary file is then gone).
struct StreamedOutcome {
    std::optional<std::size_t> ticket;
    std::string line;
    bool cancelled = false;
};

// Reads, decodes and writes one entry in pieces of kStreamChunk, with the
// same lines as an entry prepared whole; `go_on(bytes written)` after each
// piece says whether to continue. The output never passes the entry's
// declared size, and the file is kept only if its CRC matches.
template <class GoOn>
StreamedOutcome stream_entry(StagedWriter& writer, const Archive& archive, const IndexEntry& e,
                             const std::string& name, const std::string& target, GoOn&& go_on) {
    StreamedOutcome out;
    auto f = writer.open(target);
    if (!f) {
        out.line = write_failure(name, f.error());
        return out;
    }
    Bytes in(static_cast<std::size_t>(std::min<std::uint64_t>(e.compressed_size, kStreamChunk))), decoded;
    std::optional<StreamInflater> inflater;
    if (e.method != kStored) inflater.emplace(e.original_size);
    std::uint32_t crc = 0;
    std::uint64_t written = 0;
    // Writes one piece: false when the entry ends here (out says why).
    const auto put = [&](std::span<const std::uint8_t> piece) {
        crc = crc32_update(crc, piece);
        if (auto w = f->write(piece); !w) {
            out.line = write_failure(name, w.error());
            return false;
        }
        written += piece.size();
        out.cancelled = !go_on(written);
        return !out.cancelled;
    };
    for (std::uint64_t at = 0; at < e.compressed_size && !(inflater && inflater->ended());) {
        const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(e.compressed_size - at, in.size()));
        auto got = archive.read_data(e.offset + at, std::span(in).first(len));
        if (!got) {
            out.line = msg::line_decode(name, got.error().text);
            return out;
        }
        if (*got < len) {  // the file ended before the data region did
            out.line = msg::line_damaged(name);
            return out;
        }
        at += len;
        if (!inflater) {
            if (!put(std::span(in).first(len))) return out;
            continue;
        }
        // A full output piece may leave more to come from the same input.
        std::span<const std::uint8_t> rest = std::span(in).first(len);
        for (;;) {
            auto used = inflater->feed(rest, decoded);
            if (!used) {
                out.line = over_declared(used.error()) ? msg::line_damaged(name) : msg::line_decode(name, used.error().text);
                return out;
            }
            rest = rest.subspan(*used);
            if (!decoded.empty() && !put(decoded)) return out;
            if (inflater->ended() || (rest.empty() && decoded.empty())) break;
        }
    }
    if (inflater && !inflater->ended()) {
        out.line = msg::line_decode(name, "corrupt deflate stream");
        return out;
    }
    if (crc != e.crc32) {
        out.line = msg::line_crc(name);
        return out;
    }
    auto t = writer.finish(std::move(*f));
    if (!t) {
        out.line = write_failure(name, t.error());
        return out;
    }
    out.ticket = *t;
    return out;
}

Result<ExtractResult> extract_all(const Archive& archive, const std::vector<std::string>& names,
                                  const std::string& out_dir, OpContext& ctx, OnConflict on_conflict) {
    const std::size_t n = names.size();
    std::vector<std::string> lines(n);
    std::vector<std::optional<std::size_t>> tickets(n);
    std::vector<bool> skipped(n);
    StagedWriter writer(out_dir);
    ConflictResolver targets(out_dir, on_conflict);
    bool cancelled = false;
    {
        Preparer prep(archive, names, ctx);
        std::vector<std::uint64_t> claimed(n);
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < n; ++i) total = add_capped(total, claimed[i] = prep.claimed_size(i));
        ProgressMeter meter(ctx, "extract", total);
        meter.at(0);
        std::uint64_t base = 0;  // claimed sizes of the names already handled
        prep.start();
        for (std::size_t i = 0; i < n && !cancelled; ++i) {
            meter.at(base, names[i]);
            cancelled = ctx.cancelled();
            if (cancelled) break;
            Prepared& p = prep.wait(i);
            cancelled = ctx.cancelled();
            if (cancelled) break;
            const auto go_on = [&](std::size_t written) {
                meter.at(base + std::min<std::uint64_t>(written, claimed[i]), names[i]);
                return !ctx.cancelled();
            };
            std::optional<std::string> target;
            if (p.line.empty()) target = targets.target(p.target);
            if (!p.line.empty()) {
                lines[i] = std::move(p.line);
            } else if (!target) {
                skipped[i] = true;
            } else if (p.streamed != nullptr) {
                StreamedOutcome st = stream_entry(writer, archive, *p.streamed, names[i], *target, go_on);
                cancelled = st.cancelled;
                lines[i] = std::move(st.line);
                tickets[i] = st.ticket;
            } else if (auto t = stage_in_steps(writer, *target, p.content, go_on); !t) {
                cancelled = ctx.cancelled();
                lines[i] = write_failure(names[i], t.error());
            } else {
                tickets[i] = *t;
            }
            prep.release(i);
            base = add_capped(base, claimed[i]);
        }
        if (!cancelled) meter.finish();
    }
    // One flush for the batch; a name counts as written only once its move
    // succeeded. A cancelled extraction still moves the entries written
    // whole, so that no temporary stays behind.
    const std::vector<Result<void>> moved = writer.commit();
    if (cancelled) return cancelled_failure();
    ExtractResult result;
    for (std::size_t i = 0; i < n; ++i) {
        if (tickets[i] && !moved[*tickets[i]]) lines[i] = write_failure(names[i], moved[*tickets[i]].error());
        if (skipped[i]) {
            ++result.skipped;
        } else if (lines[i].empty()) {
            ++result.ok;
        } else {
            ++result.failed;
            result.errors.push_back(std::move(lines[i]));
        }
    }
    return result;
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
            a.danger = !safe_entry_name(e.name);
            a.name = std::move(e.name);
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

Result<ExtractResult> vl_extract(const std::string& path, const std::vector<std::string>& names,
                                 const std::string& out_dir, const std::optional<std::string>& password,
                                 OpContext& ctx, OnConflict on_conflict) {
    try {
        if (ctx.cancelled()) return cancelled_failure();
        if (password) ctx.report("key", 0, 0);  // a sealed archive opens with the key derivation
        std::unique_ptr<Archive> archive;
        if (auto r = open_archive(path, password, archive); !r) return fail(std::move(r).error());
        return extract_all(*archive, names, out_dir, ctx, on_conflict);
    } catch (const std::bad_alloc&) {
        return fail(FailureKind::out_of_memory, msg::kOutOfMemory);
    }
}

}  // namespace vl
