// PBKDF2-HMAC-SHA1: the published vectors, and the same bytes as OpenSSL's
// PKCS5_PBKDF2_HMAC where the two code paths differ (password lengths around
// the HMAC block, output lengths around the digest, one iteration).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "crypto/pbkdf2_sha1.hpp"

namespace {

// The length comes from the view, not from a terminator, so a zero byte inside a password or salt
// is copied like the others.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Writes two lower-case digits per byte, high half first and leading zero kept, so 0x0c becomes
// "0c" and the result compares directly with the expected strings.
std::string hex(const std::vector<std::uint8_t>& b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t v : b) {
        out += kDigits[v >> 4];
        out += kDigits[v & 15];
    }
    return out;
}

std::vector<std::uint8_t> derive(std::string_view password, std::string_view salt, std::uint32_t iterations,
                                 std::size_t len) {
    // The vector's size is the only place the wanted length is passed on, so it must be set before
    // the call.
    std::vector<std::uint8_t> out(len);
    vl::pbkdf2_hmac_sha1(bytes(password), bytes(salt), iterations, out);
    return out;
}

TEST(Pbkdf2Sha1, Rfc6070Vectors) {
    // Password and salt are std::string so that the last row can carry a zero byte. Its lengths 9
    // and 5 are given explicitly, since a bare literal would end at "pass" and "sa".
    struct Case {
        std::string password, salt;
        std::uint32_t iterations;
        std::size_t len;
        const char* want;
    } cases[] = {
        {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    // One digest is 20 bytes: length 25 takes a second block and keeps 5 bytes of it, length 16
    // cuts the first block short.
    for (const auto& c : cases) EXPECT_EQ(hex(derive(c.password, c.salt, c.iterations, c.len)), c.want) << c.password;
}

TEST(Pbkdf2Sha1, SameBytesAsOpenSsl) {
    const std::string salt = "0123456789abcdef";
    // HMAC-SHA1 pads a key of up to 64 bytes and hashes a longer one first, so 64 and 65 fall on
    // different sides of that choice.
    for (const std::size_t pw_len : {0, 1, 55, 63, 64, 65, 200}) {
        std::string pw(pw_len, '\0');
        for (std::size_t i = 0; i < pw_len; ++i) pw[i] = static_cast<char>('a' + i % 26);
        // 1 cuts the first digest, 20 fills it, 21 needs a second block for one byte, and 66 takes
        // four blocks with 6 bytes from the last.
        for (const std::size_t len : {1, 20, 21, 66}) {
            for (const std::uint32_t it : {1u, 1000u}) {
                std::vector<std::uint8_t> want(len);
                ASSERT_EQ(PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()),
                                            reinterpret_cast<const unsigned char*>(salt.data()),
                                            static_cast<int>(salt.size()), static_cast<int>(it), EVP_sha1(),
                                            static_cast<int>(len), want.data()),
                          1);
                EXPECT_EQ(derive(pw, salt, it, len), want) << pw_len << " " << len << " " << it;
            }
        }
    }
}

}  // namespace
