// Little-endian fields of on-disk records, read and written front to back.
//
// A record reader takes every field of its record through a Cursor and asks
// ok() once at the end: a read past the end of the bytes yields zero (or an
// empty span), moves the cursor to the end and leaves it failed for good, so
// no later read of the same record can succeed by accident. Every length is
// compared with what is left (n > remaining()), never added to the position,
// so lengths near SIZE_MAX cannot wrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vl {

class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
    std::uint64_t u64() { return take(8); }

    // The next n bytes, viewed in place; empty when fewer are left.
    std::span<const std::uint8_t> bytes(std::size_t n) {
        if (!fits(n)) return {};
        const auto out = bytes_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    void skip(std::size_t n) {
        if (fits(n)) pos_ += n;
    }

    std::size_t remaining() const { return bytes_.size() - pos_; }
    // Bytes consumed so far: the record's length once it has been read.
    std::size_t pos() const { return pos_; }
    // No read so far ran past the end.
    bool ok() const { return ok_; }

private:
    bool fits(std::size_t n) {
        if (ok_ && n <= bytes_.size() - pos_) return true;
        ok_ = false;
        pos_ = bytes_.size();
        return false;
    }
    std::uint64_t take(std::size_t n) {
        if (!fits(n)) return 0;
        std::uint64_t v = 0;
        for (std::size_t i = n; i-- > 0;) v = (v << 8) | bytes_[pos_ + i];
        pos_ += n;
        return v;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// The writing counterpart, for builders that lay a record into room sized
// for it beforehand. A write that does not fit writes nothing and leaves the
// writer failed, like a Cursor.
class ByteWriter {
public:
    explicit ByteWriter(std::span<std::uint8_t> out) : out_(out) {}

    void u8(std::uint8_t v) { put(v, 1); }
    void u16(std::uint16_t v) { put(v, 2); }
    void u32(std::uint32_t v) { put(v, 4); }
    void u64(std::uint64_t v) { put(v, 8); }
    void bytes(std::span<const std::uint8_t> b) {
        if (!fits(b.size())) return;
        if (!b.empty()) std::memcpy(out_.data() + pos_, b.data(), b.size());
        pos_ += b.size();
    }
    // n zero bytes.
    void zeros(std::size_t n) {
        if (!fits(n)) return;
        if (n != 0) std::memset(out_.data() + pos_, 0, n);
        pos_ += n;
    }

    std::size_t remaining() const { return out_.size() - pos_; }
    std::size_t pos() const { return pos_; }
    bool ok() const { return ok_; }

private:
    bool fits(std::size_t n) {
        if (ok_ && n <= out_.size() - pos_) return true;
        ok_ = false;
        return false;
    }
    void put(std::uint64_t v, std::size_t n) {
        if (!fits(n)) return;
        for (std::size_t i = 0; i < n; ++i) out_[pos_ + i] = static_cast<std::uint8_t>(v >> (8 * i));
        pos_ += n;
    }

    std::span<std::uint8_t> out_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace vl
