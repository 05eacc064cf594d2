#include "base/io/read.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/messages.hpp"

namespace vl {

std::string size_limit_message() { return msg::size_limit(kMaxReadableFile); }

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

Result<InputFile> open_input_any_size(const std::string& path) {
    // The system would cut the path at a NUL and open another file.
    if (path.find('\0') != std::string::npos) return os_failure(msg::kCannotOpen, EINVAL);
    InputFile in{Fd(open_for_reading(path))};
    if (in.f.fd < 0) return os_failure(msg::kCannotOpen, errno);
    struct stat st{};
    if (::fstat(in.f.fd, &st) != 0) return os_failure(msg::kStatFailed, errno);
    // A folder opens on POSIX; it must fail where opening fails elsewhere.
    if (S_ISDIR(st.st_mode)) return os_failure(msg::kCannotOpen, EISDIR);
    in.size = static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);
    in.regular = S_ISREG(st.st_mode);
    return in;
}

Result<InputFile> open_input(const std::string& path) {
    auto in = open_input_any_size(path);
    if (in && in->size > kMaxReadableFile) return fail(FailureKind::too_large, size_limit_message());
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
    Bytes buf;
    buf.resize(static_cast<std::size_t>(in.size));
    prepare_pages(buf);
    std::size_t have = 0;
    for (;;) {
        auto got = read_full(fd, std::span(buf).subspan(have), -1);
        if (!got) return fail(std::move(got).error());
        have += *got;
        if (have < buf.size()) break;  // the file ended
        // At the reported size: probe for more (the file may have grown)
        // with a small read first. Growing the buffer just to find the end
        // would copy the whole file and double the peak memory of a read.
        std::uint8_t probe[4096];
        auto more = read_full(fd, probe, -1);
        if (!more) return fail(std::move(more).error());
        if (*more == 0) break;
        if (have > kMaxReadableFile || *more > kMaxReadableFile - have) return fail(FailureKind::too_large, size_limit_message());
        const std::size_t grow = std::max<std::size_t>(64 * 1024, buf.size() / 2);
        buf.resize(std::max(have + *more, std::min<std::size_t>(buf.size() + grow, kMaxReadableFile + 1)));
        std::memcpy(buf.data() + have, probe, *more);
        have += *more;
        if (*more < sizeof probe) break;  // the probe found the end
    }
    if (have > kMaxReadableFile) return fail(FailureKind::too_large, size_limit_message());
    buf.resize(have);
    return buf;
}

void DropBehind::passed(int fd, std::uint64_t from, std::uint64_t to) {
    if (fd != fd_ || from != to_) {
        // A range elsewhere: what was read before it, short of a step, is
        // left to go with the file.
        fd_ = fd;
        from_ = from;
    }
    to_ = to;
    if (to_ - from_ < kStep) return;
    worker_.wait();  // the step before, well done by now: it takes a fraction of reading one
    worker_.run([fd, from = from_, len = to_ - from_] {
        (void)::posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(len), POSIX_FADV_DONTNEED);
    });
    from_ = to_;
}

}  // namespace vl
