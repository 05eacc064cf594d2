#include "zip/zip_archive.hpp"

#include <algorithm>
#include <cerrno>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/io/conflict.hpp"
#include "base/io/write.hpp"
#include "zip/errors.hpp"
#include "base/entry_names.hpp"
#include "zip/reader.hpp"
#include "base/messages.hpp"
#include "pack/window.hpp"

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

// Streams one opened entry into a staged file at `target` (below outDir). An entry may write
// at most its declared uncompressed size: a stream that goes on past it (a
// forged size, or an overlapping-entry bomb) is stopped at the first byte
// over. Gives the writer's ticket, or the entry's error line; after a failure
// the staged file is dropped and nothing is left for that entry except
// folders created for it. Every kCancelCheckBytes read, `go_on(bytes so far)`
// says whether to continue; stopping drops the entry ("操作已取消").
template <class GoOn>
Result<std::size_t> extract_entry(zipread::EntryStream& in, std::uint64_t declared, bool traditional,
                                  const std::string& name, const std::string& target, StagedWriter& writer, Bytes& buf,
                                  GoOn&& go_on) {
    const auto write_failed = [&](const Failure& why) { return fail(why, msg::line_write(name, why.text)); };
    std::optional<StagedWriter::File> file;
    std::size_t have = 0;  // bytes in buf not yet written
    const auto flush = [&]() -> Result<void> {
        if (!file) {
            auto f = writer.open(target);
            if (!f) return fail(std::move(f).error());
            file.emplace(std::move(*f));
        }
        const std::size_t n = std::exchange(have, 0);
        if (n == 0) return {};
        return file->write(std::span<const std::uint8_t>(buf.data(), n));
    };

    std::uint64_t left = declared;
    std::uint64_t next_check = OpContext::kCancelCheckBytes;
    for (;;) {
        if (have == buf.size())
            if (auto r = flush(); !r) return write_failed(r.error());
        const std::size_t room = buf.size() - have;
        // One byte past the declared size is enough to tell that it is forged.
        const std::size_t want = left >= room ? room : static_cast<std::size_t>(left) + 1;
        auto got = in.read(std::span<std::uint8_t>(buf.data() + have, want));
        if (!got) return fail(decode_failure(name, got.error(), traditional));
        if (*got == 0) break;
        if (*got > left) return fail(decode_failure(name, larger_than_declared(), traditional));
        left -= *got;
        have += *got;
        if (declared - left >= next_check) {
            next_check = declared - left + OpContext::kCancelCheckBytes;
            if (!go_on(declared - left)) return cancelled_failure();
        }
    }
    if (auto r = flush(); !r) return write_failed(r.error());
    auto ticket = writer.finish(std::move(*file));
    if (!ticket) return write_failed(ticket.error());
    return *ticket;
}

// The longest link target taken: the system's limit for a path.
constexpr std::size_t kMaxLinkTarget = 4095;

// Entries up to this size are decoded whole, ahead and on several threads,
// and written by the caller in order; larger ones are streamed by the caller
// in chunks.
constexpr std::uint64_t kDecodeAhead = std::uint64_t{4} << 20;

// From this many requested entries on, the second thread's reader is opened
// at the start, alongside the first.
constexpr std::size_t kSpareReaderFrom = 64;

// Entries decoded ahead and not yet taken in turn, at most: each written one
// holds only its temporary's name, so the helper can run far ahead while the
// caller streams a large entry.
constexpr std::size_t kAheadWindow = 512;

// Reads a whole entry of at most kDecodeAhead declared bytes, with the checks
// of extract_entry: nothing past the declared size, the CRC or code checked
// at the end. Fails with the entry's line.
Result<Bytes> read_whole(zipread::EntryStream& in, std::uint64_t declared, bool traditional, const std::string& name) {
    Bytes out(static_cast<std::size_t>(declared) + 1);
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
    return out;
}

// The line of an entry that could not be opened for reading.
Failure open_failure_line(const std::string& name, const Failure& why) {
    if (why.kind == FailureKind::wrong_password)
        return Failure{FailureKind::wrong_password, 0, msg::line_wrong_password(name)};
    return Failure{why.kind, why.os_error, msg::line_unreadable(name, why.text)};
}

// A symbolic-link entry, its content read whole (at most kMaxLinkTarget
// bytes): the target. The link is queued only when it stays inside the
// extraction folder (entry_names::link_target_inside); else the entry's line
// says so.
Result<std::size_t> stage_link(std::span<const std::uint8_t> content, const std::string& name,
                               const std::string& target, StagedWriter& writer) {
    const std::string to(reinterpret_cast<const char*>(content.data()), content.size());
    const auto inside = entry_names::link_target_inside(target, to);
    if (!inside) return fail(FailureKind::invalid_argument, msg::line_link_outside(name));
    auto ticket = writer.link(target, *inside);
    if (!ticket) return fail(ticket.error(), msg::line_write(name, ticket.error().text));
    return *ticket;
}

// The line of an entry refused before its content is touched: a method that
// does not decode here, an encryption no library here decrypts, or an
// encrypted entry and no password.
std::optional<Failure> refusal(const zipread::EntryInfo& info, const std::string& name,
                               const std::optional<std::string>& password) {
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

}  // namespace

namespace {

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

Result<ExtractResult> zip_extract(const std::string& path, const std::vector<std::string>& names,
                                  const std::string& out_dir, const std::optional<std::string>& password,
                                  OpContext& ctx, OnConflict on_conflict, entry_names::NameEncoding encoding) {
    if (ctx.cancelled()) return cancelled_failure();
    // The second thread's reader is opened alongside this one: reading a
    // large central directory takes as long as writing the first files.
    std::future<Result<zipread::Reader>> spare;
    if (names.size() >= kSpareReaderFrom) {
        try {
            spare = std::async(std::launch::async, [&path, encoding] { return zipread::Reader::open(path, encoding); });
        } catch (const std::system_error&) {
            // Opened when first needed, as without.
        }
    }
    std::mutex spare_taken;
    auto reader = zipread::Reader::open(path, encoding);
    if (!reader) return fail(std::move(reader).error());

    // Requests use the names as listed, so look them up among the same
    // decoded names; of several entries with one name the first wins.
    const std::uint64_t count = reader->count();
    std::vector<zipread::EntryInfo> infos;
    infos.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) infos.push_back(reader->info(i));
    std::unordered_map<std::string_view, std::uint64_t> by_name;
    by_name.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) by_name.try_emplace(infos[i].name, i);

    struct Outcome {
        std::optional<Failure> failure;    // the entry's error line, or
        std::optional<std::size_t> ticket;  // a staged file, or neither: skipped
        bool exists = false;                // skipped because its target exists
    };
    std::vector<Outcome> outcomes(names.size());

    // First, in request order, what is decided without reading content: the
    // refusals, and each entry's target (so that renaming numbers them as a
    // one-by-one extraction would). What is left is read in that order.
    struct Work {
        std::size_t k;       // the request
        std::uint64_t i;     // the entry
        zipread::EntryInfo info;
        std::string target;  // below out_dir
    };
    std::vector<Work> work;
    ConflictResolver targets(out_dir, on_conflict);
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < names.size(); ++k) {
        const std::string& n = names[k];
        Outcome& out = outcomes[k];
        if (entry_names::is_dangerous_name(n)) {
            out.failure = Failure{FailureKind::invalid_argument, 0, msg::line_unsafe(n)};
            continue;
        }
        // Folders are never created by themselves, only as parents of files.
        if (entry_names::is_directory_name(n)) continue;
        const auto it = by_name.find(n);
        if (it == by_name.end()) {
            out.failure = Failure{FailureKind::not_found, 0, msg::line_unreadable(n, ziperr::kNotFound)};
            continue;
        }
        zipread::EntryInfo info = infos[it->second];  // copied: a name may be asked for twice
        if (auto refused = refusal(info, n, password)) {
            out.failure = std::move(*refused);
            continue;
        }
        if (reader->overlaps(it->second)) {
            out.failure = Failure{FailureKind::damaged, 0, msg::line_overlap(n)};
            continue;
        }
        auto target = targets.target(entry_names::relative_target(n));
        if (!target) {
            out.exists = true;
            continue;
        }
        total = add_capped(total, info.size);
        work.push_back(Work{k, it->second, std::move(info), std::move(*target)});
    }

    // Small entries (and links) are decoded ahead, on a second thread where
    // there is enough of them to share: each thread keeps its own reader of
    // the archive. A file decoded ahead is written ahead too, to a temporary
    // the writer names in turn, where the writer can (else it waits in
    // memory, as links do). Larger entries are streamed below, in turn.
    const auto ahead = [&](const Work& w) { return w.info.symlink || w.info.size <= kDecodeAhead; };
    StagedWriter writer(out_dir);  // names below out_dir, resolved without following links
    const bool write_ahead = writer.can_open_ahead();
    std::vector<std::uint64_t> held(work.size());  // what waits in memory for its turn
    std::uint64_t ahead_bytes = 0;
    std::size_t ahead_count = 0;
    for (std::size_t j = 0; j < work.size(); ++j) {
        if (!ahead(work[j])) continue;
        if (work[j].info.symlink || !write_ahead) held[j] = work[j].info.size;
        ahead_bytes += work[j].info.size;
        ++ahead_count;
    }
    const unsigned threads = ahead_count >= 2 && ahead_bytes >= (std::uint64_t{1} << 20) ? 2 : 1;
    struct Lane {
        std::optional<zipread::Reader> own;
        zipread::Reader* r = nullptr;
        Decompressor inflate;
        Bytes plain;  // read_plain's output, its room reused
    };
    struct Slot {
        Bytes data;                              // a link's target, or a file written in turn
        std::optional<StagedWriter::File> file;  // written ahead
    };
    const auto decode = [&](std::size_t j, Lane& lane, Slot& slot) -> Result<void> {
        const Work& w = work[j];
        if (!ahead(w)) return {};
        if (ctx.cancelled()) return cancelled_failure();
        if (lane.r == nullptr) {
            std::optional<Result<zipread::Reader>> opened;
            {
                std::lock_guard lk(spare_taken);
                if (spare.valid()) opened.emplace(spare.get());
            }
            if (!opened || !*opened) opened.emplace(zipread::Reader::open(path, encoding));
            if (!*opened) return fail(opened->error(), msg::line_unreadable(names[w.k], opened->error().text));
            lane.own.emplace(std::move(**opened));
            lane.r = &*lane.own;
        }
        const std::string& n = names[w.k];
        std::span<const std::uint8_t> content;
        Bytes whole;  // an entry read through its stream
        if (!w.info.symlink && lane.r->read_plain(w.i, kDecodeAhead, lane.inflate, lane.plain)) {
            content = lane.plain;
        } else {
            auto stream = lane.r->open_entry(w.i, password);
            if (!stream) return fail(open_failure_line(n, stream.error()));
            if (w.info.symlink && w.info.size > kMaxLinkTarget)
            {
                const Failure too_long = os_failure_of(msg::kWriteFailed, ENAMETOOLONG);
                return fail(too_long, msg::line_write(n, too_long.text));
            }
            auto read = read_whole(*stream, w.info.size, w.info.traditional, n);
            if (!read) return fail(std::move(read).error());
            whole = std::move(*read);
            content = whole;
        }
        if (w.info.symlink || !write_ahead) {  // waits in memory for its turn
            if (content.data() == whole.data())
                slot.data = std::move(whole);
            else
                slot.data.assign(content.begin(), content.end());
            return {};
        }
        auto f = writer.open_ahead(w.target);
        Result<void> written = f ? f->write(content) : fail(f.error());
        if (written) written = f->close();
        if (!written) return fail(written.error(), msg::line_write(n, written.error().text));
        slot.file = std::move(*f);
        return {};
    };

    ProgressMeter meter(ctx, "extract", total);
    meter.at(0);
    Bytes buf;
    bool cancelled = false;
    {
        Packer<Slot, Lane> decoder(std::move(held), decode, threads, kAheadWindow);
        decoder.own_tools().r = &*reader;
        decoder.start();
        std::uint64_t base = 0;  // declared sizes of the entries already handled
        for (std::size_t j = 0; j < work.size(); ++j) {
            const Work& w = work[j];
            const std::string& n = names[w.k];
            Outcome& out = outcomes[w.k];
            meter.at(base, n);
            Slot* slot = nullptr;
            Result<void>& decoded = decoder.wait(j, slot);
            cancelled = ctx.cancelled();
            if (cancelled) break;
            Result<std::size_t> ticket = fail(std::string());
            if (!decoded) {
                ticket = fail(decoded.error());
            } else if (w.info.symlink) {
                ticket = stage_link(slot->data, n, w.target, writer);
            } else if (slot->file) {
                ticket = writer.finish(std::move(*slot->file));
                if (!ticket) ticket = fail(ticket.error(), msg::line_write(n, ticket.error().text));
            } else if (ahead(w)) {
                ticket = writer.stage(w.target, slot->data);
                if (!ticket) ticket = fail(ticket.error(), msg::line_write(n, ticket.error().text));
            } else {
                auto stream = reader->open_entry(w.i, password);
                if (!stream) {
                    ticket = fail(open_failure_line(n, stream.error()));
                } else {
                    if (buf.empty()) buf.resize(kChunk);
                    const std::uint64_t from = meter.done();
                    const auto go_on = [&](std::uint64_t written) {
                        meter.at(from + written, n);
                        return !ctx.cancelled();
                    };
                    ticket = extract_entry(*stream, w.info.size, w.info.traditional, n, w.target, writer, buf, go_on);
                }
            }
            decoder.release(j);
            base = add_capped(base, w.info.size);
            if (ticket)
                out.ticket = *ticket;
            else
                out.failure = std::move(ticket).error();
            cancelled = ctx.cancelled();
            if (cancelled) break;
        }
    }
    if (!cancelled) meter.finish();

    // A cancelled extraction still moves the entries written whole, so that
    // no temporary stays behind.
    const std::vector<Result<void>> moved = writer.commit();
    if (cancelled) return cancelled_failure();
    ExtractResult result;
    for (std::size_t k = 0; k < names.size(); ++k) {
        Outcome& out = outcomes[k];
        if (out.exists) {
            ++result.skipped;
            continue;
        }
        if (out.ticket) {
            const Result<void>& m = moved[*out.ticket];
            if (m) {
                ++result.ok;
                continue;
            }
            out.failure = Failure{m.error().kind, m.error().os_error, msg::line_write(names[k], m.error().text)};
        }
        if (!out.failure) continue;  // a directory name, skipped
        ++result.failed;
        if (out.failure->kind == FailureKind::wrong_password) result.wrong_password.push_back({names[k], result.errors.size()});
        result.errors.push_back(std::move(out.failure->text));
    }
    return result;
}

}  // namespace vl
