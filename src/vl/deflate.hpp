// Raw DEFLATE (RFC 1951, no zlib or gzip wrapper) and CRC-32 over whole
// buffers. Each object is for one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/io/read.hpp"
#include "base/result.hpp"

struct libdeflate_compressor;
struct libdeflate_decompressor;

namespace vl {

// Largest content a .vl entry can legitimately decode to: packing reads no
// file larger than kMaxReadableFile. Decoding stops here, so a small hostile
// stream cannot expand without bound (DEFLATE reaches about 1032:1). How the
// engine's size bounds relate: crypto/seal.hpp.
inline constexpr std::uint64_t kMaxEntryOutput = kMaxReadableFile;

// CRC-32 as in ZIP and PNG (reflected 0xEDB88320, init and final XOR all ones).
std::uint32_t crc32_of(std::span<const std::uint8_t> data);

// Largest raw DEFLATE stream any compressor of this build makes from n bytes.
std::uint64_t deflate_bound(std::uint64_t n);

class Compressor {
public:
    Compressor() = default;
    ~Compressor();
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // One raw DEFLATE stream of `in` at `level` (1 or 9). The error text (after
    // the caller's "压缩失败：") when the compressor cannot be set up.
    Result<Bytes> compress(std::span<const std::uint8_t> in, int level);

private:
    libdeflate_compressor* fast_ = nullptr;  // level 1
    libdeflate_compressor* best_ = nullptr;  // level 9
};

class Decompressor {
public:
    Decompressor() = default;
    ~Decompressor();
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    // Decodes the raw DEFLATE stream at the start of `in`; bytes after the
    // stream's end are ignored. `size_hint` (the entry's original_size, from
    // the file) only sizes the first attempt, bounded by what `in` could expand
    // to; the buffer doubles while the output does not fit, up to
    // kMaxEntryOutput. Error texts: "corrupt deflate stream", "decoded size
    // exceeds the 524288000-byte entry limit", "out of memory".
    Result<Bytes> decompress(std::span<const std::uint8_t> in, std::uint64_t size_hint);

private:
    libdeflate_decompressor* d_ = nullptr;
};

}  // namespace vl
