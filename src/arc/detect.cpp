#include "arc/detect.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/io/read.hpp"
#include "base/messages.hpp"

namespace vl::arc {
namespace {

// ISO 9660: volume descriptors start at sector 16, each a type byte and
// then the standard identifier.
constexpr std::size_t kIsoSectorLen = 2048;
constexpr std::size_t kIsoFirstDescriptorAt = 16 * kIsoSectorLen;
constexpr std::string_view kIsoIdentifier = "CD001";
constexpr std::size_t kIsoIdentifierAt = kIsoFirstDescriptorAt + 1;  // after the type byte
constexpr std::size_t kHeadSize = kIsoIdentifierAt + kIsoIdentifier.size();

// A tar header block and the fields that tell one from other data.
constexpr std::size_t kTarHeaderLen = 512;
constexpr std::size_t kTarChecksumAt = 148, kTarChecksumLen = 8;  // octal, ended by NUL or space
constexpr std::size_t kTarChecksumEnd = kTarChecksumAt + kTarChecksumLen;
constexpr std::string_view kTarMagic = "ustar";  // POSIX and GNU tars; v7 tars have none
constexpr std::size_t kTarMagicAt = 257;

// bzip2: "BZh", then the block size as a digit '1' to '9'.
constexpr std::string_view kBzip2Magic = "BZh";
constexpr std::size_t kBzip2LevelAt = kBzip2Magic.size();

bool starts_with(std::span<const std::uint8_t> b, std::string_view magic, std::size_t at = 0) {
    return at <= b.size() && magic.size() <= b.size() - at &&
           std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// zstd and lz4 frames may be preceded by skippable frames: a magic of
// 0x184D2A50..0x184D2A5F, a length (u32 LE), and that many bytes. What
// follows them tells the compression; where they reach past the head, zstd
// is assumed (its library skips them itself; lz4 writers hardly use them).
constexpr std::size_t kSkippableHeaderLen = 8;
constexpr std::size_t kSkippableLengthAt = 4;

bool skippable_at(std::span<const std::uint8_t> b, std::size_t at) {
    using namespace std::string_view_literals;
    return b.size() - at >= kSkippableHeaderLen && (b[at] & 0xF0) == 0x50 && starts_with(b, "\x2A\x4D\x18"sv, at + 1);
}

// An empty tar ("tar cf x.tar --files-from /dev/null") is only its end
// marker: two or more zero blocks. Taken as one only when the whole file
// is zeros, a whole number of blocks, and within the head.
constexpr std::size_t kTarEndMarkerLen = 2 * 512;

bool empty_tar(std::span<const std::uint8_t> b, std::uint64_t file_size) {
    return file_size == b.size() && b.size() >= kTarEndMarkerLen && b.size() % 512 == 0 &&
           std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// Old tars (v7) carry no magic; their header checksum, the byte sum of the
// header block with its checksum field read as spaces, is what tells them
// from other data.
bool tar_checksum_ok(std::span<const std::uint8_t> b) {
    if (b.size() < kTarHeaderLen) return false;
    std::uint32_t stored = 0;
    std::size_t i = kTarChecksumAt;
    while (i < kTarChecksumEnd && b[i] == ' ') ++i;
    const std::size_t first = i;
    for (; i < kTarChecksumEnd && b[i] >= '0' && b[i] <= '7'; ++i) stored = stored * 8 + (b[i] - '0');
    if (i == first || (i < kTarChecksumEnd && b[i] != 0 && b[i] != ' ')) return false;
    std::uint32_t sum = 0;
    bool any = false;
    for (std::size_t k = 0; k < kTarHeaderLen; ++k) {
        const bool in_field = k >= kTarChecksumAt && k < kTarChecksumEnd;
        sum += in_field ? ' ' : b[k];
        any = any || (!in_field && b[k] != 0);
    }
    return any && sum == stored;
}

bool exists(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return std::equal(suffix.begin(), suffix.end(), s.end() - suffix.size(),
                      [&](char a, char b) { return lower(a) == lower(b); });
}

std::string padded(std::uint64_t n, std::size_t width) {
    std::string s = std::to_string(n);
    if (s.size() < width) s.insert(0, width - s.size(), '0');
    return s;
}

// Volume names: "x.7z.001", "x.zip.001", "x.split.001" (a byte stream cut
// into numbered pieces, at least kMinSplitDigits), "x.part1.rar", and the
// older RAR naming x.rar, x.r00 … x.r99, x.s00 … x.s99. A volume number
// of more than kMaxVolumeDigits digits is no number (it could overflow).
constexpr std::size_t kMinSplitDigits = 3;
constexpr std::size_t kMaxVolumeDigits = 9;
constexpr std::string_view kPartStem = ".part", kRarSuffix = ".rar";
constexpr int kOldRarPerLetter = 100;  // two digits after 'r', then after 's'
constexpr int kOldRarFollowers = 2 * kOldRarPerLetter;

// The name of follower k (from 0) of the older naming's first volume `first`.
std::string old_rar_volume(const std::string& first, int k) {
    const std::string stem = first.substr(0, first.size() - (kRarSuffix.size() - 1));  // up to the dot
    return stem + (k < kOldRarPerLetter ? "r" + padded(k, 2) : "s" + padded(k - kOldRarPerLetter, 2));
}

// One numbered naming scheme of a set: stem + number (zero-padded to width) + tail.
struct Numbered {
    std::string stem, tail;
    std::uint64_t number = 0;
    std::size_t width = 0;
    std::string name(std::uint64_t n) const { return stem + padded(n, width) + tail; }
};

// The digits that end `s` before `tail`: "x.part07.rar" with tail ".rar".
std::optional<Numbered> trailing_number(const std::string& s, std::size_t tail_len) {
    const std::size_t end = s.size() - tail_len;
    std::size_t begin = end;
    while (begin > 0 && s[begin - 1] >= '0' && s[begin - 1] <= '9') --begin;
    if (begin == end || end - begin > kMaxVolumeDigits) return std::nullopt;
    Numbered n;
    n.stem = s.substr(0, begin);
    n.tail = s.substr(end);
    n.width = end - begin;
    n.number = std::stoull(s.substr(begin, end - begin));
    return n;
}

// The numbered scheme `path` belongs to, and the number its first volume has.
std::optional<std::pair<Numbered, std::uint64_t>> scheme_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string_view file = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    if (auto n = trailing_number(path, 0); n && n->width >= kMinSplitDigits && n->stem.ends_with('.') &&
                                           n->stem.size() > path.size() - file.size() + 1)
        return std::pair{*n, std::uint64_t{1}};
    if (ends_with_ci(file, kRarSuffix)) {
        if (auto n = trailing_number(path, kRarSuffix.size()); n && ends_with_ci(n->stem, kPartStem))
            return std::pair{*n, std::uint64_t{1}};
    }
    return std::nullopt;
}

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint32_t crc_of(std::span<const std::uint8_t> b) {
    return static_cast<std::uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}

// The records a candidate after a stub is checked by, with the fields used.
struct SevenZipSignature {  // signature (6), version (2), start header CRC (u32), start header (20)
    static constexpr std::size_t kCrcAt = 8, kStartHeaderAt = 12, kLen = 32;
};
struct Rar4Marker {  // marker (7); main header: CRC16 (u16), type (u8, 0x73), flags (u16), size (u16)
    static constexpr std::size_t kLen = 7, kTypeAt = 9, kSizeAt = 12, kMinMainLen = 13;
    static constexpr std::uint8_t kMainType = 0x73;
};
struct Rar5Marker {  // marker (8); first header: CRC32 (u32), size (vint), type (vint: 1 main, 4 encryption)
    static constexpr std::size_t kLen = 8;
};
struct CabHeader {  // "MSCF", reserved (u32), cbCabinet (u32), reserved, coffFiles (u32), reserved, minor, major
    static constexpr std::size_t kSizeAt = 8, kFilesAt = 16, kMinorAt = 24, kMajorAt = 25, kLen = 36;
};
struct ZipEnd {  // the end of central directory record: signature, 18 bytes, a comment of up to 64 KiB
    static constexpr std::size_t kLen = 22, kMaxComment = 0xFFFF;
};
constexpr std::size_t kCandidateRead = 256;  // enough for every check above but the ZIP end's

// Whether a ZIP end record lies within the last bytes a ZIP's end can take.
bool zip_end_near_end(int fd, std::uint64_t file_size) {
    const std::uint64_t tail_len = std::min<std::uint64_t>(file_size, ZipEnd::kLen + ZipEnd::kMaxComment);
    Bytes tail(static_cast<std::size_t>(tail_len));
    const auto from = static_cast<off_t>(file_size - tail_len);
    auto got = read_full(fd, std::span<std::uint8_t>(tail.data(), tail.size()), from);
    if (!got || *got != tail.size() || tail.size() < ZipEnd::kLen) return false;
    for (std::size_t k = tail.size() - ZipEnd::kLen + 1; k-- > 0;)
        if (tail[k] == 'P' && tail[k + 1] == 'K' && tail[k + 2] == 5 && tail[k + 3] == 6) return true;
    return false;
}

// Whether the archive of `kind` starting at `at` (its signature seen there)
// checks out. `c` holds the bytes from `at` on (fewer near the end);
// `zip_end` caches zip_end_near_end, the same for every ZIP candidate.
bool candidate_ok(int fd, std::uint64_t file_size, std::uint64_t at, Kind kind, std::span<const std::uint8_t> c,
                  std::optional<bool>& zip_end) {
    switch (kind) {
        case Kind::sevenzip:
            return c.size() >= SevenZipSignature::kLen &&
                   crc_of(c.subspan(SevenZipSignature::kStartHeaderAt,
                                    SevenZipSignature::kLen - SevenZipSignature::kStartHeaderAt)) ==
                       le32(c.data() + SevenZipSignature::kCrcAt);
        case Kind::rar: {
            if (c.size() < Rar4Marker::kLen + Rar4Marker::kMinMainLen) return false;
            if (c[Rar4Marker::kTypeAt] != Rar4Marker::kMainType) return false;
            const std::size_t size = std::size_t{c[Rar4Marker::kSizeAt]} | std::size_t{c[Rar4Marker::kSizeAt + 1]} << 8;
            if (size < Rar4Marker::kMinMainLen || size > c.size() - Rar4Marker::kLen) return false;
            const std::size_t crc_len = 2;
            const std::uint32_t want = std::uint32_t{c[Rar4Marker::kLen]} | std::uint32_t{c[Rar4Marker::kLen + 1]} << 8;
            return (crc_of(c.subspan(Rar4Marker::kLen + crc_len, size - crc_len)) & 0xFFFF) == want;
        }
        case Kind::rar5: {
            const std::size_t crc_len = 4;
            std::size_t i = Rar5Marker::kLen + crc_len, size = 0;
            for (unsigned shift = 0; i < c.size() && shift < 21; shift += 7, ++i) {
                size |= std::size_t{c[i] & 0x7Fu} << shift;
                if ((c[i] & 0x80) == 0) break;
            }
            if (i >= c.size() || size == 0 || size > c.size() - i - 1) return false;
            const std::uint8_t type = c[i + 1];
            if (type != 1 && type != 4) return false;
            const std::size_t from = Rar5Marker::kLen + crc_len;
            return crc_of(c.subspan(from, i + 1 + size - from)) == le32(c.data() + Rar5Marker::kLen);
        }
        case Kind::cab: {
            if (c.size() < CabHeader::kLen || c[CabHeader::kMinorAt] != 3 || c[CabHeader::kMajorAt] != 1) return false;
            const std::uint32_t size = le32(c.data() + CabHeader::kSizeAt);
            const std::uint32_t files = le32(c.data() + CabHeader::kFilesAt);
            return size <= file_size - at && files >= CabHeader::kLen && files < size;
        }
        case Kind::zip:
            // The end record must be near the file's end: the reader finds
            // the archive from there.
            if (!zip_end) zip_end = zip_end_near_end(fd, file_size);
            return *zip_end;
        default: return false;
    }
}

// The kind whose signature starts at b[i], if any.
Kind signature_at(std::span<const std::uint8_t> b, std::size_t i) {
    using namespace std::string_view_literals;
    switch (b[i]) {
        case '7': return starts_with(b, "7z\xBC\xAF\x27\x1C"sv, i) ? Kind::sevenzip : Kind::none;
        case 'R':
            if (starts_with(b, "Rar!\x1A\x07\x01\x00"sv, i)) return Kind::rar5;
            return starts_with(b, "Rar!\x1A\x07\x00"sv, i) ? Kind::rar : Kind::none;
        case 'M': return starts_with(b, "MSCF\0\0\0\0"sv, i) ? Kind::cab : Kind::none;
        case 'P': return starts_with(b, "PK\x03\x04"sv, i) ? Kind::zip : Kind::none;
        default: return Kind::none;
    }
}

constexpr std::size_t kScanBlock = 1 << 20;
constexpr std::size_t kLongestSignature = 8;

// The first archive after a stub, as locate() describes.
Located scan_after_stub(int fd, std::uint64_t file_size) {
    const std::uint64_t end = std::min(file_size, kStubScanLimit);
    Bytes block(kScanBlock + kLongestSignature);
    std::optional<bool> zip_end;
    for (std::uint64_t from = 1; from < end; from += kScanBlock) {
        auto got = read_full(fd, std::span<std::uint8_t>(block.data(), block.size()), static_cast<off_t>(from));
        if (!got || *got == 0) break;
        const std::span<const std::uint8_t> b(block.data(), *got);
        const std::size_t scan = std::min<std::size_t>(b.size(), kScanBlock);
        for (std::size_t i = 0; i < scan; ++i) {
            const Kind k = signature_at(b, i);
            if (k == Kind::none) continue;
            std::uint8_t c[kCandidateRead];
            auto n = read_full(fd, c, static_cast<off_t>(from + i));
            if (!n) return {};
            if (candidate_ok(fd, file_size, from + i, k, std::span<const std::uint8_t>(c, *n), zip_end))
                return {k, from + i};
        }
    }
    return {};
}

}  // namespace

Kind kind_of(std::span<const std::uint8_t> b) {
    using namespace std::string_view_literals;
    if (skippable_at(b, 0)) {
        std::size_t at = 0;
        while (skippable_at(b, at)) {
            const std::uint8_t* l = b.data() + at + kSkippableLengthAt;
            const std::size_t len = std::size_t{l[0]} | std::size_t{l[1]} << 8 | std::size_t{l[2]} << 16 |
                                    std::size_t{l[3]} << 24;
            if (len > b.size() - at - kSkippableHeaderLen) return Kind::zstd;
            at += kSkippableHeaderLen + len;
        }
        return starts_with(b, "\x04\x22\x4D\x18"sv, at) ? Kind::lz4 : Kind::zstd;
    }
    if (starts_with(b, "7z\xBC\xAF\x27\x1C"sv)) return Kind::sevenzip;
    if (starts_with(b, "Rar!\x1A\x07\x01\x00"sv)) return Kind::rar5;
    if (starts_with(b, "Rar!\x1A\x07\x00"sv)) return Kind::rar;
    if (starts_with(b, "\x1F\x8B\x08"sv)) return Kind::gzip;
    if (starts_with(b, kBzip2Magic) && b.size() > kBzip2LevelAt && b[kBzip2LevelAt] >= '1' && b[kBzip2LevelAt] <= '9')
        return Kind::bzip2;
    if (starts_with(b, "\xFD" "7zXZ\x00"sv)) return Kind::xz;
    if (starts_with(b, "\x28\xB5\x2F\xFD"sv)) return Kind::zstd;
    if (starts_with(b, "\x04\x22\x4D\x18"sv)) return Kind::lz4;
    if (starts_with(b, "\x02\x21\x4C\x18"sv)) return Kind::lz4;  // the legacy frame (lz4 -l)
    if (starts_with(b, "MSCF\0\0\0\0"sv)) return Kind::cab;
    if (starts_with(b, "PK\x03\x04"sv) || starts_with(b, "PK\x05\x06"sv)) return Kind::zip;
    if (starts_with(b, "070707"sv) || starts_with(b, "070701"sv) || starts_with(b, "070702"sv) ||
        starts_with(b, "\xC7\x71"sv) || starts_with(b, "\x71\xC7"sv))
        return Kind::cpio;
    if (starts_with(b, kTarMagic, kTarMagicAt) || tar_checksum_ok(b)) return Kind::tar;
    if (starts_with(b, kIsoIdentifier, kIsoIdentifierAt)) return Kind::iso;
    return Kind::none;
}

Kind sniff(const std::string& path) { return locate(path).kind; }

Located locate(const std::string& path) {
    Fd f(open_for_reading(path));
    if (f.fd < 0) return {};
    Bytes head(kHeadSize);
    auto got = read_full(f.fd, std::span<std::uint8_t>(head.data(), head.size()), 0);
    if (!got) return {};
    const std::span<const std::uint8_t> read(head.data(), *got);
    if (const Kind k = kind_of(read); k != Kind::none) return {k, 0};
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) return {};
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (empty_tar(read, size)) return {Kind::tar, 0};
    return scan_after_stub(f.fd, size);
}

Result<std::vector<std::string>> volume_set(const std::string& path) {
    std::vector<std::string> set{path};
    if (auto scheme = scheme_of(path)) {
        const auto& [n, first] = *scheme;
        if (n.number != first) return fail(FailureKind::invalid_argument, msg::arc_first_volume(n.name(first)));
        for (std::uint64_t k = first + 1; exists(n.name(k)); ++k) set.push_back(n.name(k));
        return set;
    }
    if (ends_with_ci(path, kRarSuffix)) {
        for (int k = 0; k < kOldRarFollowers; ++k) {
            std::string next = old_rar_volume(path, k);
            if (!exists(next)) break;
            set.push_back(std::move(next));
        }
    }
    return set;
}

std::string next_volume(const std::vector<std::string>& set) {
    if (set.empty()) return {};
    if (auto scheme = scheme_of(set.front())) return scheme->first.name(scheme->first.number + set.size());
    if (set.size() > 1 && ends_with_ci(set.front(), kRarSuffix))
        return old_rar_volume(set.front(), static_cast<int>(set.size() - 1));  // x.r00 is the second volume
    return {};
}

}  // namespace vl::arc
