// On OpenSSL's SHA-1 block function: SHA1_Transform and the state words of
// SHA_CTX are deprecated in OpenSSL 3 but kept, and nothing newer gives one
// block without the padding and provider work around it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/pbkdf2_sha1.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "crypto/seal.hpp"  // secure_wipe

namespace vl {
namespace {

constexpr std::size_t kBlock = 64, kDigest = 20;

// The state words in the byte order of a digest.
std::uint32_t big_endian(std::uint32_t w) {
    if constexpr (std::endian::native == std::endian::little) return std::byteswap(w);
    return w;
}

// The digest of a context whose last block was just run, into `to`.
void digest_of(const SHA_CTX& c, std::uint8_t* to) {
    const std::uint32_t h[5] = {big_endian(c.h0), big_endian(c.h1), big_endian(c.h2), big_endian(c.h3),
                                big_endian(c.h4)};
    std::memcpy(to, h, kDigest);
}

}  // namespace

void pbkdf2_hmac_sha1(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                      std::uint32_t iterations, std::span<std::uint8_t> out) {
    // HMAC keys longer than a block are hashed first.
    std::array<std::uint8_t, kBlock> key{};
    if (password.size() > kBlock)
        SHA1(password.data(), password.size(), key.data());
    else
        std::copy(password.begin(), password.end(), key.begin());
    std::array<std::uint8_t, kBlock> pad{};
    SHA_CTX inner, outer;
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = key[i] ^ 0x36;
    SHA1_Init(&inner);
    SHA1_Update(&inner, pad.data(), kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = key[i] ^ 0x5c;
    SHA1_Init(&outer);
    SHA1_Update(&outer, pad.data(), kBlock);

    // After the key's block, every later message is one 20-byte digest: one
    // block with SHA-1's padding for 64 + 20 bytes (672 bits) fixed around it.
    std::array<std::uint8_t, kBlock> msg{};
    msg[kDigest] = 0x80;
    msg[kBlock - 2] = 0x02;
    msg[kBlock - 1] = 0xA0;

    SHA_CTX c;
    for (std::uint32_t index = 1; !out.empty(); ++index) {
        // U1 = HMAC(salt || index), through the ordinary calls.
        const std::uint8_t be[4] = {static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
                                    static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
        c = inner;
        SHA1_Update(&c, salt.data(), salt.size());
        SHA1_Update(&c, be, sizeof be);
        SHA1_Final(msg.data(), &c);
        c = outer;
        SHA1_Update(&c, msg.data(), kDigest);
        SHA1_Final(msg.data(), &c);
        // T = U1 ^ U2 ^ … ^ Un, kept as words in the digest's byte order.
        std::uint32_t t_words[5];
        std::memcpy(t_words, msg.data(), kDigest);
        // U2 … Un, one block each way.
        for (std::uint32_t i = 1; i < iterations; ++i) {
            c = inner;
            SHA1_Transform(&c, msg.data());
            digest_of(c, msg.data());
            c = outer;
            SHA1_Transform(&c, msg.data());
            digest_of(c, msg.data());
            std::uint32_t u[5];
            std::memcpy(u, msg.data(), kDigest);
            for (int k = 0; k < 5; ++k) t_words[k] ^= u[k];
        }
        const std::size_t n = std::min(out.size(), kDigest);
        std::memcpy(out.data(), t_words, n);
        secure_wipe(t_words, sizeof t_words);
        out = out.subspan(n);
    }
    secure_wipe(key.data(), key.size());
    secure_wipe(pad.data(), pad.size());
    secure_wipe(msg.data(), msg.size());
    secure_wipe(&inner, sizeof inner);
    secure_wipe(&outer, sizeof outer);
    secure_wipe(&c, sizeof c);
}

}  // namespace vl
