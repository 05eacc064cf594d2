// WinZip AES encryption of one ZIP entry (AE-2, AES-256), as readers of the
// format expect it:
//   salt (16, random) ‖ password verifier (2) ‖ ciphertext ‖ HMAC (10)
// Keys: PBKDF2-HMAC-SHA1 over the password's UTF-8 bytes and the salt, 1000
// iterations, 66 bytes: the AES key (32), the HMAC key (32), the verifier (2).
// Cipher: AES-256 in counter mode, the counter a 128-bit little-endian number
// starting at 1. Authentication: HMAC-SHA1 over the ciphertext, its first 10
// bytes. Every entry draws its own salt, so no two entries share key stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/result.hpp"

namespace vl {

inline constexpr std::size_t kWzSaltLen = 16, kWzVerifierLen = 2, kWzTagLen = 10;
inline constexpr std::size_t kWzHeaderLen = kWzSaltLen + kWzVerifierLen;  // before the ciphertext
inline constexpr std::size_t kWzOverhead = kWzHeaderLen + kWzTagLen;      // 28 bytes per entry
inline constexpr std::uint32_t kWzIterations = 1000;

class WzAesEncryptor {
public:
    // A fresh salt and the keys derived from it. Messages: msg::kNoRandom
    // when no random bytes can be had, msg::kNoKey when the derivation or the
    // cipher cannot be set up.
    static Result<WzAesEncryptor> create(std::string_view password);
    // The same with a given salt, for known-answer checks.
    static Result<WzAesEncryptor> with_salt(std::string_view password, std::span<const std::uint8_t, kWzSaltLen> salt);

    WzAesEncryptor(WzAesEncryptor&&) noexcept;
    WzAesEncryptor& operator=(WzAesEncryptor&&) noexcept;
    ~WzAesEncryptor();

    // salt ‖ verifier: what the entry's data starts with.
    std::span<const std::uint8_t, kWzHeaderLen> header() const;
    // Encrypts the next bytes of the entry in place, in pieces of any length.
    Result<void> encrypt(std::span<std::uint8_t> data);
    // The authentication code over all ciphertext so far; ends the entry.
    Result<std::array<std::uint8_t, kWzTagLen>> finish();

private:
    struct State;
    explicit WzAesEncryptor(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace vl
