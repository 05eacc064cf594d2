// Password sealing on OpenSSL: PKCS5_PBKDF2_HMAC for the key, the EVP
// AES-256-GCM cipher for the content, RAND_bytes (a per-thread DRBG seeded
// from the operating system) for salt and nonce. OpenSSL headers appear in
// this folder only.
#include "crypto/seal.hpp"
#include "base/messages.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "base/cursor.hpp"
#include "base/io/read.hpp"

namespace vl {

namespace {

// See the size bounds in seal.hpp: a file read whole can be sealed whole.
static_assert(kMaxReadableFile < kMaxGcmPlain);

// EVP calls take int lengths; content is fed in pieces no larger than this.
constexpr std::size_t kMaxEvpChunk = std::size_t{1} << 30;

// Holds a key and wipes it on every path out of the scope.
struct WipedKey {
    Key k{};
    WipedKey() = default;
    WipedKey(const WipedKey&) = delete;
    WipedKey& operator=(const WipedKey&) = delete;
    ~WipedKey() { secure_wipe(k.data(), k.size()); }
};

bool pbkdf2(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt, std::uint32_t iterations,
            Key& out) {
    if (iterations == 0 || iterations > INT_MAX || salt.size() > INT_MAX) return false;
    // HMAC replaces a key longer than its block by the key's hash, so hashing
    // here first gives the same result and keeps the length within an int.
    std::array<std::uint8_t, 32> hashed{};
    if (password.size() > INT_MAX) {
        unsigned int len = 0;
        if (EVP_Digest(password.data(), password.size(), hashed.data(), &len, EVP_sha256(), nullptr) != 1 ||
            len != hashed.size())
            return false;
        password = hashed;
    }
    const int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                                     salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations),
                                     EVP_sha256(), static_cast<int>(out.size()), out.data());
    OPENSSL_cleanse(hashed.data(), hashed.size());
    return ok == 1;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool draw_random(std::uint8_t* p, std::size_t n) { return RAND_bytes(p, static_cast<int>(n)) == 1; }

// A record as read from its bytes: its header, then the body, being
// ciphertext ‖ tag (its length is checked where it is opened).
struct RecordView {
    RecordHeader header;
    std::span<const std::uint8_t> body;
};

// The record checks that come before any cryptography, shared by both
// opening forms: length and magic.
std::optional<RecordView> read_record(std::span<const std::uint8_t> record) {
    const auto header = read_record_header(record);
    if (!header) return std::nullopt;
    return RecordView{*header, record.subspan(kRecordBodyAt)};
}

// Opens record's ciphertext into `out` (out may be the ciphertext itself).
// Follows the order of checks every opening uses: key, body length,
// ciphertext length, tag. On failure `out` is wiped.
Result<void> open_into(std::span<const std::uint8_t> record, std::string_view password, std::span<std::uint8_t> out) {
    const auto rec = read_record(record);
    if (!rec) return fail(FailureKind::not_archive, msg::kNotRecord);  // callers check first; kept for safety
    WipedKey key;
    if (!pbkdf2(bytes_of(password), rec->header.salt, kPbkdf2Iterations, key.k))
        return fail(FailureKind::internal, msg::kNoKey);
    const auto body = rec->body;
    if (body.size() < kTagLen) return fail(FailureKind::wrong_password, msg::kOpenFailed);
    const std::size_t n = body.size() - kTagLen;
    if (n > kMaxSealPlain + kTagLen) return fail(FailureKind::wrong_password, msg::kOpenFailed);

    auto gcm = GcmStream::begin(GcmStream::Direction::Open, key.k, rec->header.nonce);
    if (!gcm) return fail(gcm.error());
    auto done = gcm->update(body.first(n), out.first(n));
    if (done && gcm->finish_open(body.subspan(n).first<kTagLen>())) return {};
    secure_wipe(out.data(), n);
    return fail(FailureKind::wrong_password, msg::kOpenFailed);
}

}  // namespace

std::optional<RecordHeader> read_record_header(std::span<const std::uint8_t> bytes) {
    Cursor c(bytes);
    const auto magic = c.bytes(kRecordMagic.size());
    const auto salt = c.bytes(kSaltLen);
    const auto nonce = c.bytes(kNonceLen);
    if (!c.ok() || !std::equal(kRecordMagic.begin(), kRecordMagic.end(), magic.begin())) return std::nullopt;
    static_assert(kRecordMagic.size() == kRecordSaltAt);
    return RecordHeader{salt.first<kSaltLen>(), nonce.first<kNonceLen>()};
}

void secure_wipe(void* p, std::size_t n) noexcept {
    if (n != 0) OPENSSL_cleanse(p, n);
}

Result<Key> derive_key_iter(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                            std::uint32_t iterations) {
    Key k{};
    if (!pbkdf2(password, salt, iterations, k)) return fail(FailureKind::internal, msg::kNoKey);
    Result<Key> r(k);
    secure_wipe(k.data(), k.size());
    return r;
}

Result<Key> try_derive_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t, kSaltLen> salt) {
    return derive_key_iter(password, salt, kPbkdf2Iterations);
}

Key derive_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t, kSaltLen> salt) {
    Key k{};
    // Only an unusable library (no SHA-256, no memory) fails here; handing
    // back any key at all would seal content under a key nobody can derive.
    if (!pbkdf2(password, salt, kPbkdf2Iterations, k)) std::abort();
    return k;
}

Result<void> make_record_header(std::span<std::uint8_t, kRecordHeaderLen> header) {
    std::copy(kRecordMagic.begin(), kRecordMagic.end(), header.begin());
    // Salt first, then nonce: two separate draws.
    if (!draw_random(header.data() + kRecordSaltAt, kSaltLen) || !draw_random(header.data() + kRecordNonceAt, kNonceLen))
        return fail(FailureKind::internal, msg::kNoRandom);
    return {};
}

Result<Bytes> encrypt_bytes(std::span<const std::uint8_t> plain, std::string_view password) {
    std::array<std::uint8_t, kRecordHeaderLen> header{};
    if (auto r = make_record_header(header); !r) return fail(r.error());
    WipedKey key;
    if (!pbkdf2(bytes_of(password), std::span(header).subspan<kRecordSaltAt, kSaltLen>(), kPbkdf2Iterations, key.k))
        return fail(FailureKind::internal, msg::kNoKey);
    // kMaxGcmPlain is the tighter of the two bounds on what may be sealed.
    if (plain.size() > kMaxSealPlain || plain.size() > kMaxGcmPlain) return fail(FailureKind::internal, msg::kSealFailed);

    Bytes out;
    out.resize(plain.size() + kSealOverhead);
    std::copy(header.begin(), header.end(), out.begin());
    auto gcm = GcmStream::begin(GcmStream::Direction::Seal, key.k, std::span(header).subspan<kRecordNonceAt, kNonceLen>());
    if (!gcm) return fail(gcm.error());
    const std::span<std::uint8_t> body(out.data() + kRecordBodyAt, plain.size() + kTagLen);
    if (auto r = gcm->update(plain, body.first(plain.size())); !r) return fail(r.error());
    if (auto r = gcm->finish_seal(body.subspan(plain.size()).first<kTagLen>()); !r) return fail(r.error());
    return out;
}

Result<Bytes> decrypt_bytes(std::span<const std::uint8_t> record, std::string_view password) {
    if (!read_record(record)) return fail(FailureKind::not_archive, msg::kNotRecord);
    // Sized from the record only after the checks that bound it; open_into
    // repeats the body checks in their place in the order.
    Bytes out;
    const std::size_t body = record.size() - kRecordBodyAt;
    if (body >= kTagLen && body - kTagLen <= kMaxSealPlain + kTagLen) out.resize(body - kTagLen);
    if (auto r = open_into(record, password, out); !r) return fail(r.error());
    return out;
}

Result<void> seal_in_place(Bytes& buf, std::size_t offset, std::string_view password) {
    if (offset > buf.size() || buf.size() - offset < kRecordHeaderLen) return fail(FailureKind::internal, msg::kSealFailed);
    const std::size_t n = buf.size() - offset - kRecordHeaderLen;
    const std::span<std::uint8_t, kRecordHeaderLen> header(buf.data() + offset, kRecordHeaderLen);
    if (auto r = make_record_header(header); !r) return fail(r.error());
    WipedKey key;
    if (!pbkdf2(bytes_of(password), header.subspan<kRecordSaltAt, kSaltLen>(), kPbkdf2Iterations, key.k))
        return fail(FailureKind::internal, msg::kNoKey);
    if (n > kMaxSealPlain || n > kMaxGcmPlain) return fail(FailureKind::internal, msg::kSealFailed);

    std::array<std::uint8_t, kNonceLen> nonce{};
    std::copy_n(header.data() + kRecordNonceAt, kNonceLen, nonce.begin());
    auto gcm = GcmStream::begin(GcmStream::Direction::Seal, key.k, nonce);
    if (!gcm) return fail(gcm.error());
    buf.resize(buf.size() + kTagLen);  // may move the buffer: spans are taken after it
    const std::span<std::uint8_t> plain(buf.data() + offset + kRecordBodyAt, n);
    auto r = gcm->update(plain, plain);
    if (r) r = gcm->finish_seal(std::span<std::uint8_t, kTagLen>(buf.data() + offset + kRecordBodyAt + n, kTagLen));
    if (!r) {
        buf.resize(buf.size() - kTagLen);
        return fail(r.error());
    }
    return {};
}

Result<std::span<std::uint8_t>> open_in_place(std::span<std::uint8_t> record, std::string_view password) {
    if (!read_record(record)) return fail(FailureKind::not_archive, msg::kNotRecord);
    const auto body = record.subspan(kRecordBodyAt);
    if (auto r = open_into(record, password, body); !r) return fail(r.error());
    return body.first(body.size() - kTagLen);
}

// ---- GcmStream ----------------------------------------------------------------

struct GcmStream::Impl {
    EVP_CIPHER_CTX* ctx = nullptr;
    Direction dir = Direction::Seal;
    std::uint64_t total = 0;  // bytes fed so far
    bool finished = false;
    ~Impl() { EVP_CIPHER_CTX_free(ctx); }  // frees and wipes the key schedule

    Failure message() const {
        if (dir == Direction::Seal) return Failure{FailureKind::internal, 0, std::string(msg::kSealFailed)};
        return Failure{FailureKind::wrong_password, 0, std::string(msg::kOpenFailed)};
    }
};

GcmStream::GcmStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GcmStream::GcmStream(GcmStream&&) noexcept = default;
GcmStream& GcmStream::operator=(GcmStream&&) noexcept = default;
GcmStream::~GcmStream() = default;

Result<GcmStream> GcmStream::begin(Direction dir, std::span<const std::uint8_t, kKeyLen> key,
                                   std::span<const std::uint8_t, kNonceLen> nonce) {
    auto impl = std::make_unique<Impl>();
    impl->dir = dir;
    const int enc = dir == Direction::Seal ? 1 : 0;
    impl->ctx = EVP_CIPHER_CTX_new();
    if (impl->ctx == nullptr || EVP_CipherInit_ex(impl->ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(impl->ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
        EVP_CipherInit_ex(impl->ctx, nullptr, nullptr, key.data(), nonce.data(), enc) != 1)
        return fail(impl->message());
    return GcmStream(std::move(impl));
}

Result<void> GcmStream::update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    Impl& s = *impl_;
    if (s.finished || out.size() != in.size() || in.size() > kMaxGcmPlain - s.total) return fail(s.message());
    std::size_t pos = 0;
    while (pos < in.size()) {
        const std::size_t len = std::min(kMaxEvpChunk, in.size() - pos);
        int outl = 0;
        if (EVP_CipherUpdate(s.ctx, out.data() + pos, &outl, in.data() + pos, static_cast<int>(len)) != 1 ||
            static_cast<std::size_t>(outl) != len)
            return fail(s.message());
        pos += len;
    }
    s.total += in.size();
    return {};
}

Result<void> GcmStream::finish_seal(std::span<std::uint8_t, kTagLen> tag) {
    Impl& s = *impl_;
    if (s.finished || s.dir != Direction::Seal) return fail(s.message());
    s.finished = true;
    std::uint8_t none[16];  // GCM emits no bytes at the end; the call wants room anyway
    int outl = 0;
    if (EVP_EncryptFinal_ex(s.ctx, none, &outl) != 1 ||
        EVP_CIPHER_CTX_ctrl(s.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), tag.data()) != 1)
        return fail(s.message());
    return {};
}

bool GcmStream::finish_open(std::span<const std::uint8_t, kTagLen> tag) {
    Impl& s = *impl_;
    if (s.finished || s.dir != Direction::Open) return false;
    s.finished = true;
    std::array<std::uint8_t, kTagLen> expected{};
    std::copy(tag.begin(), tag.end(), expected.begin());
    // EVP_DecryptFinal_ex compares the computed tag with this one using
    // CRYPTO_memcmp: every byte, no early exit.
    std::uint8_t none[16];
    int outl = 0;
    return EVP_CIPHER_CTX_ctrl(s.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), expected.data()) == 1 &&
           EVP_DecryptFinal_ex(s.ctx, none, &outl) == 1;
}

// ---- RecordCipher -------------------------------------------------------------

struct RecordCipher::Impl {
    std::array<std::uint8_t, kRecordHeaderLen> header{};
    WipedKey key;
    EVP_CIPHER_CTX* ctr = nullptr;  // AES-256-CTR under the key, IV set per call
    ~Impl() { EVP_CIPHER_CTX_free(ctr); }

    bool start() {
        ctr = EVP_CIPHER_CTX_new();
        return ctr != nullptr && EVP_EncryptInit_ex(ctr, EVP_aes_256_ctr(), nullptr, key.k.data(), nullptr) == 1;
    }
};

RecordCipher::RecordCipher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RecordCipher::RecordCipher(RecordCipher&&) noexcept = default;
RecordCipher& RecordCipher::operator=(RecordCipher&&) noexcept = default;
RecordCipher::~RecordCipher() = default;

Result<RecordCipher> RecordCipher::create(std::string_view password) {
    auto impl = std::make_unique<Impl>();
    if (auto r = make_record_header(impl->header); !r) return fail(r.error());
    if (!pbkdf2(bytes_of(password), std::span(impl->header).subspan<kRecordSaltAt, kSaltLen>(), kPbkdf2Iterations,
                impl->key.k))
        return fail(FailureKind::internal, msg::kNoKey);
    if (!impl->start()) return fail(FailureKind::internal, msg::kSealFailed);
    return RecordCipher(std::move(impl));
}

Result<RecordCipher> RecordCipher::open(std::span<const std::uint8_t> header, std::string_view password) {
    const auto rec = read_record_header(header);
    if (!rec) return fail(FailureKind::not_archive, msg::kNotRecord);
    auto impl = std::make_unique<Impl>();
    std::copy_n(header.begin(), kRecordHeaderLen, impl->header.begin());
    if (!pbkdf2(bytes_of(password), rec->salt, kPbkdf2Iterations, impl->key.k)) return fail(FailureKind::internal, msg::kNoKey);
    if (!impl->start()) return fail(FailureKind::wrong_password, msg::kOpenFailed);
    return RecordCipher(std::move(impl));
}

std::span<const std::uint8_t, kRecordHeaderLen> RecordCipher::header() const { return impl_->header; }

Result<void> RecordCipher::apply_at(std::uint64_t pos, std::span<std::uint8_t> data) {
    if (pos > kMaxGcmPlain || data.size() > kMaxGcmPlain - pos) return fail(FailureKind::internal, msg::kSealFailed);
    // GCM's first counter block is nonce ‖ 1 (it masks the tag); content
    // block i uses nonce ‖ (2 + i). Below kMaxGcmPlain the 32-bit counter
    // never wraps, so CTR's 128-bit increment agrees with GCM's.
    std::array<std::uint8_t, 16> iv{};
    std::copy_n(impl_->header.begin() + kRecordNonceAt, kNonceLen, iv.begin());
    const auto counter = static_cast<std::uint32_t>(2 + pos / 16);
    for (int i = 0; i < 4; ++i) iv[12 + i] = static_cast<std::uint8_t>(counter >> (24 - 8 * i));
    if (EVP_EncryptInit_ex(impl_->ctr, nullptr, nullptr, nullptr, iv.data()) != 1)
        return fail(FailureKind::internal, msg::kSealFailed);
    std::uint8_t skip[16] = {};
    int outl = 0;
    // The key stream of the block's bytes before pos is drawn and dropped.
    if (pos % 16 != 0 && EVP_EncryptUpdate(impl_->ctr, skip, &outl, skip, static_cast<int>(pos % 16)) != 1)
        return fail(FailureKind::internal, msg::kSealFailed);
    for (std::size_t at = 0; at < data.size();) {
        const std::size_t len = std::min(kMaxEvpChunk, data.size() - at);
        if (EVP_EncryptUpdate(impl_->ctr, data.data() + at, &outl, data.data() + at, static_cast<int>(len)) != 1)
            return fail(FailureKind::internal, msg::kSealFailed);
        at += len;
    }
    return {};
}

Result<GcmStream> RecordCipher::stream(GcmStream::Direction dir) const {
    return GcmStream::begin(dir, impl_->key.k, std::span(impl_->header).subspan<kRecordNonceAt, kNonceLen>());
}

}  // namespace vl
