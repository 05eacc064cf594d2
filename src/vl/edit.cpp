/*
 * Edits an archive by building a changed copy in a temporary file supplied by the caller, reusing
 * each file's stored bytes without recompressing them. Without a password the old archive, and a
 * donor archive if given, stay on disk: only their indexes and folder records are loaded, and data
 * is copied piece by piece. With a password both are read and parsed whole, and a new archive is
 * built in memory. Either way the donor's names reach the plan before old entries are mapped, the
 * plan is checked for unmatched requests, and only then is output written. The caller must commit
 * the temporary file.
 */
#include "vl/edit.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <unordered_set>
#include <vector>

#include "base/entry_names.hpp"
#include "base/io/read.hpp"
#include "base/messages.hpp"
#include "vl/format.hpp"

namespace vl {
namespace {

// Removes trailing slashes so a folder compares equal however its name ends: "a/b//" gives "a/b",
// and "/" gives an empty view. The result points into the argument, which must outlive it.
std::string_view bare(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

struct Opened {
    Bytes file;
    ParsedArchive parsed;
};

// Reads the file whole, parses it with the optional password, then checks where each file's data
// lies. Later copying relies on that check and does none of its own.
Result<Opened> open_whole(const std::string& path, const std::optional<std::string>& password) {
    Opened o;
    auto bytes = read_file_limited(path);
    if (!bytes) return fail(std::move(bytes).error());
    o.file = std::move(*bytes);
    std::optional<std::string_view> pw;
    if (password) pw = *password;
    auto parsed = parse_archive(o.file, pw);
    if (!parsed) return fail(std::move(parsed).error());
    o.parsed = std::move(*parsed);
    for (const auto& e : o.parsed.entries) {
        if (e.folder) continue;
        const auto size = o.parsed.data.size();
        // Subtracting after the first test avoids adding two numbers from the file, whose sum
        // could wrap. With 100 bytes of data, offset 90 and length 10 pass, while length 11 is
        // refused.
        if (e.offset > size || e.compressed_size > size - e.offset)
            return fail(FailureKind::damaged, msg::kIndexDamaged);
    }
    return o;
}

// A plain archive read in parts: its index (and folder block) in memory,
// its data region left on disk.
struct Streamed {
    // Owns the descriptor. edit_streamed keeps only its number beside each file, so this object
    // must live until the last copy is done.
    Fd fd;
    std::uint64_t data_at = 0;    // the data region's first byte in the file
    std::uint64_t data_size = 0;  // without the folder block
    std::vector<IndexEntry> entries;
};

// 1 MiB to begin with; open_streamed doubles it while the index is not complete.
constexpr std::size_t kIndexFirstRead = 1 << 20;

Failure index_damaged() { return Failure{FailureKind::damaged, 0, std::string(msg::kIndexDamaged)}; }

// Accepts only a plain archive, so a sealed one opened without a password ends here as a failure.
// On success each file's range lies inside the data region, with the folder block already taken
// off.
Result<Streamed> open_streamed(const std::string& path) {
    auto in = open_input_any_size(path);
    if (!in) return fail(std::move(in).error());
    std::array<std::uint8_t, kArchiveHeaderLen> head{};
    auto got = read_full(in->f.fd, head, 0);
    if (!got) return fail(std::move(got).error());
    if (archive_kind(std::span(head).first(*got)) != ArchiveKind::kPlain)
        return fail(not_archive_failure(std::span(head).first(*got)));
    Streamed a;
    const std::uint64_t payload = in->size - kArchiveHeaderLen;
    a.fd = std::move(in->f);
    // The index length is not known beforehand, so a prefix of the payload is read and extended as
    // needed. A payload of 1.5 MiB is tried at 1 MiB, then at 1.5 MiB, never past its end.
    Bytes index(static_cast<std::size_t>(std::min<std::uint64_t>(payload, kIndexFirstRead)));
    std::optional<IndexReader> reader;
    for (std::size_t have = 0;;) {
        auto n = read_full(a.fd.fd, std::span(index).subspan(have), static_cast<off_t>(kArchiveHeaderLen + have));
        if (!n) return fail(std::move(n).error());
        have += *n;
        if (!reader) {
            if (have < kArchiveCountLen) return fail(FailureKind::damaged, msg::kPayloadDamaged);
            reader.emplace(std::span(index.data(), have), payload);
        }
        // The reader is handed the whole prefix again each round, because the resize below may
        // have moved the buffer.
        reader->read(std::span(index.data(), have));
        if (reader->done()) break;
        // A short read means the file ended before its reported size; a complete read with the
        // reader still unsatisfied means the index claims more than the payload holds. Neither can
        // be cured by reading on.
        if (have < index.size() || have == payload) return fail(index_damaged());
        index.resize(static_cast<std::size_t>(std::min<std::uint64_t>(payload, index.size() * std::uint64_t{2})));
    }
    a.data_at = kArchiveHeaderLen + reader->end();
    a.data_size = payload - reader->end();
    a.entries = reader->take();
    if (has_folder_block(head)) {
        std::array<std::uint8_t, kFolderTrailerLen> trailer{};
        if (a.data_size < trailer.size()) return fail(index_damaged());
        // The block's length is found only in its trailer, so the trailer is read first, from the
        // very end of the file, and the records are then located backwards from there.
        auto t_got = read_full(a.fd.fd, trailer, static_cast<off_t>(a.data_at + a.data_size - trailer.size()));
        if (!t_got) return fail(std::move(t_got).error());
        const auto t = *t_got == trailer.size() ? read_folder_trailer(trailer, a.data_size) : std::nullopt;
        if (!t) return fail(index_damaged());
        Bytes records(static_cast<std::size_t>(t->records_len));
        const std::uint64_t block_at = a.data_at + a.data_size - t->block_len();
        auto r_got = read_full(a.fd.fd, records, static_cast<off_t>(block_at));
        if (!r_got) return fail(std::move(r_got).error());
        auto folders = *r_got == records.size() ? read_folder_records(records, *t) : std::nullopt;
        if (!folders) return fail(index_damaged());
        // Must precede the range check below, so that no file may claim bytes of the folder block.
        // With a 1000-byte region and a 60-byte block, file data must end by 940.
        a.data_size -= t->block_len();
        for (auto& f : *folders) a.entries.push_back(std::move(f));
    }
    for (const auto& e : a.entries)
        if (!e.folder && (e.offset > a.data_size || e.compressed_size > a.data_size - e.offset))
            return fail(index_damaged());
    return a;
}

// Drops folder records that something below them now implies, and puts the
// folders after the files, as the packer writes them.
void settle_folders(std::vector<IndexEntry>& entries) {
    // Holds copies rather than views, since the erase below moves entries while the set is still
    // being consulted.
    std::unordered_set<std::string> parents;
    for (const auto& e : entries) {
        const std::string_view n = bare(e.name);
        // Walks upwards: "a/b/c.txt" adds "a/b", then "a". Meeting a parent already in the set
        // ends the walk, as its own ancestors were added with it. Folders count as children too,
        // so an empty "a/b" makes a record for "a" needless but stays itself.
        for (std::size_t s = n.rfind('/'); s != std::string_view::npos && s > 0; s = n.rfind('/', s - 1))
            if (!parents.insert(std::string(n.substr(0, s))).second) break;
    }
    std::erase_if(entries, [&](const IndexEntry& e) { return e.folder && parents.contains(std::string(bare(e.name))); });
    std::stable_partition(entries.begin(), entries.end(), [](const IndexEntry& e) { return !e.folder; });
}

// A plain archive edited in parts: the new header, index and folder block
// written here, every file's stored bytes copied from the old file (or the
// donor) by the kernel, so that an archive of any size is edited in
// bounded memory.
Result<CreateResult> edit_streamed(const VlEditSource& src, EditPlan& plan, TempFile& out, OpContext& ctx) {
    auto old = open_streamed(src.path);
    if (!old) return fail(std::move(old).error());
    std::optional<Streamed> donor;
    if (src.donor) {
        auto d = open_streamed(*src.donor);
        if (!d) return fail(std::move(d).error());
        donor.emplace(std::move(*d));
        for (auto& e : donor->entries) {
            // With prefix "docs", the donor's "x.txt" becomes "docs/x.txt". The plan has to see
            // this final name, not the one in the donor.
            if (!src.prefix.empty()) e.name = src.prefix + "/" + e.name;
            plan.replace(e.name);
        }
    }
    struct Source {
        int fd;
        std::uint64_t at;  // the stored bytes in that file
    };
    std::vector<IndexEntry> entries;
    std::vector<Source> sources;  // by entry, files only
    for (const auto& e : old->entries) {
        auto mapped = plan.map_checked(e.name);
        // No mapped name means the entry is left out of the new archive; otherwise it continues
        // under the name returned.
        if (!mapped) continue;
        entries.push_back(e);
        entries.back().name = std::move(*mapped);
    }
    // Meaningful only after every old entry has been mapped, and placed before any output so a
    // failed request writes nothing.
    if (auto r = plan.check_all_matched(); !r) return fail(std::move(r).error());
    // Marks the border between the two origins: with 3 entries kept and 2 from the donor, indexes
    // 0 to 2 read from the old file and 3 to 4 from the donor.
    const std::size_t from_old = entries.size();
    if (donor) entries.insert(entries.end(), donor->entries.begin(), donor->entries.end());
    // Each file with the file its bytes are in, its offset made absolute there.
    std::vector<int> file_fds;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Streamed& s = i < from_old ? *old : *donor;
        // An offset of 40 in a data region starting at byte 200 becomes 240, a position usable
        // directly for copying.
        entries[i].offset += s.data_at;
        if (!entries[i].folder) file_fds.push_back(s.fd.fd);
    }
    std::vector<IndexEntry> only = std::move(entries);
    // Files keep their order through this, so file_fds still pairs with them.
    settle_folders(only);

    if (auto r = check_format_limits(only); !r) return fail(std::move(r).error());
    std::uint64_t names = 0, folder_names = 0, data_len = 0;
    std::vector<std::string> folders;
    CreateResult res;
    res.out_path = src.path;
    for (auto& e : only) {
        if (e.folder) {
            folders.push_back(e.name);
            folder_names += e.name.size();
            continue;
        }
        names += e.name.size();
        // The old absolute position is saved before the next line overwrites it with the new one.
        // The descriptor is a placeholder until the loop below pairs it by file order.
        sources.push_back({0, e.offset});
        // New offsets are running sums of stored sizes: files of 10, 0 and 5 bytes start at 0, 10
        // and 10, giving a region of 15.
        e.offset = data_len;
        data_len += e.compressed_size;
        res.total_original += e.original_size;
        ++res.count;
    }
    for (std::size_t i = 0; i < sources.size(); ++i) sources[i].fd = file_fds[i];
    res.total_compressed = data_len;
    // Sized from the files alone; folder names are recorded in the block after the data.
    const std::uint64_t index_len = index_size(res.count, names);
    Bytes head(static_cast<std::size_t>(kArchiveHeaderLen + index_len));
    write_archive_header(head, false, !folders.empty());
    write_index(only, std::span(head).subspan(kArchiveHeaderLen));
    if (auto w = out.write(head); !w) return fail(std::move(w).error());
    ProgressMeter meter(ctx, "edit", data_len);
    std::uint64_t done = 0;
    std::size_t k = 0;
    for (const auto& e : only) {
        if (e.folder) continue;
        const Source& s = sources[k++];
        // Copies in bounded pieces so that cancelling is noticed within a large file. An empty
        // file skips the loop altogether.
        for (std::uint64_t left = e.compressed_size, at = s.at; left > 0;) {
            if (ctx.cancelled()) return cancelled_failure();
            const std::uint64_t n = std::min<std::uint64_t>(left, OpContext::kCancelCheckBytes);
            auto got = out.copy_from(s.fd, at, n);
            if (!got) return fail(std::move(got).error());
            // Ranges were checked on opening, so a short copy means the source no longer has those
            // bytes. Continuing would shift every later file away from its recorded offset.
            if (*got != n) return fail(index_damaged());
            at += n;
            left -= n;
            done += n;
            meter.at(done, e.name);
        }
    }
    if (!folders.empty()) {
        Bytes block(static_cast<std::size_t>(folder_block_size(folders.size(), folder_names)));
        write_folder_block(folders, block);
        if (auto w = out.write(block); !w) return fail(std::move(w).error());
    }
    if (ctx.cancelled()) return cancelled_failure();
    meter.finish();
    return res;
}

}  // namespace

// Needs no password, as the header alone decides. A file that is no archive is a failure, not
// false.
Result<bool> vl_is_sealed(const std::string& path) {
    auto in = open_input_any_size(path);
    if (!in) return fail(std::move(in).error());
    std::array<std::uint8_t, kArchiveHeaderLen> head{};
    auto got = read_full(in->f.fd, head, 0);
    if (!got) return fail(std::move(got).error());
    const auto kind = archive_kind(std::span(head).first(*got));
    if (kind == ArchiveKind::kNone) return fail(not_archive_failure(std::span(head).first(*got)));
    return kind == ArchiveKind::kSealed;
}

Result<CreateResult> vl_edit(const VlEditSource& src, EditPlan& plan, TempFile& out, OpContext& ctx) {
    // Also catches allocation failures thrown inside edit_streamed and the helpers.
    try {
        if (ctx.cancelled()) return cancelled_failure();
        if (!src.password) return edit_streamed(src, plan, out, ctx);
        auto old = open_whole(src.path, src.password);
        if (!old) return fail(std::move(old).error());
        std::optional<Opened> donor;
        if (src.donor) {
            // The donor is opened with the same password as the archive being edited.
            auto d = open_whole(*src.donor, src.password);
            if (!d) return fail(std::move(d).error());
            donor.emplace(std::move(*d));
            for (auto& e : donor->parsed.entries) {
                if (!src.prefix.empty()) e.name = src.prefix + "/" + e.name;
                plan.replace(e.name);
            }
        }
        if (ctx.cancelled()) return cancelled_failure();

        // Entry pointers and data spans refer into the opened archives, which must stay alive and
        // unchanged until the copying loop ends.
        struct Kept {
            const IndexEntry* e;
            std::span<const std::uint8_t> data;  // the region the entry is in
            std::string name;
        };
        std::vector<Kept> kept;
        std::uint64_t data_len = 0;
        for (const auto& e : old->parsed.entries) {
            auto mapped = plan.map_checked(e.name);
            if (!mapped) continue;
            kept.push_back({&e, old->parsed.data, std::move(*mapped)});
            if (!e.folder) data_len += e.compressed_size;
        }
        if (auto r = plan.check_all_matched(); !r) return fail(std::move(r).error());
        if (donor)
            for (const auto& e : donor->parsed.entries) {
                kept.push_back({&e, donor->parsed.data, e.name});
                if (!e.folder) data_len += e.compressed_size;
            }

        // The data region: each file's stored bytes as they were, one after another.
        ProgressMeter meter(ctx, "edit", data_len);
        Bytes data(data_len);
        std::vector<IndexEntry> entries;
        entries.reserve(kept.size());
        std::uint64_t at = 0;
        CreateResult res;
        res.out_path = src.path;
        res.encrypted = src.password.has_value();
        for (const auto& k : kept) {
            if (ctx.cancelled()) return cancelled_failure();
            IndexEntry e = *k.e;
            e.name = k.name;
            if (!e.folder) {
                // Reads at the entry's old offset within its own archive's region; the copy in e
                // then receives the new offset.
                std::copy_n(k.data.data() + k.e->offset, k.e->compressed_size, data.data() + at);
                e.offset = at;
                at += e.compressed_size;
                ++res.count;
                res.total_original += e.original_size;
            }
            entries.push_back(std::move(e));
            meter.at(at, k.name);
        }
        // Folders that now have something below them are implied again.
        settle_folders(entries);
        res.total_compressed = data_len;
        std::optional<std::string_view> pw;
        if (src.password) pw = *src.password;
        auto built = build_archive(entries, data, pw);
        if (!built) return fail(std::move(built).error());
        // The built archive has its own bytes, so the data region is released before writing to
        // lower peak memory.
        data = Bytes();
        if (ctx.cancelled()) return cancelled_failure();
        if (auto w = out.write(*built); !w) return fail(std::move(w).error());
        meter.finish();
        return res;
    } catch (const std::bad_alloc&) {
        return fail(FailureKind::out_of_memory, msg::kOutOfMemory);
    }
}

}  // namespace vl
