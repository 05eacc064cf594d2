#include "vl/edit.hpp"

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

std::string_view bare(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

struct Opened {
    Bytes file;
    ParsedArchive parsed;
};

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
        if (e.offset > size || e.compressed_size > size - e.offset)
            return fail(FailureKind::damaged, msg::kIndexDamaged);
    }
    return o;
}

}  // namespace

Result<bool> vl_is_sealed(const std::string& path) {
    auto in = open_input(path);
    if (!in) return fail(std::move(in).error());
    std::array<std::uint8_t, kArchiveHeaderLen> head{};
    auto got = read_full(in->f.fd, head, 0);
    if (!got) return fail(std::move(got).error());
    const auto kind = archive_kind(std::span(head).first(*got));
    if (kind == ArchiveKind::kNone) return fail(not_archive_failure(std::span(head).first(*got)));
    return kind == ArchiveKind::kSealed;
}

Result<CreateResult> vl_edit(const VlEditSource& src, EditPlan& plan, TempFile& out, OpContext& ctx) {
    try {
        if (ctx.cancelled()) return cancelled_failure();
        auto old = open_whole(src.path, src.password);
        if (!old) return fail(std::move(old).error());
        std::optional<Opened> donor;
        if (src.donor) {
            auto d = open_whole(*src.donor, src.password);
            if (!d) return fail(std::move(d).error());
            donor.emplace(std::move(*d));
            for (auto& e : donor->parsed.entries) {
                if (!src.prefix.empty()) e.name = src.prefix + "/" + e.name;
                plan.replace(e.name);
            }
        }
        if (ctx.cancelled()) return cancelled_failure();

        struct Kept {
            const IndexEntry* e;
            std::span<const std::uint8_t> data;  // the region the entry is in
            std::string name;
            bool renamed = false;
        };
        std::vector<Kept> kept;
        std::unordered_set<std::string> staying;
        std::uint64_t data_len = 0;
        for (const auto& e : old->parsed.entries) {
            auto mapped = plan.map_checked(e.name);
            if (!mapped) continue;
            const bool renamed = *mapped != e.name;
            if (!renamed) staying.insert(std::string(bare(e.name)));
            kept.push_back({&e, old->parsed.data, std::move(*mapped), renamed});
            if (!e.folder) data_len += e.compressed_size;
        }
        if (auto r = plan.check_all_matched(); !r) return fail(std::move(r).error());
        for (const auto& k : kept)
            if (k.renamed && staying.contains(std::string(bare(k.name))))
                return fail(FailureKind::exists, msg::entry_exists(bare(k.name)));
        if (donor)
            for (const auto& e : donor->parsed.entries) {
                kept.push_back({&e, donor->parsed.data, e.name, false});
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
        std::unordered_set<std::string> parents;
        for (const auto& e : entries) {
            const std::string_view n = bare(e.name);
            for (std::size_t s = n.rfind('/'); s != std::string_view::npos && s > 0; s = n.rfind('/', s - 1)) {
                if (!parents.insert(std::string(n.substr(0, s))).second) break;
            }
        }
        std::erase_if(entries, [&](const IndexEntry& e) { return e.folder && parents.contains(std::string(bare(e.name))); });
        // Folder records follow the files, as the packer writes them.
        std::stable_partition(entries.begin(), entries.end(), [](const IndexEntry& e) { return !e.folder; });
        res.total_compressed = data_len;
        std::optional<std::string_view> pw;
        if (src.password) pw = *src.password;
        auto built = build_archive(entries, data, pw);
        if (!built) return fail(std::move(built).error());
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
