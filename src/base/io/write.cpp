// POSIX implementation. A Windows port replaces this file: it opens with
// FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE and CREATE_NEW,
// flushes with FlushFileBuffers and moves with
// MoveFileExW(MOVEFILE_REPLACE_EXISTING) after clearing a read-only
// destination's attribute.
#include "base/io/write.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "base/io/read.hpp"
#include "base/messages.hpp"
#include "base/paths.hpp"

namespace vl {

// At the file position when `at` is negative, else from offset `at`.
static Result<void> write_loop(int fd, std::span<const std::uint8_t> data, off_t at) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = at < 0 ? ::write(fd, data.data() + done, data.size() - done)
                                 : ::pwrite(fd, data.data() + done, data.size() - done, at + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(msg::kWriteFailed, errno);
        }
        if (n == 0) return fail(FailureKind::io, std::string(msg::kWriteFailed) + "failed to write whole buffer");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> write_all(int fd, std::span<const std::uint8_t> data) { return write_loop(fd, data, -1); }

void WriteBehind::grown(int fd, std::uint64_t end) {
    if (refused || end <= started || end - started < kStep) return;
    const auto range = [&](std::uint64_t from, std::uint64_t to, unsigned flags) {
        if (refused) return;
        if (::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), flags) != 0) refused = true;
    };
    if (in_flight == kInFlight) {
        const std::uint64_t to = ends[oldest];
        range(waited, to, SYNC_FILE_RANGE_WAIT_BEFORE);
        waited = to;
        oldest = (oldest + 1) % kInFlight;
        --in_flight;
    }
    range(started, end, SYNC_FILE_RANGE_WRITE);
    ends[(oldest + in_flight) % kInFlight] = end;
    ++in_flight;
    started = end;
}

Result<void> create_parent_dirs(const std::string& dest) {
    const std::filesystem::path parent = std::filesystem::path(dest).parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return os_failure(msg::kMkdirFailed, ec.value());
    return {};
}

// ---- temporary names ----------------------------------------------------------

namespace {

// 60 random bits per name. The generator is seeded once per process from the
// system; names only need to differ from each other and from what is there,
// and creating them exclusively catches the rare clash.
std::uint64_t next_random() {
    static std::atomic<std::uint64_t> state = [] {
        std::uint64_t seed = 0;
        if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
            seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   (static_cast<std::uint64_t>(::getpid()) << 32);
        return seed;
    }();
    std::uint64_t z = state.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

constexpr std::size_t kRandomChars = 12;
constexpr std::string_view kTempSuffix = ".vlpart";
constexpr std::size_t kMaxLeaf = 255;  // bytes in one name on the file systems we write to
// Fresh names tried before giving up: a clash is already unlikely once.
constexpr int kTempAttempts = 16;

// dest split into its folder part (with the final '/') and its last name.
std::pair<std::string_view, std::string_view> split_leaf(std::string_view dest) {
    const std::size_t slash = dest.rfind('/');
    if (slash == std::string_view::npos) return {{}, dest};
    return {dest.substr(0, slash + 1), dest.substr(slash + 1)};
}

bool is_file_name(std::string_view leaf) { return !leaf.empty() && leaf != "." && leaf != ".."; }

}  // namespace

std::string temp_leaf(std::string_view leaf) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    constexpr std::size_t kRoom = kMaxLeaf - 2 - kRandomChars - kTempSuffix.size();
    std::size_t keep = std::min(leaf.size(), kRoom);
    // Cut at a character boundary, so that the name stays readable text.
    while (keep > 0 && keep < leaf.size() && (static_cast<unsigned char>(leaf[keep]) & 0xC0) == 0x80) --keep;
    std::string name;
    name.reserve(2 + keep + kRandomChars + kTempSuffix.size());
    name += '.';
    name.append(leaf.substr(0, keep));
    name += '.';
    std::uint64_t r = next_random();
    for (std::size_t i = 0; i < kRandomChars; ++i, r >>= 5) name += kAlphabet[r & 31];
    name += kTempSuffix;
    return name;
}

// ---- TempFile -----------------------------------------------------------------

TempFile::TempFile(TempFile&& o) noexcept
    : dir_(o.dir_),
      dest_dir_(o.dest_dir_),
      tmp_(std::exchange(o.tmp_, {})),
      dest_(std::move(o.dest_)),
      fd_(std::move(o.fd_)),
      size_(o.size_),
      behind_(o.behind_),
      copy_buf_(std::move(o.copy_buf_)) {}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
    if (this != &o) {
        discard();
        dir_ = o.dir_;
        dest_dir_ = o.dest_dir_;
        tmp_ = std::exchange(o.tmp_, {});
        dest_ = std::move(o.dest_);
        fd_ = std::move(o.fd_);
        size_ = o.size_;
        behind_ = o.behind_;
        copy_buf_ = std::move(o.copy_buf_);
    }
    return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
    if (fd_.fd >= 0) ::close(fd_.release());
    if (!tmp_.empty()) ::unlinkat(dir_, tmp_.c_str(), 0);
    tmp_.clear();
}

Result<TempFile> TempFile::create(int dir, std::string_view dest) {
    // The system would cut the name at a NUL.
    if (dest.find('\0') != std::string_view::npos) return os_failure(msg::kWriteFailed, EINVAL);
    const auto [folder, leaf] = split_leaf(dest);
    if (!is_file_name(leaf)) return os_failure(msg::kWriteFailed, EINVAL);
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        std::string tmp(folder);
        tmp += temp_leaf(leaf);
        // A new file or nothing: whatever is at the name (a link, a FIFO, a
        // file of someone else) is left alone and another name is tried. An
        // open that creates never waits on a FIFO, so no O_NONBLOCK.
        const int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCreatedMode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return os_failure(msg::kWriteFailed, errno);
        }
        return TempFile(dir, std::move(tmp), std::string(dest), fd);
    }
    return os_failure(msg::kWriteFailed, EEXIST);
}

Result<TempFile> TempFile::create_link(int dir, std::string_view dest, std::string_view target,
                                       std::optional<std::int64_t> mtime) {
    if (dest.find('\0') != std::string_view::npos || target.find('\0') != std::string_view::npos || target.empty())
        return os_failure(msg::kWriteFailed, EINVAL);
    const auto [folder, leaf] = split_leaf(dest);
    if (!is_file_name(leaf)) return os_failure(msg::kWriteFailed, EINVAL);
    const std::string to(target);
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        std::string tmp(folder);
        tmp += temp_leaf(leaf);
        if (::symlinkat(to.c_str(), dir, tmp.c_str()) != 0) {
            if (errno == EEXIST) continue;
            return os_failure(msg::kWriteFailed, errno);
        }
        if (mtime) {  // the link's own time; best effort, as for files
            const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<std::time_t>(*mtime), 0}};
            (void)::utimensat(dir, tmp.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
        return TempFile(dir, std::move(tmp), std::string(dest), -1);
    }
    return os_failure(msg::kWriteFailed, EEXIST);
}

Result<void> TempFile::write(std::span<const std::uint8_t> data) {
    if (auto r = write_loop(fd_.fd, data, -1); !r) return r;
    size_ += data.size();
    behind_.grown(fd_.fd, size_);
    return {};
}

Result<std::uint64_t> TempFile::copy_from(int in, std::uint64_t at, std::uint64_t len) {
    // The kernel copies only between offsets that lie alike within a page:
    // from any other offset it moves every page in two pieces, and a 1 GiB
    // copy took 0.56 s against 0.33 s read and written here through a
    // buffer. Where they do lie alike, a file system that shares blocks
    // (btrfs, XFS) copies without writing at all.
    static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    bool kernel = page > 0 && (at - size_) % page == 0;
    std::uint64_t done = 0;
    while (done < len) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len - done, std::size_t{1} << 30));
        if (kernel) {
            loff_t from = static_cast<loff_t>(at + done);
            const ssize_t n = ::copy_file_range(in, &from, fd_.fd, nullptr, want, 0);
            if (n > 0) {
                done += static_cast<std::uint64_t>(n);
                size_ += static_cast<std::uint64_t>(n);
                behind_.grown(fd_.fd, size_);
                continue;
            }
            if (n == 0) break;  // the input ended
            if (errno == EINTR) continue;
            // File systems and kernels that cannot copy these two: copied here.
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return os_failure(msg::kWriteFailed, errno);
            kernel = false;
        }
        // A buffer that stays in the processor's cache between its read and
        // its write (256 KiB, as cp uses): through 1 MiB the same copy took
        // 0.80 s.
        copy_buf_.resize(kCopyBuffer);
        auto got = read_full(in, std::span(copy_buf_).first(std::min(want, copy_buf_.size())), static_cast<off_t>(at + done));
        if (!got) return fail(std::move(got).error());
        if (*got == 0) break;
        if (auto w = write(std::span(copy_buf_).first(*got)); !w) return fail(std::move(w).error());
        done += *got;
    }
    return done;
}

Result<void> TempFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - data.size())
        return os_failure(msg::kWriteFailed, EFBIG);
    if (auto r = write_loop(fd_.fd, data, static_cast<off_t>(offset)); !r) return r;
    if (offset + data.size() > size_) size_ = offset + data.size();
    behind_.grown(fd_.fd, size_);
    return {};
}

Result<void> TempFile::set_length(std::uint64_t length) {
    if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return os_failure(msg::kWriteFailed, EFBIG);
    if (::ftruncate(fd_.fd, static_cast<off_t>(length)) != 0) return os_failure(msg::kWriteFailed, errno);
    size_ = length;
    return {};
}

Result<void> TempFile::close() {
    if (fd_.fd < 0) return {};
    if (::close(fd_.release()) != 0) {
        const int err = errno;
        discard();
        return os_failure(msg::kWriteFailed, err);
    }
    return {};
}

Result<void> TempFile::move_into_place() {
    if (::renameat(dir_, tmp_.c_str(), dest_dir_, dest_.c_str()) != 0) {
        const int err = errno;
        if (err == EXDEV && dest_dir_ != dir_) return move_across();
        discard();
        return os_failure(msg::kWriteFailed, err);
    }
    tmp_.clear();
    return {};
}

// Copies everything `from` holds into `copy`, then commits it.
static Result<void> copy_and_commit(int from, TempFile& copy) {
    std::vector<std::uint8_t> buf(1 << 20);
    for (off_t at = 0;;) {
        auto got = read_full(from, buf, at);
        if (!got) return os_failure(msg::kWriteFailed, EIO);
        if (*got == 0) break;
        if (auto r = copy.write(std::span(buf.data(), *got)); !r) return r;
        at += static_cast<off_t>(*got);
    }
    return copy.commit();
}

// The destination's folder is on another file system: a copy beside it
// takes the name, and this one goes.
Result<void> TempFile::move_across() {
    const Fd in(::openat(dir_, tmp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0) {
        const int err = errno;
        discard();
        return os_failure(msg::kWriteFailed, err);
    }
    auto copy = create(dest_dir_, dest_);
    auto r = copy ? copy_and_commit(in.fd, *copy) : fail(std::move(copy).error());
    discard();
    return r;
}

Result<void> TempFile::commit() {
    if (fd_.fd >= 0) (void)::fsync(fd_.fd);  // a failed flush is ignored, as for every write
    if (auto r = close(); !r) return r;
    return move_into_place();
}

// ---- whole files --------------------------------------------------------------

Result<TempFile> begin_replace(const std::string& dest) {
    // Cut at a NUL, the parent folder could be another one.
    if (dest.find('\0') != std::string::npos) return os_failure(msg::kWriteFailed, EINVAL);
    if (auto r = create_parent_dirs(dest); !r) return fail(std::move(r).error());
    return TempFile::create(AT_FDCWD, dest);
}

Result<void> write_file_atomic(const std::string& dest, std::span<const std::uint8_t> data) {
    auto t = begin_replace(dest);
    if (!t) return fail(std::move(t).error());
    if (auto r = t->write(data); !r) return r;
    return t->commit();
}

// ---- UnnamedFile --------------------------------------------------------------

std::optional<UnnamedFile> UnnamedFile::create(const std::string& dest) {
    if (dest.find('\0') != std::string::npos) return std::nullopt;
    if (!is_file_name(split_leaf(dest).second)) return std::nullopt;
    const std::filesystem::path parent = std::filesystem::path(dest).parent_path();
    std::vector<std::string> created;
    std::error_code ec;
    for (auto p = parent; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
        created.push_back(p.string());
        if (p == p.parent_path()) break;
    }
    auto remove_created = [&] {
        for (const auto& p : created) ::rmdir(p.c_str());
    };
    if (!create_parent_dirs(dest)) {
        remove_created();
        return std::nullopt;
    }
    const std::string dir = parent.empty() ? std::string(".") : parent.string();
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) {
        remove_created();
        return std::nullopt;
    }
    return UnnamedFile(fd, dest, std::move(created));
}

UnnamedFile::UnnamedFile(UnnamedFile&& o) noexcept
    : fd_(o.fd_.release()), dest_(std::move(o.dest_)), created_(std::move(o.created_)),
      behind_(o.behind_) {}

UnnamedFile::~UnnamedFile() {
    if (fd_.fd < 0) return;  // published, or moved from
    ::close(fd_.release());  // the file and its content are gone
    for (const auto& p : created_) ::rmdir(p.c_str());
}

Result<void> UnnamedFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - data.size())
        return os_failure(msg::kWriteFailed, EFBIG);
    if (auto r = write_loop(fd_.fd, data, static_cast<off_t>(offset)); !r) return r;
    behind_.grown(fd_.fd, offset + data.size());
    return {};
}

Result<void> UnnamedFile::publish() {
    (void)::fsync(fd_.fd);  // a failed flush is ignored, as for every write
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_.fd);
    const auto [folder, leaf] = split_leaf(dest_);
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        std::string tmp(folder);
        tmp += temp_leaf(leaf);
        // Linking never replaces what is at the name: a clash tries another.
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            TempFile named(AT_FDCWD, std::move(tmp), dest_, -1);
            auto r = named.move_into_place();
            if (r) ::close(fd_.release());
            return r;
        }
        if (errno != EEXIST) break;
    }
    // No way to name it here: copy it to a temporary file.
    auto copy = TempFile::create(AT_FDCWD, dest_);
    if (!copy) return fail(std::move(copy).error());
    auto r = copy_and_commit(fd_.fd, *copy);
    if (r) ::close(fd_.release());
    return r;
}

// ---- folders below a root -----------------------------------------------------

namespace {

// Opens folder `rel` (components separated by '/', none empty, "." or "..")
// below the open folder `root`, making what is missing, without following a
// link anywhere: where the kernel can, in one call (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), else (and to make folders, or to
// find out what is in the way) one component at a time with O_NOFOLLOW.
Result<Fd> open_beneath(int root, const std::string& rel) {
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
    static std::atomic<bool> no_openat2{false};
    if (!no_openat2.load(std::memory_order_relaxed)) {
        struct open_how how{};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        const long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
        if (fd >= 0) return Fd(static_cast<int>(fd));
        if (errno == ENOSYS) no_openat2.store(true, std::memory_order_relaxed);
        // Otherwise the walk below makes what is missing or tells what is wrong.
    }
#endif
    Fd cur;
    int at = root;
    for (std::size_t start = 0; start <= rel.size();) {
        std::size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        const std::string name = rel.substr(start, end - start);
        start = end + 1;
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(at, name.c_str(), kFlags);
        if (fd < 0 && errno == ENOENT) {
            if (::mkdirat(at, name.c_str(), kCreatedFolderMode) != 0 && errno != EEXIST) return os_failure(msg::kMkdirFailed, errno);
            fd = ::openat(at, name.c_str(), kFlags);
        }
        if (fd < 0) {
            int err = errno;
            if (err != ENOTDIR && err != ELOOP) return os_failure(msg::kWriteFailed, err);
            // Something that is not a folder is in the way: a link is named as one.
            struct stat st{};
            err = ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
            return os_failure(msg::kMkdirFailed, err);
        }
        cur = Fd(fd);
        at = fd;
    }
    return cur;
}

// Folders held open at most by one writer; past this, what is staged is
// committed and the folders are closed, so that a tree of many folders never
// runs out of descriptors.
constexpr std::size_t kMaxHeldFolders = 256;

}  // namespace

// ---- FlushChain ---------------------------------------------------------------

namespace {

// Bytes added between early flushes. Written data otherwise waits in memory
// until settle(), whose flush then keeps the disk busy while nothing else
// happens; flushing in the background as the batch grows overlaps the two.
constexpr std::uint64_t kEarlyFlushBytes = 32ull << 20;
// Files added between early flushes, whatever their size. Every file waiting
// for a flush is a temporary in its folder, and a crash leaves them all
// behind: with small files the byte limit alone would let a batch hold
// hundreds of thousands. A flush costs about the same for a thousand files
// as for one, so this few keep the flushes' share of the time small.
constexpr std::size_t kEarlyFlushFiles = 2048;
// Flushes under way at once, at most: one flushing while the one before it
// moves its files. A writer that outruns them waits, so that at most this
// many batches and one more being filled hold temporaries.
constexpr std::size_t kFlushesUnderWay = 2;

}  // namespace

struct FlushChain::Batch {
    std::vector<Queued> files;
    std::vector<Result<void>> moved;  // by the batch's thread, taken over when it is joined
    std::promise<void> renamed;       // set once its files are moved
    std::shared_future<void> after = renamed.get_future().share();
    std::atomic<bool> done{false};
    std::thread thread;
};

FlushChain::~FlushChain() {
    reap(true);
    // queued_ goes next, removing every temporary not handed to a flush.
}

void FlushChain::cover(std::uint64_t dev, int fd) {
    for (const auto& [d, f] : devices_)
        if (d == dev) return;
    const int keep = ::dup(fd);
    if (keep >= 0) devices_.emplace_back(dev, Fd(keep));
}

std::size_t FlushChain::add(TempFile file, std::uint64_t bytes) {
    unflushed_ += bytes;
    if (unflushed_ >= kEarlyFlushBytes || queued_.size() >= kEarlyFlushFiles) {
        reap(false);
        // Full of files: wait for the oldest flush rather than let the
        // temporaries grow without bound. Full of bytes only: go on, the
        // next file added tries again.
        if (batches_.size() >= kFlushesUnderWay && queued_.size() >= kEarlyFlushFiles) reap_oldest();
        if (batches_.size() < kFlushesUnderWay) launch();  // without a thread, settle() flushes everything
    }
    const std::size_t ticket = outcomes_.add();
    queued_.push_back(Queued{std::move(file), ticket});
    return ticket;
}

// Hands every queued file to a flush on a thread of its own; false when the
// system gives no thread (the files then stay queued).
bool FlushChain::launch() {
    auto b = std::make_unique<Batch>();
    std::shared_future<void> before;  // the moves that come first
    if (!batches_.empty()) before = batches_.back()->after;
    std::vector<int> fds;
    for (const auto& [dev, fd] : devices_) fds.push_back(fd.fd);  // open until every batch is joined
    // Every file queued so far is closed: the flush about to start covers
    // it, after which it may take its name.
    b->files = std::exchange(queued_, {});
    try {
        b->thread = std::thread([b = b.get(), fds = std::move(fds), before = std::move(before)] {
            for (const int fd : fds) (void)::syncfs(fd);
            if (before.valid()) before.wait();
            b->moved.reserve(b->files.size());
            for (Queued& q : b->files) b->moved.push_back(q.file.move_into_place());
            b->done.store(true, std::memory_order_release);
            b->renamed.set_value();
        });
    } catch (const std::exception&) {
        queued_ = std::move(b->files);
        return false;
    }
    batches_.push_back(std::move(b));
    unflushed_ = 0;
    return true;
}

// Takes over the outcomes of the batches that are done (all: waits for each).
void FlushChain::reap(bool all) {
    while (!batches_.empty() && (all || batches_.front()->done.load(std::memory_order_acquire))) {
        Batch& b = *batches_.front();
        b.thread.join();
        for (std::size_t i = 0; i < b.files.size(); ++i) outcomes_.set(b.files[i].ticket, std::move(b.moved[i]));
        batches_.pop_front();
    }
}

// Waits for the oldest flush under way and takes over its outcomes.
void FlushChain::reap_oldest() {
    if (batches_.empty()) return;
    batches_.front()->after.wait();  // set once its files are moved; reap() joins the thread
    reap(false);
}

void FlushChain::settle() {
    // The last files' flush overlaps the moves of the flush before them.
    if (!queued_.empty() && !batches_.empty()) launch();
    reap(true);
    if (!queued_.empty()) {
        // One flush per file system; a failed flush is ignored, as for single writes.
        for (auto& [dev, fd] : devices_) (void)::syncfs(fd.fd);
        for (Queued& q : queued_) outcomes_.set(q.ticket, q.file.move_into_place());
        queued_.clear();
    }
    unflushed_ = 0;
}

Result<void> MoveOutcomes::at(std::size_t t) const {
    if (t >= size_) throw std::out_of_range("MoveOutcomes::at");
    return (*this)[t];
}

void MoveOutcomes::append(MoveOutcomes&& later) {
    for (auto& [t, f] : later.failed_) failed_.insert_or_assign(size_ + t, std::move(f));
    size_ += later.size_;
    later = MoveOutcomes();
}

MoveOutcomes FlushChain::finish() {
    settle();
    devices_.clear();
    return std::exchange(outcomes_, {});
}

// ---- StagedWriter -------------------------------------------------------------

StagedWriter::StagedWriter(std::string root, bool discard)
    : root_path_(root.empty() ? std::string(".") : std::move(root)), discard_(discard) {}

Result<void> StagedWriter::File::write(std::span<const std::uint8_t> data) {
    if (discard_) return {};
    auto r = tmp_.write(data);
    if (!r) tmp_.discard();
    return r;
}

Result<void> StagedWriter::File::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (discard_) return {};
    auto r = tmp_.write_at(offset, data);
    if (!r) tmp_.discard();
    return r;
}

Result<void> StagedWriter::File::set_length(std::uint64_t length) {
    if (discard_) return {};
    auto r = tmp_.set_length(length);
    if (!r) tmp_.discard();
    return r;
}

void StagedWriter::commit_staged() {
    chain_.settle();
    staged_names_.clear();
}

// Opens root on first use, making it when missing.
Result<int> StagedWriter::root_fd() {
    std::lock_guard lk(root_m_);
    if (root_.fd >= 0) return root_.fd;
    if (root_path_.find('\0') != std::string::npos) return os_failure(msg::kWriteFailed, EINVAL);
    // The root is the user's choice: a link to it is followed.
    int fd = ::open(root_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        std::error_code ec;
        std::filesystem::create_directories(root_path_, ec);
        if (ec) return os_failure(msg::kMkdirFailed, ec.value());
        fd = ::open(root_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) return os_failure(errno == ENOTDIR ? msg::kMkdirFailed : msg::kWriteFailed, errno);
    Fd root(fd);
    struct stat st{};
    if (::fstat(root.fd, &st) != 0) return os_failure(msg::kWriteFailed, errno);
    root_dev_ = static_cast<std::uint64_t>(st.st_dev);
    root_ = std::move(root);
    return root_.fd;
}

Result<StagedWriter::File> StagedWriter::open_ahead(std::string_view name) {
    auto p = place(name);
    if (!p) return fail(std::move(p).error());
    if (discard_) return File(TempFile(), std::move(p->norm), false, true);
    auto root = root_fd();
    if (!root) return fail(std::move(root).error());
    std::shared_ptr<const HeldFolder> in;
    if (!p->parent.empty()) {
        std::lock_guard lk(folders_m_);
        // Only within a run of files of one folder: for entries that visit
        // many folders in turn, new files in each cost the file system more
        // (ext4 looks for free inodes group by group) than moving them from
        // root does.
        const bool same = p->parent == last_ahead_folder_;
        if (!same) last_ahead_folder_ = p->parent;
        if (const auto it = folders_.find(p->parent); same && it != folders_.end()) in = it->second;
    }
    if (in) {
        // The folder exists already, so a temporary in it changes nothing
        // that writing in turn would see; where it fails, root still takes it.
        if (auto t = TempFile::create(in->fd.fd, p->leaf))
            return File(std::move(*t), std::move(p->norm), true, false, std::move(in));
    }
    auto t = TempFile::create(*root, p->leaf);
    if (!t) return fail(std::move(t).error());
    return File(std::move(*t), std::move(p->norm), true);
}

bool StagedWriter::can_open_ahead() const {
    if (discard_) return true;
    return ::faccessat(AT_FDCWD, root_path_.c_str(), W_OK, AT_EACCESS) == 0 || errno == ENOENT;
}

Result<int> StagedWriter::folder(const std::string& rel) {
    auto root = root_fd();
    if (!root || rel.empty()) return root;
    {
        std::lock_guard lk(folders_m_);
        if (const auto it = folders_.find(rel); it != folders_.end()) return it->second->fd.fd;
    }
    // A staged file where this folder or one above it goes: written one
    // after another, that file would be there already.
    if (!staged_names_.empty()) {
        for (std::size_t slash = rel.find('/');; slash = rel.find('/', slash + 1)) {
            if (staged_names_.contains(name_key(std::string_view(rel).substr(0, slash)))) {
                commit_staged();
                break;
            }
            if (slash == std::string::npos) break;
        }
    }
    if (folders_.size() >= kMaxHeldFolders) {
        commit_staged();
        std::lock_guard lk(folders_m_);
        folders_.clear();
        retired_folders_.clear();
    }
    auto fd = open_beneath(*root, rel);
    if (!fd) return fail(std::move(fd).error());
    struct stat st{};
    if (::fstat(fd->fd, &st) != 0) return os_failure(msg::kWriteFailed, errno);
    auto held = std::make_shared<HeldFolder>(HeldFolder{std::move(*fd), static_cast<std::uint64_t>(st.st_dev)});
    const int raw = held->fd.fd;
    std::lock_guard lk(folders_m_);
    folders_.emplace(rel, std::move(held));
    return raw;
}

Result<StagedWriter::Place> StagedWriter::place(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return os_failure(msg::kWriteFailed, EINVAL);
    // Normalised: empty and "." components go; the last must name a file.
    Place p;
    std::string_view leaf;
    bool up = false;
    paths::for_each_component(name, [&](std::string_view seg) {
        leaf = seg;
        if (seg == "..") up = true;
        if (up || seg.empty() || seg == ".") return;
        if (!p.norm.empty()) p.norm += '/';
        p.norm.append(seg);
    });
    if (up) return os_failure(msg::kWriteFailed, EINVAL);
    if (!is_file_name(leaf)) return os_failure(msg::kWriteFailed, EINVAL);
    const std::size_t slash = p.norm.rfind('/');
    if (slash != std::string::npos) p.parent = p.norm.substr(0, slash);
    p.leaf = p.norm.substr(slash == std::string::npos ? 0 : slash + 1);
    return p;
}

Result<StagedWriter::File> StagedWriter::open(std::string_view name) {
    auto p = place(name);
    if (!p) return fail(std::move(p).error());
    if (discard_) return File(TempFile(), std::move(p->norm), false, true);
    auto dir = folder(p->parent);
    if (!dir) return fail(std::move(dir).error());
    auto t = TempFile::create(*dir, p->leaf);
    if (!t && !p->parent.empty() && t.error().os_error == ENOENT) {
        // The folder may have gone meanwhile: look it up once more. Queued
        // files in the old one still name it by its descriptor.
        {
            std::lock_guard lk(folders_m_);
            if (const auto it = folders_.find(p->parent); it != folders_.end()) {
                retired_folders_.push_back(std::move(it->second));
                folders_.erase(it);
            }
        }
        if (dir = folder(p->parent); !dir) return fail(std::move(dir).error());
        t = TempFile::create(*dir, p->leaf);
    }
    if (!t) return fail(std::move(t).error());
    return File(std::move(*t), std::move(p->norm));
}

Result<std::size_t> StagedWriter::finish(File&& file) {
    File f(std::move(file));
    if (discard_) return discarded_++;
    if (!f.ahead_) {
        const int fd = f.tmp_.fd();
        return queue(std::move(f.tmp_), std::move(f.name_), fd);
    }
    const std::size_t slash = f.name_.rfind('/');
    auto dir = folder(slash == std::string::npos ? std::string() : f.name_.substr(0, slash));
    if (!dir) return fail(std::move(dir).error());  // f goes, and its temporary
    f.tmp_.set_destination(*dir, f.name_.substr(slash == std::string::npos ? 0 : slash + 1));
    if (f.in_) {
        chain_.cover(f.in_->dev, f.in_->fd.fd);
        // Looked up again since (or dropped): the temporary's folder stays
        // open until the batch is in place.
        if (f.in_->fd.fd != *dir) {
            std::lock_guard lk(folders_m_);
            retired_folders_.push_back(std::move(f.in_));
        }
    } else {
        chain_.cover(root_dev_, root_.fd);  // opened by open_ahead()
    }
    const std::uint64_t bytes = f.tmp_.size();
    return enqueue(std::move(f.tmp_), std::move(f.name_), bytes);
}

Result<std::size_t> StagedWriter::link(std::string_view name, std::string_view target,
                                       std::optional<std::int64_t> mtime) {
    auto p = place(name);
    if (!p) return fail(std::move(p).error());
    if (discard_) return discarded_++;
    auto dir = folder(p->parent);
    if (!dir) return fail(std::move(dir).error());
    auto t = TempFile::create_link(*dir, p->leaf, target, mtime);
    if (!t) return fail(std::move(t).error());
    return queue(std::move(*t), std::move(p->norm), *dir);
}

// Takes a written file (closed here) or a link into the batch. `fd`: the
// file's descriptor, or for a link its folder's: the file system to flush,
// and the bytes that wait for it.
Result<std::size_t> StagedWriter::queue(TempFile file, std::string name, int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return os_failure(msg::kWriteFailed, errno);  // file goes: removed
    chain_.cover(static_cast<std::uint64_t>(st.st_dev), fd);
    return enqueue(std::move(file), std::move(name), S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0);
}

// `bytes`: what waits for the flush.
Result<std::size_t> StagedWriter::enqueue(TempFile file, std::string name, std::uint64_t bytes) {
    if (auto r = file.close(); !r) return fail(std::move(r).error());
    const std::size_t ticket = chain_.add(std::move(file), bytes);
    staged_names_.insert(name_key(name));
    return ticket;
}

Result<std::size_t> StagedWriter::stage(std::string_view name, std::span<const std::uint8_t> data) {
    auto f = open(name);
    if (!f) return fail(std::move(f).error());
    if (auto w = f->write(data); !w) return fail(std::move(w).error());
    return finish(std::move(*f));
}

// The folder and leaf of a file already in place: a regular file, never
// reached through a link.
Result<std::pair<int, std::string>> StagedWriter::existing_file(std::string_view name) {
    auto p = place(name);
    if (!p) return fail(std::move(p).error());
    auto dir = folder(p->parent);
    if (!dir) return fail(std::move(dir).error());
    struct stat st{};
    if (::fstatat(*dir, p->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_failure(msg::kWriteFailed, errno);
    if (!S_ISREG(st.st_mode)) return os_failure(msg::kWriteFailed, EINVAL);
    return std::pair<int, std::string>(*dir, std::move(p->leaf));
}

Result<void> StagedWriter::hard_link(std::string_view name, std::string_view existing) {
    if (discard_) return {};
    commit_staged();  // the file linked to may still wait for its move
    auto from = existing_file(existing);
    if (!from) return fail(std::move(from).error());
    auto p = place(name);
    if (!p) return fail(std::move(p).error());
    auto dir = folder(p->parent);
    if (!dir) return fail(std::move(dir).error());
    // Linked at a fresh name, then moved over the destination: an existing
    // file there is replaced in one step, as every write replaces it.
    for (int tries = 0; tries < 16; ++tries) {
        const std::string tmp = temp_leaf(p->leaf);
        if (::linkat(from->first, from->second.c_str(), *dir, tmp.c_str(), 0) != 0) {
            if (errno == EEXIST) continue;
            return os_failure(msg::kWriteFailed, errno);
        }
        if (::renameat(*dir, tmp.c_str(), *dir, p->leaf.c_str()) != 0) {
            const int err = errno;
            (void)::unlinkat(*dir, tmp.c_str(), 0);
            return os_failure(msg::kWriteFailed, err);
        }
        return {};
    }
    return os_failure(msg::kWriteFailed, EEXIST);
}

Result<std::size_t> StagedWriter::copy(std::string_view name, std::string_view existing) {
    if (discard_) return discarded_++;
    commit_staged();
    auto from = existing_file(existing);
    if (!from) return fail(std::move(from).error());
    const Fd in(::openat(from->first, from->second.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0) return os_failure(msg::kWriteFailed, errno);
    struct stat st{};
    if (::fstat(in.fd, &st) != 0) return os_failure(msg::kWriteFailed, errno);
    auto f = open(name);
    if (!f) return fail(std::move(f).error());
    // Data only, hole by hole, so that a sparse file stays sparse.
    std::vector<std::uint8_t> buf(1 << 20);
    const auto size = static_cast<off_t>(st.st_size);
    for (off_t at = 0; at < size;) {
        const off_t data = ::lseek(in.fd, at, SEEK_DATA);
        if (data < 0) break;  // ENXIO: only a hole is left
        off_t hole = ::lseek(in.fd, data, SEEK_HOLE);
        if (hole < 0) hole = size;
        for (at = data; at < hole;) {
            const auto want = static_cast<std::size_t>(std::min<off_t>(hole - at, static_cast<off_t>(buf.size())));
            auto got = read_full(in.fd, std::span(buf.data(), want), at);
            if (!got) return os_failure(msg::kWriteFailed, EIO);
            if (*got == 0) break;
            if (auto w = f->write_at(static_cast<std::uint64_t>(at), std::span(buf.data(), *got)); !w)
                return fail(std::move(w).error());
            at += static_cast<off_t>(*got);
        }
        at = std::max(at, hole);
    }
    if (auto r = f->set_length(static_cast<std::uint64_t>(size)); !r) return fail(std::move(r).error());
    f->restore(FileMeta{static_cast<std::uint32_t>(st.st_mode & 07777), static_cast<std::int64_t>(st.st_mtime)});
    return finish(std::move(*f));
}

Result<void> StagedWriter::folder_entry(std::string_view name, const FileMeta& meta) {
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    auto p = place(name);
    if (!p) return fail(std::move(p).error());
    if (discard_) return {};
    auto dir = folder(p->norm);
    if (!dir) return fail(std::move(dir).error());
    if (meta.mode || meta.mtime) folder_metas_.emplace_back(std::move(p->norm), meta);
    return {};
}

MoveOutcomes StagedWriter::commit() {
    if (discard_) return MoveOutcomes(std::exchange(discarded_, 0));
    staged_names_.clear();
    MoveOutcomes moved = chain_.finish();
    // Deepest first: a folder made read-only takes nothing in afterwards.
    std::stable_sort(folder_metas_.begin(), folder_metas_.end(), [](const auto& a, const auto& b) {
        return std::count(a.first.begin(), a.first.end(), '/') > std::count(b.first.begin(), b.first.end(), '/');
    });
    for (const auto& [rel, meta] : folder_metas_)
        if (auto fd = folder(rel)) apply_meta(*fd, meta, kCreatedFolderMode);
    folder_metas_.clear();
    return moved;
}

}  // namespace vl
