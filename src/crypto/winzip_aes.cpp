// WinZip AES on OpenSSL: PBKDF2-HMAC-SHA1 for the keys (pbkdf2_sha1.hpp),
// AES-256-ECB over counter blocks for the key stream (OpenSSL's counter mode
// counts big-endian, this format little-endian), EVP_MAC HMAC-SHA1 for the tag.
#include "crypto/winzip_aes.hpp"

#include <openssl/core_names.h>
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

constexpr std::size_t kAesKeyLen = 32, kMacKeyLen = 32;
constexpr std::size_t kDerivedLen = kAesKeyLen + kMacKeyLen + kWzVerifierLen;
// Counter blocks encrypted per call: 4 KiB of key stream at a time lets the
// cipher work on many blocks at once.
constexpr std::size_t kStreamBlocks = 256;

}  // namespace

struct WzAesEncryptor::State {
    std::array<std::uint8_t, kWzHeaderLen> header{};
    EVP_CIPHER_CTX* aes = nullptr;
    EVP_MAC* mac = nullptr;
    EVP_MAC_CTX* hmac = nullptr;
    std::uint64_t counter = 1;  // the next block's number; the upper 64 bits stay 0 for any real entry
    std::array<std::uint8_t, kStreamBlocks * 16> stream{}, blocks{};
    std::size_t used = stream.size();  // key stream bytes already consumed

    ~State() {
        EVP_CIPHER_CTX_free(aes);
        EVP_MAC_CTX_free(hmac);
        EVP_MAC_free(mac);
        secure_wipe(stream.data(), stream.size());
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
};

WzAesEncryptor::WzAesEncryptor(std::unique_ptr<State> s) : s_(std::move(s)) {}
WzAesEncryptor::WzAesEncryptor(WzAesEncryptor&&) noexcept = default;
WzAesEncryptor& WzAesEncryptor::operator=(WzAesEncryptor&&) noexcept = default;
WzAesEncryptor::~WzAesEncryptor() = default;

Result<WzAesEncryptor> WzAesEncryptor::create(std::string_view password) {
    std::array<std::uint8_t, kWzSaltLen> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return fail(std::string(msg::kNoRandom));
    return with_salt(password, salt);
}

Result<WzAesEncryptor> WzAesEncryptor::with_salt(std::string_view password,
                                                 std::span<const std::uint8_t, kWzSaltLen> salt) {
    auto s = std::make_unique<State>();
    std::array<std::uint8_t, kDerivedLen> keys{};
    struct Wipe {
        std::array<std::uint8_t, kDerivedLen>& k;
        ~Wipe() { secure_wipe(k.data(), k.size()); }
    } wipe{keys};
    pbkdf2_hmac_sha1(std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()), salt,
                     kWzIterations, keys);
    std::copy(salt.begin(), salt.end(), s->header.begin());
    std::copy(keys.begin() + kAesKeyLen + kMacKeyLen, keys.end(), s->header.begin() + kWzSaltLen);

    s->aes = EVP_CIPHER_CTX_new();
    if (s->aes == nullptr || EVP_EncryptInit_ex(s->aes, EVP_aes_256_ecb(), nullptr, keys.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(s->aes, 0) != 1)
        return fail(std::string(msg::kNoKey));
    s->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    s->hmac = s->mac == nullptr ? nullptr : EVP_MAC_CTX_new(s->mac);
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (s->hmac == nullptr || EVP_MAC_init(s->hmac, keys.data() + kAesKeyLen, kMacKeyLen, params) != 1)
        return fail(std::string(msg::kNoKey));
    return WzAesEncryptor(std::move(s));
}

std::span<const std::uint8_t, kWzHeaderLen> WzAesEncryptor::header() const { return s_->header; }

Result<void> WzAesEncryptor::encrypt(std::span<std::uint8_t> data) {
    for (std::size_t at = 0; at < data.size();) {
        if (s_->used == s_->stream.size() && !s_->refill()) return fail(std::string(msg::kSealFailed));
        const std::size_t n = std::min(data.size() - at, s_->stream.size() - s_->used);
        const std::uint8_t* ks = s_->stream.data() + s_->used;
        std::uint8_t* p = data.data() + at;
        for (std::size_t i = 0; i < n; ++i) p[i] ^= ks[i];
        if (EVP_MAC_update(s_->hmac, p, n) != 1) return fail(std::string(msg::kSealFailed));
        s_->used += n;
        at += n;
    }
    return {};
}

Result<std::array<std::uint8_t, kWzTagLen>> WzAesEncryptor::finish() {
    std::array<std::uint8_t, 20> full{};
    std::size_t len = 0;
    if (EVP_MAC_final(s_->hmac, full.data(), &len, full.size()) != 1 || len != full.size())
        return fail(std::string(msg::kSealFailed));
    std::array<std::uint8_t, kWzTagLen> tag{};
    std::copy_n(full.begin(), kWzTagLen, tag.begin());
    return tag;
}

}  // namespace vl
