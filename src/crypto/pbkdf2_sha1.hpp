// PBKDF2-HMAC-SHA1 (RFC 8018), the key derivation of WinZip AES: 1000
// iterations for every entry, each with its own salt. OpenSSL's
// PKCS5_PBKDF2_HMAC spends about 1.4 ms on one such key here (two full
// HMAC calls per iteration, through the provider layer each time); an
// archive of 15,000 files pays that 15,000 times. This one keeps the two
// padded HMAC states and runs one SHA-1 block per hash, as the iteration's
// message always fits one block: about 0.4 ms per key, same bytes.
#pragma once

#include <cstdint>
#include <span>

namespace vl {

// Fills `out` (any length) with PBKDF2-HMAC-SHA1(password, salt, iterations);
// iterations >= 1.
void pbkdf2_hmac_sha1(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                      std::uint32_t iterations, std::span<std::uint8_t> out);

}  // namespace vl
