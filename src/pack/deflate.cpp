#include "pack/deflate.hpp"

#include <libdeflate.h>
#include <zlib.h>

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

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data) {
    return libdeflate_crc32(crc, data.data(), data.size());
}

std::uint64_t deflate_bound(std::uint64_t n) {
    return libdeflate_deflate_compress_bound(nullptr, static_cast<std::size_t>(n));
}

Compressor::~Compressor() {
    libdeflate_free_compressor(fast_);
    libdeflate_free_compressor(best_);
    libdeflate_free_compressor(smallest_);
}

Result<Bytes> Compressor::compress(std::span<const std::uint8_t> in, int level) {
    libdeflate_compressor*& c = level >= 12 ? smallest_ : level >= 9 ? best_ : fast_;
    if (c == nullptr) c = libdeflate_alloc_compressor(level >= 12 ? 12 : level >= 9 ? 9 : 1);
    if (c == nullptr) return fail(FailureKind::out_of_memory, "out of memory");
    Bytes out;
    try {
        out.resize(libdeflate_deflate_compress_bound(c, in.size()));
    } catch (const std::bad_alloc&) {
        return fail(FailureKind::out_of_memory, "out of memory");
    }
    const std::size_t n = libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size());
    // The bound guarantees room; 0 would mean the library broke its promise.
    if (n == 0) return fail(FailureKind::internal, "compressed data did not fit the bound");
    out.resize(n);
    return out;
}

Decompressor::~Decompressor() { libdeflate_free_decompressor(d_); }

Result<Bytes> Decompressor::decompress(std::span<const std::uint8_t> in, std::uint64_t declared) {
    Bytes out;
    if (auto r = decompress_into(in, declared, out); !r) return fail(std::move(r).error());
    return out;
}

Result<void> Decompressor::decompress_into(std::span<const std::uint8_t> in, std::uint64_t declared, Bytes& out) {
    if (d_ == nullptr) d_ = libdeflate_alloc_decompressor();
    if (d_ == nullptr) return fail(FailureKind::out_of_memory, "out of memory");

    // An honest size gives an exact first buffer; a lying one is cut to what
    // `in` could expand to, and grown below up to the size declared.
    const std::uint64_t expand_bound = static_cast<std::uint64_t>(in.size()) * kMaxRatio + kSlack;
    std::uint64_t avail = std::min(declared, expand_bound);
    for (;;) {
        try {
            // Growing copies nothing: the output is about to be redone.
            if (avail > out.capacity()) out.clear();
            out.resize(static_cast<std::size_t>(avail));
        } catch (const std::bad_alloc&) {
            return fail(FailureKind::out_of_memory, "out of memory");
        }
        std::size_t used_in = 0, used_out = 0;
        const libdeflate_result r =
            libdeflate_deflate_decompress_ex(d_, in.data(), in.size(), out.data(), out.size(), &used_in, &used_out);
        if (r == LIBDEFLATE_SUCCESS) {
            out.resize(used_out);
            return {};
        }
        if (r != LIBDEFLATE_INSUFFICIENT_SPACE) return fail(FailureKind::damaged, "corrupt deflate stream");
        if (avail >= declared) return fail(FailureKind::too_large, kOverDeclared);
        avail = std::min(std::max(avail * 2, kFirstGrowth), declared);
    }
}

// ---- zlib, in pieces -------------------------------------------------------

PieceDeflater::PieceDeflater(int level) : z_(new (std::nothrow) z_stream{}) {
    // Raw DEFLATE (windowBits -15), zlib's default memory level and strategy.
    ok_ = z_ != nullptr && deflateInit2(z_, std::min(level, 9), Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

PieceDeflater::~PieceDeflater() {
    if (ok_) deflateEnd(z_);
    delete z_;
}

Result<void> PieceDeflater::piece(std::span<const std::uint8_t> before, std::span<const std::uint8_t> in, bool last,
                                  Bytes& out, const OpContext& ctx) {
    constexpr std::size_t kWindow = 32 * 1024;
    // zlib's output does not depend on how the input is handed over until a
    // flush, so slicing leaves the bytes as they are.
    constexpr std::size_t kSlice = 1 << 20;
    if (!ok_ || deflateReset(z_) != Z_OK) return fail(FailureKind::out_of_memory, "out of memory");
    if (before.size() > kWindow) before = before.last(kWindow);
    if (!before.empty() && deflateSetDictionary(z_, before.data(), static_cast<uInt>(before.size())) != Z_OK)
        return fail(FailureKind::internal, "compression stream failed");
    std::size_t taken = 0;
    for (;;) {
        if (ctx.cancelled()) return cancelled_failure();
        const std::size_t slice = std::min(kSlice, in.size() - taken);
        const bool final_slice = taken + slice == in.size();
        z_->next_in = const_cast<Bytef*>(in.data() + taken);
        z_->avail_in = static_cast<uInt>(slice);
        taken += slice;
        const int flush = !final_slice ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            const std::size_t at = out.size();
            const std::size_t room = std::max<std::size_t>(deflateBound(z_, z_->avail_in), 64 * 1024);
            try {
                out.resize(at + room);
            } catch (const std::bad_alloc&) {
                return fail(FailureKind::out_of_memory, "out of memory");
            }
            z_->next_out = out.data() + at;
            z_->avail_out = static_cast<uInt>(room);
            const int r = deflate(z_, flush);
            out.resize(at + room - z_->avail_out);
            if (r == Z_STREAM_END) return {};
            if (r != Z_OK && r != Z_BUF_ERROR) return fail(FailureKind::internal, "compression stream failed");
            // Without a flush a slice is done once zlib has taken it all; a
            // sync flush is complete once, in addition, zlib had room left.
            if (z_->avail_in == 0 && (flush == Z_NO_FLUSH || (flush == Z_SYNC_FLUSH && z_->avail_out != 0))) break;
        }
        if (final_slice) return {};
    }
}

StreamInflater::StreamInflater(std::uint64_t declared) : z_(new (std::nothrow) z_stream{}), left_(declared) {
    ok_ = z_ != nullptr && inflateInit2(z_, -15) == Z_OK;
}

StreamInflater::~StreamInflater() {
    if (ok_) inflateEnd(z_);
    delete z_;
}

Result<std::size_t> StreamInflater::feed(std::span<const std::uint8_t> in, Bytes& out) {
    if (!ok_) return fail(FailureKind::out_of_memory, "out of memory");
    out.clear();
    if (ended_) return 0;
    try {
        out.resize(kStreamChunk);
    } catch (const std::bad_alloc&) {
        return fail(FailureKind::out_of_memory, "out of memory");
    }
    z_->next_in = const_cast<Bytef*>(in.data());
    z_->avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), kStreamChunk));
    z_->next_out = out.data();
    // One byte of room past the declared size: output landing there means
    // the stream decodes to more than the entry says.
    const std::uint64_t room = left_ >= kStreamChunk ? kStreamChunk : left_ + 1;
    z_->avail_out = static_cast<uInt>(room);
    const std::size_t given = z_->avail_in;
    const int r = inflate(z_, Z_NO_FLUSH);
    const std::size_t made = room - z_->avail_out;
    out.resize(made);
    if (r == Z_STREAM_END) {
        ended_ = true;
    } else if (r == Z_MEM_ERROR) {
        return fail(FailureKind::out_of_memory, "out of memory");
    } else if (r != Z_OK && r != Z_BUF_ERROR) {
        return fail(FailureKind::damaged, "corrupt deflate stream");
    }
    if (made > left_) return fail(FailureKind::too_large, kOverDeclared);
    left_ -= made;
    return given - z_->avail_in;
}

}  // namespace vl
