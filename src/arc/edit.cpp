/*
 * Rewrites a tar in one pass from a libarchive reader to a libarchive writer, after first deciding
 * whether the file is such a tar at all. The edit settles everything it can before output starts:
 * it lists the archive, collects the files to add, and asks the plan for the fate of each listed
 * entry. Only then does it reopen the archive, copy the entries that stay, append the new ones and
 * close the writer. The listing and the copying pass are tied by entry position alone, so both
 * must see the entries in the same order.
 */
#include "arc/edit.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "arc/arc_archive.hpp"
#include "arc/detect.hpp"
#include "arc/utf8_locale.hpp"
#include "base/io/read.hpp"
#include "base/messages.hpp"
#include "pack/collect.hpp"

namespace vl::arc {
namespace {

constexpr std::size_t kBlock = std::size_t{1} << 20;

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
// Freeing a writer also closes it if that has not happened, but the result is lost here, so a
// successful edit has to close explicitly first.
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
using ReadPtr = std::unique_ptr<archive, ReadFree>;
using WritePtr = std::unique_ptr<archive, WriteFree>;

// Only the tar format is registered, so a compressed file holding something else opens here and
// fails at its first header. Null stands for both lack of memory and a failed open.
ReadPtr open_tar(const std::string& path) {
    ReadPtr a(archive_read_new());
    if (!a) return a;
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_bzip2(a.get());
    archive_read_support_filter_xz(a.get());
    archive_read_support_filter_zstd(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), kBlock) != ARCHIVE_OK) a.reset();
    return a;
}

// A warning still delivers a usable entry, so it is folded into ARCHIVE_OK and callers need to
// tell apart only success, end and failure.
int next(archive* a, archive_entry** e) {
    const int rc = archive_read_next_header(a, e);
    return rc == ARCHIVE_WARN ? ARCHIVE_OK : rc;
}

// A failure of the writer: the system's error where it gave one.
Failure write_failure(archive* w) {
    const int err = archive_errno(w);
    if (err > 0) return os_failure_of(msg::kWriteFailed, err);
    const char* why = archive_error_string(w);
    return Failure{FailureKind::io, 0, std::string(msg::kWriteFailed) + (why ? why : "")};
}
Failure read_failure(archive* r) {
    const int err = archive_errno(r);
    // EILSEQ marks malformed data rather than a failed system call, so it is reported as damage,
    // as are codes of zero or below.
    if (err > 0 && err != EILSEQ) return os_failure_of(msg::kReadFailed, err);
    return Failure{FailureKind::damaged, 0, std::string(msg::kArcDamaged)};
}

}  // namespace

Result<bool> tar_editable(const std::string& path) {
    // The first bytes are read here, so that a file that cannot be read
    // says so instead of passing for another format.
    auto in = open_input_any_size(path);
    if (!in) return fail(std::move(in).error());
    std::array<std::uint8_t, 512> head{};  // a tar header
    auto got = read_full(in->f.fd, head, 0);
    if (!got) return fail(std::move(got).error());
    // Only the bytes really read are judged, not the zeros left in a short file's buffer. A
    // compression signature says nothing about the content, which is why the first header is read
    // below.
    switch (kind_of(std::span(head).first(*got))) {
        case Kind::tar: case Kind::gzip: case Kind::bzip2: case Kind::xz: case Kind::zstd: break;
        default: return false;
    }
    ReadPtr a = open_tar(path);
    if (!a) return fail(FailureKind::damaged, msg::kArcDamaged);
    archive_entry* e = nullptr;
    const int rc = next(a.get(), &e);
    if (rc != ARCHIVE_OK && rc != ARCHIVE_EOF) {
        const int err = archive_errno(a.get());
        // A system error is a failure to report; any other bad first header, such as that of a
        // gzipped text file, just means "not a tar".
        if (err > 0 && err != EILSEQ) return fail(read_failure(a.get()));
        return false;
    }
    // An empty tar reads as its end at once, and is one.
    return (archive_format(a.get()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR;
}

Result<CreateResult> tar_edit(const TarEditSource& src, EditPlan& plan, TempFile& out, OpContext& ctx) {
    // The names as the listing gives them, entry by entry.
    std::string damaged;
    auto listed = list(src.path, std::nullopt, ctx, src.encoding, nullptr, &damaged);
    if (!listed) return fail(std::move(listed).error());
    if (!damaged.empty()) return fail(FailureKind::damaged, damaged);

    std::vector<FileItem> items;
    if (!src.sources.empty()) {
        // pax headers carry names of any length; the walk still wants a bound.
        CollectLimits limits{UINT64_MAX, 65535, true};
        auto got = collect(src.sources, limits, ctx);
        if (!got) return fail(std::move(got).error());
        items = std::move(*got);
        // With prefix "a/b", "c.txt" becomes "a/b/c.txt". The plan must hear of the final names
        // before the existing entries are mapped below.
        for (auto& it : items) {
            if (!src.prefix.empty()) it.name = src.prefix + "/" + it.name;
            plan.replace(it.name);
        }
    }
    // Which entries stay and under which names, before anything is written.
    std::vector<std::optional<std::string>> mapped;
    mapped.reserve(listed->size());
    // mapped[i] belongs to the i-th listed entry; an empty optional means that entry is dropped.
    for (const auto& e : *listed) mapped.push_back(plan.map_checked(e.name));
    // Comes after every listed name has been offered to the plan and before the writer opens, so a
    // failure leaves `out` unwritten.
    if (auto r = plan.check_all_matched(); !r) return fail(std::move(r).error());

    const Utf8Charset utf8;
    ReadPtr r = open_tar(src.path);
    if (!r) return fail(FailureKind::damaged, msg::kArcDamaged);
    archive_entry* e = nullptr;
    int rc = next(r.get(), &e);
    if (rc != ARCHIVE_OK && rc != ARCHIVE_EOF) return fail(read_failure(r.get()));
    // Filter 0 is the one nearest the tar data: gzip for a .tar.gz, ARCHIVE_FILTER_NONE for a
    // plain tar. Its code is handed to the writer to keep the compression.
    const int filter = archive_filter_code(r.get(), 0);

    WritePtr w(archive_write_new());
    if (!w) return fail(FailureKind::out_of_memory, msg::kOutOfMemory);
    // Restricted pax: plain ustar headers unless a name, size or time needs more.
    archive_write_set_format_pax_restricted(w.get());
    if (filter != ARCHIVE_FILTER_NONE && archive_write_add_filter(w.get(), filter) != ARCHIVE_OK)
        return fail(FailureKind::unsupported, msg::kEditUnsupported);
    // A last block of 1 byte turns off padding to a full output block, so no filler follows a
    // compressed stream.
    archive_write_set_bytes_in_last_block(w.get(), 1);
    if (archive_write_open_fd(w.get(), out.fd()) != ARCHIVE_OK) return fail(write_failure(w.get()));

    struct stat st{};
    std::uint64_t added_total = 0;
    for (const auto& it : items) added_total = add_capped(added_total, it.size);
    // Used for progress only, so a failed stat counts as 0 instead of stopping the edit.
    const std::uint64_t in_size = ::stat(src.path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    ProgressMeter meter(ctx, "edit", add_capped(in_size, added_total));
    CreateResult res;
    res.out_path = src.path;
    Bytes buf(kBlock);

    // `continue` also advances both i and the reader, which keeps them in step: if the second of
    // three entries is dropped, the third still meets mapped[2].
    for (std::size_t i = 0; rc == ARCHIVE_OK; ++i, rc = next(r.get(), &e)) {
        if (ctx.cancelled()) return cancelled_failure();
        if (i >= mapped.size()) return fail(FailureKind::damaged, msg::kArcDamaged);
        if (!mapped[i]) {
            archive_read_data_skip(r.get());
            continue;
        }
        const std::string& shown = (*listed)[i].name;
        // An unchanged name stays in the entry as the reader gave it, without being replaced by
        // the listing's decoded form.
        if (*mapped[i] != shown) {
            // As bytes: the names are UTF-8, which is what a reader without
            // a declared charset takes them for, whatever this process's locale.
            archive_entry_copy_pathname(e, mapped[i]->c_str());
        }
        // A hard link names its target: it moves with a renamed folder.
        if (const char* target = archive_entry_hardlink(e); target && plan.renames())
            if (auto t = plan.map(target); t && *t != target) archive_entry_copy_hardlink(e, t->c_str());
        // The codes fall with severity (OK 0, WARN -20, FAILED -25, FATAL -30), so this lets a
        // warning pass and stops on the rest.
        if (archive_write_header(w.get(), e) < ARCHIVE_WARN) return fail(write_failure(w.get()));
        for (;;) {
            const la_ssize_t n = archive_read_data(r.get(), buf.data(), buf.size());
            if (n < 0) return fail(read_failure(r.get()));
            if (n == 0) break;
            if (archive_write_data(w.get(), buf.data(), static_cast<std::size_t>(n)) < 0)
                return fail(write_failure(w.get()));
            if (ctx.cancelled()) return cancelled_failure();
            // Filter -1 counts bytes as they come from the file, still compressed, which is the
            // unit of in_size. For a 1000-byte archive and 500 added bytes, copying runs up to
            // 1000 and adding goes on from there to 1500.
            meter.at(static_cast<std::uint64_t>(archive_filter_bytes(r.get(), -1)), shown);
        }
        if (archive_entry_filetype(e) == AE_IFREG) {
            ++res.count;
            res.total_original += static_cast<std::uint64_t>(archive_entry_size(e));
        }
    }
    // The loop leaves on anything but ARCHIVE_OK; only a true end of archive may go on to the
    // added files.
    if (rc != ARCHIVE_EOF) return fail(read_failure(r.get()));

    std::uint64_t added = 0;
    for (const auto& it : items) {
        if (ctx.cancelled()) return cancelled_failure();
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> ne(archive_entry_new(), archive_entry_free);
        archive_entry_copy_pathname(ne.get(), it.name.c_str());
        archive_entry_set_mtime(ne.get(), it.mtime, 0);
        if (it.folder) {
            archive_entry_set_filetype(ne.get(), AE_IFDIR);
            // A mode without permission bits falls back to 0755, so the folder can be entered once
            // extracted.
            archive_entry_set_perm(ne.get(), (it.mode & 07777) ? (it.mode & 07777) : 0755);
            if (archive_write_header(w.get(), ne.get()) < ARCHIVE_WARN) return fail(write_failure(w.get()));
            continue;
        }
        Fd f(open_for_reading(it.path));
        if (f.fd < 0) return os_failure(msg::kCannotOpen, errno);
        // Size and mode come from the open descriptor, not from the earlier walk, so the header
        // describes the very file being read.
        struct stat fs{};
        if (::fstat(f.fd, &fs) != 0) return os_failure(msg::kStatFailed, errno);
        const std::uint64_t size = static_cast<std::uint64_t>(fs.st_size);
        archive_entry_set_filetype(ne.get(), AE_IFREG);
        archive_entry_set_perm(ne.get(), fs.st_mode & 0777);
        archive_entry_set_size(ne.get(), static_cast<la_int64_t>(size));
        if (archive_write_header(w.get(), ne.get()) < ARCHIVE_WARN) return fail(write_failure(w.get()));
        // Exactly the size the header states, even if the file changes meanwhile.
        for (std::uint64_t left = size; left > 0;) {
            if (ctx.cancelled()) return cancelled_failure();
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
            auto got = read_full(f.fd, std::span(buf).first(want), -1);
            if (!got) return fail(std::move(got).error());
            // The header has already promised `size` bytes, so a file that shrank is filled up
            // with zeros; without this, bytes of an earlier block left in buf would be written.
            if (*got < want) std::fill(buf.begin() + static_cast<std::ptrdiff_t>(*got), buf.begin() + want, 0);
            if (archive_write_data(w.get(), buf.data(), want) < 0) return fail(write_failure(w.get()));
            left -= want;
            added += want;
            meter.at(in_size + added, it.name);
        }
        ++res.count;
        res.total_original += size;
    }
    // Closing writes the tar's end marker and flushes the compressor, so it can still fail, and
    // the output size below is final only after it.
    if (archive_write_close(w.get()) != ARCHIVE_OK) return fail(write_failure(w.get()));
    struct stat os{};
    if (::fstat(out.fd(), &os) == 0) res.total_compressed = static_cast<std::uint64_t>(os.st_size);
    meter.finish();
    return res;
}

}  // namespace vl::arc
