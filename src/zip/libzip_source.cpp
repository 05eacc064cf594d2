// libzip reads the archive through this source, over a descriptor the
// reader opened. Besides reading, the source makes up for what libzip 1.7.3
// does differently from what the engine needs:
//
//  * libzip refuses the WHOLE archive ("inconsistent") when one central
//    header sets bit 11 but its name or comment is not UTF-8 (or holds
//    control characters). While libzip reads the central directory, the
//    source clears bit 11 in such records and remembers their raw names, so
//    the archive opens and those names still decode as flagged UTF-8, with
//    U+FFFD for the ill-formed bytes.
//  * It refuses the whole archive, too, for one to three bytes after a
//    record's last extra field unless they are zeros (alignment padding);
//    every other reader skips them. The source serves them as zeros.
//  * Opening an entry, libzip reads the local header's name and extra field
//    lengths but never checks the header's signature. The reader checks the
//    headers it can place from its own reading of the directory; for the
//    others, the source notes which of the local headers that reading knows
//    libzip read the length fields of (whatever the pieces libzip reads
//    in), so that their signatures are still checked.
//  * libzip reads the directory and each local header in pieces of a few
//    dozen bytes; serving them from one block cuts the system calls of
//    listing 100,000 entries from about 400,000 to a few hundred.
#include "zip/libzip_source.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/cursor.hpp"
#include "base/text.hpp"
#include "zip/directory.hpp"

namespace vl::zipread {
namespace {

constexpr std::size_t kBlock = 64 * 1024;

using zipdir::CentralHeader;
using zipdir::LocalHeader;

// The system's error number behind a failed read, which libzip's error and
// the reader's own texts are built from; EIO where the system gave none.
int errno_of(const Failure& f) { return f.os_error != 0 ? f.os_error : EIO; }

// Identifies a central header by its raw name and its CRC-32, so that
// records sharing a raw name but not the flag stay apart.
std::string flag_key(std::string_view raw_name, std::uint32_t crc) {
    std::string key(raw_name);
    std::uint8_t crc_le[4];
    ByteWriter(crc_le).u32(crc);
    key.append(reinterpret_cast<const char*>(crc_le), sizeof crc_le);
    return key;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Source::Source(Fd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size), file_size_(size) {
    zip_error_init(&error_);
}

void Source::set_frame(const Frame& f) {
    frame_ = f;
    size_ = (f.body_end - f.base) + f.gap + f.end.size();
}

ssize_t Source::read_at(std::span<std::uint8_t> buf, std::uint64_t at) {
    if (!frame_) return read_file_at(buf, at);
    const Frame& f = *frame_;
    const std::uint64_t body = f.body_end - f.base;
    std::size_t done = 0;
    if (at < body) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), body - at));
        const ssize_t r = read_file_at(buf.first(n), f.base + at);
        if (r < 0 || static_cast<std::size_t>(r) < n) return r;
        done = n;
    }
    // The gap and the end record, made up in memory.
    while (done < buf.size() && at + done < size_) {
        const std::uint64_t off = at + done - body;
        buf[done++] = off < f.gap ? 0 : f.end[static_cast<std::size_t>(off - f.gap)];
    }
    return static_cast<ssize_t>(done);
}

Source::~Source() { zip_error_fini(&error_); }

zip_source_t* Source::make(zip_error_t* err) { return zip_source_function_create(&Source::callback, this, err); }

ssize_t Source::read_file_at(std::span<std::uint8_t> buf, std::uint64_t at) {
    if (buf.size() >= kBlock) {
        const auto r = read_full(fd_.fd, buf, static_cast<off_t>(at));
        if (!r) {
            read_errno_ = errno_of(r.error());
            return -1;
        }
        return static_cast<ssize_t>(*r);
    }
    if (!cache(at, buf.size())) return -1;
    const std::uint64_t off = at - block_at_;
    const std::size_t have = off < block_len_ ? std::min<std::size_t>(buf.size(), block_len_ - off) : 0;
    if (have != 0) std::memcpy(buf.data(), block_.data() + off, have);
    return static_cast<ssize_t>(have);
}

// Makes the block hold the file from `at` on, unless it already holds
// [at, at + n); false on a read error. n is below kBlock.
bool Source::cache(std::uint64_t at, std::size_t n) {
    if (at >= block_at_ && at - block_at_ < block_len_ && n <= block_len_ - (at - block_at_)) return true;
    block_.resize(kBlock);
    const auto r = read_full(fd_.fd, block_, static_cast<off_t>(at));
    if (!r) {
        read_errno_ = errno_of(r.error());
        block_len_ = 0;
        return false;
    }
    block_at_ = at;
    block_len_ = *r;
    return true;
}

bool Source::utf8_flag_hidden(std::string_view raw_name, std::uint32_t crc) const {
    return !utf8_flagged_.empty() && utf8_flagged_.contains(flag_key(raw_name, crc));
}

// The n bytes at file offset `at`, from buf (which holds the file from
// buf_at on) where it covers them, else from the file; short at the end.
std::string Source::bytes_at(std::span<const std::uint8_t> buf, std::uint64_t buf_at, std::uint64_t at,
                             std::size_t n) {
    if (at >= buf_at && at - buf_at <= buf.size() && n <= buf.size() - (at - buf_at))
        return std::string(reinterpret_cast<const char*>(buf.data() + (at - buf_at)), n);
    std::string out(n, '\0');
    const ssize_t r = read_at({reinterpret_cast<std::uint8_t*>(out.data()), n}, at);
    out.resize(r < 0 ? 0 : static_cast<std::size_t>(r));
    return out;
}

// Directory phase: mends, in every central header of buf, what libzip
// would refuse the whole archive for and other readers take: bit 11 over a
// name or comment that is not plain UTF-8 (hidden), and fewer bytes than a
// field header after the last extra field (zeroed, which libzip takes as
// padding). libzip reads a record either inside one large buffer (a
// directory near the end of the file) or with its fixed part in a read of
// its own, so a record's fixed part always lies within one read; its name,
// extra field and comment may lie outside and are read from the file then.
void Source::mend_central_headers(std::span<std::uint8_t> buf, std::uint64_t buf_at) {
    const std::size_t len = buf.size();
    for (std::size_t i = 0; len - i >= CentralHeader::kFixedLen; ++i) {
        // memchr for the signature's first byte: most of a directory is names.
        const void* p = std::memchr(buf.data() + i, CentralHeader::kSignature[0], len - i - CentralHeader::kFixedLen + 1);
        if (p == nullptr) break;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - buf.data());
        const auto h = zipdir::read_central_fixed(buf.subspan(i));
        if (!h) continue;
        const std::uint64_t name_at = buf_at + i + CentralHeader::kFixedLen;
        if (h->extra_len != 0) note_short_extra_tail(buf, buf_at, name_at + h->name_len, h->extra_len);
        if ((h->flags & zipdir::kUtf8Flag) == 0) continue;
        std::string name = bytes_at(buf, buf_at, name_at, h->name_len);
        const std::string comment = bytes_at(buf, buf_at, name_at + h->name_len + h->extra_len, h->comment_len);
        if (zipdir::plain_utf8(as_bytes(name)) && zipdir::plain_utf8(as_bytes(comment))) continue;
        ByteWriter(buf.subspan(i + CentralHeader::kFlagsAt)).u16(h->flags & ~zipdir::kUtf8Flag);
        // libzip hands names over with NUL bytes turned into spaces.
        std::replace(name.begin(), name.end(), '\0', ' ');
        if (!is_valid_utf8(name)) utf8_flagged_.insert(flag_key(name, h->crc));
    }
    zero_noted(buf, buf_at);
}

// Notes the bytes after the last extra field of the `len` bytes at `at`,
// when there are fewer than a field header's and not all zero, to be served
// as zeros from then on.
void Source::note_short_extra_tail(std::span<const std::uint8_t> buf, std::uint64_t buf_at, std::uint64_t at,
                                   std::size_t len) {
    // Read in place where buf holds it, as it does for a record read whole:
    // no copy per record of a large directory.
    std::string copy;
    std::span<const std::uint8_t> extra;
    if (at >= buf_at && at - buf_at <= buf.size() && len <= buf.size() - (at - buf_at)) {
        extra = buf.subspan(static_cast<std::size_t>(at - buf_at), len);
    } else {
        copy = bytes_at(buf, buf_at, at, len);
        extra = as_bytes(copy);
    }
    const std::size_t tail = zipdir::short_extra_tail(extra);
    if (tail == 0) return;
    const auto bytes = extra.last(tail);
    if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) return;
    const std::uint64_t tail_at = at + extra.size() - tail;
    if (std::find(zeroed_.begin(), zeroed_.end(), std::pair{tail_at, tail}) == zeroed_.end())
        zeroed_.emplace_back(tail_at, tail);
}

// Serves the noted bytes that lie in buf (which holds the view from buf_at on) as zeros.
void Source::zero_noted(std::span<std::uint8_t> buf, std::uint64_t buf_at) {
    for (const auto& [at, n] : zeroed_) {
        const std::uint64_t from = std::max(at, buf_at);
        const std::uint64_t to = std::min<std::uint64_t>(at + n, buf_at + buf.size());
        if (from < to) std::fill(buf.begin() + static_cast<std::ptrdiff_t>(from - buf_at),
                                 buf.begin() + static_cast<std::ptrdiff_t>(to - buf_at), std::uint8_t{0});
    }
}

// Entry phase: notes every watched local header whose name and extra length
// fields lie within libzip's read of [at, at + len). libzip cannot take an
// entry's data offset from anywhere else, so the read happens whatever the
// pieces it reads in.
void Source::note_header_reads(std::uint64_t at, std::uint64_t len) {
    constexpr std::uint64_t kFieldsAt = LocalHeader::kNameLenAt;
    const std::uint64_t from = at >= kFieldsAt ? at - kFieldsAt : 0;
    for (auto it = std::lower_bound(watched_.begin(), watched_.end(), from); it != watched_.end(); ++it) {
        const std::uint64_t h = *it;
        // The fields end at h + kFixedLen; past the read's end, so are all later ones.
        if (h > at + len || at + len - h < LocalHeader::kFixedLen) break;
        headers_read_.push_back(h);
    }
}

zip_int64_t Source::on_read(std::uint8_t* buf, std::uint64_t len) {
    const std::uint64_t left = size_ - std::min(pos_, size_);
    const std::uint64_t want = std::min<std::uint64_t>(len, left);
    if (phase_ == Phase::entry) note_header_reads(pos_, want);
    const ssize_t n = read_at({buf, static_cast<std::size_t>(want)}, pos_);
    if (n < 0) {
        zip_error_set(&error_, ZIP_ER_READ, read_errno_);
        return -1;
    }
    if (phase_ == Phase::directory) mend_central_headers({buf, static_cast<std::size_t>(n)}, pos_);
    pos_ += static_cast<std::uint64_t>(n);
    return n;
}

zip_int64_t Source::on_seek(void* data, zip_uint64_t len) {
    const zip_int64_t to = zip_source_seek_compute_offset(pos_, size_, data, len, &error_);
    if (to < 0) return -1;
    pos_ = static_cast<std::uint64_t>(to);
    return 0;
}

zip_int64_t Source::callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<Source*>(ud);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        s->pos_ = 0;
        return 0;
    case ZIP_SOURCE_READ:
        return s->on_read(static_cast<std::uint8_t*>(data), len);
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
        return 0;  // the descriptor belongs to the Source
    case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error_);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->size = s->size_;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error_, data, len);
    case ZIP_SOURCE_SEEK:
        return s->on_seek(data, len);
    case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(s->pos_);
    case ZIP_SOURCE_ACCEPT_EMPTY:
        return 0;  // an empty file is not an archive
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_ACCEPT_EMPTY, -1);
    default:
        zip_error_set(&s->error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

}  // namespace vl::zipread
