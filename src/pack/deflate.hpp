// Raw DEFLATE (RFC 1951, no zlib or gzip wrapper) and CRC-32: over whole
// buffers with libdeflate, and in pieces with zlib for content too large to
// hold at once. Each object is for one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/io/read.hpp"
#include "base/progress.hpp"
#include "base/result.hpp"

struct libdeflate_compressor;
struct libdeflate_decompressor;
struct z_stream_s;

namespace vl {

// Entries and files up to this size are handled whole in memory (libdeflate,
// parallel packing); larger ones are streamed in kStreamChunk pieces, so
// memory stays bounded whatever the sizes. 64 MiB keeps ordinary files on the
// parallel whole-file path while a pack's in-flight slots stay within a few
// hundred MiB; bench/run.sh --only huge shows the streamed path's speed.
inline constexpr std::uint64_t kStreamThreshold = std::uint64_t{64} << 20;
inline constexpr std::size_t kStreamChunk = std::size_t{8} << 20;  // the cancel interval

// What decoding says when a stream would decode to more than the entry's
// declared original size, with the kind too_large; the readers tell it by
// that kind and turn it into their damaged-entry line.
inline constexpr std::string_view kOverDeclared = "decoded past the declared size";
// Whether a decoding failure of this file's decoders is that one.
inline bool over_declared(const Failure& f) { return f.kind == FailureKind::too_large; }

// CRC-32 as in ZIP and PNG (reflected 0xEDB88320, init and final XOR all ones).
std::uint32_t crc32_of(std::span<const std::uint8_t> data);
// The CRC-32 of earlier bytes (crc) continued over `data`; crc32_of(x) is
// crc32_update(0, x).
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data);

// Largest raw DEFLATE stream any compressor of this build makes from n bytes.
std::uint64_t deflate_bound(std::uint64_t n);

class Compressor {
public:
    Compressor() = default;
    ~Compressor();
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // One raw DEFLATE stream of `in` at libdeflate `level` (1, 9 or 12). The
    // error text (after the caller's "压缩失败：") when the compressor cannot
    // be set up.
    Result<Bytes> compress(std::span<const std::uint8_t> in, int level);

private:
    libdeflate_compressor* fast_ = nullptr;      // level 1
    libdeflate_compressor* best_ = nullptr;      // level 9
    libdeflate_compressor* smallest_ = nullptr;  // level 12
};

// One raw DEFLATE stream made of pieces compressed independently (zlib,
// windowBits -15), so that several can be compressed at once: each piece is
// primed with the up to 32 KiB of input before it, so it loses nothing of the
// window, and ends on a byte boundary with an empty stored block (a sync
// flush); the last ends with the final block. The bytes depend only on the
// input, the piece boundaries and the level. zlib stops at level 9;
// libdeflate's 10 to 12 map to it.
class PieceDeflater {
public:
    explicit PieceDeflater(int level);
    ~PieceDeflater();
    PieceDeflater(const PieceDeflater&) = delete;
    PieceDeflater& operator=(const PieceDeflater&) = delete;

    // Compresses `in`, which follows `before` in the stream (only its last
    // 32 KiB count), and appends the output to `out`. Error texts as
    // Compressor. The input goes in in slices, and `ctx` is asked between
    // them: cancelled, the piece ends early with the cancel failure (a piece
    // at the slowest level on incompressible data takes most of a second).
    Result<void> piece(std::span<const std::uint8_t> before, std::span<const std::uint8_t> in, bool last, Bytes& out,
                       const OpContext& ctx);

private:
    z_stream_s* z_ = nullptr;
    bool ok_ = false;
};

class Decompressor {
public:
    Decompressor() = default;
    ~Decompressor();
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    // Decodes the raw DEFLATE stream at the start of `in`; bytes after the
    // stream's end are ignored. The output may not pass `declared` (the
    // entry's original_size, from the file): a first buffer of that size,
    // bounded by what `in` could expand to, doubles while the output does
    // not fit, up to `declared`. Error texts: "corrupt deflate stream",
    // kOverDeclared, "out of memory".
    Result<Bytes> decompress(std::span<const std::uint8_t> in, std::uint64_t declared);
    // The same into `out`, whose room is reused: decoding one entry after
    // another into one buffer touches no fresh memory.
    Result<void> decompress_into(std::span<const std::uint8_t> in, std::uint64_t declared, Bytes& out);

private:
    libdeflate_decompressor* d_ = nullptr;
};

// Decodes one raw DEFLATE stream fed in pieces (zlib), never past `declared`
// bytes of output.
class StreamInflater {
public:
    explicit StreamInflater(std::uint64_t declared);
    ~StreamInflater();
    StreamInflater(const StreamInflater&) = delete;
    StreamInflater& operator=(const StreamInflater&) = delete;

    // Decodes `in` into `out` (cleared first; at most kStreamChunk bytes per
    // call once the input is consumed). Returns how many input bytes were
    // used: less than in.size() only when the output piece is full or the
    // stream ended. Error texts as Decompressor, plus "truncated deflate
    // stream" from finish().
    Result<std::size_t> feed(std::span<const std::uint8_t> in, Bytes& out);
    // The stream reached its end.
    bool ended() const { return ended_; }

private:
    z_stream_s* z_ = nullptr;
    bool ok_ = false, ended_ = false;
    std::uint64_t left_;  // output still allowed
};

}  // namespace vl
