// tar_create: two walks of the sources through libarchive's disk reader,
// the first to count (and to fail before anything is created), the second
// to write each entry as it is met, its content read here in steps that
// progress and cancelling see.
#include "arc/tar_writer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <zstd.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "arc/utf8_locale.hpp"
#include "base/io/fd.hpp"
#include "base/io/read.hpp"
#include "base/io/volumes.hpp"
#include "base/messages.hpp"
#include "pack/collect.hpp"

namespace vl::arc {
namespace {

constexpr std::size_t kReadStep = std::size_t{1} << 20;
constexpr std::size_t kGather = std::size_t{4} << 20;  // output gathered before one write

struct ArchiveFree {
    void operator()(archive* a) const { archive_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::string lib_text(archive* a) {
    const char* s = archive_error_string(a);
    return s != nullptr ? s : "libarchive";
}

// A source without its trailing slashes ("a/b/" -> "a/b"), "/" kept.
std::string trimmed(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

// Walks every source as GNU tar does (see the header): depth first, each
// folder's entry right before its content, names in byte order so that the
// same tree always gives the same archive. Each entry is handed to `each`
// named as it goes into the archive (UTF-8, so that the pax headers need no
// charset of their own), with the path to read it from; `each` may stop
// the walk with a failure, and whether it is a folder without content. Fails for a source that is not there; what
// cannot be looked at below a source is passed over, as the other packers
// pass it over.
// Without `entries` (the counting walk) no archive entry is made: `each`
// gets nullptr, and the walk costs a stat per item.
template <class Each>
Result<void> walk(const std::vector<std::string>& sources, const OpContext& ctx, bool entries, Each&& each) {
    ArchivePtr disk(archive_read_disk_new());
    if (!disk) return fail(FailureKind::out_of_memory, msg::kOutOfMemory);
    archive_read_disk_set_standard_lookup(disk.get());
    archive_read_disk_set_behavior(disk.get(), ARCHIVE_READDISK_NO_XATTR | ARCHIVE_READDISK_NO_ACL |
                                                   ARCHIVE_READDISK_NO_FFLAGS | ARCHIVE_READDISK_NO_SPARSE);
    struct Item {
        std::string path, name;
        bool top;
    };
    for (const std::string& raw : sources) {
        if (ctx.cancelled()) return cancelled_failure();
        struct stat st{};
        if (raw.find('\0') != std::string::npos) return fail(FailureKind::not_found, std::string(msg::kNoSuchPath) + raw);
        if (::stat(raw.c_str(), &st) != 0) {
            const int err = errno;
            return fail(Failure{err == ENOENT ? FailureKind::not_found : kind_of_errno(err), err,
                                std::string(msg::kNoSuchPath) + raw});
        }
        const std::string src = trimmed(raw);
        std::vector<Item> stack{{src, source_name(src, S_ISDIR(st.st_mode) ? "folder" : "file"), true}};
        while (!stack.empty()) {
            if (ctx.cancelled()) return cancelled_failure();
            Item it = std::move(stack.back());
            stack.pop_back();
            // A source that is a link is followed; links below it are not.
            if ((it.top ? ::stat(it.path.c_str(), &st) : ::lstat(it.path.c_str(), &st)) != 0) continue;
            if (S_ISSOCK(st.st_mode)) continue;
            EntryPtr e;
            if (entries) {
                e.reset(archive_entry_new());
                if (!e) return fail(FailureKind::out_of_memory, msg::kOutOfMemory);
                archive_entry_copy_sourcepath(e.get(), it.path.c_str());
                if (archive_read_disk_entry_from_file(disk.get(), e.get(), -1, &st) < ARCHIVE_WARN) continue;
                archive_entry_copy_pathname(e.get(), it.name.c_str());
            }
            std::vector<std::string> children;
            if (S_ISDIR(st.st_mode))
                if (DIR* d = ::opendir(it.path.c_str())) {
                    while (const dirent* c = ::readdir(d)) {
                        const std::string_view n = c->d_name;
                        if (n != "." && n != "..") children.emplace_back(n);
                    }
                    ::closedir(d);
                }
            if (auto ok = each(e.get(), it.path, st, children.empty()); !ok) return ok;
            std::sort(children.begin(), children.end(), std::greater<>());  // popped in byte order
            const std::string at = it.path == "/" ? std::string() : it.path;
            for (std::string& c : children) stack.push_back({at + "/" + c, it.name + "/" + c, false});
        }
    }
    return {};
}

// The archive's bytes on their way to the output, gathered into large
// writes. Into one file (no volumes), a thread of its own makes them: the
// system's work of taking pages for a file written (about a fifth of the
// walk's thread otherwise) overlaps reading the next files and feeding
// the compressor, as a pipe into a compressor of its own overlaps them.
// That file is made before the walk, so that the walk knows it when it
// meets it; volumes are made as the bytes reach them, and are written on
// the walk's thread. A failed write is kept for the caller: libarchive
// only learns that the write did not happen.
//
// zstd is applied here rather than by libarchive's filter, which writes
// frames without a checksum: a frame's XXH64 is what lets a test or an
// extraction of a tar.zst tell damaged content (tar itself checks only
// headers), and what `zstd -T0` writes too.
class Sink {
public:
    Sink(VolumeWriter out, bool behind) : out_(std::move(out)), behind_(behind) {}
    ~Sink() {
        stop(true);
        ZSTD_freeCCtx(zstd);
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    ZSTD_CCtx* zstd = nullptr;

    // Before the first take(): the one file written behind is made, and
    // the thread that writes it started.
    Result<void> open() {
        if (!behind_) return {};
        if (auto r = out_.append({}); !r) return r;
        ids_ = out_.file_ids();
        try {
            writer_ = std::thread([this] { write_all(); });
        } catch (const std::system_error& e) {
            return fail(Failure{FailureKind::out_of_memory, e.code().value(), std::string(msg::kOutOfMemory)});
        }
        return {};
    }

    bool take(const std::uint8_t* b, std::size_t n) {
        if (zstd == nullptr) {
            buf_.insert(buf_.end(), b, b + n);
        } else if (!compress(b, n, ZSTD_e_continue)) {
            return false;
        }
        return buf_.size() < kGather || flush();
    }

    // Ends the zstd frame and waits for the last write; a bare stream has
    // nothing to end. Only then may the output be committed.
    bool end() {
        const bool ok = (zstd == nullptr || compress(nullptr, 0, ZSTD_e_end)) && flush();
        stop(false);
        return ok && !failed();
    }

    // The first failure of a write, or of the compressor.
    std::optional<Failure> failure() {
        const std::lock_guard lock(m_);
        return error_;
    }
    void fail_with(Failure f) {
        const std::lock_guard lock(m_);
        if (!error_) error_ = std::move(f);
    }

    // Whether (dev, ino) is a file of the output, while its writes go on.
    bool holds(std::uint64_t dev, std::uint64_t ino) {
        if (!behind_) return out_.holds(dev, ino);
        return std::find(ids_.begin(), ids_.end(), std::pair{dev, ino}) != ids_.end();
    }

    // After end(): the output, written whole.
    VolumeWriter& out() { return out_; }

private:
    // Gathered bytes waiting for the writing thread, at most: enough that
    // the walk goes on over a slow write, little memory.
    static constexpr std::size_t kQueued = 3;

    bool failed() {
        const std::lock_guard lock(m_);
        return error_.has_value();
    }

    // Writes the gathered bytes, or hands them to the writing thread.
    bool flush() {
        if (buf_.empty()) return !failed();
        if (!behind_) {
            if (auto r = out_.append(buf_); !r) fail_with(std::move(r).error());
            buf_.clear();
            return !failed();
        }
        std::unique_lock lock(m_);
        room_.wait(lock, [&] { return queue_.size() < kQueued || error_; });
        if (error_) return false;
        queue_.push_back(std::move(buf_));
        buf_ = Bytes();
        if (!spare_.empty()) {
            buf_ = std::move(spare_.back());
            spare_.pop_back();
        }
        lock.unlock();
        ready_.notify_one();
        return true;
    }

    void write_all() {
        std::unique_lock lock(m_);
        for (;;) {
            ready_.wait(lock, [&] { return !queue_.empty() || stopping_; });
            if (queue_.empty()) return;
            Bytes b = std::move(queue_.front());
            queue_.pop_front();
            const bool go_on = !error_;  // after a failure the rest is dropped
            lock.unlock();
            std::optional<Failure> f;
            if (go_on) {
                try {
                    if (auto r = out_.append(b); !r) f = std::move(r).error();
                } catch (const std::bad_alloc&) {
                    f = Failure{FailureKind::out_of_memory, 0, std::string(msg::kOutOfMemory)};
                }
            }
            b.clear();
            lock.lock();
            if (f && !error_) error_ = std::move(f);
            spare_.push_back(std::move(b));
            room_.notify_one();
        }
    }

    // Ends the writing thread once it wrote what is queued, or at once
    // (`drop`: the output is given up).
    void stop(bool drop) {
        {
            const std::lock_guard lock(m_);
            stopping_ = true;
            if (drop) queue_.clear();
        }
        ready_.notify_one();
        if (writer_.joinable()) writer_.join();
    }

    bool compress(const std::uint8_t* b, std::size_t n, ZSTD_EndDirective mode) {
        ZSTD_inBuffer in{b, n, 0};
        for (;;) {
            const std::size_t at = buf_.size();
            buf_.resize(at + ZSTD_CStreamOutSize());
            ZSTD_outBuffer o{buf_.data() + at, ZSTD_CStreamOutSize(), 0};
            const std::size_t left = ZSTD_compressStream2(zstd, &o, &in, mode);
            buf_.resize(at + o.pos);
            if (ZSTD_isError(left)) {
                fail_with(Failure{FailureKind::internal, 0, std::string(msg::kCompressFailed) + ZSTD_getErrorName(left)});
                return false;
            }
            if (buf_.size() >= kGather && !flush()) return false;
            if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) return true;
        }
    }

    VolumeWriter out_;  // the writing thread's while it runs
    const bool behind_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ids_;  // behind: out_'s one file
    Bytes buf_;
    std::mutex m_;
    std::condition_variable ready_, room_;  // bytes queued (or stopping); room in the queue (or a failure)
    std::deque<Bytes> queue_;
    std::vector<Bytes> spare_;
    std::optional<Failure> error_;
    bool stopping_ = false;
    std::thread writer_;
};

la_ssize_t write_cb(archive*, void* client, const void* data, std::size_t n) {
    auto* s = static_cast<Sink*>(client);
    try {
        if (!s->take(static_cast<const std::uint8_t*>(data), n)) return -1;
    } catch (const std::bad_alloc&) {
        s->fail_with(Failure{FailureKind::out_of_memory, 0, std::string(msg::kOutOfMemory)});
        return -1;
    }
    return static_cast<la_ssize_t>(n);
}

// The normal level's jobs are cut at 2 MiB instead of the library's 8
// (four times its window): fifteen workers are all busy after 30 MiB of
// input instead of 120, the last jobs end sooner, and the buffers the
// walk's thread fills for them are a quarter as large, so it spends far
// less on taking fresh pages. On the mixed corpus that is 0.31 s
// against 0.43 s, for 0.2 % more output; the fast level's jobs are 2 MiB
// already, and the smallest keeps its large ones for their ratio.
constexpr int kNormalJobSize = 2 << 20;

Result<void> start_zstd(Sink& sink, Level level) {
    sink.zstd = ZSTD_createCCtx();
    if (sink.zstd == nullptr) return fail(FailureKind::out_of_memory, msg::kOutOfMemory);
    const int threads = static_cast<int>(tar_threads(TarFilter::zstd, level));
    std::vector<std::pair<ZSTD_cParameter, int>> params{{ZSTD_c_compressionLevel, tar_level(TarFilter::zstd, level)},
                                                        {ZSTD_c_checksumFlag, 1}, {ZSTD_c_nbWorkers, threads}};
    if (level == Level::kNormal && threads > 1) params.emplace_back(ZSTD_c_jobSize, kNormalJobSize);
    for (const auto& [param, value] : params)
        if (const std::size_t r = ZSTD_CCtx_setParameter(sink.zstd, param, value); ZSTD_isError(r))
            return fail(FailureKind::internal, std::string(msg::kCompressFailed) + ZSTD_getErrorName(r));
    return {};
}

Result<void> set_option(archive* a, const char* module, const char* key, const std::string& value) {
    if (archive_write_set_filter_option(a, module, key, value.c_str()) < ARCHIVE_WARN)
        return fail(FailureKind::internal, std::string(msg::kCompressFailed) + lib_text(a));
    return {};
}

Result<void> configure(archive* a, TarFilter filter, Level level) {
    if (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK)
        return fail(FailureKind::internal, std::string(msg::kCompressFailed) + lib_text(a));
    const std::string lvl = std::to_string(tar_level(filter, level));
    const std::string threads = std::to_string(tar_threads(filter, level));
    switch (filter) {
        case TarFilter::none: return {};
        case TarFilter::gzip:
            if (archive_write_add_filter_gzip(a) != ARCHIVE_OK) break;
            return set_option(a, "gzip", "compression-level", lvl);
        case TarFilter::xz:
            if (archive_write_add_filter_xz(a) != ARCHIVE_OK) break;
            if (auto r = set_option(a, "xz", "compression-level", lvl); !r) return r;
            return set_option(a, "xz", "threads", threads);
        case TarFilter::zstd: return {};  // compressed by the sink
    }
    return fail(FailureKind::internal, std::string(msg::kCompressFailed) + lib_text(a));
}

// The failure of a libarchive write call: the output's own where it was the
// output that failed.
Failure write_failure(archive* a, Sink& sink) {
    if (auto f = sink.failure()) return *f;
    return Failure{FailureKind::internal, archive_errno(a), std::string(msg::kCompressFailed) + lib_text(a)};
}

// Writes one regular file's content: exactly the size its header declares.
Result<void> write_content(archive* a, Sink& sink, const std::string& path, std::uint64_t size,
                           const std::string& name, ProgressMeter& meter, std::uint64_t base, const OpContext& ctx,
                           Bytes& buf) {
    Fd f(open_for_reading(path));
    if (f.fd < 0) return os_failure(msg::kCannotOpen, errno);
    buf.resize(kReadStep);
    std::uint64_t done = 0;
    while (done < size) {
        if (ctx.cancelled()) return cancelled_failure();
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buf.size()));
        auto got = read_full(f.fd, std::span(buf.data(), want), -1);
        if (!got) return fail(std::move(got).error());
        if (*got == 0) return fail(FailureKind::io, std::string(msg::kTarFileShrank) + name);
        if (archive_write_data(a, buf.data(), *got) < 0) return fail(write_failure(a, sink));
        done += *got;
        meter.at(base + done, name);
    }
    return {};
}

}  // namespace

int tar_level(TarFilter filter, Level level) {
    const int i = level == Level::kFast ? 0 : level == Level::kNormal ? 1 : 2;
    switch (filter) {
        case TarFilter::none: return 0;
        case TarFilter::gzip: return std::array{1, 6, 9}[i];
        case TarFilter::xz: return std::array{1, 6, 9}[i];
        case TarFilter::zstd: return std::array{1, 3, 19}[i];
    }
    return 0;
}

unsigned tar_threads(TarFilter filter, Level level) {
    const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, 64u);
    if (filter == TarFilter::xz) return std::min(cores, level == Level::kSmallest ? 2u : 8u);
    if (filter == TarFilter::zstd) return cores;
    return 1;
}

Result<CreateResult> tar_create(const std::vector<std::string>& sources, const std::string& out_path,
                                TarFilter filter, Level level, std::uint64_t volume_size, OpContext& ctx) {
    try {
        const Utf8Charset utf8;
        std::uint64_t total = 0, count = 0;
        auto counted = walk(sources, ctx, false, [&](archive_entry*, const std::string&, const struct stat& st, bool) -> Result<void> {
            ++count;
            if (S_ISREG(st.st_mode)) total = add_capped(total, std::uint64_t(st.st_size));
            return {};
        });
        if (!counted) return fail(std::move(counted).error());
        if (count == 0) return fail(FailureKind::invalid_argument, msg::kNothingToPack);

        Sink sink(VolumeWriter(out_path, volume_size), volume_size == 0);
        ArchivePtr a(archive_write_new());
        if (!a) return fail(FailureKind::out_of_memory, msg::kOutOfMemory);
        if (auto r = configure(a.get(), filter, level); !r) return fail(std::move(r).error());
        // A compressed stream ends where its compressor ends it; a bare tar
        // is padded to whole records as GNU tar pads it.
        if (filter != TarFilter::none && filter != TarFilter::zstd) archive_write_set_bytes_in_last_block(a.get(), 1);
        if (filter == TarFilter::zstd)
            if (auto r = start_zstd(sink, level); !r) return fail(std::move(r).error());
        if (auto r = sink.open(); !r) return fail(std::move(r).error());
        if (archive_write_open2(a.get(), &sink, nullptr, write_cb, nullptr, nullptr) != ARCHIVE_OK)
            return fail(write_failure(a.get(), sink));

        ProgressMeter meter(ctx, "pack", total);
        meter.at(0);
        std::uint64_t base = 0, written = 0, original = 0;
        Bytes buf;
        // Files with several names: the name each was first stored under.
        std::map<std::pair<dev_t, ino_t>, std::string> first_names;
        auto wrote = walk(sources, ctx, true, [&](archive_entry* e, const std::string& path, const struct stat& st,
                                               bool empty) -> Result<void> {
            // The output itself, where it is being written inside a source.
            if (sink.holds(std::uint64_t(st.st_dev), std::uint64_t(st.st_ino))) return {};
            const std::string name = archive_entry_pathname(e);
            bool content = S_ISREG(st.st_mode) && st.st_size > 0;
            if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
                const auto [at, first] = first_names.try_emplace({st.st_dev, st.st_ino}, name);
                if (!first) {
                    archive_entry_copy_hardlink(e, at->second.c_str());
                    archive_entry_set_size(e, 0);
                    content = false;
                }
            }
            const std::uint64_t size = content ? std::uint64_t(archive_entry_size(e)) : 0;
            meter.at(base, name);
            if (archive_write_header(a.get(), e) < ARCHIVE_WARN) return fail(write_failure(a.get(), sink));
            if (content)
                if (auto r = write_content(a.get(), sink, path, size, name, meter, base, ctx, buf); !r) return r;
            if (archive_write_finish_entry(a.get()) < ARCHIVE_WARN) return fail(write_failure(a.get(), sink));
            // Counted as the other packers count: what is not a folder, and
            // empty folders.
            if (!S_ISDIR(st.st_mode) || empty) ++written;
            original += size;
            base = add_capped(base, size);
            return {};
        });
        if (!wrote) return fail(std::move(wrote).error());
        if (ctx.cancelled()) return cancelled_failure();
        if (archive_write_close(a.get()) != ARCHIVE_OK || !sink.end()) return fail(write_failure(a.get(), sink));
        if (ctx.cancelled()) return cancelled_failure();
        auto first = sink.out().commit();
        if (!first) return fail(std::move(first).error());
        meter.finish();
        CreateResult result;
        result.out_path = *first;
        result.count = written;
        result.total_original = original;
        result.total_compressed = sink.out().size();
        result.volumes = volume_size == 0 ? 1 : sink.out().names().size();
        return result;
    } catch (const std::bad_alloc&) {
        return fail(FailureKind::out_of_memory, msg::kOutOfMemory);
    }
}

}  // namespace vl::arc
