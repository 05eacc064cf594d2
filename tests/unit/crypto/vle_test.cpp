// The .vle commands through the headless driver: what lands on disk, what
// never does, and interoperability with an independent implementation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/seal.hpp"
#include "crypto/vle.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using vltest::invoke;
using vltest::read_file;
using vltest::TempDir;
using vltest::write_file;

// Compared byte for byte with the whole answer, so key order, message text and the spacing-free
// form are all part of what the tests fix.
const std::string kOk = R"j({"ok":true,"msg":"","data":true})j";
const std::string kWrongPassword = R"j({"ok":false,"msg":"密码错误，或文件已损坏","code":"wrong_password","data":null})j";
const std::string kNotRecord = R"j({"ok":false,"msg":"不是有效的 .vle 加密文件","code":"not_archive","data":null})j";
const std::string kIsArchive = R"j({"ok":false,"msg":"这是压缩包，不是加密文件：请在「解压」面板打开","code":"is_archive","data":null})j";

// The streaming buffer of the commands; sizes around it cross chunk edges.
constexpr std::size_t kChunk = std::size_t{8} << 20;

// Built through the JSON library rather than by joining text, so quotes, backslashes or control
// characters in a path or password arrive escaped and cannot break the request.
std::string args(const std::string& in, const std::string& out, const std::string& password) {
    return nlohmann::json{{"inPath", in}, {"outPath", out}, {"password", password}}.dump();
}

// A refused command still exits with 0 and tells of its failure in the JSON, so the exit code is
// checked here for successes and failures alike. The check is EXPECT because gtest's ASSERT macros
// cannot be used in a function that returns a value.
std::string run(std::string_view command, const std::string& in, const std::string& out, const std::string& pw) {
    auto r = invoke(command, args(in, out, pw));
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return r.out;
}

// Repeatable pseudo-random bytes from a linear congruential generator that wraps at 32 bits. The
// top byte is taken because the low bits of such a generator repeat after short cycles. With seed
// 0, x starts at 1, the first step gives 1015568748, and its top byte is 60, so the string begins
// with '<'.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Every path below `dir` whose name ends in ".vlpart".
std::vector<std::string> leftovers(const TempDir& dir) {
    // The search is recursive, so temporaries in folders a command created count too. The text is
    // looked for anywhere in the full path, which also catches names that carry something after
    // it.
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        if (e.path().string().find(".vlpart") != std::string::npos) found.push_back(e.path().string());
    return found;
}

TEST(VleCommands, RoundTripAtSizesAroundTheBuffer) {
    TempDir d;
    // 15, 16 and 17 surround one AES block, and the last size needs a third, partly filled buffer.
    // Size 0 must still give a complete record of 48 bytes.
    const std::size_t sizes[] = {0, 1, 15, 16, 17, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk + 12345};
    for (std::size_t n : sizes) {
        // The size doubles as the seed, so the rounds differ in content and not just in length.
        // in.bin, in.vle and out.bin are reused, which also makes every round after the first
        // replace existing outputs.
        const std::string content = pattern(n, static_cast<unsigned>(n));
        write_file(d.path() / "in.bin", content);
        ASSERT_EQ(run("vle_encrypt", d.str("in.bin"), d.str("in.vle"), "pw"), kOk) << n;
        const std::string sealed = read_file(d.path() / "in.vle");
        // The 48 bytes are the magic (4), salt (16), nonce (12) and GCM tag (16), laid out as
        // kPythonTool reads them. GCM adds no padding, so the ciphertext is as long as the
        // plaintext.
        ASSERT_EQ(sealed.size(), n + 48) << n;
        EXPECT_EQ(sealed.substr(0, 4), "VLE1");
        // The streamed file is the very record the whole-buffer form opens.
        auto whole = vl::decrypt_bytes(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()), "pw");
        ASSERT_TRUE(whole.has_value()) << n;
        EXPECT_TRUE(std::string(whole->begin(), whole->end()) == content) << n;

        ASSERT_EQ(run("vle_decrypt", d.str("in.vle"), d.str("out.bin"), "pw"), kOk) << n;
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data,
        // as EXPECT_EQ would.
        EXPECT_TRUE(read_file(d.path() / "out.bin") == content) << n;
    }
    EXPECT_TRUE(leftovers(d).empty());
}

TEST(VleCommands, WholeBufferRecordDecryptsAndDoubleSealingPeelsOnce) {
    TempDir d;
    auto rec = vl::encrypt_bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("abc"), 3), "");
    ASSERT_TRUE(rec.has_value());
    write_file(d.path() / "r.dat", std::string(rec->begin(), rec->end()));  // any extension
    EXPECT_EQ(run("vle_decrypt", d.str("r.dat"), d.str("r.txt"), ""), kOk);
    EXPECT_EQ(read_file(d.path() / "r.txt"), "abc");

    // The input is already a record of 51 bytes. Encrypting must treat it as plain data and wrap
    // it again, and decrypting must take off one layer and stop, leaving the inner record byte for
    // byte.
    EXPECT_EQ(run("vle_encrypt", d.str("r.dat"), d.str("twice.vle"), "pw2"), kOk);
    EXPECT_EQ(run("vle_decrypt", d.str("twice.vle"), d.str("once.vle"), "pw2"), kOk);
    EXPECT_EQ(read_file(d.path() / "once.vle"), read_file(d.path() / "r.dat"));
}

TEST(VleCommands, FailuresChangeNothingOnDisk) {
    TempDir d;
    write_file(d.path() / "plain.txt", "hello");
    ASSERT_EQ(run("vle_encrypt", d.str("plain.txt"), d.str("good.vle"), "pw"), kOk);
    std::string sealed = read_file(d.path() / "good.vle");
    std::string flipped = sealed;
    // "hello" seals to 53 bytes, so the flipped byte is number 26, inside the nonce at 20 to 31.
    // The salt, and with it the key, stays right; the failure has to come from the tag.
    flipped[sealed.size() / 2] ^= 0x40;
    write_file(d.path() / "flipped.vle", flipped);
    write_file(d.path() / "cut.vle", sealed.substr(0, sealed.size() - 1));
    write_file(d.path() / "long.vle", sealed + "x");
    // Has the magic but is just 9 bytes long, and is expected to count as no record at all. The
    // next file, one byte under the 48 of an empty record, is expected to answer like a damaged
    // one.
    write_file(d.path() / "short.vle", "VLE1short");
    write_file(d.path() / "header47.vle", sealed.substr(0, 47));
    // 64 bytes, longer than the smallest record, so the answer must come from the magic and not
    // from the length.
    write_file(d.path() / "archive.vle", "VLAR" + std::string(60, '\x01'));
    write_file(d.path() / "empty.vle", "");
    write_file(d.path() / "vla.vle", "VLA");
    write_file(d.path() / "existing.txt", "old content");

    // in and out are relative to the temporary folder; name appears just in failure messages.
    struct Case {
        std::string name, command, in, out, password, answer;
    };
    const std::string os2 = R"j({"ok":false,"msg":"读取失败：No such file or directory (os error 2)","code":"not_found","data":null})j";
    const Case cases[] = {
        {"wrong password", "vle_decrypt", "good.vle", "new/out.txt", "pW", kWrongPassword},
        {"wrong password, nested folders", "vle_decrypt", "good.vle", "new3/a/b/out.txt", "pW", kWrongPassword},
        {"wrong password over a file", "vle_decrypt", "good.vle", "existing.txt", "pw ", kWrongPassword},
        {"bit flipped", "vle_decrypt", "flipped.vle", "existing.txt", "pw", kWrongPassword},
        {"truncated", "vle_decrypt", "cut.vle", "out.txt", "pw", kWrongPassword},
        {"byte appended", "vle_decrypt", "long.vle", "out.txt", "pw", kWrongPassword},
        {"47 bytes with magic", "vle_decrypt", "header47.vle", "out.txt", "pw", kWrongPassword},
        {"short file", "vle_decrypt", "short.vle", "out.txt", "pw", kNotRecord},
        {"empty file", "vle_decrypt", "empty.vle", "out.txt", "pw", kNotRecord},
        {"archive, not a record", "vle_decrypt", "archive.vle", "out.txt", "pw", kIsArchive},
        {"three bytes of an archive's magic", "vle_decrypt", "vla.vle", "out.txt", "pw", kNotRecord},
        {"plain file", "vle_decrypt", "plain.txt", "existing.txt", "pw", kNotRecord},
        {"missing input (decrypt)", "vle_decrypt", "missing.vle", "out.txt", "pw", os2},
        {"missing input (encrypt)", "vle_encrypt", "missing.txt", "new2/out.vle", "pw", os2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.command, d.str(c.in), d.str(c.out), c.password), c.answer) << c.name;
        // existing.txt has to survive, so its absence cannot be asked for; its content is compared
        // once after the loop, which would show an overwrite by any of the cases that aim at it.
        if (c.out != "existing.txt") {
            EXPECT_FALSE(fs::exists(d.path() / c.out)) << c.name;
        }
    }
    EXPECT_EQ(read_file(d.path() / "existing.txt"), "old content");
    // Reading and opening fail before any folder is made.
    EXPECT_FALSE(fs::exists(d.path() / "new"));
    // The loop looks at the output files themselves; a folder made and then left empty would go
    // unnoticed there.
    EXPECT_FALSE(fs::exists(d.path() / "new2"));
    EXPECT_FALSE(fs::exists(d.path() / "new3"));
    EXPECT_TRUE(leftovers(d).empty());
}

TEST(VleCommands, FolderInputAndUnwritableOutputAreReported) {
    TempDir d;
    fs::create_directories(d.path() / "folder");
    write_file(d.path() / "in.txt", "data");
    for (const char* command : {"vle_encrypt", "vle_decrypt"}) {
        const std::string out = run(command, d.str("folder"), d.str("o"), "pw");
        // The wording comes from strerror so that it follows the C library in use, while the
        // number is spelled out: EISDIR is 21 on Linux.
        EXPECT_EQ(out, std::string(R"j({"ok":false,"msg":"读取失败：)j") + strerror(EISDIR) + R"j( (os error 21)","code":"io","data":null})j")
            << command;
    }
    // The destination is a folder: the move fails and the temporary is removed.
    const std::string answer = run("vle_encrypt", d.str("in.txt"), d.str("folder"), "pw");
    EXPECT_NE(answer.find(R"j("msg":"写入失败：)j"), std::string::npos) << answer;
    EXPECT_NE(answer.find("(os error 21)"), std::string::npos) << answer;
    // A parent that is a file cannot become a folder.
    const std::string nodir = run("vle_encrypt", d.str("in.txt"), d.str("in.txt/sub/o.vle"), "pw");
    EXPECT_NE(nodir.find(R"j("msg":"创建目录失败：)j"), std::string::npos) << nodir;
    // Nor may the output have been moved into the folder under some other name.
    EXPECT_TRUE(fs::is_empty(d.path() / "folder"));
    EXPECT_TRUE(leftovers(d).empty());
}

TEST(VleCommands, InputMayBeTheOutput) {
    TempDir d;
    // Longer than one buffer, so writing over the input while it is still being read would spoil
    // the part not yet read.
    const std::string content = pattern(kChunk + 99, 7);
    write_file(d.path() / "same.bin", content);
    ASSERT_EQ(run("vle_encrypt", d.str("same.bin"), d.str("same.bin"), "pw"), kOk);
    EXPECT_EQ(fs::file_size(d.path() / "same.bin"), content.size() + 48);
    // The order matters: the wrong password is tried while the sealed file is the sole copy. The
    // size check shows it was not replaced, and the successful decryption afterwards shows its
    // bytes are intact.
    EXPECT_EQ(run("vle_decrypt", d.str("same.bin"), d.str("same.bin"), "bad"), kWrongPassword);
    EXPECT_EQ(fs::file_size(d.path() / "same.bin"), content.size() + 48);
    ASSERT_EQ(run("vle_decrypt", d.str("same.bin"), d.str("same.bin"), "pw"), kOk);
    EXPECT_TRUE(read_file(d.path() / "same.bin") == content);
    EXPECT_TRUE(leftovers(d).empty());
}

// The usual temporary name is never written through when it is the input
// itself or a link that leads somewhere else.
TEST(VleCommands, TemporaryNameNeverClobbersTheInputOrALinkTarget) {
    TempDir d;
    write_file(d.path() / "x.vlpart", "input named like a temporary");
    // Output "x" has "x.vlpart" as its usual temporary name, which here is the input. Opening it
    // for writing would empty the input before it was read.
    ASSERT_EQ(run("vle_encrypt", d.str("x.vlpart"), d.str("x"), "pw"), kOk);
    EXPECT_EQ(read_file(d.path() / "x.vlpart"), "input named like a temporary");
    ASSERT_EQ(fs::file_size(d.path() / "x"), 28u + 48u);

    // Sets up the same collision for decryption: the record now sits at the usual temporary name
    // of output "y".
    fs::rename(d.path() / "x", d.path() / "y.vlpart");
    ASSERT_EQ(run("vle_decrypt", d.str("y.vlpart"), d.str("y"), "pw"), kOk);
    EXPECT_EQ(read_file(d.path() / "y"), "input named like a temporary");
    EXPECT_EQ(fs::file_size(d.path() / "y.vlpart"), 28u + 48u);

    write_file(d.path() / "victim.txt", "must stay");
    fs::create_symlink(d.path() / "victim.txt", d.path() / "z.vle.vlpart");
    // Writing through the link would replace the content of victim.txt. Decrypting z.vle
    // afterwards shows that the command still produced a full record by another route.
    ASSERT_EQ(run("vle_encrypt", d.str("y"), d.str("z.vle"), "pw"), kOk);
    EXPECT_EQ(read_file(d.path() / "victim.txt"), "must stay");
    ASSERT_EQ(run("vle_decrypt", d.str("z.vle"), d.str("z.txt"), "pw"), kOk);
    EXPECT_EQ(read_file(d.path() / "z.txt"), "input named like a temporary");

    // A hard link at the usual name is the input too.
    fs::create_hard_link(d.path() / "y", d.path() / "h.vlpart");
    // h.vlpart and y are two names of one file, so comparing paths would not reveal the clash;
    // damage would show up in y.
    ASSERT_EQ(run("vle_encrypt", d.str("h.vlpart"), d.str("h"), "pw"), kOk);
    EXPECT_EQ(read_file(d.path() / "y"), "input named like a temporary");
    // leftovers() is no use here, since the test itself placed .vlpart files. What must be gone is
    // a temporary under a numbered name.
    for (const auto& e : fs::directory_iterator(d.path()))
        EXPECT_TRUE(e.path().filename().string().find(".1.vlpart") == std::string::npos) << e.path();
}

// A file at what was once the temporary name is someone's file like any
// other: it is neither used nor removed.
TEST(VleCommands, OutputInNewFoldersAndFileAtTheOldTemporaryNameStays) {
    TempDir d;
    write_file(d.path() / "in.txt", "content");
    ASSERT_EQ(run("vle_encrypt", d.str("in.txt"), d.str("a/b/c/in.vle"), "pw"), kOk);
    // Far longer than the 7 bytes of output, so that writing over it, truncating it or removing it
    // would all show in the comparison below.
    write_file(d.path() / "a/b/c/out.txt.vlpart", std::string(100000, 'z'));
    ASSERT_EQ(run("vle_decrypt", d.str("a/b/c/in.vle"), d.str("a/b/c/out.txt"), "pw"), kOk);
    EXPECT_EQ(read_file(d.path() / "a/b/c/out.txt"), "content");
    EXPECT_EQ(read_file(d.path() / "a/b/c/out.txt.vlpart"), std::string(100000, 'z'));
}

TEST(VleCommands, DamageDeepInsideALargeFileIsCaught) {
    TempDir d;
    const std::string content = pattern(2 * kChunk + 5, 3);
    write_file(d.path() / "big.bin", content);
    ASSERT_EQ(run("vle_encrypt", d.str("big.bin"), d.str("big.vle"), "pw"), kOk);
    std::string sealed = read_file(d.path() / "big.vle");
    // The first position skips the 32 bytes of magic, salt and nonce and lands on ciphertext byte
    // kChunk + 3, beyond the first buffer's worth; the second is the last byte of the tag. As the
    // tag ends the file, damage can be confirmed only after everything has been read, and big.out
    // must still not appear.
    for (std::size_t at : {std::size_t{32} + kChunk + 3, sealed.size() - 1}) {
        std::string bad = sealed;
        bad[at] ^= 0x80;
        write_file(d.path() / "bad.vle", bad);
        EXPECT_EQ(run("vle_decrypt", d.str("bad.vle"), d.str("big.out"), "pw"), kWrongPassword) << at;
        EXPECT_FALSE(fs::exists(d.path() / "big.out")) << at;
    }
    EXPECT_TRUE(leftovers(d).empty());
}

// ---- interoperability with python3-cryptography (OpenSSL-independent code
// paths for PBKDF2 and GCM framing) ---------------------------------------------

const char* kPythonTool = R"PY(
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
import os

def key(pw, salt):
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=210000).derive(pw)

mode, src, dst, pw = sys.argv[1], sys.argv[2], sys.argv[3], bytes.fromhex(sys.argv[4])
data = open(src, "rb").read()
if mode == "seal":
    salt, nonce = os.urandom(16), os.urandom(12)
    out = b"VLE1" + salt + nonce + AESGCM(key(pw, salt)).encrypt(nonce, data, None)
else:
    assert data[:4] == b"VLE1"
    out = AESGCM(key(pw, data[4:20])).decrypt(data[20:32], data[32:], None)
open(dst, "wb").write(out)
)PY";

// Lets a password pass through the shell whatever bytes it holds; the tool turns it back with
// bytes.fromhex. The loop variable is unsigned because a negative char would index before the
// digits: "é" is C3 A9 in UTF-8 and gives "c3a9".
std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

TEST(VleInterop, RecordsCrossWithPythonCryptography) {
    TempDir d;
    write_file(d.path() / "tool.py", kPythonTool);
    // Standard error is merged into the output so that a Python traceback shows in the failed
    // assertion. A tag that does not verify raises an exception in the tool and so ends it with a
    // nonzero exit code.
    const auto python = [&](const char* mode, const std::string& src, const std::string& dst, const std::string& pw) {
        return vltest::run_shell(std::string("'") + VL_SYSTEM_PYTHON + "' '" + d.str("tool.py") + "' " + mode + " '" +
                                 src + "' '" + dst + "' '" + hex(pw) + "' 2>&1");
    };
    // The 100-byte password exceeds SHA-256's 64-byte block, so HMAC hashes it first; the
    // non-ASCII one shows that both sides use the same UTF-8 bytes.
    const std::string passwords[] = {"", "correct horse", "密码：café", std::string(100, 'L')};
    int i = 0;
    for (const auto& pw : passwords) {
        const std::string content = pattern(static_cast<std::size_t>(1000 * i + 3), static_cast<unsigned>(i));
        // i is advanced here, after the content was made from it, so the sizes are 3, 1003, 2003
        // and 3003, none a multiple of the 16-byte block.
        const std::string n = std::to_string(i++);
        write_file(d.path() / ("in" + n), content);

        auto sealed_there = python("seal", d.str("in" + n), d.str("py" + n + ".vle"), pw);
        ASSERT_EQ(sealed_there.exit_code, 0) << sealed_there.out;
        ASSERT_EQ(run("vle_decrypt", d.str("py" + n + ".vle"), d.str("here" + n), pw), kOk) << n;
        EXPECT_TRUE(read_file(d.path() / ("here" + n)) == content) << n;

        // The other direction, with the same input and password: sealed by the command, opened by
        // Python.
        ASSERT_EQ(run("vle_encrypt", d.str("in" + n), d.str("here" + n + ".vle"), pw), kOk) << n;
        auto opened_there = python("open", d.str("here" + n + ".vle"), d.str("py" + n), pw);
        ASSERT_EQ(opened_there.exit_code, 0) << opened_there.out;
        EXPECT_TRUE(read_file(d.path() / ("py" + n)) == content) << n;
    }
}

}  // namespace
