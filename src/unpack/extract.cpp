#include "unpack/extract.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/entry_names.hpp"
#include "base/io/write.hpp"
#include "base/messages.hpp"
#include "base/ordered_window.hpp"

namespace vl::unpack {
namespace {

// The longest link target taken: the system's limit for a path.
constexpr std::uint64_t kMaxLinkTarget = 4095;

// Entries decoded ahead and not yet taken in turn, at most: each one written
// ahead holds only its temporary's name, so the helper can run far ahead
// while the caller streams a large entry.
constexpr std::size_t kAheadWindow = 512;

// Entries decoded ahead up to this size are written ahead too; larger ones
// wait in memory and are written in turn, in steps that progress and
// cancelling see.
constexpr std::uint64_t kWriteAhead = std::uint64_t{4} << 20;

// What became of one request; its line, if any, is kept beside it.
struct Outcome {
    enum class State : std::uint8_t { pending, passed, made, skipped, staged, written, failed } state = State::pending;
    std::size_t ticket = 0;  // staged
};

FileMeta meta_of(const EntryFacts& f) { return FileMeta{f.mode, f.mtime}; }

Failure write_line(const std::string& name, const Failure& why) {
    return Failure{why.kind, why.os_error, msg::line_write(name, why.text)};
}

// Every request's outcome, and the tally they come to once the writer has
// moved the staged files (`moved`, by ticket). `unreached` names the line of
// a request still pending. Lines are held only for the requests that have
// one: a request of 250,000 names mostly has none.
class Outcomes {
public:
    explicit Outcomes(std::size_t n) : out_(n) {}
    // One more request, pending: its place.
    std::size_t add() {
        out_.emplace_back();
        return out_.size() - 1;
    }
    void fail(std::size_t k, Failure f) {
        out_[k] = {Outcome::State::failed, 0};
        lines_[k] = std::move(f);
    }
    void staged(std::size_t k, std::size_t ticket, std::string note = {}) {
        out_[k] = {Outcome::State::staged, ticket};
        set_note(k, std::move(note));
    }
    // Written whole at once, outside the writer's batch (a hard link).
    void written(std::size_t k, std::string note = {}) {
        out_[k] = {Outcome::State::written, 0};
        set_note(k, std::move(note));
    }
    bool pending(std::size_t k) const { return out_[k].state == Outcome::State::pending; }
    void skipped(std::size_t k) { out_[k].state = Outcome::State::skipped; }
    void passed(std::size_t k) { out_[k].state = Outcome::State::passed; }
    void made(std::size_t k) { out_[k].state = Outcome::State::made; }

    template <class Unreached>
    ExtractResult tally(const std::vector<std::string>& names, const MoveOutcomes& moved,
                        Unreached&& unreached) {
        ExtractResult result;
        for (std::size_t k = 0; k < names.size(); ++k) {
            Outcome& o = out_[k];
            Failure failure;
            switch (o.state) {
                case Outcome::State::passed: continue;
                case Outcome::State::made: continue;  // the counters count files, as they always did
                case Outcome::State::skipped: ++result.skipped; continue;
                case Outcome::State::written:
                    ++result.ok;
                    if (auto note = take(k); !note.text.empty()) result.errors.push_back(std::move(note.text));
                    continue;
                case Outcome::State::staged:
                    if (const Result<void> m = moved[o.ticket]; m) {
                        ++result.ok;
                        // A note that goes with the file (written as a copy).
                        if (auto note = take(k); !note.text.empty()) result.errors.push_back(std::move(note.text));
                        continue;
                    } else {
                        failure = write_line(names[k], m.error());
                    }
                    break;
                case Outcome::State::pending: failure = unreached(names[k]); break;
                case Outcome::State::failed: failure = take(k); break;
            }
            ++result.failed;
            if (failure.kind == FailureKind::wrong_password) result.wrong_password.push_back({names[k], result.errors.size()});
            result.errors.push_back(std::move(failure.text));
        }
        return result;
    }

private:
    void set_note(std::size_t k, std::string note) {
        if (note.empty())
            lines_.erase(k);
        else
            lines_[k] = Failure{FailureKind::other, 0, std::move(note)};
    }
    Failure take(std::size_t k) {
        const auto it = lines_.find(k);
        if (it == lines_.end()) return Failure{FailureKind::other, 0, {}};
        Failure f = std::move(it->second);
        lines_.erase(it);
        return f;
    }

    std::vector<Outcome> out_;
    std::unordered_map<std::size_t, Failure> lines_;  // by request: a failed one's line, or a note
};

// A symbolic link at `target` to `to`, queued only when it stays inside the
// output folder (entry_names::link_target_inside).
Result<std::size_t> stage_link(StagedWriter& writer, const std::string& name, std::string_view target,
                               std::string_view to, std::optional<std::int64_t> mtime) {
    if (to.size() > kMaxLinkTarget) return fail(write_line(name, os_failure_of(msg::kWriteFailed, ENAMETOOLONG)));
    const auto inside = entry_names::link_target_inside(target, to);
    if (!inside) return fail(FailureKind::invalid_argument, msg::line_link_outside(name));
    auto ticket = writer.link(target, *inside, mtime);
    if (!ticket) return fail(write_line(name, ticket.error()));
    return *ticket;
}

// Writes `content` to `target` in steps of the cancel interval; after each
// step `go_on(bytes written)` says whether to continue (else the file is
// dropped: "操作已取消"). The file gets `meta` once written.
template <class GoOn>
Result<std::size_t> stage_whole(StagedWriter& writer, const std::string& name, std::string_view target,
                                std::span<const std::uint8_t> content, const FileMeta& meta, GoOn&& go_on) {
    constexpr std::uint64_t kStep = OpContext::kCancelCheckBytes;
    auto f = writer.open(target);
    if (!f) return fail(write_line(name, f.error()));
    for (std::size_t at = 0; at < content.size();) {
        const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(content.size() - at, kStep));
        if (auto w = f->write(content.subspan(at, len)); !w) return fail(write_line(name, w.error()));
        at += len;
        if (at < content.size() && !go_on(at)) return cancelled_failure();
    }
    f->restore(meta);
    auto t = writer.finish(std::move(*f));
    if (!t) return fail(write_line(name, t.error()));
    return *t;
}

// Writes a streamed entry to `target`: the file is made at its first piece
// (an entry that fails before it leaves not even its folders), holes are
// skipped over (the file system keeps them as holes where it can, and a
// hole at the end is the file's length), and it is queued, with `meta`,
// only once the reader gave its end.
// After each piece `go_on(bytes so far)` says whether to continue (else
// "操作已取消"). A failure drops the file.
template <class GoOn>
Result<std::size_t> stage_stream(StagedWriter& writer, EntryData& data, const std::string& name,
                                 std::string_view target, const FileMeta& meta, GoOn&& go_on) {
    std::optional<StagedWriter::File> file;
    std::uint64_t length = 0;  // of the content so far, holes included
    for (;;) {
        auto piece = data.next();
        if (!piece) return fail(std::move(piece).error());
        if (!file) {
            auto f = writer.open(target);
            if (!f) return fail(write_line(name, f.error()));
            file.emplace(std::move(*f));
        }
        if (piece->end) {
            if (piece->at > length)
                if (auto r = file->set_length(piece->at); !r) return fail(write_line(name, r.error()));
            break;
        }
        if (!piece->bytes.empty())
            if (auto w = file->write_at(piece->at, piece->bytes); !w) return fail(write_line(name, w.error()));
        length = std::max(length, piece->at + piece->bytes.size());
        if (!go_on(length)) return cancelled_failure();
    }
    file->restore(meta);
    auto t = writer.finish(std::move(*file));
    if (!t) return fail(write_line(name, t.error()));
    return *t;
}

// A folder entry: made at once, empty or not, with `meta` given to it once
// its content is in place. A name that comes to the output folder itself
// makes nothing. True when the folder was made.
bool make_folder(StagedWriter& writer, Outcomes& outcomes, std::size_t k, const std::string& name,
                 const std::string& path, const FileMeta& meta) {
    if (path.empty()) {
        outcomes.passed(k);
        return false;
    }
    if (auto r = writer.folder_entry(path, meta); !r) {
        outcomes.fail(k, write_line(name, r.error()));
        return false;
    }
    outcomes.made(k);
    return true;
}

// The first entry of each requested name. A few names are searched for
// directly: sorting every name of a large index costs more than a few
// passes over it. Otherwise the entries are kept sorted by name (then by
// place, so that the first of a name comes first): an index each, where a
// hash table of 250,000 names holds a dozen MiB.
class Finder {
public:
    Finder(const IndexedReader& reader, std::size_t requests) : reader_(reader) {
        if (requests <= kSearched) return;
        sorted_.resize(reader.count());
        for (std::size_t i = 0; i < sorted_.size(); ++i) sorted_[i] = i;
        std::stable_sort(sorted_.begin(), sorted_.end(),
                         [&](std::size_t a, std::size_t b) { return reader.name(a) < reader.name(b); });
    }
    std::optional<std::size_t> operator()(std::string_view name) const {
        if (sorted_.empty()) {
            for (std::size_t i = 0; i < reader_.count(); ++i)
                if (reader_.name(i) == name) return i;
            return std::nullopt;
        }
        const auto it = std::lower_bound(sorted_.begin(), sorted_.end(), name,
                                         [&](std::size_t i, std::string_view n) { return reader_.name(i) < n; });
        if (it == sorted_.end() || reader_.name(*it) != name) return std::nullopt;
        return *it;
    }

private:
    static constexpr std::size_t kSearched = 8;
    const IndexedReader& reader_;
    std::vector<std::size_t> sorted_;
};

// What writing an entry needs of its facts, packed: with 250,000 entries
// each byte here is a quarter of a MiB. A link's target that the reader
// states (few entries have one) is kept aside, by the entry's place in the
// work.
struct WorkFacts {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::uint32_t mode = 0;
    EntryKind kind = EntryKind::file;
    bool has_mode = false;
    bool has_mtime = false;
};

FileMeta meta_of(const WorkFacts& f) {
    return FileMeta{f.has_mode ? std::optional(f.mode) : std::nullopt,
                    f.has_mtime ? std::optional(f.mtime) : std::nullopt};
}

// One entry to write, in request order.
struct Work {
    std::size_t k;  // the request
    std::size_t i;  // the entry
    WorkFacts facts;
};

// The entries left to write and their targets below the output folder:
// where the conflict policy renamed one, kept by its request; else what the
// name rule makes of its name again, rather than a copy of nearly every name.
struct Plan {
    NameRule rule;
    const std::vector<std::string>& names;
    std::vector<Work> work;
    std::unordered_map<std::size_t, std::string> renamed;

    std::string target(const Work& w) const {
        if (const auto it = renamed.find(w.k); it != renamed.end()) return it->second;
        return request_of(rule, names[w.k]).path;
    }
};
using StatedLinks = std::unordered_map<std::size_t, std::string>;  // by place in the work

// What an entry decoded ahead leaves for its turn.
struct Slot {
    std::span<const std::uint8_t> content;   // waiting in memory: in `data`, or the reader's
    Bytes data;
    std::optional<StagedWriter::File> file;  // or a file already written ahead
};

struct Tools {
    std::unique_ptr<Lane> lane;
    Bytes room;  // content written ahead, its capacity reused
};

Result<Lane*> lane_of(IndexedReader& reader, Tools& tools, const std::string& name) {
    if (!tools.lane) {
        auto made = reader.lane(name);
        if (!made) return fail(std::move(made).error());
        tools.lane = std::move(*made);
    }
    return tools.lane.get();
}

// Steps 1 to 3 for every request: the entries left to write.
Plan plan(IndexedReader& reader, const std::vector<std::string>& names, ConflictResolver& targets,
          StagedWriter& writer, Outcomes& outcomes, StatedLinks& links) {
    const Finder find(reader, names.size());
    Plan p{reader.name_rule(), names, {}, {}};
    std::vector<Work>& work = p.work;
    work.reserve(names.size());  // at most one each: growing would hold it twice over for a moment
    for (std::size_t k = 0; k < names.size(); ++k) {
        const std::string& n = names[k];
        Request req = request_of(reader.name_rule(), n);
        if (req.what == Request::What::unsafe) {
            outcomes.fail(k, Failure{FailureKind::invalid_argument, 0, msg::line_unsafe(n)});
            continue;
        }
        const auto i = find(n);
        if (req.what == Request::What::folder) {
            // What the archive states of it, where it lists it; a folder has
            // no content to refuse.
            FileMeta meta;
            if (i)
                if (auto facts = reader.check(*i, n)) meta = meta_of(*facts);
            make_folder(writer, outcomes, k, n, req.path, meta);
            continue;
        }
        if (!i) {
            outcomes.fail(k, reader.missing(n));
            continue;
        }
        auto facts = reader.check(*i, n);
        if (!facts) {
            outcomes.fail(k, std::move(facts).error());
            continue;
        }
        if (facts->kind != EntryKind::file && facts->kind != EntryKind::symlink) {
            outcomes.fail(k, Failure{FailureKind::unsupported, 0, msg::line_unsupported_type(n)});
            continue;
        }
        auto target = targets.target(req.path);
        if (!target) {
            outcomes.skipped(k);
            continue;
        }
        if (!facts->link.empty()) links.emplace(work.size(), std::move(facts->link));
        const WorkFacts wf{facts->size,       facts->mtime.value_or(0), facts->mode.value_or(0),
                           facts->kind,       facts->mode.has_value(),  facts->mtime.has_value()};
        work.push_back(Work{k, *i, wf});
        if (*target != req.path) p.renamed.emplace(k, std::move(*target));
    }
    return p;
}

}  // namespace

Request request_of(NameRule rule, std::string_view name) {
    if (rule == NameRule::own) {
        auto safe = entry_names::safe_entry_name(name);
        if (!safe) return {};
        return {entry_names::is_directory_name(name) ? Request::What::folder : Request::What::file, std::move(*safe)};
    }
    if (entry_names::is_dangerous_name(name)) return {};
    if (entry_names::is_directory_name(name)) return {Request::What::folder, entry_names::relative_target(name)};
    return {Request::What::file, entry_names::relative_target(name)};
}

Result<ExtractResult> extract(IndexedReader& reader, const std::vector<std::string>& names,
                              const std::string& out_dir, OpContext& ctx, OnConflict on_conflict, Output output) {
    if (ctx.cancelled()) return cancelled_failure();
    const bool discard = output == Output::discard;
    Outcomes outcomes(names.size());
    ConflictResolver targets(out_dir, discard ? OnConflict::kOverwrite : on_conflict);
    StagedWriter writer(out_dir, discard);
    StatedLinks links;
    const Plan planned = plan(reader, names, targets, writer, outcomes, links);
    const std::vector<Work>& work = planned.work;

    // Small entries (and links) are decoded ahead, on a second thread where
    // there is enough of them to share. A file decoded ahead is written
    // ahead too, to a temporary the writer names in turn, where the writer
    // can (else it waits in memory, as links do).
    const std::uint64_t limit = reader.whole_limit();
    const auto ahead = [&](const Work& w) { return w.facts.kind == EntryKind::symlink || w.facts.size <= limit; };
    const bool can_write_ahead = writer.can_open_ahead();
    const auto write_ahead = [&](const Work& w) {
        return can_write_ahead && w.facts.kind == EntryKind::file && w.facts.size <= kWriteAhead;
    };
    std::vector<std::uint64_t> held(work.size());
    std::uint64_t total = 0, ahead_bytes = 0;
    std::size_t ahead_count = 0;
    for (std::size_t j = 0; j < work.size(); ++j) {
        total = add_capped(total, work[j].facts.size);
        if (!ahead(work[j])) continue;
        if (!write_ahead(work[j])) held[j] = work[j].facts.size;
        ahead_bytes += work[j].facts.size;
        ++ahead_count;
    }
    const unsigned threads = ahead_count >= 2 && ahead_bytes >= (std::uint64_t{1} << 20) ? 2 : 1;

    const auto decode = [&](std::size_t j, Tools& tools, Slot& slot) -> Result<void> {
        const Work& w = work[j];
        if (!ahead(w)) return {};
        if (ctx.cancelled()) return cancelled_failure();
        const std::string& n = names[w.k];
        if (w.facts.kind == EntryKind::symlink && links.contains(j)) return {};
        if (w.facts.kind == EntryKind::symlink && w.facts.size > kMaxLinkTarget)
            return fail(write_line(n, os_failure_of(msg::kWriteFailed, ENAMETOOLONG)));
        auto lane = lane_of(reader, tools, n);
        if (!lane) return fail(std::move(lane).error());
        const bool now = write_ahead(w);
        Bytes& room = now ? tools.room : slot.data;
        auto content = (*lane)->whole(w.i, n, room);
        if (!content) return fail(std::move(content).error());
        if (!now) {
            slot.content = *content;
            return {};
        }
        auto f = writer.open_ahead(planned.target(w));
        Result<void> written = f ? f->write(*content) : fail(f.error());
        if (written) {
            f->restore(meta_of(w.facts));
            written = f->close();
        }
        if (!written) return fail(write_line(n, written.error()));
        slot.file = std::move(*f);
        return {};
    };

    ProgressMeter meter(ctx, "extract", total);
    meter.at(0);
    bool cancelled = false;
    {
        OrderedWindow<Slot, Tools> window(std::move(held), decode, threads, kAheadWindow);
        window.start();
        std::uint64_t base = 0;  // declared sizes of the entries already handled
        for (std::size_t j = 0; j < work.size() && !cancelled; ++j) {
            const Work& w = work[j];
            const std::string& n = names[w.k];
            meter.at(base, n);
            Slot* slot = nullptr;
            Result<void>& decoded = window.wait(j, slot);
            if ((cancelled = ctx.cancelled())) break;
            const auto go_on = [&](std::uint64_t written) {
                meter.at(base + std::min(written, w.facts.size), n);
                return !ctx.cancelled();
            };
            Result<std::size_t> ticket = fail(Failure{});
            if (!decoded) {
                ticket = fail(decoded.error());
            } else if (w.facts.kind == EntryKind::symlink) {
                const auto stated = links.find(j);
                const std::string_view to = stated != links.end()
                                                ? std::string_view(stated->second)
                                                : std::string_view(reinterpret_cast<const char*>(slot->content.data()),
                                                                   slot->content.size());
                ticket = stage_link(writer, n, planned.target(w), to, meta_of(w.facts).mtime);
            } else if (slot->file) {
                ticket = writer.finish(std::move(*slot->file));
                if (!ticket) ticket = fail(write_line(n, ticket.error()));
            } else if (ahead(w)) {
                ticket = stage_whole(writer, n, planned.target(w), slot->content, meta_of(w.facts), go_on);
            } else {
                auto lane = lane_of(reader, window.own_tools(), n);
                auto data = lane ? (*lane)->open(w.i, n) : fail(std::move(lane).error());
                ticket = data ? stage_stream(writer, **data, n, planned.target(w), meta_of(w.facts), go_on)
                              : fail(std::move(data).error());
            }
            window.release(j);
            base = add_capped(base, w.facts.size);
            if (ticket)
                outcomes.staged(w.k, *ticket);
            else if (ticket.error().kind == FailureKind::cancelled && ctx.cancelled())
                cancelled = true;
            else
                outcomes.fail(w.k, std::move(ticket).error());
            cancelled = cancelled || ctx.cancelled();
        }
    }
    if (!cancelled) meter.finish();
    // A cancelled extraction still moves the entries written whole, so that
    // no temporary stays behind.
    const MoveOutcomes moved = writer.commit();
    if (cancelled) return cancelled_failure();
    return outcomes.tally(names, moved, [](const std::string& n) { return Failure{FailureKind::not_found, 0, msg::line_missing(n)}; });
}

namespace {

// A hard link asked for whose target had not been written when it was met.
struct PendingLink {
    std::vector<std::size_t> places;  // its requests
    std::string name, to;             // its listed name, its target's
    std::string path;                 // where it goes, below the output folder
};

// A file written in this walk, by its listed name: where it went, and for
// one whose content comes later (content_later), its requests.
struct WrittenFile {
    std::string path;
    std::size_t ticket = 0;
    std::vector<std::size_t> places;
};

}  // namespace

namespace {

// A walk's extraction of `asked`, or with nothing asked, of every entry
// as it is met (the requests then grow with the walk).
Result<ExtractResult> walk_extract(WalkReader& reader, const std::vector<std::string>* asked,
                                   const std::string& out_dir, OpContext& ctx, OnConflict on_conflict, Output output) {
    const bool every = asked == nullptr;
    std::vector<std::string> met_names;  // every: the requests, one per entry met
    const std::vector<std::string>& names = every ? met_names : *asked;
    Outcomes outcomes(names.size());
    if (ctx.cancelled()) return cancelled_failure();
    const bool discard = output == Output::discard;
    StagedWriter writer(out_dir, discard);
    ConflictResolver targets(out_dir, discard ? OnConflict::kOverwrite : on_conflict);
    // Requested names -> their places among the requests. Folders are made
    // at once; the walk gives those it meets what the archive states of them.
    std::unordered_map<std::string, std::vector<std::size_t>> wanted;
    std::unordered_map<std::string, std::string> folders;  // requested folder name -> its path
    for (std::size_t k = 0; k < names.size(); ++k) {
        Request req = request_of(reader.name_rule(), names[k]);
        if (req.what == Request::What::unsafe) {
            outcomes.fail(k, Failure{FailureKind::invalid_argument, 0, msg::line_unsafe(names[k])});
        } else if (req.what == Request::What::folder) {
            if (make_folder(writer, outcomes, k, names[k], req.path, {})) folders.emplace(names[k], std::move(req.path));
        } else {
            wanted[names[k]].push_back(k);
        }
    }
    if (every) {
        reader.expect_all();
    } else {
        std::unordered_set<std::string> expected;
        expected.reserve(wanted.size());
        for (const auto& [name, places] : wanted) expected.insert(name);
        reader.expect(std::move(expected));
    }
    if (discard) reader.test_only();
    ProgressMeter meter(ctx, "extract", reader.total());
    meter.at(0);

    // Files of this walk, by listed name: each takes over its name from
    // `wanted`, so that a walk of many entries holds about what it did.
    std::unordered_map<std::string, WrittenFile> written;
    std::vector<PendingLink> links;
    // Files written empty whose content a later link of their set carries
    // (cpio stores it with the last link): made links to that one at the end.
    std::vector<std::pair<std::string, std::string>> relinks;  // (listed name of the empty one, path with the content)
    // Empty files whose content a later link of their set carries, by
    // listed name: the walk goes on until it is met.
    std::unordered_map<std::string, std::vector<std::size_t>> awaiting;
    // A hard link whose content comes later, after the batch: its places
    // stay pending until then.
    constexpr std::size_t kLater = static_cast<std::size_t>(-1);

    const auto go_on_for = [&](const std::string& name) {
        return [&meter, &reader, &ctx, &name](std::uint64_t) {
            meter.at(reader.consumed(), name);
            return !ctx.cancelled();
        };
    };

    // Settles one met entry that was asked for.
    const auto put = [&](WalkEntry& e, const std::vector<std::size_t>& places,
                         std::string&& key) -> Result<std::optional<std::size_t>> {
        const bool hard = e.facts.kind == EntryKind::hardlink;
        if (e.facts.kind != EntryKind::file && e.facts.kind != EntryKind::symlink && !hard)
            return fail(FailureKind::unsupported, msg::line_unsupported_type(e.name));
        // A hard link's target is a name like any other: one the name rule
        // refuses is never reached through a link either.
        if (hard && request_of(reader.name_rule(), e.facts.link).what != Request::What::file)
            return fail(FailureKind::invalid_argument, msg::line_link_outside(e.name));
        const std::string path = request_of(reader.name_rule(), e.name).path;
        // A link is checked where it would be written, before any conflict
        // moves it: a rename stays in the same folder.
        if (e.facts.kind == EntryKind::symlink && !entry_names::link_target_inside(path, e.facts.link))
            return fail(FailureKind::invalid_argument, msg::line_link_outside(e.name));
        const auto target = targets.target(path);
        if (!target) return std::optional<std::size_t>();
        if (e.facts.kind == EntryKind::symlink) {
            auto linked = stage_link(writer, e.name, *target, e.facts.link, e.facts.mtime);
            if (!linked) return fail(std::move(linked).error());
            return std::optional<std::size_t>(*linked);
        }
        if (hard && e.facts.size == 0) {
            links.push_back(PendingLink{places, e.name, e.facts.link, *target});
            return std::optional<std::size_t>(kLater);
        }
        auto ticket = stage_stream(writer, *e.data, e.name, *target, meta_of(e.facts), go_on_for(e.name));
        if (!ticket) return fail(std::move(ticket).error());
        written.try_emplace(std::move(key), WrittenFile{*target, *ticket,
                                                        e.facts.content_later ? places : std::vector<std::size_t>{}});
        if (e.facts.content_later) awaiting.try_emplace(e.name, places);
        if (hard && written.contains(e.facts.link)) relinks.emplace_back(e.facts.link, *target);
        return std::optional<std::size_t>(*ticket);
    };

    const auto walk = [&]() -> Result<void> {
        // Until every requested entry is met: files, and folders for what
        // the archive states of them.
        for (std::size_t left = wanted.size(); every || left > 0 || !folders.empty() || !awaiting.empty();) {
            if (ctx.cancelled()) return cancelled_failure();
            auto met = reader.next();
            if (!met) return fail(std::move(met).error());
            if (!*met) return {};
            WalkEntry& e = **met;
            if (every) {
                // Asked for as a listed name would have been.
                const std::size_t k = outcomes.add();
                met_names.push_back(e.name);
                Request req = request_of(reader.name_rule(), e.name);
                if (req.what == Request::What::unsafe) {
                    outcomes.fail(k, Failure{FailureKind::invalid_argument, 0, msg::line_unsafe(e.name)});
                } else if (req.what == Request::What::folder) {
                    if (make_folder(writer, outcomes, k, e.name, req.path, {})) folders.emplace(e.name, std::move(req.path));
                } else {
                    wanted[e.name].push_back(k);
                    ++left;
                }
            }
            if (e.facts.kind == EntryKind::folder) {
                if (const auto f = folders.find(e.name); f != folders.end()) {
                    (void)writer.folder_entry(f->second, meta_of(e.facts));  // made already
                    folders.erase(f);
                }
                continue;
            }
            const auto it = wanted.find(e.name);
            // The content of an empty file written before: where the link
            // that carries it is not asked for itself, it goes to that file.
            if (const auto a = e.facts.kind == EntryKind::hardlink && e.facts.size > 0 ? awaiting.find(e.facts.link)
                                                                                       : awaiting.end();
                a != awaiting.end()) {
                const std::vector<std::size_t> places = std::move(a->second);
                awaiting.erase(a);
                if (it == wanted.end()) {
                    const WrittenFile& w = written.at(e.facts.link);
                    auto t = stage_stream(writer, *e.data, e.facts.link, w.path, meta_of(e.facts), go_on_for(e.facts.link));
                    if (!t && t.error().kind == FailureKind::cancelled && ctx.cancelled()) return cancelled_failure();
                    for (std::size_t k : places) {
                        if (t)
                            outcomes.staged(k, *t);
                        else
                            outcomes.fail(k, t.error());
                    }
                    continue;
                }
            }
            if (it == wanted.end()) continue;
            auto node = wanted.extract(it);
            const std::vector<std::size_t> places = std::move(node.mapped());
            --left;
            auto done = put(e, places, std::move(node.key()));
            if (!done && done.error().kind == FailureKind::cancelled && ctx.cancelled()) return cancelled_failure();
            for (std::size_t k : places) {
                if (!done)
                    outcomes.fail(k, done.error());
                else if (!*done)
                    outcomes.skipped(k);
                else if (**done != kLater)
                    outcomes.staged(k, **done);
            }
            meter.at(reader.consumed(), e.name);
        }
        return {};
    };
    Result<void> walked = walk();
    const std::optional<std::string> damage = reader.damaged_at();
    // A cancelled or failed walk still moves the entries written whole, so
    // that no temporary stays behind.
    MoveOutcomes moved = writer.commit();
    const auto commit_more = [&] { moved.append(writer.commit()); };
    // Tickets of a later batch count on after those of the batches before.
    const auto stage_later = [&](Result<std::size_t> t) -> Result<std::size_t> {
        if (!t) return t;
        return moved.size() + *t;
    };

    if (walked) {
        // Hard links whose target this walk wrote: linked to it now that it
        // is in place, or where the file system cannot link, a copy of it.
        std::vector<PendingLink> from_archive;  // the others: their target's content is read again
        const auto link_or_copy = [&](const std::vector<std::size_t>& places, const std::string& name,
                                      const std::string& path, const std::string& to, const std::string& to_path) {
            if (writer.hard_link(path, to_path)) {
                for (std::size_t k : places) outcomes.written(k);
                return;
            }
            auto t = stage_later(writer.copy(path, to_path));
            for (std::size_t k : places) {
                if (t)
                    outcomes.staged(k, *t, msg::line_link_copied(name, to));
                else
                    outcomes.fail(k, write_line(name, t.error()));
            }
        };
        for (const auto& [empty, full] : relinks) {
            const WrittenFile& w = written.at(empty);
            if (moved[w.ticket] && !writer.hard_link(w.path, full))
                if (auto t = stage_later(writer.copy(w.path, full)); !t)
                    for (std::size_t k : w.places) outcomes.fail(k, write_line(empty, t.error()));
        }
        for (PendingLink& l : links) {
            const auto w = written.find(l.to);
            if (w != written.end() && moved[w->second.ticket])
                link_or_copy(l.places, l.name, l.path, l.to, w->second.path);
            else
                from_archive.push_back(std::move(l));
        }
        commit_more();

        // The others need their target's content: the archive is walked
        // again up to each target, whose content goes to the first link to
        // it; further links to it are linked to that one.
        if (!from_archive.empty()) {
            walked = reader.rewind();
            std::unordered_map<std::string, std::vector<std::size_t>> by_target;  // target -> indexes in from_archive
            for (std::size_t i = 0; i < from_archive.size(); ++i) by_target[from_archive[i].to].push_back(i);
            std::vector<std::pair<std::size_t, std::size_t>> followers;  // (link, link with the content)
            std::vector<std::size_t> copied;  // links given the content, their ticket in outcomes
            while (walked && !by_target.empty()) {
                if (ctx.cancelled()) {
                    walked = cancelled_failure();
                    break;
                }
                auto met = reader.next();
                if (!met) {
                    walked = fail(std::move(met).error());
                    break;
                }
                if (!*met) break;
                WalkEntry& e = **met;
                auto it = by_target.find(e.name);
                if (it != by_target.end() && e.facts.content_later) continue;  // a later link brings it
                if (it == by_target.end() && e.facts.kind == EntryKind::hardlink && e.facts.size > 0)
                    it = by_target.find(e.facts.link);  // the content of the target's set
                if (it == by_target.end()) continue;
                const std::vector<std::size_t> mine = std::move(it->second);
                by_target.erase(it);
                if (e.facts.kind != EntryKind::file && !(e.facts.kind == EntryKind::hardlink && e.facts.size > 0)) {
                    for (std::size_t i : mine)
                        for (std::size_t k : from_archive[i].places)
                            outcomes.fail(k, Failure{FailureKind::unsupported, 0, msg::line_unsupported_type(from_archive[i].name)});
                    continue;
                }
                const PendingLink& first = from_archive[mine.front()];
                auto t = stage_later(stage_stream(writer, *e.data, first.name, first.path, meta_of(e.facts), go_on_for(first.name)));
                if (!t && t.error().kind == FailureKind::cancelled && ctx.cancelled()) {
                    walked = cancelled_failure();
                    break;
                }
                for (std::size_t k : first.places) {
                    if (t)
                        outcomes.staged(k, *t, msg::line_link_copied(first.name, first.to));
                    else
                        outcomes.fail(k, t.error());
                }
                for (std::size_t j = 1; j < mine.size(); ++j) {
                    if (t)
                        followers.emplace_back(mine[j], mine.front());
                    else
                        for (std::size_t k : from_archive[mine[j]].places) outcomes.fail(k, t.error());
                }
            }
            const bool cut = walked && reader.damaged_at().has_value();
            for (const auto& [target, mine] : by_target)
                for (std::size_t i : mine)
                    for (std::size_t k : from_archive[i].places)
                        outcomes.fail(k, Failure{cut ? FailureKind::damaged : FailureKind::not_found, 0,
                                                 cut ? msg::line_damaged(from_archive[i].name)
                                                     : msg::line_link_target_missing(from_archive[i].name, target)});
            commit_more();
            if (walked) {
                for (const auto& [i, with] : followers) {
                    const PendingLink& l = from_archive[i];
                    if (!outcomes.pending(from_archive[with].places.front())) {
                        link_or_copy(l.places, l.name, l.path, from_archive[with].name, from_archive[with].path);
                    }
                }
                commit_more();
            }
        }
    }
    if (!walked) return fail(walked.error());
    meter.finish();
    ExtractResult result = outcomes.tally(names, moved, [&damage](const std::string& n) {
        return damage ? Failure{FailureKind::damaged, 0, msg::line_damaged(n)}
                      : Failure{FailureKind::not_found, 0, msg::line_missing(n)};
    });
    // Where the damage is, once, after the lines of the names it cut off.
    if (damage) result.errors.push_back(msg::line_damaged_after(*damage));
    // Nothing names what came after the damage: the line counts for it.
    if (damage && every) ++result.failed;
    return result;
}

}  // namespace

Result<ExtractResult> extract(WalkReader& reader, const std::vector<std::string>& names,
                              const std::string& out_dir, OpContext& ctx, OnConflict on_conflict, Output output) {
    return walk_extract(reader, &names, out_dir, ctx, on_conflict, output);
}

Result<ExtractResult> test_every_entry(WalkReader& reader, OpContext& ctx) {
    return walk_extract(reader, nullptr, std::string(), ctx, OnConflict::kOverwrite, Output::discard);
}

}  // namespace vl::unpack
