#include "vl/deflate.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <new>

namespace vl {
namespace {

// DEFLATE cannot expand beyond about 1032:1 (a 258-byte match in two bits);
// a first buffer larger than that much would only hold a lie from the file.
constexpr std::uint64_t kMaxRatio = 1032;
constexpr std::uint64_t kSlack = 4096;          // block headers and rounding
constexpr std::uint64_t kFirstGrowth = 64 * 1024;  // after a hint of (nearly) zero

}  // namespace

std::uint32_t crc32_of(std::span<const std::uint8_t> data) {
    return libdeflate_crc32(0, data.data(), data.size());
}

std::uint64_t deflate_bound(std::uint64_t n) {
    return libdeflate_deflate_compress_bound(nullptr, static_cast<std::size_t>(n));
}

Compressor::~Compressor() {
    libdeflate_free_compressor(fast_);
    libdeflate_free_compressor(best_);
}

Result<Bytes> Compressor::compress(std::span<const std::uint8_t> in, int level) {
    libdeflate_compressor*& c = level >= 9 ? best_ : fast_;
    if (c == nullptr) c = libdeflate_alloc_compressor(level >= 9 ? 9 : 1);
    if (c == nullptr) return fail("out of memory");
    Bytes out;
    try {
        out.resize(libdeflate_deflate_compress_bound(c, in.size()));
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    }
    const std::size_t n = libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size());
    // The bound guarantees room; 0 would mean the library broke its promise.
    if (n == 0) return fail("compressed data did not fit the bound");
    out.resize(n);
    return out;
}

Decompressor::~Decompressor() { libdeflate_free_decompressor(d_); }

Result<Bytes> Decompressor::decompress(std::span<const std::uint8_t> in, std::uint64_t size_hint) {
    if (d_ == nullptr) d_ = libdeflate_alloc_decompressor();
    if (d_ == nullptr) return fail("out of memory");

    // An honest hint gives an exact first buffer; a lying one is cut to what
    // `in` could expand to, and a short one is grown below.
    const std::uint64_t expand_bound = static_cast<std::uint64_t>(in.size()) * kMaxRatio + kSlack;
    std::uint64_t avail = std::min({size_hint, expand_bound, kMaxEntryOutput});
    Bytes out;
    for (;;) {
        try {
            // A fresh buffer each round: growing would copy output about to be redone.
            Bytes().swap(out);
            out.resize(static_cast<std::size_t>(avail));
        } catch (const std::bad_alloc&) {
            return fail("out of memory");
        }
        std::size_t used_in = 0, used_out = 0;
        const libdeflate_result r =
            libdeflate_deflate_decompress_ex(d_, in.data(), in.size(), out.data(), out.size(), &used_in, &used_out);
        if (r == LIBDEFLATE_SUCCESS) {
            out.resize(used_out);
            return out;
        }
        if (r != LIBDEFLATE_INSUFFICIENT_SPACE) return fail("corrupt deflate stream");
        // The text names the bound as it stands.
        static_assert(kMaxEntryOutput == 524288000);
        if (avail >= kMaxEntryOutput) return fail("decoded size exceeds the 524288000-byte entry limit");
        avail = std::min(std::max(avail * 2, kFirstGrowth), kMaxEntryOutput);
    }
}

}  // namespace vl
