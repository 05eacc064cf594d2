// WinZip AES: known answers for each strength (computed once with Python's
// hashlib PBKDF2 and the cryptography package's AES, independent of this
// code), the decryptor taking back what the encryptor made across the 4 KiB
// key-stream refills and in uneven pieces, and every way an entry must fail:
// a wrong password at the verifier, a flipped ciphertext or tag byte at the
// authentication code, a salt that does not fit the strength.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crypto/winzip_aes.hpp"

namespace {

using vl::WzAesDecryptor;
using vl::WzAesEncryptor;
using vl::WzStrength;

using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

Bytes salt_for(WzStrength s) {
    Bytes salt(vl::wz_salt_len(s));
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i + 1);
    return salt;
}

// What an entry holds after its salt: verifier, ciphertext, tag.
struct Sealed {
    Bytes verifier, ciphertext;
    std::array<std::uint8_t, vl::kWzTagLen> tag{};
};

// Encrypts `plain` in pieces of `piece` bytes.
Sealed seal(std::string_view password, WzStrength s, const Bytes& salt, Bytes plain, std::size_t piece) {
    auto enc = WzAesEncryptor::with_salt(password, s, salt);
    EXPECT_TRUE(enc) << enc.error();
    if (!enc) return {};
    const auto header = enc->header();
    EXPECT_EQ(header.size(), salt.size() + vl::kWzVerifierLen);
    EXPECT_TRUE(std::equal(salt.begin(), salt.end(), header.begin()));
    Sealed out;
    out.verifier.assign(header.end() - vl::kWzVerifierLen, header.end());
    for (std::size_t at = 0; at < plain.size(); at += piece) {
        auto r = enc->encrypt(std::span(plain).subspan(at, std::min(piece, plain.size() - at)));
        EXPECT_TRUE(r) << r.error();
    }
    out.ciphertext = std::move(plain);
    auto tag = enc->finish();
    EXPECT_TRUE(tag) << tag.error();
    if (tag) out.tag = *tag;
    return out;
}

// Decrypts in pieces of `piece` bytes: the plaintext when the tag checks
// out, nothing when it does not.
std::optional<Bytes> open(std::string_view password, WzStrength s, const Bytes& salt, const Sealed& in,
                          std::size_t piece) {
    auto dec = WzAesDecryptor::create(password, s, salt, std::span<const std::uint8_t, 2>(in.verifier.data(), 2));
    EXPECT_TRUE(dec) << dec.error();
    if (!dec || !*dec) {
        ADD_FAILURE() << "verifier refused";
        return std::nullopt;
    }
    Bytes data = in.ciphertext;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        auto r = (*dec)->decrypt(std::span(data).subspan(at, std::min(piece, data.size() - at)));
        EXPECT_TRUE(r) << r.error();
    }
    const auto ok = (*dec)->finish(in.tag);
    EXPECT_TRUE(ok) << ok.error();
    if (!ok || !*ok) return std::nullopt;
    return data;
}

const WzStrength kStrengths[] = {WzStrength::aes128, WzStrength::aes192, WzStrength::aes256};

TEST(WinZipAes, KnownAnswersForEachStrength) {
    const std::string plain = "WinZip AES counter mode crosses a block here: 0123456789";
    struct Case {
        WzStrength s;
        const char *verifier, *ciphertext, *tag;
    } cases[] = {
        {WzStrength::aes128, "4203",
         "87577130dc1e95eddcc7a9ff4a33fdc55499449fae51a68130e36381c62310d476db09da03aa7415bfe4fe9caecf56a5029290eb285ec335",
         "c482129ceb4f779aa3a4"},
        {WzStrength::aes192, "76ad",
         "ac3ab10428f1675be8b352629a55da67f1c1244db408bbdbfba9892a53348cb3ded2a879701869a9f565fe070f0fcb18608ab97fd8f9c012",
         "96b8dee4198b971e07a9"},
        {WzStrength::aes256, "6bb8",
         "14f8053a5179149751a4e772b7d2ffb9dabe1dbe142fed9a4325c1d22cc9b01a391f78c8d7829abb1a06296bf15fe1e988a79bacc9bb6f72",
         "a4ff37758a0feff09f66"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.s));
        const Sealed got = seal("secret", c.s, salt_for(c.s), Bytes(plain.begin(), plain.end()), 7);
        EXPECT_EQ(got.verifier, from_hex(c.verifier));
        EXPECT_EQ(got.ciphertext, from_hex(c.ciphertext));
        EXPECT_EQ(Bytes(got.tag.begin(), got.tag.end()), from_hex(c.tag));

        Sealed given{from_hex(c.verifier), from_hex(c.ciphertext), {}};
        const Bytes tag = from_hex(c.tag);
        std::copy(tag.begin(), tag.end(), given.tag.begin());
        EXPECT_EQ(open("secret", c.s, salt_for(c.s), given, 5), Bytes(plain.begin(), plain.end()));
    }
    // The AES-256 overload the writer uses gives the same bytes.
    std::array<std::uint8_t, vl::kWzSaltLen> salt{};
    const Bytes s256 = salt_for(WzStrength::aes256);
    std::copy(s256.begin(), s256.end(), salt.begin());
    auto enc = WzAesEncryptor::with_salt("secret", salt);
    ASSERT_TRUE(enc) << enc.error();
    EXPECT_EQ(Bytes(enc->header().begin(), enc->header().end()), [&] {
        Bytes h = s256;
        h.push_back(0x6b);
        h.push_back(0xb8);
        return h;
    }());
}

// Sizes around the key stream's 4 KiB refills, pieces that split blocks and
// refills unevenly on either side.
TEST(WinZipAes, DecryptsWhatTheEncryptorMade) {
    for (const WzStrength s : kStrengths) {
        for (const std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 20000u}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(s)) + " / " + std::to_string(size));
            Bytes plain(size);
            for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
            const Sealed sealed = seal("pässwörd", s, salt_for(s), plain, 4099);
            if (size > 16) {
                EXPECT_NE(sealed.ciphertext, plain);
            }
            EXPECT_EQ(open("pässwörd", s, salt_for(s), sealed, 1000), plain);
            EXPECT_EQ(open("pässwörd", s, salt_for(s), sealed, size + 1), plain);
        }
    }
}

TEST(WinZipAes, DamageAndWrongKeysAreRefused) {
    for (const WzStrength s : kStrengths) {
        SCOPED_TRACE(static_cast<int>(s));
        const Bytes salt = salt_for(s);
        const Sealed good = seal("secret", s, salt, Bytes(5000, 'x'), 5000);
        const auto tag_passes = [&](const Sealed& in) {
            auto dec = WzAesDecryptor::create("secret", s, salt, std::span<const std::uint8_t, 2>(in.verifier.data(), 2));
            if (!dec || !*dec) return false;
            Bytes data = in.ciphertext;
            if (!(*dec)->decrypt(data)) return false;
            const auto ok = (*dec)->finish(in.tag);
            return ok && *ok;
        };
        EXPECT_TRUE(tag_passes(good));
        for (const std::size_t at : {std::size_t{0}, std::size_t{4096}, std::size_t{4999}}) {
            Sealed bad = good;
            bad.ciphertext[at] ^= 0x01;
            EXPECT_FALSE(tag_passes(bad)) << "ciphertext byte " << at;
        }
        for (const std::size_t at : {std::size_t{0}, vl::kWzTagLen - 1}) {
            Sealed bad = good;
            bad.tag[at] ^= 0x80;
            EXPECT_FALSE(tag_passes(bad)) << "tag byte " << at;
        }
        Sealed cut = good;
        cut.ciphertext.pop_back();
        EXPECT_FALSE(tag_passes(cut));

        // A wrong password differs at the verifier (this one does for every
        // strength; one in 65,536 would not).
        auto wrong = WzAesDecryptor::create("Secret", s, salt, std::span<const std::uint8_t, 2>(good.verifier.data(), 2));
        ASSERT_TRUE(wrong) << wrong.error();
        EXPECT_FALSE(wrong->has_value());
        // So does another salt.
        Bytes other = salt;
        other[0] ^= 1;
        auto moved = WzAesDecryptor::create("secret", s, other, std::span<const std::uint8_t, 2>(good.verifier.data(), 2));
        ASSERT_TRUE(moved) << moved.error();
        EXPECT_FALSE(moved->has_value());
        // A salt of another strength's length is refused outright.
        const Bytes longer(salt.size() + 4, 1);
        EXPECT_FALSE(WzAesDecryptor::create("secret", s, longer, std::span<const std::uint8_t, 2>(good.verifier.data(), 2)));
        EXPECT_FALSE(WzAesEncryptor::with_salt("secret", s, longer));
    }
}

}  // namespace
