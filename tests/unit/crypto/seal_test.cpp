// Sealed records: the primitives against published vectors, the record's
// checks in their order, and the in-place forms against the copying ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto/seal.hpp"

namespace {

using vl::Bytes;

// Testing i + 1 rather than size() - 1 keeps empty input from wrapping around, so "" gives an
// empty vector. An odd last digit is dropped.
std::vector<std::uint8_t> unhex(std::string_view h) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// A view, not a copy: the characters must outlive the span. Literals do, and a temporary string
// lasts only to the end of the full expression that makes the call.
std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// std::span has no operator==, so spans are copied into Bytes before EXPECT_EQ can compare them.
Bytes to_bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// A needle longer than the buffer is simply not found, so the shortest records pass this check
// without proving anything about plaintext.
bool contains(std::span<const std::uint8_t> hay, std::span<const std::uint8_t> needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Expected when the input is shorter than the 32-byte header or does not start with the magic,
// before the password matters.
const std::string kNotRecord = "不是有效的 .vle 加密文件";
// Expected for everything that fails after the header is accepted. A wrong password and a changed
// byte both show up as a tag mismatch, so they share one message.
const std::string kOpenFailed = "密码错误，或文件已损坏";

// ---- known answers ---------------------------------------------------------------

TEST(Pbkdf2, MatchesRfc7914Vectors) {
    struct Case {
        std::string_view password, salt;
        std::uint32_t iterations;
        std::string_view first32;  // first 32 bytes of the RFC's 64-byte output
    };
    const Case cases[] = {
        {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
        {"Password", "NaCl", 80000, "4ddc1f9a8753e5b38e315758593ec76038f07aaabca1c6f932638d0b67bc52f2"},
    };
    for (const auto& c : cases) {
        // Comparing 32 bytes is enough because PBKDF2 computes each digest-sized block on its own:
        // the first 32 bytes of a 64-byte output equal a 32-byte output.
        auto k = vl::derive_key_iter(bytes(c.password), bytes(c.salt), c.iterations);
        ASSERT_TRUE(k.has_value()) << c.password;
        EXPECT_EQ(std::vector<std::uint8_t>(k->begin(), k->end()), unhex(c.first32)) << c.password;
    }
}

// derive_key is PBKDF2-HMAC-SHA-256 at 210000 iterations, 32 bytes, over the
// password's bytes as given (no normalisation, no trimming, no case folding).
// The expected keys were computed independently with Python's
// hashlib.pbkdf2_hmac("sha256", password_utf8, salt, 210000, 32).
TEST(Pbkdf2, DeriveKeyMatchesIndependentlyComputedKeys) {
    // The bytes run 1, 2, 3 and so on, all different, so a salt read in the wrong order or from
    // the wrong offset changes the key. An all-zero salt would hide that.
    std::array<std::uint8_t, vl::kSaltLen> counting{};
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i + 1);
    const std::array<std::uint8_t, vl::kSaltLen> zeros{};
    struct Case {
        std::string_view password;
        const std::array<std::uint8_t, vl::kSaltLen>* salt;
        std::string_view key;
    };
    const Case cases[] = {
        {"pw", &counting, "7c5f0f45375d814bfac2745502cf80a2e2f05fa8fd5575fccc34b6d7e488bf37"},
        {"pw", &zeros, "4c73fde090eba5683cdc7e2def27d32f7fbbf1d03bdf7cb90197a008dcb8d90b"},
        {"pw ", &zeros, "f3ff1dab99e51b02d84680d80a5e87e5fff9061cd1dfc5193edf975f8c6a5fc2"},
        {"PW", &zeros, "5a98e1d863ae08f0b3a7d49bc97beff48d3079eeae3a4685425e43f2c5245300"},
        // "é" precomposed (U+00E9) and as "e" + combining acute (U+0301).
        {"\xC3\xA9", &zeros, "2f00b6524384cefbf81ae4fe55194c0eb03cc4cddb0c367f9c8dfcbaddb41b72"},
        {"e\xCC\x81", &zeros, "a3fe713470d0adbe435b55a41a5621e8a1e237fc28a3b7ddec541dd005f883b9"},
        {"大文件 pw", &zeros, "01c82f405c42a2313a82ff0a56b2c1c4ba86ada9c35432a0aba650fe0d75e0fd"},
    };
    for (const auto& c : cases) {
        const auto k = vl::derive_key(bytes(c.password), *c.salt);
        EXPECT_EQ(std::vector<std::uint8_t>(k.begin(), k.end()), unhex(c.key)) << c.password;
    }
}

// AES-256 cases 13 to 15 of the GCM specification (96-bit IV, no associated data).
TEST(GcmStream, MatchesPublishedVectorsWhateverThePieces) {
    struct Case {
        std::string_view key, iv, plain, cipher, tag;
    };
    const Case cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
         "530f8afbc74536b9a963b4f1c4cb738b"},
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
         "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
         "ba637b391aafd255",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
         "bcc9f662898015ad",
         "b094dac5d93471bdec1a502270e3cc6c"},
    };
    for (const auto& c : cases) {
        const auto key = unhex(c.key), iv = unhex(c.iv), plain = unhex(c.plain), cipher = unhex(c.cipher),
                   tag = unhex(c.tag);
        // The fixed-size spans do not check the vector behind them, so each row must give 64 hex
        // digits of key and 24 of IV.
        const std::span<const std::uint8_t, 32> k(key.data(), 32);
        const std::span<const std::uint8_t, 12> n(iv.data(), 12);
        // Pieces of 1, 7 and the rest, so a block is split and rejoined.
        for (std::size_t first : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
            // The empty plaintext clamps all three splits to 0, otherwise first() and subspan()
            // would be called past the end.
            first = std::min(first, plain.size());
            std::vector<std::uint8_t> out(plain.size());
            // Each split needs a new stream, because finishing one ends its use.
            auto seal = vl::GcmStream::begin(vl::GcmStream::Direction::Seal, k, n);
            ASSERT_TRUE(seal.has_value());
            ASSERT_TRUE(seal->update(std::span(plain).first(first), std::span(out).first(first)).has_value());
            // After a first piece of 7 bytes this call starts in the middle of a 16-byte block and
            // must go on with that block's eighth keystream byte. Restarting at a block boundary
            // would give the wrong ciphertext.
            ASSERT_TRUE(seal->update(std::span(plain).subspan(first), std::span(out).subspan(first)).has_value());
            std::array<std::uint8_t, 16> t{};
            ASSERT_TRUE(seal->finish_seal(t).has_value());
            EXPECT_EQ(out, cipher) << c.tag << " split " << first;
            EXPECT_EQ(std::vector<std::uint8_t>(t.begin(), t.end()), tag) << c.tag << " split " << first;
        }
        // Opening in place verifies the published tag and refuses a changed one.
        for (bool good : {true, false}) {
            // Both are copies, since the buffer is decrypted over itself and the tag may be
            // altered, while the next pass needs the originals.
            std::vector<std::uint8_t> buf = cipher, t = tag;
            if (!good) t[15] ^= 1;
            auto open = vl::GcmStream::begin(vl::GcmStream::Direction::Open, k, n);
            ASSERT_TRUE(open.has_value());
            // This already writes plaintext into buf, before the tag has been looked at. Only a
            // true result from finish_open makes those bytes valid, which is why they are compared
            // in the good case alone.
            ASSERT_TRUE(open->update(buf, buf).has_value());
            EXPECT_EQ(open->finish_open(std::span<const std::uint8_t, 16>(t.data(), 16)), good) << c.tag;
            if (good) {
                EXPECT_EQ(buf, plain) << c.tag;
            }
        }
    }
}

TEST(GcmStream, RefusesMismatchedSpansAndUseAfterFinish) {
    const std::array<std::uint8_t, 32> key{};
    const std::array<std::uint8_t, 12> nonce{};
    auto s = vl::GcmStream::begin(vl::GcmStream::Direction::Seal, key, nonce);
    ASSERT_TRUE(s.has_value());
    std::array<std::uint8_t, 4> in{}, out{};
    // Four bytes in and room for three out is refused, and the refusal leaves the stream usable:
    // finish_seal below still succeeds.
    EXPECT_EQ(s->update(in, std::span(out).first(3)).error(), "加密失败");
    std::array<std::uint8_t, 16> tag{};
    ASSERT_TRUE(s->finish_seal(tag).has_value());
    EXPECT_FALSE(s->update(in, out).has_value());
    EXPECT_FALSE(s->finish_seal(tag).has_value());
    EXPECT_FALSE(s->finish_open(tag));  // wrong direction
}

// ---- records ---------------------------------------------------------------------

TEST(Seal, RecordLayoutAndRoundTripAtBoundarySizes) {
    // The sizes sit around the 16-byte AES block; 0 gives a record that is nothing but header and
    // tag.
    for (std::size_t n : {0, 1, 15, 16, 17, 1000}) {
        Bytes plain(n);
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 3);
        auto rec = vl::encrypt_bytes(plain, "pw");
        ASSERT_TRUE(rec.has_value()) << n;
        // The 48 bytes are 4 of magic, 16 of salt, 12 of nonce and 16 of tag, so 17 bytes of
        // content make a record of 65. The offsets 4, 20 and 32 used below follow from this order.
        ASSERT_EQ(rec->size(), n + 48) << n;
        EXPECT_EQ(std::string(rec->begin(), rec->begin() + 4), "VLE1");
        // The body is AES-256-GCM under the key derived from the stored salt,
        // with the stored nonce: checked here through the independent pieces.
        const auto key = vl::derive_key(bytes("pw"), std::span<const std::uint8_t, 16>(rec->data() + 4, 16));
        // Recomputing the body from the stored salt and nonce pins the format itself. A round trip
        // alone would still pass if sealing and opening changed together, and existing records
        // would stop opening.
        auto gcm = vl::GcmStream::begin(vl::GcmStream::Direction::Seal, key,
                                        std::span<const std::uint8_t, 12>(rec->data() + 20, 12));
        Bytes expect(n);
        std::array<std::uint8_t, 16> tag{};
        ASSERT_TRUE(gcm->update(plain, expect).has_value());
        ASSERT_TRUE(gcm->finish_seal(tag).has_value());
        EXPECT_TRUE(std::equal(expect.begin(), expect.end(), rec->begin() + 32)) << n;
        EXPECT_TRUE(std::equal(tag.begin(), tag.end(), rec->end() - 16)) << n;

        auto back = vl::decrypt_bytes(*rec, "pw");
        ASSERT_TRUE(back.has_value()) << n;
        EXPECT_EQ(*back, plain) << n;
    }
}

TEST(Seal, TwoSealingsDifferAndBothOpen) {
    auto a = vl::encrypt_bytes(bytes("same content"), "pw");
    auto b = vl::encrypt_bytes(bytes("same content"), "pw");
    ASSERT_TRUE(a && b);
    // Comparison starts at offset 4 because the magic is the same in both records. Salt covers
    // bytes 4 to 19 and nonce 20 to 31; repeating a nonce under one key would break GCM.
    EXPECT_FALSE(std::equal(a->begin() + 4, a->begin() + 20, b->begin() + 4)) << "salt repeated";
    EXPECT_FALSE(std::equal(a->begin() + 20, a->begin() + 32, b->begin() + 20)) << "nonce repeated";
    EXPECT_EQ(to_bytes(bytes("same content")), *vl::decrypt_bytes(*a, "pw"));
    EXPECT_EQ(to_bytes(bytes("same content")), *vl::decrypt_bytes(*b, "pw"));
}

TEST(Seal, PasswordsAreUsedExactlyAsGiven) {
    // The first two look alike on screen but differ in bytes: C3 A9 against 65 CC 81. Any
    // normalisation of passwords would make the nfc/nfd row open.
    const std::string nfc = "caf\xC3\xA9", nfd = "cafe\xCC\x81", longpw(100, 'k');
    struct Case {
        std::string seal, open;
        bool opens;
    };
    const Case cases[] = {
        {"", "", true},           {longpw, longpw, true},       {longpw, longpw.substr(0, 99), false},
        {nfc, nfc, true},         {nfc, nfd, false},            {"pw", "pw ", false},
        {"pw", "PW", false},      {std::string("a\0b", 3), "a", false},
    };
    for (const auto& c : cases) {
        // The row with a zero byte is built with length 3; if sealing stopped at the zero, its
        // password would become "a" and the record would open when it must not.
        auto rec = vl::encrypt_bytes(bytes("secret"), c.seal);
        ASSERT_TRUE(rec.has_value());
        auto r = vl::decrypt_bytes(*rec, c.open);
        EXPECT_EQ(r.has_value(), c.opens) << c.seal.size() << " / " << c.open.size();
        // error() may be read only when there is no value, hence the guard.
        if (!c.opens) {
            EXPECT_EQ(r.error(), kOpenFailed);
        }
    }
}

// Every malformed record gives its message from both opening forms, and the
// in-place form leaves no plaintext behind in the caller's buffer.
TEST(Open, MalformedRecordsTable) {
    const std::string plain = "A distinctive plaintext that must never leak out of a failed opening.";
    auto good = vl::encrypt_bytes(bytes(plain), "pw");
    ASSERT_TRUE(good.has_value());
    const Bytes& g = *good;
    // Changes the lowest bit of one byte in a fresh copy, leaving the good record intact for the
    // other rows.
    auto flip = [&](std::size_t at) {
        Bytes r = g;
        r[at] ^= 0x01;
        return r;
    };
    auto cut = [&](std::size_t len) { return Bytes(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(len)); };
    struct Case {
        std::string name;
        Bytes record;
        std::string password;
        std::string message;
    };
    Bytes lower = g;
    // Only the magic is overwritten; salt, nonce, body and tag stay valid, so a refusal can come
    // from nothing but the magic check.
    std::memcpy(lower.data(), "vle1", 4);
    Bytes other = g;
    std::memcpy(other.data(), "VLAR", 4);
    Bytes appended = g;
    appended.push_back(0);
    // The lengths walk through the checks. 31 bytes lack a full header, so it is not a record; 32
    // and 47 have the header but no room for a tag; 48 has the length of an empty record, but its
    // last 16 bytes are ciphertext, not a tag.
    const Case cases[] = {
        {"empty", Bytes{}, "pw", kNotRecord},
        {"31 bytes with magic", cut(31), "pw", kNotRecord},
        {"magic in lower case", lower, "pw", kNotRecord},
        {"other magic", other, "pw", kNotRecord},
        {"header only, 32 bytes", cut(32), "pw", kOpenFailed},
        {"47 bytes", cut(47), "pw", kOpenFailed},
        {"48 bytes of a longer record", cut(48), "pw", kOpenFailed},
        {"last byte cut", cut(g.size() - 1), "pw", kOpenFailed},
        {"byte appended", appended, "pw", kOpenFailed},
        {"salt bit (offset 4)", flip(4), "pw", kOpenFailed},
        {"nonce bit (offset 20)", flip(20), "pw", kOpenFailed},
        {"ciphertext bit (offset 32)", flip(32), "pw", kOpenFailed},
        {"tag bit (last byte)", flip(g.size() - 1), "pw", kOpenFailed},
        {"wrong password", g, "pW", kOpenFailed},
    };
    for (const auto& c : cases) {
        auto copy = vl::decrypt_bytes(c.record, c.password);
        ASSERT_FALSE(copy.has_value()) << c.name;
        EXPECT_EQ(copy.error(), c.message) << c.name;

        // open_in_place works on the buffer it is given, so it gets its own copy of the row's
        // record.
        Bytes buf = c.record;
        auto in_place = vl::open_in_place(buf, c.password);
        ASSERT_FALSE(in_place.has_value()) << c.name;
        EXPECT_EQ(in_place.error(), c.message) << c.name;
        // The tag-bit row is the telling one: its ciphertext is intact, so decrypting it yields
        // the full text, which must be gone again once the tag fails.
        EXPECT_FALSE(contains(buf, bytes(plain.substr(0, 16)))) << c.name << ": plaintext left in the buffer";
    }
    EXPECT_EQ(to_bytes(bytes(plain)), *vl::decrypt_bytes(g, "pw"));
}

TEST(InPlace, AgreesWithTheCopyingForms) {
    for (std::size_t n : {0, 1, 33, 4096}) {
        std::string plain(n, '\0');
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>('a' + i % 26);
        // Sealed in place after a prefix the sealing must not touch.
        const std::string prefix = "VLAR-header-bytes";
        // The caller leaves 32 bytes free between prefix and content for the header, and sealing
        // appends the 16-byte tag. For n = 33 the buffer grows from 17 + 32 + 33 = 82 bytes to 98.
        Bytes buf(prefix.size() + vl::kRecordHeaderLen + n);
        std::memcpy(buf.data(), prefix.data(), prefix.size());
        std::memcpy(buf.data() + prefix.size() + vl::kRecordHeaderLen, plain.data(), n);
        ASSERT_TRUE(vl::seal_in_place(buf, prefix.size(), "pw").has_value()) << n;
        ASSERT_EQ(buf.size(), prefix.size() + n + vl::kSealOverhead) << n;
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(prefix.size())), prefix);
        // The span is taken only after sealing, because growing the buffer for the tag may move it
        // and leave earlier pointers dangling.
        const std::span<const std::uint8_t> record(buf.data() + prefix.size(), n + vl::kSealOverhead);
        auto opened = vl::decrypt_bytes(record, "pw");
        ASSERT_TRUE(opened.has_value()) << n;
        EXPECT_EQ(*opened, to_bytes(bytes(plain))) << n;

        // A record from encrypt_bytes opens in place to a view into the buffer.
        auto rec = vl::encrypt_bytes(bytes(plain), "pw");
        ASSERT_TRUE(rec.has_value());
        auto view = vl::open_in_place(*rec, "pw");
        ASSERT_TRUE(view.has_value()) << n;
        // The view points at offset 32 of rec itself, so no copy was made and it is valid only
        // while rec lives and is not resized.
        EXPECT_EQ(view->data(), rec->data() + 32);
        EXPECT_EQ(std::string(view->begin(), view->end()), plain) << n;
    }
}

TEST(InPlace, RefusesABufferWithoutRoomForTheHeader) {
    Bytes buf(40);
    // From offset 9 only 31 of the 40 bytes remain, one short of a header. Offset 41 lies past the
    // end, where an unsigned size minus offset would wrap to a huge number.
    EXPECT_EQ(vl::seal_in_place(buf, 9, "pw").error(), "加密失败");
    EXPECT_EQ(vl::seal_in_place(buf, 41, "pw").error(), "加密失败");
    // A refused call must leave the size alone, and the sealing from offset 8 relies on that: 40
    // bytes plus a 16-byte tag give 56.
    EXPECT_EQ(buf.size(), 40u);
    EXPECT_TRUE(vl::seal_in_place(buf, 8, "pw").has_value());  // exactly a header: empty content
    EXPECT_EQ(buf.size(), 56u);
}

// A record made in pieces: content encrypted at odd positions in any order,
// the tag from one stream over the content. decrypt_bytes must open it, so
// the record is exactly what sealing the content whole gives; decrypting
// pieces at their positions gives the content back.
TEST(RecordCipher, PiecesAtAnyPositionMakeTheWholeRecord) {
    // 100,003 is 6250 blocks of 16 plus 3 bytes, so the content ends in a partial block.
    Bytes plain(100'003);
    // The i * 131 part repeats every 256 bytes; adding i >> 9 shifts the pattern every 512, so a
    // piece handled at the wrong position does not match by accident.
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    auto c = vl::RecordCipher::create("pw 密码");
    ASSERT_TRUE(c) << c.error();
    Bytes record(plain.size() + vl::kSealOverhead);
    std::copy(c->header().begin(), c->header().end(), record.begin());
    const std::size_t cuts[] = {0, 1, 15, 16, 17, 4099, 65536, 99'999, plain.size()};
    // Encrypted back to front, so no piece can rely on the previous one.
    for (std::size_t k = std::size(cuts) - 1; k-- > 0;) {
        Bytes piece(plain.begin() + cuts[k], plain.begin() + cuts[k + 1]);
        // The position counts from the start of the content, not of the record, so kRecordBodyAt
        // is added only when the piece is copied into place.
        ASSERT_TRUE(c->apply_at(cuts[k], piece));
        std::copy(piece.begin(), piece.end(), record.begin() + vl::kRecordBodyAt + cuts[k]);
    }
    // apply_at produces no tag, so one stream under the same key and nonce runs over the whole
    // content to make it. Its ciphertext also serves as the reference for the pieces.
    auto gcm = c->stream(vl::GcmStream::Direction::Seal);
    ASSERT_TRUE(gcm);
    Bytes scratch(plain.size());
    ASSERT_TRUE(gcm->update(plain, scratch));
    EXPECT_TRUE(std::equal(scratch.begin(), scratch.end(), record.begin() + vl::kRecordBodyAt));
    // The tag goes directly after the body, at 32 + 100,003 = 100,035, and fills the record to its
    // end.
    ASSERT_TRUE(gcm->finish_seal(std::span<std::uint8_t, vl::kTagLen>(record.data() + vl::kRecordBodyAt + plain.size(), vl::kTagLen)));
    auto opened = vl::decrypt_bytes(record, "pw 密码");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(*opened == plain);

    // The reader gets the header alone, which holds the salt and nonce it needs. With neither body
    // nor tag at hand, it cannot tell here whether the password is right.
    auto reader = vl::RecordCipher::open(std::span(record).first(vl::kRecordHeaderLen), "pw 密码");
    ASSERT_TRUE(reader);
    Bytes middle(record.begin() + vl::kRecordBodyAt + 4099, record.begin() + vl::kRecordBodyAt + 70'000);
    // The same call decrypts, since counter mode XORs one keystream both ways. Position 4099 is
    // byte 3 of block 256, and the range runs across the cut at 65536, so reads need not follow
    // the pieces written.
    ASSERT_TRUE(reader->apply_at(4099, middle));
    EXPECT_TRUE(std::equal(middle.begin(), middle.end(), plain.begin() + 4099));
    // Past the cipher's limit nothing is produced.
    Bytes one(1);
    // The position alone triggers the refusal, so one byte of data is enough to test it. GCM's
    // block counter has 32 bits, and running past it would reuse keystream.
    EXPECT_FALSE(reader->apply_at(vl::kMaxGcmPlain, one));
    // A header of the right length but without the magic is refused before any key matters.
    EXPECT_EQ(vl::RecordCipher::open(Bytes(vl::kRecordHeaderLen), "pw").error(), "不是有效的 .vle 加密文件");
}

}  // namespace
