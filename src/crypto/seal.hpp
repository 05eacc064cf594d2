// Password sealing: one byte string and a password become one self-contained
// record, and back.
//
// Record layout (n = plaintext length, record = n + 48 bytes):
//   magic "VLE1" (4) ‖ salt (16) ‖ nonce (12) ‖ ciphertext (n) ‖ tag (16)
// Key: PBKDF2-HMAC-SHA-256 over the password's UTF-8 bytes and the salt,
// 210000 iterations, 32 bytes. Cipher: AES-256-GCM, the nonce as the 96-bit
// IV, no associated data. The whole content is one GCM message.
//
// This header hides the cryptographic library; only seal.cpp includes it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.hpp"

namespace vl {

inline constexpr std::size_t kSaltLen = 16, kNonceLen = 12, kTagLen = 16;
inline constexpr std::size_t kRecordHeaderLen = 32;                        // "VLE1" ‖ salt ‖ nonce
// Where the record's fields start.
inline constexpr std::size_t kRecordSaltAt = 4;
inline constexpr std::size_t kRecordNonceAt = kRecordSaltAt + kSaltLen;  // 20
inline constexpr std::size_t kRecordBodyAt = kRecordNonceAt + kNonceLen;  // ciphertext ‖ tag
static_assert(kRecordBodyAt == kRecordHeaderLen);
inline constexpr std::size_t kSealOverhead = kRecordHeaderLen + kTagLen;  // 48
inline constexpr std::size_t kKeyLen = 32;

#ifdef VL_FUZZING
// Fuzzing builds only: one iteration, so fuzzers spend their time in the
// parsers instead of in the key derivation. Records made by such a build open
// nowhere else, and it is never shipped.
inline constexpr std::uint32_t kPbkdf2Iterations = 1;
#else
inline constexpr std::uint32_t kPbkdf2Iterations = 210000;
#endif
inline constexpr std::array<std::uint8_t, 4> kRecordMagic = {'V', 'L', 'E', '1'};
// The first bytes of a .vl archive (vl/format.cpp), spelled here once so that
// opening a record can tell a sealed archive given in its place, which users
// often name .vle too.
inline constexpr std::array<std::uint8_t, 4> kArchiveMagic = {'V', 'L', 'A', 'R'};

// A record's header, its fields viewed in the bytes they were read from.
struct RecordHeader {
    std::span<const std::uint8_t, kSaltLen> salt;
    std::span<const std::uint8_t, kNonceLen> nonce;
};
// The header at the start of `bytes`; nullopt when they are shorter than
// kRecordHeaderLen or do not start with "VLE1".
std::optional<RecordHeader> read_record_header(std::span<const std::uint8_t> bytes);

// ---- size bounds -------------------------------------------------------------
// Four bounds limit how much content one operation takes on. Each lives in
// the lowest layer that needs it; this is where they are explained together.
//
//  * kMaxReadableFile (base/io/read.hpp, 524288000 bytes = 500 MiB): the
//    largest file the engine reads whole into memory (read_file_limited,
//    open_input). Users see it as "文件超过 500MB…". .vl packing and
//    extraction no longer meet it: they stream files and entries above
//    kStreamThreshold (pack/deflate.hpp) in pieces.
//  * A .vl entry decodes to no more than its declared original size, which
//    bounds what a hostile DEFLATE stream expands to; entries above
//    kStreamThreshold are decoded in pieces, so memory stays bounded too.
//  * kMaxGcmPlain (below, 2^36 - 32 bytes): the most one AES-GCM message can
//    carry. GCM with a 96-bit nonce counts blocks in 32 bits, and counter
//    values 0 and 1 belong to the tag: one message holds at most 2^32 - 2
//    blocks of 16 bytes. Content past that cannot be sealed without reusing
//    key stream. A cryptographic limit, met by the streamed .vle commands
//    and by sealed .vl archives ("加密压缩包的内容不能超过 64 GiB…", checked
//    before packing starts).
//  * kMaxSealPlain (below, 2^36 bytes): the record format's round bound on a
//    sealed plaintext. Openings refuse a longer record before sizing
//    anything from it; sealing checks both bounds, and kMaxGcmPlain is the
//    tighter of the two.
//
// So kMaxReadableFile < kMaxGcmPlain < kMaxSealPlain: whatever is read whole
// can also be sealed whole (checked in seal.cpp).
inline constexpr std::uint64_t kMaxSealPlain = std::uint64_t{1} << 36;
inline constexpr std::uint64_t kMaxGcmPlain = (std::uint64_t{1} << 36) - 32;
static_assert(kMaxGcmPlain < kMaxSealPlain);

using Key = std::array<std::uint8_t, kKeyLen>;

// PBKDF2-HMAC-SHA-256(password, salt, kPbkdf2Iterations), 32 bytes. The
// password bytes are used as given (no trimming or normalisation). The caller
// wipes the key after use (secure_wipe). Aborts only if the cryptographic
// library itself is unusable; code that can report a message uses
// try_derive_key instead.
Key derive_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t, kSaltLen> salt);

// derive_key with a message ("无法生成密钥，操作失败") instead of aborting.
Result<Key> try_derive_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t, kSaltLen> salt);

// PBKDF2-HMAC-SHA-256 with any salt and iteration count (first 32 bytes of
// output); for known-answer checks. `iterations` must be at least 1.
Result<Key> derive_key_iter(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                            std::uint32_t iterations);

// Seals `plain` under `password` into a new record of plain.size() + 48 bytes
// with a fresh salt and nonce. Messages: "加密失败" (content too long),
// "无法获取安全随机数，加密失败" (no random bytes).
Result<Bytes> encrypt_bytes(std::span<const std::uint8_t> plain, std::string_view password);

// Opens a record made by encrypt_bytes. Checks, in order: length and magic
// ("不是有效的 .vle 加密文件"), key derivation, body length, ciphertext
// length and tag ("密码错误，或文件已损坏"). No plaintext is returned unless
// the tag verifies.
Result<Bytes> decrypt_bytes(std::span<const std::uint8_t> record, std::string_view password);

// In-place forms, so an archive is built and sealed in one buffer without copies:
// seal_in_place: buf[offset, offset+32) is reserved for the record header, the plaintext is
// buf[offset+32, end). Writes the header, encrypts the plaintext in place and appends the 16-byte tag
// (buf grows by 16). Messages as encrypt_bytes. After a failure buf's size is unchanged and its
// content from offset on is unspecified; the caller discards it.
Result<void> seal_in_place(Bytes& buf, std::size_t offset, std::string_view password);

// open_in_place: `record` is a whole sealed record inside a caller's buffer. Verifies and decrypts it
// in place; returns the plaintext as a subspan of `record` (record.subspan(32, n)). Same messages and
// order of checks as decrypt_bytes; on any failure no plaintext byte is left in the buffer (what was
// decrypted is wiped) and the error message is returned.
Result<std::span<std::uint8_t>> open_in_place(std::span<std::uint8_t> record, std::string_view password);

// Writes "VLE1", then a fresh salt, then a fresh nonce (drawn in that order)
// into `header`. Message: "无法获取安全随机数，加密失败".
Result<void> make_record_header(std::span<std::uint8_t, kRecordHeaderLen> header);

// Overwrites memory in a way the compiler may not drop (keys, rejected plaintext).
void secure_wipe(void* p, std::size_t n) noexcept;

// One AES-256-GCM message with empty associated data, fed in pieces, for
// content too large to hold whole. Seal: update() turns plaintext into
// ciphertext and finish_seal() gives the tag. Open: update() turns ciphertext
// into unverified plaintext and finish_open() says whether the tag matches;
// nothing produced before a true finish_open() may be released.
class GcmStream {
public:
    enum class Direction { Seal, Open };

    // Message on failure: "加密失败" (Seal) or "密码错误，或文件已损坏" (Open).
    static Result<GcmStream> begin(Direction dir, std::span<const std::uint8_t, kKeyLen> key,
                                   std::span<const std::uint8_t, kNonceLen> nonce);

    GcmStream(GcmStream&&) noexcept;
    GcmStream& operator=(GcmStream&&) noexcept;
    ~GcmStream();  // wipes the key schedule

    // Transforms in into out (out.size() must equal in.size(); out may be the
    // same memory as in, never partly overlapping). Fails once the message
    // passes kMaxGcmPlain bytes; message as begin().
    Result<void> update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

    // Seal direction only: ends the message and writes its tag.
    Result<void> finish_seal(std::span<std::uint8_t, kTagLen> tag);

    // Open direction only: ends the message; true when `tag` equals the
    // computed tag (compared in constant time).
    bool finish_open(std::span<const std::uint8_t, kTagLen> tag);

private:
    struct Impl;
    explicit GcmStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// One record handled in pieces at any position, for sealed archives too large
// to hold whole. GCM encrypts with a counter key stream (block i of the
// content under counter 2 + i), so the content can be encrypted or decrypted
// at any offset apart from the tag; the tag is then made or checked by one
// GcmStream over the whole content in order. The record on disk is the one
// seal_in_place makes from the same content.
class RecordCipher {
public:
    // Sealing: a fresh record header (salt, nonce) and its key. Messages as
    // encrypt_bytes.
    static Result<RecordCipher> create(std::string_view password);
    // Opening: the key of the record that starts with `header`. Messages:
    // "不是有效的 .vle 加密文件" (magic), "无法生成密钥，操作失败".
    static Result<RecordCipher> open(std::span<const std::uint8_t> header, std::string_view password);

    RecordCipher(RecordCipher&&) noexcept;
    RecordCipher& operator=(RecordCipher&&) noexcept;
    ~RecordCipher();  // wipes the key

    // "VLE1" ‖ salt ‖ nonce.
    std::span<const std::uint8_t, kRecordHeaderLen> header() const;

    // XORs `data` with the key stream at content position `pos`: encrypts
    // content or decrypts ciphertext, without authenticating anything.
    // Fails ("加密失败") when pos + size passes kMaxGcmPlain.
    Result<void> apply_at(std::uint64_t pos, std::span<std::uint8_t> data);

    // A GcmStream over the record's content from its first byte.
    Result<GcmStream> stream(GcmStream::Direction dir) const;

private:
    struct Impl;
    explicit RecordCipher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vl
