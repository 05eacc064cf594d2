#include "arc/bounds.hpp"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "base/cursor.hpp"
#include "base/messages.hpp"

namespace vl::arc {
namespace {

Result<void> damaged() { return fail(FailureKind::damaged, msg::kArcDamaged); }

// ---- 7z ----------------------------------------------------------------------

// The 7z signature header: signature and version (8), start header CRC (4),
// next header offset (u64 LE), next header size (u64 LE), next header CRC (4).
struct SevenZipStart {
    static constexpr std::size_t kLen = 32;
    static constexpr std::size_t kNextOffsetAt = 12;
};

// A plain header bigger than this is left to libarchive unread: the counts
// it could carry cost libarchive about as much as reading it here would.
constexpr std::uint64_t kMaxCheckedHeader = std::uint64_t{64} << 20;

// Property ids of a 7z header.
enum : std::uint8_t {
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04,
    kFilesInfo = 0x05,
    kPackInfo = 0x06,
    kUnpackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    kSize = 0x09,
    kCrc = 0x0A,
    kFolder = 0x0B,
    kCodersUnpackSize = 0x0C,
    kNumUnpackStream = 0x0D,
    kEncodedHeader = 0x17,
};

// Walks a 7z header far enough to see every count libarchive reserves for.
// `over` is set when a count exceeds the bytes left to describe its items
// (each takes at least one byte); `lost` when the walk meets a layout it
// does not follow, which ends the check without a verdict.
class SevenZipWalk {
public:
    explicit SevenZipWalk(std::span<const std::uint8_t> header) : c_(header) {}

    // What an encoded header says of the stream that holds the real one.
    struct Packed {
        std::uint64_t pos = 0, size = 0, unpacked = 0;
        std::uint64_t streams = 0, folders = 0, coders = 0;
        std::vector<std::uint8_t> method, props;
    };

    bool over() {
        const std::uint8_t id = c_.u8();
        if (id == kHeader) header();
        else if (id == kEncodedHeader) streams_info();
        encoded_ = id == kEncodedHeader && going();
        return over_;
    }
    // The encoded header's stream, when it is one this walk can decode:
    // one stream, one folder, one coder.
    std::optional<Packed> encoded() const {
        if (!encoded_ || packed_.streams != 1 || packed_.folders != 1 || packed_.coders != 1) return std::nullopt;
        return packed_;
    }

private:
    // A 7z NUMBER: the leading one bits of the first byte tell how many
    // little-endian bytes follow; the rest of the first byte is the top.
    std::uint64_t number() {
        const std::uint8_t first = c_.u8();
        std::uint8_t mask = 0x80;
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i, mask >>= 1) {
            if ((first & mask) == 0) return v | (std::uint64_t{first & (mask - 1u)} << (8 * i));
            v |= std::uint64_t{c_.u8()} << (8 * i);
        }
        return v;
    }

    // A count of items that each take at least one of the bytes left.
    bool fits(std::uint64_t count) {
        if (count <= c_.remaining()) return true;
        over_ = true;
        return false;
    }
    bool going() const { return !over_ && !lost_ && c_.ok(); }

    // A CRC for each of n items, or for those its bits tell; `defined`, when
    // given, gets those bits.
    void digests(std::uint64_t n, std::vector<bool>* defined_bits = nullptr) {
        const std::uint8_t all = c_.u8();
        if (!fits(all == 0 ? n / 8 : 0)) return;
        if (defined_bits) defined_bits->assign(static_cast<std::size_t>(n), all != 0);
        std::uint64_t defined = n;
        if (all == 0) {
            defined = 0;
            std::uint8_t byte = 0;
            for (std::uint64_t i = 0; i < n; ++i) {
                if (i % 8 == 0) byte = c_.u8();
                const bool bit = (byte >> (7 - i % 8)) & 1u;
                defined += bit;
                if (defined_bits) (*defined_bits)[static_cast<std::size_t>(i)] = bit;
            }
        }
        if (defined > c_.remaining() / 4) {
            over_ = true;
            return;
        }
        c_.skip(static_cast<std::size_t>(defined * 4));
    }

    void pack_info() {
        packed_.pos = number();  // where the packed streams start, after the start header
        const std::uint64_t n = number();
        if (!fits(n)) return;
        packed_.streams = n;
        for (std::uint8_t id = c_.u8(); going() && id != kEnd; id = c_.u8()) {
            if (id == kSize) {
                for (std::uint64_t i = 0; i < n && going(); ++i) {
                    const std::uint64_t size = number();
                    if (i == 0) packed_.size = size;
                }
            } else if (id == kCrc) {
                digests(n);
            } else {
                lost_ = true;
            }
        }
    }

    void unpack_info() {
        if (c_.u8() != kFolder) {
            lost_ = true;
            return;
        }
        const std::uint64_t n = number();
        if (!fits(n)) return;
        if (c_.u8() != 0) {  // folders kept elsewhere: libarchive refuses them
            lost_ = true;
            return;
        }
        outs_.clear();
        folder_crc_.clear();
        for (std::uint64_t f = 0; f < n && going(); ++f) {
            const std::uint64_t coders = number();
            if (!fits(coders)) return;
            std::uint64_t ins = 0, outs = 0;
            packed_.coders = f == 0 ? coders : 0;
            for (std::uint64_t k = 0; k < coders && going(); ++k) {
                const std::uint8_t flags = c_.u8();
                const auto id = c_.bytes(flags & 0x0Fu);  // the codec id
                if (f == 0 && k == 0) packed_.method.assign(id.begin(), id.end());
                std::uint64_t in = 1, out = 1;
                if (flags & 0x10u) {
                    in = number();
                    out = number();
                    if (!fits(in) || !fits(out)) return;
                }
                if (flags & 0x20u) {
                    const std::uint64_t props = number();
                    if (!fits(props)) return;
                    const auto given = c_.bytes(static_cast<std::size_t>(props));
                    if (f == 0 && k == 0) packed_.props.assign(given.begin(), given.end());
                }
                ins += in;
                outs += out;
            }
            if (outs == 0 || ins + 1 < outs) {
                lost_ = true;
                return;
            }
            for (std::uint64_t b = 0; b + 1 < outs && going(); ++b) {  // bind pairs
                (void)number();
                (void)number();
            }
            const std::uint64_t packed = ins - (outs - 1);
            if (packed > 1) {
                if (!fits(packed)) return;
                for (std::uint64_t p = 0; p < packed && going(); ++p) (void)number();
            }
            outs_.push_back(outs);
        }
        if (!going()) return;
        if (c_.u8() != kCodersUnpackSize) {
            lost_ = true;
            return;
        }
        packed_.folders = outs_.size();
        for (std::size_t f = 0; f < outs_.size(); ++f)
            for (std::uint64_t o = 0; o < outs_[f] && going(); ++o) {
                const std::uint64_t size = number();
                if (f == 0 && o == 0) packed_.unpacked = size;
            }
        for (std::uint8_t id = c_.u8(); going() && id != kEnd; id = c_.u8()) {
            if (id == kCrc) digests(outs_.size(), &folder_crc_);
            else lost_ = true;
        }
    }

    // Every stream of a folder after its first is told by its size, so the
    // streams beyond one per folder are capped by the bytes left.
    void substreams_info() {
        std::vector<std::uint64_t> streams(outs_.size(), 1);
        std::uint8_t id = c_.u8();
        if (id == kNumUnpackStream) {
            std::uint64_t beyond_first = 0;
            for (std::size_t f = 0; f < streams.size() && going(); ++f) {
                streams[f] = number();
                if (!fits(streams[f])) return;
                beyond_first += streams[f] > 0 ? streams[f] - 1 : 0;
                if (!fits(beyond_first)) return;
            }
            id = c_.u8();
        }
        if (id == kSize) {
            for (const std::uint64_t n : streams)
                for (std::uint64_t k = 1; k < n && going(); ++k) (void)number();
            id = c_.u8();
        }
        // A CRC for each stream but the single one of a folder whose CRC
        // is known already.
        std::uint64_t unknown = 0;
        for (std::size_t f = 0; f < streams.size(); ++f)
            unknown += streams[f] == 1 && f < folder_crc_.size() && folder_crc_[f] ? 0 : streams[f];
        for (; going() && id != kEnd; id = c_.u8()) {
            if (id == kCrc) digests(unknown);
            else lost_ = true;
        }
    }

    void streams_info() {
        for (std::uint8_t id = c_.u8(); going() && id != kEnd; id = c_.u8()) {
            switch (id) {
                case kPackInfo: pack_info(); break;
                case kUnpackInfo: unpack_info(); break;
                case kSubStreamsInfo: substreams_info(); break;
                default: lost_ = true; break;
            }
        }
    }

    void header() {
        std::uint8_t id = c_.u8();
        if (id == kArchiveProperties) {
            for (std::uint8_t p = c_.u8(); going() && p != kEnd; p = c_.u8()) {
                const std::uint64_t size = number();
                if (!fits(size)) return;
                c_.skip(static_cast<std::size_t>(size));
            }
            id = c_.u8();
        }
        if (id == kAdditionalStreamsInfo && going()) {
            streams_info();
            if (!going()) return;
            id = c_.u8();
        }
        if (id == kMainStreamsInfo && going()) {
            streams_info();
            if (!going()) return;
            id = c_.u8();
        }
        // Every file has a name, of two bytes at least.
        if (id == kFilesInfo && going()) (void)fits(number());
    }

    Cursor c_;
    std::vector<std::uint64_t> outs_;  // per folder: its output streams
    std::vector<bool> folder_crc_;     // per folder: whether its CRC is stored
    Packed packed_;
    bool encoded_ = false;
    bool over_ = false;
    bool lost_ = false;
};

// ---- ISO 9660 ----------------------------------------------------------------

constexpr std::uint64_t kSystemArea = 16 * 2048;  // the volume descriptors start here
// Primary volume descriptor: type (1), "CD001", logical block size (u16 LE
// at 128), the root directory's record (34 bytes at 156).
struct PrimaryDescriptor {
    static constexpr std::size_t kLen = 2048;
    static constexpr std::size_t kBlockSizeAt = 128;
    static constexpr std::size_t kRootAt = 156;
};
// Directory record: length (u8), extent (u32 LE at 2), data length (u32 LE
// at 10), flags (at 25; 2: a directory), name length (at 32), name (at 33),
// a pad byte when the name's length is even, then the system use area.
struct DirRecord {
    static constexpr std::size_t kMin = 34;
    static constexpr std::size_t kExtentAt = 2;
    static constexpr std::size_t kSizeAt = 10;
    static constexpr std::size_t kFlagsAt = 25;
    static constexpr std::size_t kNameLenAt = 32;
    static constexpr std::size_t kNameAt = 33;
    static constexpr std::uint8_t kDirectory = 0x02;
};
// No writer chains more continuation areas than this for one record.
constexpr int kMaxContinuations = 64;

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

class IsoWalk {
public:
    IsoWalk(const ReadAt& read, std::uint64_t total) : read_(read), total_(total) {}

    // Whether a chain of continuation areas does not end.
    Result<bool> endless() {
        std::uint8_t pvd[PrimaryDescriptor::kLen] = {};
        auto got = read_(kSystemArea, pvd);
        if (!got) return fail(std::move(got).error());
        if (*got < sizeof pvd || pvd[0] != 1) return false;
        block_ = std::uint32_t{pvd[PrimaryDescriptor::kBlockSizeAt]} | std::uint32_t{pvd[PrimaryDescriptor::kBlockSizeAt + 1]} << 8;
        if (block_ < 512 || block_ > 2048) return false;
        const std::uint8_t* root = pvd + PrimaryDescriptor::kRootAt;
        std::deque<std::pair<std::uint64_t, std::uint64_t>> dirs{{le32(root + DirRecord::kExtentAt), le32(root + DirRecord::kSizeAt)}};
        std::unordered_set<std::uint64_t> seen{dirs.front().first};
        bool first = true;
        while (!dirs.empty()) {
            const auto [extent, size] = dirs.front();
            dirs.pop_front();
            // A directory's blocks, each holding whole records.
            const std::uint64_t at = extent * block_;
            if (at > total_ || size > total_ - at) continue;
            std::vector<std::uint8_t> blk(block_);
            for (std::uint64_t off = 0; off < size; off += block_) {
                auto n = read_(at + off, blk);
                if (!n) return fail(std::move(n).error());
                for (std::size_t i = 0; i + DirRecord::kMin <= *n;) {
                    const std::size_t len = blk[i];
                    if (len < DirRecord::kMin || len > *n - i) break;
                    const std::uint8_t* r = blk.data() + i;
                    const std::size_t name_len = r[DirRecord::kNameLenAt];
                    const std::size_t su = DirRecord::kNameAt + name_len + (name_len % 2 == 0 ? 1 : 0);
                    if (su <= len) {
                        std::span<const std::uint8_t> area(r + su, len - su);
                        if (first) {
                            // "SP" in the root's own record says how many
                            // bytes every system use area skips first.
                            if (area.size() >= 7 && area[0] == 'S' && area[1] == 'P' && area[4] == 0xBE && area[5] == 0xEF)
                                skip_ = area[6];
                        } else if (area.size() >= skip_) {
                            area = area.subspan(skip_);
                        }
                        auto loops = chain_loops(area);
                        if (!loops) return fail(std::move(loops).error());
                        if (*loops) return true;
                    }
                    first = false;
                    const bool dots = name_len == 1 && (r[DirRecord::kNameAt] == 0 || r[DirRecord::kNameAt] == 1);
                    if ((r[DirRecord::kFlagsAt] & DirRecord::kDirectory) && !dots) {
                        const std::uint64_t child = le32(r + DirRecord::kExtentAt);
                        if (seen.insert(child).second) dirs.emplace_back(child, le32(r + DirRecord::kSizeAt));
                    }
                    i += len;
                }
            }
        }
        return false;
    }

private:
    // The continuation named in a system use area, if any: its block,
    // offset and length, as the "CE" entry stores them (both-endian u32s,
    // the little-endian half read).
    struct Continuation {
        std::uint32_t block = 0, offset = 0, length = 0;
        auto key() const { return std::tie(block, offset, length); }
        bool operator<(const Continuation& o) const { return key() < o.key(); }
    };
    static std::optional<Continuation> continuation_in(std::span<const std::uint8_t> area) {
        std::optional<Continuation> found;
        // The entries as libarchive reads them: two capital letters, a
        // length of at least 4 that fits, a version.
        for (std::size_t p = 0; area.size() - p >= 4;) {
            const std::uint8_t a = area[p], b = area[p + 1], len = area[p + 2];
            if (a < 'A' || a > 'Z' || b < 'A' || b > 'Z' || len < 4 || len > area.size() - p) break;
            if (a == 'C' && b == 'E' && len == 28 && area[p + 3] == 1)
                found = Continuation{le32(&area[p + 4]), le32(&area[p + 12]), le32(&area[p + 20])};
            p += len;
        }
        return found;
    }

    Result<bool> chain_loops(std::span<const std::uint8_t> area) {
        std::set<Continuation> met;
        std::vector<std::uint8_t> blk(block_);
        for (auto next = continuation_in(area); next; ) {
            if (!met.insert(*next).second || met.size() > kMaxContinuations) return true;
            const std::uint64_t at = std::uint64_t{next->block} * block_;
            if (next->offset > block_ || next->length > block_ - next->offset || at > total_) return false;
            auto n = read_(at, blk);
            if (!n) return fail(std::move(n).error());
            if (*n < next->offset + next->length) return false;
            next = continuation_in(std::span<const std::uint8_t>(blk).subspan(next->offset, next->length));
        }
        return false;
    }

    const ReadAt& read_;
    std::uint64_t total_;
    std::uint32_t block_ = 2048;
    std::size_t skip_ = 0;
};

// The header an encoded header stands for, when it is stored or LZMA or
// LZMA2 coded (what 7z writers use for headers; an encrypted one is left to
// libarchive); nullopt when it cannot be decoded here.
std::optional<std::vector<std::uint8_t>> decoded_header(std::span<const std::uint8_t> packed,
                                                        const SevenZipWalk::Packed& how) {
    static const std::vector<std::uint8_t> kCopy{0x00}, kLzma{0x03, 0x01, 0x01}, kLzma2{0x21};
    if (how.unpacked > kMaxCheckedHeader) return std::nullopt;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(how.unpacked));
    if (how.method == kCopy) {
        if (packed.size() < out.size()) return std::nullopt;
        std::copy_n(packed.begin(), out.size(), out.begin());
        return out;
    }
    lzma_filter filters[2] = {{LZMA_VLI_UNKNOWN, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (how.method == kLzma) filters[0].id = LZMA_FILTER_LZMA1;
    else if (how.method == kLzma2) filters[0].id = LZMA_FILTER_LZMA2;
    else return std::nullopt;
    if (lzma_properties_decode(&filters[0], nullptr, how.props.data(), how.props.size()) != LZMA_OK) return std::nullopt;
    lzma_stream z = LZMA_STREAM_INIT;
    const lzma_ret init = lzma_raw_decoder(&z, filters);
    std::free(filters[0].options);
    if (init != LZMA_OK) return std::nullopt;
    z.next_in = packed.data();
    z.avail_in = packed.size();
    z.next_out = out.data();
    z.avail_out = out.size();
    lzma_ret r = LZMA_OK;
    while (r == LZMA_OK && z.avail_out > 0 && z.avail_in > 0) r = lzma_code(&z, LZMA_RUN);
    const bool whole = z.avail_out == 0;
    lzma_end(&z);
    if (!whole) return std::nullopt;
    return out;
}

}  // namespace

Result<void> check_7z_counts(const ReadAt& read, std::uint64_t total) {
    std::uint8_t start[SevenZipStart::kLen] = {};
    auto got = read(0, start);
    if (!got) return fail(std::move(got).error());
    if (*got < sizeof start) return {};
    Cursor c(start);
    c.skip(SevenZipStart::kNextOffsetAt);
    const std::uint64_t off = c.u64(), size = c.u64();  // the size follows the offset
    const std::uint64_t room = total - SevenZipStart::kLen;
    if (size == 0 || off > room || size > room - off || size > kMaxCheckedHeader) return {};
    std::vector<std::uint8_t> header(static_cast<std::size_t>(size));
    got = read(SevenZipStart::kLen + off, header);
    if (!got) return fail(std::move(got).error());
    if (*got < header.size()) return {};
    SevenZipWalk walk(header);
    if (walk.over()) return damaged();
    // An encoded header is checked as it decodes: a few bytes may stand for
    // a header of any counts.
    const auto how = walk.encoded();
    if (!how || how->pos > room || how->size > room - how->pos || how->size > kMaxCheckedHeader) return {};
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(how->size));
    got = read(SevenZipStart::kLen + how->pos, packed);
    if (!got) return fail(std::move(got).error());
    if (*got < packed.size()) return {};
    const auto real = decoded_header(packed, *how);
    if (!real || real->empty() || real->front() != kHeader) return {};
    if (SevenZipWalk(*real).over()) return damaged();
    return {};
}

Result<void> check_iso_continuations(const ReadAt& read, std::uint64_t total) {
    auto endless = IsoWalk(read, total).endless();
    if (!endless) return fail(std::move(endless).error());
    if (*endless) return damaged();
    return {};
}

}  // namespace vl::arc
