#include "arc/input.hpp"

#include <archive.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/messages.hpp"

namespace vl::arc {
namespace {

constexpr std::size_t kBlock = 256 * 1024;
constexpr std::uint64_t kExactClaimBelow = (std::uint64_t{1} << 32) / 1032;

}  // namespace

Result<Input> Input::open(std::vector<std::string> volumes) {
    Input in;
    for (auto& p : volumes) {
        Fd f(open_for_reading(p));
        if (f.fd < 0) return os_failure(msg::kCannotOpen, errno);
        struct stat st{};
        if (::fstat(f.fd, &st) != 0) return os_failure(msg::kStatFailed, errno);
        in.total_ += static_cast<std::uint64_t>(st.st_size);
        in.volumes_.push_back({std::move(p), static_cast<std::uint64_t>(st.st_size)});
        if (in.volumes_.size() == 1) {
            std::uint8_t head[3] = {};
            auto got = read_full(f.fd, head, 0);
            if (!got) return fail(std::move(got).error());
            in.gzip_ = *got == 3 && head[0] == 0x1F && head[1] == 0x8B && head[2] == 8;
            if (in.gzip_ && st.st_size >= 18 && static_cast<std::uint64_t>(st.st_size) < kExactClaimBelow) {
                std::uint8_t tail[4] = {};
                auto t = read_full(f.fd, tail, st.st_size - 4);
                if (!t) return fail(std::move(t).error());
                in.gzip_claim_ = std::uint64_t{tail[0]} | std::uint64_t{tail[1]} << 8 | std::uint64_t{tail[2]} << 16 |
                                 std::uint64_t{tail[3]} << 24;
            }
        }
    }
    in.raw_.resize(kBlock);
    return in;
}

Input::Input(Input&& o) noexcept
    : volumes_(std::move(o.volumes_)),
      total_(o.total_),
      pos_(o.pos_),
      open_index_(std::exchange(o.open_index_, SIZE_MAX)),
      fd_(std::move(o.fd_)),
      raw_(std::move(o.raw_)),
      gzip_(o.gzip_),
      gzip_claim_(o.gzip_claim_) {
    // zlib keeps a pointer back to its stream: a stream is only ever set up
    // once the Input has reached its final place (attach), never moved after.
}

Input::~Input() {
    if (z_ready_) inflateEnd(&z_);
}

int Input::attach(archive* a) {
    archive_read_set_callback_data(a, this);
    archive_read_set_read_callback(a, &Input::read_cb);
    archive_read_set_skip_callback(a, &Input::skip_cb);
    if (!gzip_) archive_read_set_seek_callback(a, &Input::seek_cb);
    if (gzip_) {
        out_.resize(kBlock);
        if (inflateInit2(&z_, 15 + 16) != Z_OK) return ARCHIVE_FATAL;
        z_ready_ = true;
    }
    return archive_read_open1(a);
}

long Input::read_cb(archive* a, void* self, const void** out) {
    auto* in = static_cast<Input*>(self);
    return in->gzip_ ? in->read_gzip(a, out) : in->read_raw(a, out);
}

std::int64_t Input::skip_cb(archive*, void* self, std::int64_t n) { return static_cast<Input*>(self)->skip(n); }

std::int64_t Input::seek_cb(archive*, void* self, std::int64_t offset, int whence) {
    return static_cast<Input*>(self)->seek(offset, whence);
}

long Input::read_raw(archive* a, const void** out) {
    // The volume holding pos_, and the offset inside it.
    std::uint64_t start = 0;
    std::size_t k = 0;
    while (k < volumes_.size() && pos_ >= start + volumes_[k].size) start += volumes_[k++].size;
    if (k == volumes_.size()) return 0;
    if (k != open_index_) {
        Fd opened(open_for_reading(volumes_[k].path));
        std::swap(fd_.fd, opened.fd);
        if (fd_.fd < 0) {
            archive_set_error(a, errno, "open");
            open_index_ = SIZE_MAX;
            return -1;
        }
        open_index_ = k;
    }
    const std::uint64_t room = start + volumes_[k].size - pos_;
    const std::size_t want = room < raw_.size() ? static_cast<std::size_t>(room) : raw_.size();
    auto got = read_full(fd_.fd, std::span<std::uint8_t>(raw_.data(), want), static_cast<off_t>(pos_ - start));
    if (!got) {
        archive_set_error(a, EIO, "read");
        return -1;
    }
    if (*got == 0) {  // the volume shrank since it was measured
        archive_set_error(a, EIO, "truncated");
        return -1;
    }
    pos_ += *got;
    *out = raw_.data();
    return static_cast<long>(*got);
}

long Input::read_gzip(archive* a, const void** out) {
    z_.next_out = out_.data();
    z_.avail_out = static_cast<uInt>(out_.size());
    while (z_.avail_out == out_.size()) {
        if (raw_left_ == 0) {
            const void* block = nullptr;
            const long n = read_raw(a, &block);
            if (n < 0) return -1;
            if (n == 0) {
                if (z_member_done_) return 0;  // the end, after a whole member
                archive_set_error(a, EILSEQ, "gzip stream truncated");
                return -1;
            }
            raw_next_ = static_cast<const std::uint8_t*>(block);
            raw_left_ = static_cast<std::size_t>(n);
        }
        if (z_member_done_) {
            // Members may follow each other (gzip file1 file2 > both.gz);
            // anything else after a member is padding, as gzip(1) treats it.
            if (raw_next_[0] != 0x1F) {
                pos_ = total_;
                raw_left_ = 0;
                return 0;
            }
            inflateReset(&z_);
            z_member_done_ = false;
        }
        z_.next_in = const_cast<Bytef*>(raw_next_);
        z_.avail_in = static_cast<uInt>(raw_left_);
        const int rc = inflate(&z_, Z_NO_FLUSH);
        raw_next_ = z_.next_in;
        raw_left_ = z_.avail_in;
        if (rc == Z_STREAM_END) {
            z_member_done_ = true;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            // zlib names its trailer checks "incorrect data check" and
            // "incorrect length check".
            check_failed_ = z_.msg != nullptr && std::string_view(z_.msg).starts_with("incorrect") &&
                            std::string_view(z_.msg).ends_with("check");
            archive_set_error(a, EILSEQ, "gzip: %s", z_.msg ? z_.msg : "data error");
            return -1;
        }
    }
    *out = out_.data();
    return static_cast<long>(out_.size() - z_.avail_out);
}

std::int64_t Input::skip(std::int64_t n) {
    if (gzip_ || n <= 0) return 0;  // libarchive then reads through
    const std::uint64_t left = total_ - pos_;
    const std::uint64_t step = static_cast<std::uint64_t>(n) < left ? static_cast<std::uint64_t>(n) : left;
    pos_ += step;
    return static_cast<std::int64_t>(step);
}

std::int64_t Input::seek(std::int64_t offset, int whence) {
    std::int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<std::int64_t>(pos_);
    if (whence == SEEK_END) base = static_cast<std::int64_t>(total_);
    const std::int64_t to = base + offset;
    if (to < 0 || static_cast<std::uint64_t>(to) > total_) return ARCHIVE_FATAL;
    pos_ = static_cast<std::uint64_t>(to);
    return to;
}

}  // namespace vl::arc
