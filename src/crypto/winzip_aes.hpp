// WinZip AES encryption of one ZIP entry, as readers of the format expect it:
//   salt (8, 12 or 16) ‖ password verifier (2) ‖ ciphertext ‖ HMAC (10)
// Keys: PBKDF2-HMAC-SHA1 over the password's UTF-8 bytes and the salt, 1000
// iterations, 2 * key length + 2 bytes: the AES key, the HMAC key (as long
// as the AES key), the verifier. Cipher: AES in counter mode, the counter a
// 128-bit little-endian number starting at 1. Authentication: HMAC-SHA1
// over the ciphertext, its first 10 bytes. Every entry has its own salt, so
// no two entries share key stream. The writer makes AES-256 (16-byte salt);
// the reader takes all three strengths.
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

// The key strength, numbered as in the entry's AES extra field.
enum class WzStrength : std::uint8_t { aes128 = 1, aes192 = 2, aes256 = 3 };
constexpr std::size_t wz_key_len(WzStrength s) { return 8 + 8 * static_cast<std::size_t>(s); }   // 16, 24, 32
constexpr std::size_t wz_salt_len(WzStrength s) { return 4 + 4 * static_cast<std::size_t>(s); }  // 8, 12, 16

inline constexpr std::size_t kWzVerifierLen = 2, kWzTagLen = 10;
// What the writer's AES-256 entries carry around their ciphertext.
inline constexpr std::size_t kWzSaltLen = wz_salt_len(WzStrength::aes256);
inline constexpr std::size_t kWzHeaderLen = kWzSaltLen + kWzVerifierLen;  // before the ciphertext
inline constexpr std::size_t kWzOverhead = kWzHeaderLen + kWzTagLen;      // 28 bytes per entry
inline constexpr std::uint32_t kWzIterations = 1000;

class WzAesEncryptor {
public:
    // AES-256 with a fresh salt and the keys derived from it. Messages:
    // msg::kNoRandom when no random bytes can be had, msg::kNoKey when the
    // derivation or the cipher cannot be set up.
    static Result<WzAesEncryptor> create(std::string_view password);
    // The same with a given salt, for known-answer checks.
    static Result<WzAesEncryptor> with_salt(std::string_view password, std::span<const std::uint8_t, kWzSaltLen> salt);
    // Any strength; msg::kNoKey also when the salt's length is not
    // wz_salt_len(strength).
    static Result<WzAesEncryptor> with_salt(std::string_view password, WzStrength strength,
                                            std::span<const std::uint8_t> salt);

    WzAesEncryptor(WzAesEncryptor&&) noexcept;
    WzAesEncryptor& operator=(WzAesEncryptor&&) noexcept;
    ~WzAesEncryptor();

    // salt ‖ verifier: what the entry's data starts with (kWzHeaderLen bytes
    // for AES-256).
    std::span<const std::uint8_t> header() const;
    // Encrypts the next bytes of the entry in place, in pieces of any length.
    Result<void> encrypt(std::span<std::uint8_t> data);
    // The authentication code over all ciphertext so far; ends the entry.
    Result<std::array<std::uint8_t, kWzTagLen>> finish();

private:
    struct State;
    explicit WzAesEncryptor(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

class WzAesDecryptor {
public:
    // Derives the keys from `password` and the entry's salt (wz_salt_len
    // bytes) and compares the verifier stored after it: nothing when they
    // differ, i.e. the password is wrong (a wrong one passes in 1 of 65,536
    // cases and then fails at finish). msg::kNoKey when the salt's length is
    // wrong or the cipher cannot be set up.
    static Result<std::optional<WzAesDecryptor>> create(std::string_view password, WzStrength strength,
                                                        std::span<const std::uint8_t> salt,
                                                        std::span<const std::uint8_t, kWzVerifierLen> verifier);

    WzAesDecryptor(WzAesDecryptor&&) noexcept;
    WzAesDecryptor& operator=(WzAesDecryptor&&) noexcept;
    ~WzAesDecryptor();

    // Decrypts the next ciphertext bytes of the entry in place, in pieces of
    // any length (msg::kNoKey if the cipher fails).
    Result<void> decrypt(std::span<std::uint8_t> data);
    // Whether `tag` is the authentication code of all ciphertext given to
    // decrypt (compared in constant time); ends the entry.
    Result<bool> finish(std::span<const std::uint8_t, kWzTagLen> tag);

private:
    struct State;
    explicit WzAesDecryptor(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace vl
