// POSIX implementation. A Windows port replaces this file: it opens with
// FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, flushes with
// FlushFileBuffers and moves with MoveFileExW(MOVEFILE_REPLACE_EXISTING) after
// clearing a read-only destination's attribute.
#include "base/io/file_io.hpp"
#include "base/messages.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

namespace vl {

std::string os_error(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string size_limit_message() { return msg::size_limit(kMaxReadableFile); }

Fd::~Fd() {
    if (fd >= 0) ::close(fd);
}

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
        if (n == 0) return fail(std::string(msg::kWriteFailed) + "failed to write whole buffer");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> write_all(int fd, std::span<const std::uint8_t> data) { return write_loop(fd, data, -1); }

void write_out_behind(int fd, std::uint64_t end, std::uint64_t& mark) {
    constexpr std::uint64_t kWriteOutBytes = 32ull << 20;
    if (end <= mark || end - mark < kWriteOutBytes) return;
    // Only a hint: a failure changes nothing, the final flush still waits for all.
    (void)::sync_file_range(fd, static_cast<off_t>(mark), static_cast<off_t>(end - mark), SYNC_FILE_RANGE_WRITE);
    mark = end;
}

int open_for_reading(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// A large buffer about to be filled front to back: its memory is set up in
// one call instead of one page fault per 4 KiB page, which for a few hundred
// MiB is a good part of the time spent reading into it.
static void prepare_pages(Bytes& buf) {
#ifdef MADV_POPULATE_WRITE
    constexpr std::size_t kWorthIt = std::size_t{4} << 20;
    if (buf.size() < kWorthIt) return;
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(buf.data());
    const std::uintptr_t from = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t to = (begin + buf.size()) & ~(page - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);  // only a hint
#else
    (void)buf;
#endif
}

Result<InputFile> open_input(const std::string& path) {
    // The system would cut the path at a NUL and open another file.
    if (path.find('\0') != std::string::npos) return os_failure(msg::kCannotOpen, EINVAL);
    InputFile in{Fd(open_for_reading(path))};
    if (in.f.fd < 0) return os_failure(msg::kCannotOpen, errno);
    struct stat st{};
    if (::fstat(in.f.fd, &st) != 0) return os_failure(msg::kStatFailed, errno);
    // A folder opens on POSIX; it must fail where opening fails elsewhere.
    if (S_ISDIR(st.st_mode)) return os_failure(msg::kCannotOpen, EISDIR);
    in.size = static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);
    if (in.size > kMaxReadableFile) return fail(size_limit_message());
    in.regular = S_ISREG(st.st_mode);
    return in;
}

Result<Bytes> read_file_limited(const std::string& path) {
    auto in = open_input(path);
    if (!in) return fail(std::move(in).error());
    return read_input(*in);
}

Result<std::size_t> read_full(int fd, std::span<std::uint8_t> out, off_t offset) {
    std::size_t have = 0;
    while (have < out.size()) {
        const ssize_t n = offset < 0 ? ::read(fd, out.data() + have, out.size() - have)
                                     : ::pread(fd, out.data() + have, out.size() - have,
                                               offset + static_cast<off_t>(have));
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(msg::kReadFailed, errno);
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    return have;
}

Result<Bytes> read_input(InputFile& in) {
    const int fd = in.f.fd;
    const std::uint64_t reported = in.size;
    Bytes buf;
    buf.resize(static_cast<std::size_t>(reported));
    prepare_pages(buf);
    std::size_t have = 0;
    for (;;) {
        if (have == buf.size()) {
            // At the reported size: probe for more (the file may have grown)
            // with a small read first. Growing the buffer just to find the end
            // would copy the whole file and double the peak memory of a read.
            std::uint8_t probe[4096];
            const ssize_t p = ::read(fd, probe, sizeof probe);
            if (p < 0) {
                if (errno == EINTR) continue;
                return os_failure(msg::kReadFailed, errno);
            }
            if (p == 0) break;
            const auto got = static_cast<std::size_t>(p);
            if (have > kMaxReadableFile || got > kMaxReadableFile - have) return fail(size_limit_message());
            const std::size_t grow = std::max<std::size_t>(64 * 1024, buf.size() / 2);
            buf.resize(std::max(have + got, std::min<std::size_t>(buf.size() + grow, kMaxReadableFile + 1)));
            std::memcpy(buf.data() + have, probe, got);
            have += got;
            continue;
        }
        const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(msg::kReadFailed, errno);
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have > kMaxReadableFile) return fail(size_limit_message());
    buf.resize(have);
    return buf;
}

Result<void> create_parent_dirs(const std::string& dest) {
    const std::filesystem::path parent = std::filesystem::path(dest).parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return os_failure(msg::kMkdirFailed, ec.value());
    return {};
}

// Creates or truncates a temporary file. Whatever was left at its name is
// not followed: a symbolic link there fails (ELOOP) instead of truncating the
// file it points to, and a FIFO fails (ENXIO) instead of blocking the command.
static int open_temporary(const std::string& tmp) {
    return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
}

Result<void> write_file_atomic(const std::string& dest, std::span<const std::uint8_t> data) {
    // The system would cut the path at a NUL: dest + ".vlpart" could be dest itself.
    if (dest.find('\0') != std::string::npos) return os_failure(msg::kWriteFailed, EINVAL);
    if (auto r = create_parent_dirs(dest); !r) return r;
    const std::string tmp = dest + std::string(kPartSuffix);
    Fd f(open_temporary(tmp));
    if (f.fd < 0) return os_failure(msg::kWriteFailed, errno);
    if (auto r = write_all(f.fd, data); !r) return r;
    // A failed flush is ignored: the bytes are written and the move below still
    // replaces dest in one step.
    (void)::fsync(f.fd);
    if (::close(f.release()) != 0) return os_failure(msg::kWriteFailed, errno);
    if (::rename(tmp.c_str(), dest.c_str()) != 0) return os_failure(msg::kWriteFailed, errno);
    return {};
}

// ---- UnnamedFile --------------------------------------------------------------

std::string temp_name(const std::string& dest, int i) {
    return i == 0 ? dest + std::string(kPartSuffix) : dest + "." + std::to_string(i) + std::string(kPartSuffix);
}

std::optional<UnnamedFile> UnnamedFile::create(const std::string& dest) {
    if (dest.find('\0') != std::string::npos) return std::nullopt;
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
    : fd_(o.fd_.release()), dest_(std::move(o.dest_)), created_(std::move(o.created_)) {}

UnnamedFile::~UnnamedFile() {
    if (fd_.fd < 0) return;  // published, or moved from
    ::close(fd_.release());  // the file and its content are gone
    for (const auto& p : created_) ::rmdir(p.c_str());
}

Result<void> UnnamedFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - data.size())
        return os_failure(msg::kWriteFailed, EFBIG);
    if (auto r = write_loop(fd_.fd, data, static_cast<off_t>(offset)); !r) return r;
    write_out_behind(fd_.fd, offset + data.size(), written_out_);
    return {};
}

// Copies everything in `from` to the start of `to`.
static Result<void> copy_content(int from, int to) {
    std::vector<std::uint8_t> buf(1 << 20);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(from, buf.data(), buf.size(), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(msg::kWriteFailed, errno);
        }
        if (n == 0) return {};
        if (auto r = write_all(to, std::span(buf.data(), static_cast<std::size_t>(n))); !r) return r;
        at += n;
    }
}

Result<void> UnnamedFile::publish(const struct stat* keep) {
    (void)::fsync(fd_.fd);  // a failed flush is ignored, as for every write
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_.fd);
    for (int i = 0; i <= kMaxTempNames; ++i) {
        const std::string name = temp_name(dest_, i);
        struct stat st{};
        if (::lstat(name.c_str(), &st) == 0) {
            // A leftover of a failed write is replaced; the input or a link is left alone.
            const bool is_keep = keep != nullptr && st.st_dev == keep->st_dev && st.st_ino == keep->st_ino;
            if (i != 0 || is_keep || S_ISLNK(st.st_mode) || ::unlink(name.c_str()) != 0) continue;
        }
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) continue;
            // No way to name it here: copy it to the temporary name.
            Fd copy(open_temporary(name));
            if (copy.fd < 0) return os_failure(msg::kWriteFailed, errno);
            if (auto r = copy_content(fd_.fd, copy.fd); !r) {
                ::unlink(name.c_str());
                return r;
            }
            (void)::fsync(copy.fd);
        }
        if (::rename(name.c_str(), dest_.c_str()) != 0) {
            const int err = errno;
            ::unlink(name.c_str());
            return os_failure(msg::kWriteFailed, err);
        }
        ::close(fd_.release());
        return {};
    }
    return os_failure(msg::kWriteFailed, EEXIST);
}

// ---- StagedWriter -------------------------------------------------------------

StagedWriter::File::File(File&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), dest_(std::move(o.dest_)), tmp_(std::move(o.tmp_)) {}

StagedWriter::File::~File() { discard(); }

void StagedWriter::File::discard() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(tmp_.c_str());
}

Result<void> StagedWriter::File::write(std::span<const std::uint8_t> data) {
    auto r = write_all(fd_, data);
    if (!r) discard();
    return r;
}

StagedWriter::~StagedWriter() {
    if (early_flush_.joinable()) early_flush_.join();
    for (auto& [dev, fd] : device_fds_) ::close(fd);
}

// Bytes staged between early flushes. Written data otherwise waits in memory
// until commit(), whose flush then keeps the disk busy while nothing else
// happens; flushing in the background as the batch grows overlaps the two.
constexpr std::uint64_t kEarlyFlushBytes = 32ull << 20;

void StagedWriter::start_early_flush() {
    if (early_flush_.joinable()) {
        if (!early_flush_done_.load(std::memory_order_acquire)) return;  // one at a time
        early_flush_.join();
    }
    std::vector<int> fds;
    for (const auto& [dev, fd] : device_fds_) fds.push_back(fd);  // open until commit(), which joins first
    early_flush_done_.store(false, std::memory_order_relaxed);
    try {
        early_flush_ = std::thread([this, fds = std::move(fds)] {
            for (const int fd : fds) (void)::syncfs(fd);
            early_flush_done_.store(true, std::memory_order_release);
        });
        unflushed_ = 0;
    } catch (const std::exception&) {
        // No thread: commit() flushes everything, as it always does.
    }
}

void StagedWriter::complete_early(std::size_t ticket) {
    Pending& p = pending_[ticket];
    // Only this file needs to reach the disk before its temporary is reused.
    const int fd = ::open(p.tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
    results_[ticket] = {};
    if (::rename(p.tmp.c_str(), p.dest.c_str()) != 0) results_[ticket] = os_failure(msg::kWriteFailed, errno);
    p.moved = true;
}

Result<StagedWriter::File> StagedWriter::open(const std::string& dest) {
    if (dest.find('\0') != std::string::npos) return os_failure(msg::kWriteFailed, EINVAL);  // as write_file_atomic
    // Entries mostly come folder by folder: the folder made or found for the
    // previous file is not looked up again (a failed open below does).
    const std::size_t slash = dest.rfind('/');
    const std::string_view parent(dest.data(), slash == std::string::npos ? 0 : slash);
    const bool known_parent = !last_parent_.empty() && parent == last_parent_;
    if (!known_parent) {
        if (auto r = create_parent_dirs(dest); !r) return fail(std::move(r).error());
    }
    std::string tmp = dest + std::string(kPartSuffix);
    // A queued file whose destination is this temporary (x.vlpart staged, now
    // x): its later move would land on this file. Move it now, as one write
    // after the other would have.
    if (!part_dests_.empty()) {
        const auto [first, last] = part_dests_.equal_range(std::filesystem::path(tmp).lexically_normal().string());
        for (auto it = first; it != last; ++it)
            if (!pending_[it->second].moved) complete_early(it->second);
    }
    // Usually nothing is there yet; creating it exclusively proves that no
    // queued file (reached through another spelling of the path) is.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0 && errno == ENOENT && known_parent) {
        if (auto r = create_parent_dirs(dest); !r) return fail(std::move(r).error());  // it went away meanwhile
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    }
    if (fd < 0 && errno == EEXIST) {
        struct stat st{};
        if (::stat(tmp.c_str(), &st) == 0) {
            for (std::size_t t = 0; t < pending_.size(); ++t) {
                const Pending& p = pending_[t];
                if (!p.moved && p.dev == static_cast<std::uint64_t>(st.st_dev) &&
                    p.ino == static_cast<std::uint64_t>(st.st_ino))
                    complete_early(t);
            }
        }
        fd = open_temporary(tmp);
    }
    if (fd < 0) return os_failure(msg::kWriteFailed, errno);
    last_parent_.assign(parent);
    return File(fd, dest, std::move(tmp));
}

void StagedWriter::flush_device(std::uint64_t dev, int fd) {
    for (const auto& [d, f] : device_fds_)
        if (d == dev) return;
    const int keep = ::dup(fd);
    if (keep >= 0) device_fds_.emplace_back(dev, keep);
}

Result<std::size_t> StagedWriter::finish(File&& file) {
    File f(std::move(file));
    struct stat st{};
    if (::fstat(f.fd_, &st) != 0) {
        const int err = errno;
        f.discard();
        return os_failure(msg::kWriteFailed, err);
    }
    flush_device(static_cast<std::uint64_t>(st.st_dev), f.fd_);
    unflushed_ += static_cast<std::uint64_t>(st.st_size);
    if (unflushed_ >= kEarlyFlushBytes) start_early_flush();
    if (::close(std::exchange(f.fd_, -1)) != 0) {
        const int err = errno;
        ::unlink(f.tmp_.c_str());
        return os_failure(msg::kWriteFailed, err);
    }
    if (f.dest_.ends_with(kPartSuffix))
        part_dests_.emplace(std::filesystem::path(f.dest_).lexically_normal().string(), pending_.size());
    pending_.push_back(Pending{std::move(f.dest_), std::move(f.tmp_), static_cast<std::uint64_t>(st.st_dev),
                               static_cast<std::uint64_t>(st.st_ino), false});
    results_.emplace_back();
    return pending_.size() - 1;
}

Result<std::size_t> StagedWriter::stage(const std::string& dest, std::span<const std::uint8_t> data) {
    auto f = open(dest);
    if (!f) return fail(std::move(f).error());
    if (auto w = f->write(data); !w) return fail(std::move(w).error());
    return finish(std::move(*f));
}

std::vector<Result<void>> StagedWriter::commit() {
    if (early_flush_.joinable()) early_flush_.join();
    // One flush per file system; a failed flush is ignored, as for single writes.
    for (auto& [dev, fd] : device_fds_) {
        (void)::syncfs(fd);
        ::close(fd);
    }
    device_fds_.clear();
    for (std::size_t t = 0; t < pending_.size(); ++t) {
        Pending& p = pending_[t];
        if (p.moved) continue;
        if (::rename(p.tmp.c_str(), p.dest.c_str()) != 0) results_[t] = os_failure(msg::kWriteFailed, errno);
        p.moved = true;
    }
    return std::move(results_);
}

}  // namespace vl
