/*
 * Reads only block headers and steps over the data between them, so the cost follows the number of
 * blocks and not the size of the content. rar5_crypt opens the volumes in order and passes each to
 * walk_volume, which appends to one shared result, so the answers run on across volume borders.
 * Numbers are decoded by vint, which moves the caller's offset forward, and so fields must be read
 * in their stored order. Malformed input ends the walk with what was gathered so far; only a
 * failed system call becomes a failure.
 */
#include "arc/rar5_crypt.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <string_view>

#include "base/io/read.hpp"
#include "base/messages.hpp"

namespace vl::arc {
namespace {

// The length is given because the last byte is NUL, which would otherwise end the literal one byte
// early.
constexpr std::string_view kSignature{"Rar!\x1A\x07\x01\x00", 8};
// A block: header CRC-32 (u32 LE), header size (vint), then that many bytes:
// type (vint), flags (vint), extra area size (vint, flag 0x01), data size
// (vint, flag 0x02), the type's fields, the extra area last. The data
// follows the header.
constexpr std::size_t kCrcLen = 4;
constexpr std::size_t kMaxVintLen = 10;
// Bounds the buffer allocated for a header, whose length is used before its CRC can be checked.
constexpr std::uint64_t kMaxHeaderLen = 2 << 20;  // the format's own bound
constexpr std::uint64_t kFlagExtra = 0x01, kFlagData = 0x02, kFlagSplitBefore = 0x08;
constexpr std::uint64_t kTypeFile = 2, kTypeEncryption = 4, kTypeEnd = 5;
constexpr std::uint64_t kExtraEncryption = 0x01;  // a file header's extra record

// A little-endian base-128 number; nothing when it runs past the bytes.
std::optional<std::uint64_t> vint(std::span<const std::uint8_t> b, std::size_t& at) {
    std::uint64_t v = 0;
    // Seven bits per byte, lowest first: 0x85 0x01 gives 5 + (1 << 7) = 133. The shift bound ends
    // the loop after ten bytes.
    for (unsigned shift = 0; at < b.size() && shift < 64; shift += 7) {
        const std::uint8_t byte = b[at++];
        v |= std::uint64_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80) == 0) return v;
    }
    return std::nullopt;
}

// Each record is a size, then that many bytes starting with its type. With 02 05 00 01 01, the
// first record (size 2, type 5) is skipped and the second (size 1, type 1) gives true. A malformed
// size gives false.
bool has_encryption_record(std::span<const std::uint8_t> extra) {
    std::size_t at = 0;
    while (at < extra.size()) {
        const auto size = vint(extra, at);
        if (!size || *size == 0 || *size > extra.size() - at) return false;
        std::size_t in = at;
        const auto type = vint(extra.first(at + static_cast<std::size_t>(*size)), in);
        if (type && *type == kExtraEncryption) return true;
        at += static_cast<std::size_t>(*size);
    }
    return false;
}

// After end the caller goes on to the next volume; after stop it opens no more.
enum class Walked : std::uint8_t { end, stop };

// The blocks of one volume from `pos`, adding to `out`.
Result<Walked> walk_volume(int fd, std::uint64_t pos, std::uint64_t size, Rar5Crypt& out) {
    std::array<std::uint8_t, kSignature.size()> sig{};
    auto got = read_full(fd, sig, static_cast<off_t>(pos));
    if (!got) return fail(std::move(got).error());
    if (*got != sig.size() || std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()) != kSignature)
        return Walked::stop;
    pos += sig.size();
    Bytes header;
    while (size - pos >= kCrcLen + 1) {
        std::array<std::uint8_t, kCrcLen + kMaxVintLen> head{};
        auto h = read_full(fd, head, static_cast<off_t>(pos));
        if (!h) return fail(std::move(h).error());
        const std::span<const std::uint8_t> hb(head.data(), *h);
        std::size_t at = kCrcLen;
        const auto len = vint(hb, at);
        // The order matters: at is compared with the remaining bytes first, so that size - pos -
        // at cannot wrap.
        if (!len || *len == 0 || *len > kMaxHeaderLen || at > size - pos || *len > size - pos - at) return Walked::stop;
        header.resize(at + static_cast<std::size_t>(*len));
        auto r = read_full(fd, std::span<std::uint8_t>(header.data(), header.size()), static_cast<off_t>(pos));
        if (!r) return fail(std::move(r).error());
        if (*r != header.size()) return Walked::stop;
        const std::uint32_t stored = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                                     std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
        // The sum covers the length field as well as the body, everything but the stored CRC
        // itself.
        const auto crc =
            static_cast<std::uint32_t>(crc32(0, header.data() + kCrcLen, static_cast<uInt>(header.size() - kCrcLen)));
        if (crc != stored) return Walked::stop;
        const std::span<const std::uint8_t> body = std::span<const std::uint8_t>(header).subspan(at);
        std::size_t k = 0;
        // Declarators are evaluated left to right, so type takes the first number and flags the
        // second.
        const auto type = vint(body, k), flags = vint(body, k);
        if (!type || !flags) return Walked::stop;
        std::uint64_t extra = 0, data = 0;
        if (*flags & kFlagExtra) {
            const auto e = vint(body, k);
            // This bound is what makes body.last(extra) valid below.
            if (!e || *e > body.size()) return Walked::stop;
            extra = *e;
        }
        if (*flags & kFlagData) {
            const auto d = vint(body, k);
            if (!d) return Walked::stop;
            data = *d;
        }
        if (*type == kTypeEncryption) {
            out.headers = true;
            return Walked::stop;
        }
        if (*type == kTypeEnd) return Walked::end;
        // A file continued from an earlier volume repeats its header; skipping the repeats keeps
        // one value per entry.
        if (*type == kTypeFile && !(*flags & kFlagSplitBefore))
            out.files.push_back(has_encryption_record(body.last(static_cast<std::size_t>(extra))));
        pos += header.size();
        // Comparing before adding keeps pos within size, which the loop's unsigned size - pos
        // relies on.
        if (data > size - pos) return Walked::end;  // cut: continued in the next volume, or damaged
        pos += data;
    }
    return Walked::end;
}

}  // namespace

Result<Rar5Crypt> rar5_crypt(const std::vector<std::string>& volumes, std::uint64_t start) {
    Rar5Crypt out;
    for (std::size_t v = 0; v < volumes.size(); ++v) {
        Fd f(open_for_reading(volumes[v]));
        if (f.fd < 0) return os_failure(msg::kCannotOpen, errno);
        struct stat st{};
        if (::fstat(f.fd, &st) != 0) return os_failure(msg::kStatFailed, errno);
        // Only the first volume can begin after a stub; the others are read from their first byte.
        auto walked = walk_volume(f.fd, v == 0 ? start : 0, static_cast<std::uint64_t>(st.st_size), out);
        if (!walked) return fail(std::move(walked).error());
        if (*walked == Walked::stop) break;
    }
    return out;
}

}  // namespace vl::arc
