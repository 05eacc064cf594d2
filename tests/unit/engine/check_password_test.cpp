// check_password: over every kind of input that takes a password, whether a
// right, a wrong and the empty password open it, before anything is
// written; a wrong password that passes a ZIP entry's check byte; damage,
// cancelling and progress; failures as the listings give them.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "crypto/vle.hpp"
#include "engine.hpp"
#include "support/support.hpp"

namespace {

namespace fs = vltest::fs;
using vltest::TempDir;
namespace eng = vl::engine;

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

void shell(const std::string& line) {
    const auto r = vltest::run_shell(line + " >/dev/null 2>&1");
    ASSERT_EQ(r.exit_code, 0) << line;
}

// Inputs made once: plain and encrypted, each by this program or by the
// tools users have.
class CheckPassword : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const fs::path d = dir_->path();
        std::mt19937 rng(5);
        std::string big(300000, '\0');
        for (auto& c : big) c = static_cast<char>(rng());
        vltest::write_file(d / "src/small.txt", "a small text to decode whole\n");
        vltest::write_file(d / "src/big.bin", big);
        vltest::write_file(d / "src/empty.txt", "");
        const std::string src = (d / "src").string();
        vl::OpContext none;
        const auto make = [&](const char* out, std::optional<std::string> pw, eng::PackFormat f) {
            auto r = eng::arch_create({{src}, (d / out).string(), std::move(pw), vl::Level::kNormal, f}, none);
            ASSERT_TRUE(r) << out << ": " << r.error();
        };
        make("plain.vl", std::nullopt, eng::PackFormat::kVl);
        make("sealed.vl", "pw", eng::PackFormat::kVl);
        make("sealed_empty.vl", "", eng::PackFormat::kVl);
        make("plain.zip", std::nullopt, eng::PackFormat::kZip);
        make("aes.zip", "pw", eng::PackFormat::kZip);
        ASSERT_TRUE(vl::vle_encrypt((d / "src/small.txt").string(), (d / "small.vle").string(), "pw"));
        ASSERT_TRUE(vl::vle_encrypt((d / "src/big.bin").string(), (d / "named.vl").string(), "pw"));
        shell("cd " + q(d / "src") + " && zip -q -P pw ../zipcrypto.zip big.bin small.txt empty.txt");
        shell("cd " + q(d / "src") + " && 7z a -tzip -mem=AES256 -ppw ../7z_aes.zip big.bin small.txt empty.txt");
        // One entry encrypted, one not: a password is needed.
        shell("cd " + q(d / "src") + " && zip -q ../mixed.zip empty.txt && zip -q -P pw ../mixed.zip small.txt");
        shell("cd " + q(d / "src") + " && tar czf ../plain.tar.gz small.txt");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string at(std::string_view name) { return dir_->str(name); }
    static vl::Result<vl::PasswordCheck> check(std::string_view name, const std::string& password) {
        vl::OpContext none;
        return eng::check_password({at(name), password}, none);
    }

    static TempDir* dir_;
};
TempDir* CheckPassword::dir_ = nullptr;

TEST_F(CheckPassword, RightWrongAndEmptyOverEveryFormat) {
    const struct Case {
        const char* file;
        bool needed;
        const char* right_password;  // nullptr: none is needed, any answers right
    } cases[] = {
        {"plain.vl", false, nullptr},
        {"sealed.vl", true, "pw"},
        {"sealed_empty.vl", true, ""},
        {"plain.zip", false, nullptr},
        {"aes.zip", true, "pw"},           // WinZip AES, this program's writer
        {"7z_aes.zip", true, "pw"},        // WinZip AES, another writer
        {"zipcrypto.zip", true, "pw"},     // traditional encryption
        {"mixed.zip", true, "pw"},
        {"small.vle", true, "pw"},
        {"named.vl", true, "pw"},          // a .vle file under an archive's name
        {"plain.tar.gz", false, nullptr},
    };
    const std::string passwords[] = {"pw", "wrong", ""};
    for (const auto& c : cases) {
        for (const auto& pw : passwords) {
            SCOPED_TRACE(std::string(c.file) + " with \"" + pw + "\"");
            const auto r = check(c.file, pw);
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->needed, c.needed);
            EXPECT_EQ(r->right, c.right_password == nullptr || pw == c.right_password);
        }
    }
}

// Traditional encryption checks a password with one byte of its header: one
// wrong password in 256 passes it. The entry decoded whole (its CRC-32)
// still tells it. Python's own reader finds such a password: it refuses a
// failing check byte as "Bad password" and content that passed it with a
// bad CRC-32.
TEST_F(CheckPassword, WrongPasswordThatPassesTheCheckByte) {
    const fs::path d = dir_->path();
    shell("cd " + q(d / "src") + " && zip -q -0 -P pw ../lucky.zip small.txt");
    const auto found = vltest::run_shell(
        std::string(VL_SYSTEM_PYTHON) + " -c '\n"
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "for i in range(100000):\n"
        "    p = (\"w%d\" % i).encode()\n"
        "    try:\n"
        "        z.read(\"small.txt\", pwd=p)\n"
        "    except RuntimeError:\n"
        "        continue\n"
        "    except zipfile.BadZipFile:\n"
        "        print(p.decode())\n"
        "        break\n"
        "' " + q(d / "lucky.zip"));
    ASSERT_EQ(found.exit_code, 0);
    ASSERT_FALSE(found.out.empty());
    const auto r = check("lucky.zip", found.out);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->needed);
    EXPECT_FALSE(r->right) << found.out;
    const auto right = check("lucky.zip", "pw");
    ASSERT_TRUE(right) << right.error();
    EXPECT_TRUE(right->right);
}

// The check decodes content, not a verifier: with the right password,
// damaged content of the entry it decodes (its authentication code fails)
// and a damaged seal answer false, as a wrong password would.
TEST_F(CheckPassword, DamageLooksLikeAWrongPassword) {
    const fs::path d = dir_->path();
    const struct {
        const char* file;
        std::size_t from_end;  // the byte flipped, counted from the end of the file
    } cases[] = {
        {"sealed.vl", 20},  // inside the content, before the tag
        {"small.vle", 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string bytes = vltest::read_file(d / c.file);
        bytes[bytes.size() - c.from_end] ^= 1;
        const std::string damaged = std::string("damaged_") + c.file;
        vltest::write_file(d / damaged, bytes);
        const auto r = check(damaged, "pw");
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->needed);
        EXPECT_FALSE(r->right);
    }
    // The AES entry of small.txt alone, its content's first byte flipped:
    // only the authentication code can tell.
    shell("cd " + q(d / "src") + " && 7z a -tzip -mm=Copy -mem=AES256 -ppw ../one_aes.zip small.txt");
    std::string zip = vltest::read_file(d / "one_aes.zip");
    const std::size_t name_len = 9;  // "small.txt"
    // local header (30) + name + extra field (u16 at offset 28) + salt (16 for AES-256) + verifier (2)
    const std::size_t extra_len = static_cast<unsigned char>(zip[28]) | static_cast<unsigned char>(zip[29]) << 8;
    const std::size_t content_at = 30 + name_len + extra_len + 16 + 2;
    ASSERT_LT(content_at, zip.size());
    zip[content_at] ^= 1;
    vltest::write_file(d / "one_aes_damaged.zip", zip);
    const auto aes = check("one_aes_damaged.zip", "pw");
    ASSERT_TRUE(aes) << aes.error();
    EXPECT_FALSE(aes->right);
    const auto intact = check("one_aes.zip", "pw");
    ASSERT_TRUE(intact) << intact.error();
    EXPECT_TRUE(intact->right);
}

TEST_F(CheckPassword, FailuresAreTheListingsOwn) {
    vltest::write_file(dir_->path() / "junk.vl", std::string(100, 'j'));
    vltest::write_file(dir_->path() / "junk.zip", std::string(100, 'j'));
    const struct {
        const char* file;
        vl::FailureKind kind;
    } cases[] = {
        {"missing.vl", vl::FailureKind::not_found},
        {"missing.zip", vl::FailureKind::not_found},
        {"junk.vl", vl::FailureKind::not_archive},
        {"junk.zip", vl::FailureKind::not_archive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto r = check(c.file, "pw");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind) << r.error();
        // The same words as listing it.
        const auto listed = eng::arch_list({at(c.file), std::string("pw")});
        ASSERT_FALSE(listed);
        EXPECT_EQ(r.error().text, listed.error().text);
    }
}

// Reading a whole .vle file reports phase "check" up to its content's size
// and stops when cancelled.
TEST_F(CheckPassword, VleProgressAndCancel) {
    std::vector<vl::Progress> seen;
    vl::OpContext ctx([&](const vl::Progress& p) { seen.push_back(p); }, nullptr, std::chrono::milliseconds(0));
    const auto r = eng::check_password({at("named.vl"), "pw"}, ctx);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->right);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().phase, "check");
    EXPECT_EQ(seen.back().done, 300000u);
    EXPECT_EQ(seen.back().total, 300000u);

    // Cancelled once the reading has begun.
    std::atomic<bool> stop{false};
    vl::OpContext stopping(
        [&](const vl::Progress& p) {
            if (p.phase == "check") stop = true;
        },
        &stop, std::chrono::milliseconds(0));
    const auto stopped = eng::check_password({at("named.vl"), "pw"}, stopping);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, vl::FailureKind::cancelled);
}

// Through the bridge: the answer's shape and the argument refusals.
TEST_F(CheckPassword, ThroughTheDriver) {
    const auto right = vltest::invoke("check_password", R"({"path":")" + at("sealed.vl") + R"(","password":"pw"})");
    EXPECT_EQ(right.exit_code, 0);
    EXPECT_EQ(right.out, R"({"ok":true,"msg":"","data":{"right":true,"needed":true}})");
    const auto plain =
        vltest::invoke("check_password", R"({"path":")" + at("plain.zip") + R"(","password":"","encoding":"gbk"})");
    EXPECT_EQ(plain.out, R"({"ok":true,"msg":"","data":{"right":true,"needed":false}})");
    const auto missing = vltest::invoke("check_password", R"({"path":"x.vl"})");
    EXPECT_EQ(missing.exit_code, 3);
    EXPECT_EQ(missing.out,
              "invalid args `password` for command `check_password`: command check_password missing required key "
              "password");
}

}  // namespace
