#include "zip/edit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/cursor.hpp"
#include "base/io/read.hpp"
#include "base/messages.hpp"
#include "zip/directory.hpp"
#include "zip/layout.hpp"
#include "zip/reader.hpp"
#include "zip/zip_archive.hpp"

namespace vl {
namespace {

constexpr std::uint16_t kZip64Needed = 45;

// One archive's directory as read: each record whole, with where its local
// header is and how far the entry runs in the file.
struct Record {
    Bytes central;               // the central header, name, extra field and comment
    zipdir::DirectoryEntry entry;
    std::uint64_t extent = 0;    // from the local header to the next one, or to the directory
};
struct Directory {
    Fd fd;
    std::uint64_t size = 0;
    std::vector<Record> records;
    Bytes comment;
};

Failure structure_failure() { return Failure{FailureKind::unsupported, 0, std::string(msg::kZipNotEditable)}; }
Failure index_failure() { return Failure{FailureKind::damaged, 0, std::string(msg::kIndexDamaged)}; }

Result<Directory> read_directory(const std::string& path) {
    Directory d;
    auto place = zipread::plain_directory(path, &d.comment);
    if (!place) return fail(std::move(place).error());
    if (!*place) return fail(structure_failure());
    d.fd = Fd(open_for_reading(path));
    if (d.fd.fd < 0) return os_failure(msg::kCannotOpen, errno);
    struct stat st{};
    if (::fstat(d.fd.fd, &st) != 0) return os_failure(msg::kStatFailed, errno);
    d.size = static_cast<std::uint64_t>(st.st_size);
    int read_error = 0;
    const auto read = [&](std::span<std::uint8_t> buf, std::uint64_t at) {
        auto n = read_full(d.fd.fd, buf, static_cast<off_t>(at));
        if (!n) read_error = n.error().os_error != 0 ? n.error().os_error : EIO;
        return n && *n == buf.size();
    };
    const zipdir::WalkEnd end = zipdir::walk_directory(**place, d.size, read, [&](const zipdir::CentralRecord& r) {
        Record rec;
        const std::size_t len = r.header.length();
        rec.central.resize(len);
        // The record's parts lie one after another from its fixed part on.
        std::copy_n(r.name.data() - zipdir::CentralHeader::kFixedLen, len, rec.central.data());
        rec.entry = zipdir::entry_of(r);
        d.records.push_back(std::move(rec));
        return true;
    });
    if (read_error != 0) return os_failure(msg::kReadFailed, read_error);
    if (end != zipdir::WalkEnd::whole || d.records.size() != (*place)->entries) return fail(structure_failure());
    // Each entry runs to the next local header in the file, or to the directory.
    std::vector<std::uint64_t> starts;
    starts.reserve(d.records.size() + 1);
    for (const auto& r : d.records) {
        if (!r.entry.header_known || r.entry.header_at >= (*place)->offset) return fail(index_failure());
        starts.push_back(r.entry.header_at);
    }
    starts.push_back((*place)->offset);
    std::sort(starts.begin(), starts.end());
    for (auto& r : d.records) {
        const auto next = std::upper_bound(starts.begin(), starts.end(), r.entry.header_at);
        r.extent = *next - r.entry.header_at;
    }
    return d;
}

// The extra field without the fields of `id`; a short tail stays.
Bytes without_field(std::span<const std::uint8_t> extra, std::uint16_t id) {
    Bytes out;
    std::size_t pos = 0;
    while (extra.size() - pos >= zipdir::kExtraHeaderLen) {
        const std::uint16_t fid = static_cast<std::uint16_t>(extra[pos] | extra[pos + 1] << 8);
        const std::size_t flen = static_cast<std::size_t>(extra[pos + 2] | extra[pos + 3] << 8);
        const std::size_t whole = std::min(zipdir::kExtraHeaderLen + flen, extra.size() - pos);
        if (fid != id) out.insert(out.end(), extra.begin() + pos, extra.begin() + pos + whole);
        pos += whole;
    }
    out.insert(out.end(), extra.begin() + pos, extra.end());
    return out;
}

void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The central record of `rec` for its new place: its local header now at
// `offset` (through the ZIP64 field where it needs one), under `name` when
// renamed (in UTF-8, without a Unicode Path field that would name it the
// old way). Nothing when the extra field would outgrow its length field.
std::optional<Bytes> moved_central(const Record& rec, const std::string* name, std::uint64_t offset) {
    zipdir::CentralRecord r;
    if (zipdir::read_central_record(rec.central, r) != zipdir::RecordRead::ok) return std::nullopt;
    zipdir::CentralHeader h = r.header;
    Bytes extra = name ? without_field(r.extra, zipdir::kUnicodePathField) : Bytes(r.extra.begin(), r.extra.end());
    // The ZIP64 field holds, in this order, the values whose classic field says "see ZIP64".
    std::size_t z_at = extra.size();
    std::size_t z_len = 0;
    for (std::size_t pos = 0; extra.size() - pos >= zipdir::kExtraHeaderLen;) {
        const std::uint16_t fid = static_cast<std::uint16_t>(extra[pos] | extra[pos + 1] << 8);
        const std::size_t flen = static_cast<std::size_t>(extra[pos + 2] | extra[pos + 3] << 8);
        if (fid == zipdir::kZip64Field) {
            z_at = pos;
            z_len = std::min(flen, extra.size() - pos - zipdir::kExtraHeaderLen);
            break;
        }
        pos += zipdir::kExtraHeaderLen + flen;
    }
    const std::size_t offset_in_field =
        (h.size == zipdir::kFromZip64 ? 8 : 0) + (h.compressed_size == zipdir::kFromZip64 ? 8 : 0);
    if (h.local_offset == zipdir::kFromZip64) {
        if (z_at == extra.size() || z_len < offset_in_field + 8) return std::nullopt;
        put_u64(extra.data() + z_at + zipdir::kExtraHeaderLen + offset_in_field, offset);
    } else if (offset < zipdir::kFromZip64) {
        h.local_offset = static_cast<std::uint32_t>(offset);
    } else {
        std::uint8_t v[8];
        put_u64(v, offset);
        if (z_at == extra.size()) {
            const std::uint8_t head[zipdir::kExtraHeaderLen] = {1, 0, 8, 0};
            extra.insert(extra.end(), head, head + sizeof head);
            extra.insert(extra.end(), v, v + 8);
        } else {
            extra.insert(extra.begin() + static_cast<std::ptrdiff_t>(z_at + zipdir::kExtraHeaderLen + offset_in_field), v,
                         v + 8);
            put_u16(extra.data() + z_at + 2, static_cast<std::uint16_t>(z_len + 8));
        }
        h.local_offset = zipdir::kFromZip64;
        h.needed = std::max(h.needed, kZip64Needed);
    }
    const std::span<const std::uint8_t> nm =
        name ? std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(name->data()), name->size()) : r.name;
    if (extra.size() > 0xFFFF || nm.size() > 0xFFFF) return std::nullopt;
    if (name) h.flags |= zipdir::kUtf8Flag;
    h.name_len = static_cast<std::uint16_t>(nm.size());
    h.extra_len = static_cast<std::uint16_t>(extra.size());
    Bytes out(zipdir::CentralHeader::kFixedLen + nm.size() + extra.size() + r.comment.size());
    ByteWriter w(out);
    h.write(w);
    w.bytes(nm);
    w.bytes(extra);
    w.bytes(r.comment);
    return out;
}

// Where an entry copied as part of a longer range ends in its source, for
// the progress line.
struct Mark {
    std::uint64_t end;
    std::string_view name;
};

class Copier {
public:
    Copier(TempFile& out, OpContext& ctx, std::uint64_t total) : out_(out), ctx_(ctx), meter_(ctx, "edit", total) {}

    std::uint64_t offset() const { return out_.size(); }

    Result<void> write(std::span<const std::uint8_t> b) { return out_.write(b); }

    // Copies [at, at + len) of `fd`, as it is, in steps that see cancelling;
    // `marks`, in order, name what each step is in.
    Result<void> copy(int fd, std::uint64_t at, std::uint64_t len, std::span<const Mark> marks) {
        std::size_t in = 0;
        while (len > 0) {
            if (ctx_.cancelled()) return cancelled_failure();
            const std::uint64_t n = std::min<std::uint64_t>(len, OpContext::kCancelCheckBytes);
            auto got = out_.copy_from(fd, at, n);
            if (!got) return fail(std::move(got).error());
            if (*got != n) return fail(index_failure());
            drop_.passed(fd, at, at + n);
            at += n;
            len -= n;
            done_ += n;
            while (in + 1 < marks.size() && marks[in].end < at) ++in;
            meter_.at(done_, marks.empty() ? std::string_view() : marks[in].name);
        }
        return {};
    }
    void finish() { meter_.finish(); }

private:
    TempFile& out_;
    OpContext& ctx_;
    ProgressMeter meter_;
    std::uint64_t done_ = 0;
    // The sources (the old archive, the files to add packed) go once the
    // new archive takes the old one's place.
    DropBehind drop_;
};

// Entries that keep their bytes and lie one after another in their source,
// waiting to be copied as one range: a few large copies instead of one or
// more per entry, however small the entries are.
struct Run {
    const Directory* from = nullptr;
    std::uint64_t at = 0, len = 0;
    std::vector<Mark> marks;

    // Whether the entry `rec` of `d` can join: it starts where the run ends.
    bool follows(const Directory& d, const Record& rec) const {
        return len == 0 || (&d == from && rec.entry.header_at == at + len);
    }
    void join(const Directory& d, const Record& rec, std::string_view shown) {
        if (len == 0) {
            from = &d;
            at = rec.entry.header_at;
        }
        len += rec.extent;
        marks.push_back(Mark{at + len, shown});
    }
    Result<void> flush(Copier& c) {
        if (len == 0) return {};
        auto r = c.copy(from->fd.fd, at, len, marks);
        len = 0;
        marks.clear();
        return r;
    }
};

// Copies one entry with a new name in its local header.
Result<void> copy_renamed(Copier& c, const Directory& d, const Record& rec, const std::string& name,
                          std::string_view shown) {
    std::uint8_t fixed[zipdir::LocalHeader::kFixedLen];
    auto got = read_full(d.fd.fd, fixed, static_cast<off_t>(rec.entry.header_at));
    if (!got) return fail(std::move(got).error());
    auto lh = *got == sizeof fixed ? zipdir::read_local_fixed(fixed) : std::nullopt;
    if (!lh) return fail(index_failure());
    const std::uint64_t head_len = zipdir::LocalHeader::kFixedLen + std::uint64_t{lh->name_len} + lh->extra_len;
    if (head_len > rec.extent || name.size() > 0xFFFF) return fail(index_failure());
    Bytes extra(lh->extra_len);
    got = read_full(d.fd.fd, extra, static_cast<off_t>(rec.entry.header_at + zipdir::LocalHeader::kFixedLen + lh->name_len));
    if (!got) return fail(std::move(got).error());
    if (*got != extra.size()) return fail(index_failure());
    extra = without_field(extra, zipdir::kUnicodePathField);
    lh->flags |= zipdir::kUtf8Flag;
    lh->name_len = static_cast<std::uint16_t>(name.size());
    lh->extra_len = static_cast<std::uint16_t>(extra.size());
    Bytes head(zipdir::LocalHeader::kFixedLen + name.size() + extra.size());
    ByteWriter w(head);
    lh->write(w);
    w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    w.bytes(extra);
    if (auto r = c.write(head); !r) return r;
    const Mark whole{rec.entry.header_at + rec.extent, shown};
    return c.copy(d.fd.fd, rec.entry.header_at + head_len, rec.extent - head_len, std::span(&whole, 1));
}

std::string raw_name(const Record& rec) {
    zipdir::CentralRecord r;
    if (zipdir::read_central_record(rec.central, r) != zipdir::RecordRead::ok) return {};
    return std::string(reinterpret_cast<const char*>(r.name.data()), r.name.size());
}

}  // namespace

Result<ZipEncryption> zip_encryption(const std::string& path) {
    auto d = read_directory(path);
    if (!d) return fail(std::move(d).error());
    ZipEncryption e;
    for (const auto& r : d->records)
        if (r.entry.flags & zipdir::kEncryptedFlag) {
            e.any = true;
            if (r.entry.aes_version == 0) e.all_aes = false;
        }
    return e;
}

Result<CreateResult> zip_edit(const ZipEditSource& src, EditPlan& plan, TempFile& out, OpContext& ctx) {
    auto listed = zip_list(src.path, src.encoding);
    if (!listed) return fail(std::move(listed).error());
    auto old = read_directory(src.path);
    if (!old) return fail(std::move(old).error());
    if (listed->size() != old->records.size()) return fail(structure_failure());

    std::optional<Directory> donor;
    std::vector<std::string> donor_names;
    if (src.donor) {
        auto d = read_directory(*src.donor);
        if (!d) return fail(std::move(d).error());
        donor.emplace(std::move(*d));
        for (const auto& r : donor->records) {
            donor_names.push_back(src.prefix.empty() ? raw_name(r) : src.prefix + "/" + raw_name(r));
            plan.replace(donor_names.back());
        }
    }

    // What stays, and under which name.
    struct Kept {
        std::size_t index;
        std::optional<std::string> name;  // set: renamed
    };
    std::vector<Kept> kept;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < listed->size(); ++i) {
        const std::string& shown = (*listed)[i].name;
        auto mapped = plan.map_checked(shown);
        if (!mapped) continue;
        Kept k{i, std::nullopt};
        if (*mapped != shown) k.name = std::move(*mapped);
        total = add_capped(total, old->records[i].extent);
        kept.push_back(std::move(k));
    }
    if (auto r = plan.check_all_matched(); !r) return fail(std::move(r).error());
    if (donor)
        for (const auto& r : donor->records) total = add_capped(total, r.extent);

    Copier c(out, ctx, total);
    Run run;
    Bytes directory;
    CreateResult res;
    res.out_path = src.path;
    const auto add = [&](const Directory& d, const Record& rec, const std::string* name,
                         std::string_view shown) -> Result<void> {
        if (ctx.cancelled()) return cancelled_failure();
        std::uint64_t at = 0;  // where its local header lands
        if (name) {
            if (auto r = run.flush(c); !r) return r;
            at = c.offset();
            if (auto r = copy_renamed(c, d, rec, *name, shown); !r) return r;
        } else {
            if (!run.follows(d, rec))
                if (auto r = run.flush(c); !r) return r;
            at = c.offset() + run.len;  // after what the run still holds back
            run.join(d, rec, shown);
        }
        auto central = moved_central(rec, name, at);
        if (!central) return fail(index_failure());
        directory.insert(directory.end(), central->begin(), central->end());
        ++res.count;
        res.total_original += rec.entry.size;
        res.total_compressed += rec.entry.compressed_size;
        if (rec.entry.flags & zipdir::kEncryptedFlag) res.encrypted = true;
        return {};
    };
    for (const auto& k : kept)
        if (auto r = add(*old, old->records[k.index], k.name ? &*k.name : nullptr, (*listed)[k.index].name); !r)
            return fail(std::move(r).error());
    if (donor)
        for (std::size_t i = 0; i < donor->records.size(); ++i) {
            const bool renamed = !src.prefix.empty();
            if (auto r = add(*donor, donor->records[i], renamed ? &donor_names[i] : nullptr, donor_names[i]); !r)
                return fail(std::move(r).error());
        }
    if (auto r = run.flush(c); !r) return fail(std::move(r).error());

    const std::uint64_t cd_offset = c.offset();
    const std::uint64_t cd_size = directory.size();
    zipwrite::append_end_records(directory, res.count, cd_offset, cd_size);
    if (!old->comment.empty()) {
        // The end record's comment length (its last field), then the comment.
        put_u16(directory.data() + directory.size() - 2, static_cast<std::uint16_t>(old->comment.size()));
        directory.insert(directory.end(), old->comment.begin(), old->comment.end());
    }
    if (auto r = c.write(directory); !r) return fail(std::move(r).error());
    c.finish();
    return res;
}

}  // namespace vl
