// WinZip AES on OpenSSL: PBKDF2-HMAC-SHA1 for the keys (pbkdf2_sha1.hpp),
// AES-ECB over counter blocks for the key stream (OpenSSL's counter mode
// counts big-endian, this format little-endian), EVP_MAC HMAC-SHA1 for the
// tag. Encryption and decryption share one Cipher: the same key stream,
// the HMAC over the ciphertext on either side of it.
#include "crypto/winzip_aes.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "base/messages.hpp"
#include "crypto/pbkdf2_sha1.hpp"
#include "crypto/seal.hpp"  // secure_wipe

namespace vl {

namespace {

constexpr std::size_t kMaxKeyLen = wz_key_len(WzStrength::aes256);
constexpr std::size_t kMaxDerivedLen = 2 * kMaxKeyLen + kWzVerifierLen;
// Counter blocks encrypted per call: 4 KiB of key stream at a time lets the
// cipher work on many blocks at once.
constexpr std::size_t kStreamBlocks = 256;

bool known(WzStrength s) { return s == WzStrength::aes128 || s == WzStrength::aes192 || s == WzStrength::aes256; }

const EVP_CIPHER* ecb_of(WzStrength s) {
    switch (s) {
    case WzStrength::aes128: return EVP_aes_128_ecb();
    case WzStrength::aes192: return EVP_aes_192_ecb();
    case WzStrength::aes256: break;
    }
    return EVP_aes_256_ecb();
}

// One entry's keys: the key stream and the HMAC over the ciphertext.
struct Cipher {
    EVP_CIPHER_CTX* aes = nullptr;
    EVP_MAC* mac = nullptr;
    EVP_MAC_CTX* hmac = nullptr;
    std::uint64_t counter = 1;  // the next block's number; the upper 64 bits stay 0 for any real entry
    std::array<std::uint8_t, kStreamBlocks * 16> stream{}, blocks{};
    std::size_t used = stream.size();  // key stream bytes already consumed
    std::array<std::uint8_t, kWzVerifierLen> verifier{};

    Cipher() = default;
    Cipher(const Cipher&) = delete;
    Cipher& operator=(const Cipher&) = delete;
    ~Cipher() {
        EVP_CIPHER_CTX_free(aes);
        EVP_MAC_CTX_free(hmac);
        EVP_MAC_free(mac);
        secure_wipe(stream.data(), stream.size());
    }

    // Derives the keys from the password and the salt, sets up the cipher
    // and the HMAC and keeps the verifier; the derived bytes are wiped
    // before returning. False when the salt does not fit the strength or
    // OpenSSL fails.
    bool init(std::string_view password, WzStrength strength, std::span<const std::uint8_t> salt) {
        if (!known(strength) || salt.size() != wz_salt_len(strength)) return false;
        const std::size_t key_len = wz_key_len(strength);
        std::array<std::uint8_t, kMaxDerivedLen> keys{};
        struct Wipe {
            std::array<std::uint8_t, kMaxDerivedLen>& k;
            ~Wipe() { secure_wipe(k.data(), k.size()); }
        } wipe{keys};
        const std::span<std::uint8_t> derived = std::span(keys).first(2 * key_len + kWzVerifierLen);
        pbkdf2_hmac_sha1(std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()), salt,
                         kWzIterations, derived);
        std::copy_n(derived.begin() + 2 * key_len, kWzVerifierLen, verifier.begin());

        aes = EVP_CIPHER_CTX_new();
        if (aes == nullptr || EVP_EncryptInit_ex(aes, ecb_of(strength), nullptr, keys.data(), nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(aes, 0) != 1)
            return false;
        mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        hmac = mac == nullptr ? nullptr : EVP_MAC_CTX_new(mac);
        char digest[] = "SHA1";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        return hmac != nullptr && EVP_MAC_init(hmac, keys.data() + key_len, key_len, params) == 1;
    }

    bool refill() {
        for (std::size_t b = 0; b < kStreamBlocks; ++b, ++counter) {
            std::uint8_t* block = blocks.data() + b * 16;
            std::memset(block, 0, 16);
            for (int i = 0; i < 8; ++i) block[i] = static_cast<std::uint8_t>(counter >> (8 * i));
        }
        int len = 0;
        if (EVP_EncryptUpdate(aes, stream.data(), &len, blocks.data(), static_cast<int>(blocks.size())) != 1 ||
            static_cast<std::size_t>(len) != stream.size())
            return false;
        used = 0;
        return true;
    }

    // XORs the next key stream bytes into `data`; the HMAC takes the
    // ciphertext, so after the XOR when encrypting, before it when decrypting.
    bool apply(std::span<std::uint8_t> data, bool encrypting) {
        for (std::size_t at = 0; at < data.size();) {
            if (used == stream.size() && !refill()) return false;
            const std::size_t n = std::min(data.size() - at, stream.size() - used);
            const std::uint8_t* ks = stream.data() + used;
            std::uint8_t* p = data.data() + at;
            if (!encrypting && EVP_MAC_update(hmac, p, n) != 1) return false;
            for (std::size_t i = 0; i < n; ++i) p[i] ^= ks[i];
            if (encrypting && EVP_MAC_update(hmac, p, n) != 1) return false;
            used += n;
            at += n;
        }
        return true;
    }

    // The authentication code over all ciphertext so far.
    bool tag(std::array<std::uint8_t, kWzTagLen>& out) {
        std::array<std::uint8_t, 20> full{};
        std::size_t len = 0;
        if (EVP_MAC_final(hmac, full.data(), &len, full.size()) != 1 || len != full.size()) return false;
        std::copy_n(full.begin(), kWzTagLen, out.begin());
        return true;
    }
};

}  // namespace

struct WzAesEncryptor::State {
    Cipher c;
    std::array<std::uint8_t, kWzHeaderLen> header{};  // room for the longest salt
    std::size_t header_len = 0;
};

WzAesEncryptor::WzAesEncryptor(std::unique_ptr<State> s) : s_(std::move(s)) {}
WzAesEncryptor::WzAesEncryptor(WzAesEncryptor&&) noexcept = default;
WzAesEncryptor& WzAesEncryptor::operator=(WzAesEncryptor&&) noexcept = default;
WzAesEncryptor::~WzAesEncryptor() = default;

Result<WzAesEncryptor> WzAesEncryptor::create(std::string_view password) {
    std::array<std::uint8_t, kWzSaltLen> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return fail(FailureKind::internal, msg::kNoRandom);
    return with_salt(password, salt);
}

Result<WzAesEncryptor> WzAesEncryptor::with_salt(std::string_view password,
                                                 std::span<const std::uint8_t, kWzSaltLen> salt) {
    return with_salt(password, WzStrength::aes256, salt);
}

Result<WzAesEncryptor> WzAesEncryptor::with_salt(std::string_view password, WzStrength strength,
                                                 std::span<const std::uint8_t> salt) {
    auto s = std::make_unique<State>();
    if (!s->c.init(password, strength, salt)) return fail(FailureKind::internal, msg::kNoKey);
    std::copy(salt.begin(), salt.end(), s->header.begin());
    std::copy(s->c.verifier.begin(), s->c.verifier.end(), s->header.begin() + salt.size());
    s->header_len = salt.size() + kWzVerifierLen;
    return WzAesEncryptor(std::move(s));
}

std::span<const std::uint8_t> WzAesEncryptor::header() const {
    return std::span<const std::uint8_t>(s_->header).first(s_->header_len);
}

Result<void> WzAesEncryptor::encrypt(std::span<std::uint8_t> data) {
    if (!s_->c.apply(data, true)) return fail(FailureKind::internal, msg::kSealFailed);
    return {};
}

Result<std::array<std::uint8_t, kWzTagLen>> WzAesEncryptor::finish() {
    std::array<std::uint8_t, kWzTagLen> tag{};
    if (!s_->c.tag(tag)) return fail(FailureKind::internal, msg::kSealFailed);
    return tag;
}

struct WzAesDecryptor::State {
    Cipher c;
};

WzAesDecryptor::WzAesDecryptor(std::unique_ptr<State> s) : s_(std::move(s)) {}
WzAesDecryptor::WzAesDecryptor(WzAesDecryptor&&) noexcept = default;
WzAesDecryptor& WzAesDecryptor::operator=(WzAesDecryptor&&) noexcept = default;
WzAesDecryptor::~WzAesDecryptor() = default;

Result<std::optional<WzAesDecryptor>> WzAesDecryptor::create(std::string_view password, WzStrength strength,
                                                             std::span<const std::uint8_t> salt,
                                                             std::span<const std::uint8_t, kWzVerifierLen> verifier) {
    auto s = std::make_unique<State>();
    if (!s->c.init(password, strength, salt)) return fail(FailureKind::internal, msg::kNoKey);
    if (!std::equal(verifier.begin(), verifier.end(), s->c.verifier.begin())) return std::nullopt;
    return std::optional<WzAesDecryptor>(WzAesDecryptor(std::move(s)));
}

Result<void> WzAesDecryptor::decrypt(std::span<std::uint8_t> data) {
    if (!s_->c.apply(data, false)) return fail(FailureKind::internal, msg::kNoKey);
    return {};
}

Result<bool> WzAesDecryptor::finish(std::span<const std::uint8_t, kWzTagLen> tag) {
    std::array<std::uint8_t, kWzTagLen> want{};
    if (!s_->c.tag(want)) return fail(FailureKind::internal, msg::kNoKey);
    return CRYPTO_memcmp(want.data(), tag.data(), kWzTagLen) == 0;
}

}  // namespace vl
