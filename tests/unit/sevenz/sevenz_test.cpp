// 7z through the system's 7-Zip library in the confined helper: archives
// made by the 7z tool come out byte for byte as `7z x` writes them, the
// password lines are the ones the page keys on, a helper killed mid-entry
// leaves a clear line and no partial file, the confinement stops a helper
// that tries to create a file, and the engine refuses malformed records.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "sevenz/protocol.hpp"
#include "unpack/extract.hpp"
#include "sevenz/sevenz_archive.hpp"
#include "support/support.hpp"

namespace {

namespace fs = vltest::fs;
using vltest::TempDir;
namespace sz = vl::sevenz;

std::map<std::string, std::string> files_below(const fs::path& root) { return vltest::files_and_links(root); }

// Runs a shell line in `dir`, failing the test when it fails.
void sh(const fs::path& dir, const std::string& line) {
    const auto r = vltest::run_shell("cd '" + dir.string() + "' && " + line + " 2>&1");
    ASSERT_EQ(r.exit_code, 0) << line << "\n" << r.out;
}

class SevenZip : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const fs::path d = dir_->path();
        // A small tree: text, random bytes (two blocks of the default
        // LZMA2 chunk apart), a non-ASCII name, an empty file and folder, a
        // link inside the tree, and a small ELF program for the x86 filters.
        fs::create_directories(d / "src/sub/空");
        vltest::write_file(d / "src/a.txt", std::string(5000, 'a') + "end\n");
        sh(d, "head -c 300001 /dev/urandom > src/b.bin && : > src/empty && echo 中文 > src/sub/名字.txt"
              " && ln -s a.txt src/link && cp /bin/true src/prog");
        struct Make {
            const char* name;
            const char* args;
        };
        const Make makes[] = {
            {"solid.7z", ""},
            {"enc.7z", "-psecret"},
            {"henc.7z", "-psecret -mhe=on"},
            {"bcj2.7z", "-mf=BCJ2"},
            {"arm64.7z", "-mf=ARM64"},
            {"delta.7z", "-mf=Delta:4 -psecret"},
            {"split.7z", "-v64k -mx0"},
        };
        for (const Make& m : makes) sh(d / "src", std::string("7z a -bd -y ") + m.args + " ../" + m.name + " . >/dev/null");
        // A ZIP of Deflate64 entries, as Windows writes large files.
        sh(d / "src", "7z a -bd -y -tzip -mm=Deflate64 ../d64.zip . >/dev/null");
        sh(d, "7z l -slt d64.zip | grep -q 'Method = Deflate64'");
        // 10 MB of words at -mx1: LZMA2 in several blocks, which the
        // library decodes on threads of their own (their start asks the
        // system for the number of processors, through a file).
        fs::create_directories(d / "mt");
        sh(d / "mt", std::string(VL_SYSTEM_PYTHON) +
                         " -c \"import random; r = random.Random(1); w = ['%06x' % r.randrange(1 << 24) for _ in range(500)];"
                         " open('t.txt', 'w').write(' '.join(r.choice(w) for _ in range(1500000)))\""
                         " && 7z a -bd -y -mx1 ../mt.7z t.txt >/dev/null");
        // A 7z after a program of 64 KiB, as self-extractors are made.
        sh(d, "head -c 65536 /bin/ls > sfx.exe && cat solid.7z >> sfx.exe");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static fs::path at(const std::string& name) { return dir_->path() / name; }
    static sz::Source source(const std::string& name, std::uint64_t start = 0) {
        sz::Source s;
        s.start = start;
        if (name.ends_with(".zip")) s.format = sz::Format::zip;
        if (name.ends_with(".001")) {
            const std::string stem = name.substr(0, name.size() - 3);
            for (int i = 1;; ++i) {
                char num[16];
                std::snprintf(num, sizeof num, "%03d", i);
                if (!fs::exists(at(stem + num))) break;
                s.volumes.push_back(at(stem + num).string());
            }
        } else {
            s.volumes.push_back(at(name).string());
        }
        return s;
    }
    static std::vector<std::string> names_of(const sz::Source& s, const std::optional<std::string>& pw) {
        auto listed = sz::list(s, pw);
        EXPECT_TRUE(listed) << listed.error();
        std::vector<std::string> out;
        if (listed)
            for (const auto& e : *listed) out.push_back(e.name);
        return out;
    }
    static TempDir* dir_;
};
TempDir* SevenZip::dir_ = nullptr;

TEST_F(SevenZip, ArchivesOfThe7zToolComeOutAs7zWritesThem) {
    ASSERT_TRUE(sz::available());
    struct Case {
        const char* archive;
        std::optional<std::string> password;
        std::uint64_t start = 0;
    };
    const Case cases[] = {
        {"solid.7z", std::nullopt},        {"enc.7z", "secret"},     {"henc.7z", "secret"},
        {"bcj2.7z", std::nullopt},         {"arm64.7z", std::nullopt}, {"delta.7z", "secret"},
        {"split.7z.001", std::nullopt},    {"sfx.exe", std::nullopt, 65536}, {"d64.zip", std::nullopt},
        {"mt.7z", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        const sz::Source src = source(c.archive, c.start);
        if (std::string(c.archive).ends_with(".001")) {
            ASSERT_GT(src.volumes.size(), 2u);
        }
        TempDir want, got;
        const std::string pw = c.password ? " -p" + *c.password : "";
        sh(want.path(), "7z x -bd -y" + pw + " '" + src.volumes.front() + "' >/dev/null");
        vl::OpContext ctx;
        const auto names = names_of(src, c.password);
        ASSERT_FALSE(names.empty());
        auto r = sz::extract(src, names, got.str(), c.password, ctx, vl::OnConflict::kOverwrite);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->errors.empty()) << r->errors.front();
        EXPECT_EQ(files_below(got.path()), files_below(want.path()));
        if (std::string(c.archive) != "mt.7z") {
            EXPECT_TRUE(fs::is_directory(got.path() / "sub/空"));
        }
    }
}

TEST_F(SevenZip, PasswordLinesAreThoseThePageKeysOn) {
    struct Case {
        const char* archive;
        std::optional<std::string> password;
        vl::FailureKind list_kind;  // other: the listing succeeds
        const char* list_line;
        const char* b_line;  // the extraction's line for b.bin, "" when written
    };
    const Case cases[] = {
        {"enc.7z", std::nullopt, vl::FailureKind::other, "", "b.bin：需要密码"},
        {"enc.7z", "wrong", vl::FailureKind::other, "", "b.bin：密码错误"},
        {"enc.7z", "secret", vl::FailureKind::other, "", ""},
        {"henc.7z", std::nullopt, vl::FailureKind::names_encrypted, "该压缩包的文件名已加密，请输入密码：", nullptr},
        {"henc.7z", "wrong", vl::FailureKind::wrong_password, "密码错误，无法读取文件列表", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.archive) + " " + c.password.value_or("(none)"));
        const sz::Source src = source(c.archive);
        auto listed = sz::list(src, c.password);
        TempDir out;
        vl::OpContext ctx;
        auto r = sz::extract(src, {"b.bin"}, out.str(), c.password, ctx, vl::OnConflict::kOverwrite);
        if (c.list_kind != vl::FailureKind::other) {
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error().kind, c.list_kind);
            EXPECT_EQ(listed.error().text, c.list_line);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, c.list_kind);
        } else {
            ASSERT_TRUE(listed) << listed.error();
            for (const auto& e : *listed) {
                if (!e.name.ends_with('/') && e.name != "empty") {
                    EXPECT_TRUE(e.encrypted) << e.name;
                }
            }
            ASSERT_TRUE(r) << r.error();
            if (*c.b_line == 0) {
                EXPECT_TRUE(r->errors.empty());
                EXPECT_EQ(vltest::read_file(out.path() / "b.bin"), vltest::read_file(at("src/b.bin")));
            } else {
                ASSERT_EQ(r->errors.size(), 1u);
                EXPECT_EQ(r->errors[0], c.b_line);
                EXPECT_EQ(r->wrong_password.size(), c.password ? 1u : 0u);
            }
        }
        if (!r || !r->errors.empty()) {
            EXPECT_TRUE(files_below(out.path()).empty());
        }
    }
}

TEST_F(SevenZip, CheckPasswordDecodesTheSmallestEncryptedFile) {
    struct Case {
        const char* archive;
        const char* password;
        bool right, needed;
    };
    const Case cases[] = {
        {"solid.7z", "x", true, false},     {"enc.7z", "secret", true, true}, {"enc.7z", "wrong", false, true},
        {"henc.7z", "secret", true, true},  {"henc.7z", "wrong", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.archive) + " " + c.password);
        vl::OpContext ctx;
        auto r = sz::check_password(source(c.archive), c.password, ctx);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->right, c.right);
        EXPECT_EQ(r->needed, c.needed);
    }
}

// Damage the library finds: in the index (the listing fails whole), or in
// the data (each entry fails its check and nothing of it is written).
TEST_F(SevenZip, DamageIsTold) {
    TempDir d;
    const std::string whole = vltest::read_file(at("solid.7z"));
    struct Case {
        const char* what;
        std::string bytes;
        bool index;  // the listing fails
    };
    std::string index = whole, data = whole;
    index[index.size() - 20] ^= '\xFF';       // inside the encoded header at the end
    data[40] ^= '\xFF';                       // inside the packed stream after the 32-byte start
    const Case cases[] = {
        {"index", index, true},
        {"cut in half", whole.substr(0, whole.size() / 2), true},
        {"data", data, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vltest::write_file(d.path() / "x.7z", c.bytes);
        sz::Source src;
        src.volumes = {d.str("x.7z")};
        auto listed = sz::list(src, std::nullopt);
        TempDir out;
        vl::OpContext ctx;
        auto r = sz::extract(src, {"b.bin", "a.txt"}, out.str(), std::nullopt, ctx, vl::OnConflict::kOverwrite);
        if (c.index) {
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error().text, "压缩包已损坏，无法读取");
            EXPECT_EQ(listed.error().kind, vl::FailureKind::damaged);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, vl::FailureKind::damaged);
        } else {
            ASSERT_TRUE(listed) << listed.error();
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->failed, 2u);
            for (const std::string& line : r->errors) EXPECT_TRUE(line.starts_with("校验失败") || line.starts_with("数据损坏")) << line;
        }
        EXPECT_TRUE(files_below(out.path()).empty());
    }
}

TEST_F(SevenZip, AMissingVolumeIsNamed) {
    TempDir d;
    sz::Source src = source("split.7z.001");
    ASSERT_GT(src.volumes.size(), 2u);
    src.volumes.pop_back();
    const std::string gone = fs::path(source("split.7z.001").volumes.back()).filename().string();
    auto r = sz::list(src, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "缺少分卷：" + gone);
    EXPECT_EQ(r.error().kind, vl::FailureKind::not_found);
}

// The helpers this process started (the engine's children).
std::vector<pid_t> helpers() {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos || line.find("(vorla-7z-helpe") == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid()) out.push_back(static_cast<pid_t>(std::stol(pid)));
    }
    return out;
}

// A context whose progress kills every helper once `name` has passed
// `after` bytes, and sets `killed` when it has.
vl::OpContext killing_helpers(std::atomic<bool>& killed, std::string name, std::uint64_t after) {
    return vl::OpContext(
        [&killed, name = std::move(name), after](const vl::Progress& p) {
            if (!killed && p.name == name && p.done > after)
                for (pid_t h : helpers()) {
                    ::kill(h, SIGKILL);
                    killed = true;
                }
        },
        nullptr, std::chrono::milliseconds(0));
}

TEST_F(SevenZip, AHelperKilledMidEntryLeavesALineAndNoPartialFile) {
    TempDir d;
    // big.bin is larger than what the engine reads ahead of the writing
    // (16 MiB and its buffers), so that the helper is still sending it at
    // the kill.
    sh(d.path(), "mkdir s && echo first > s/a.txt && head -c 48000000 /dev/urandom > s/big.bin"
                 " && (cd s && 7z a -bd -y -mx0 ../k.7z a.txt big.bin >/dev/null)");
    sz::Source src;
    src.volumes = {d.str("k.7z")};
    TempDir out;
    std::atomic<bool> killed{false};
    vl::OpContext ctx = killing_helpers(killed, "big.bin", 1000000);
    auto r = sz::extract(src, {"a.txt", "big.bin"}, out.str(), std::nullopt, ctx, vl::OnConflict::kOverwrite);
    ASSERT_TRUE(killed);
    // The entry being written fails with the helper's line (a walk that
    // had more to read would fail whole with the archive's): no partial
    // big.bin, no temporary file, no helper left.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->errors, std::vector<std::string>{"解压组件意外退出：big.bin"});
    const auto left = files_below(out.path());
    EXPECT_EQ(left.count("big.bin"), 0u);
    for (const auto& [name, content] : left) EXPECT_EQ(name, "a.txt");
    EXPECT_TRUE(helpers().empty());
}

// A walk that hides test_only() from the pipeline: the helper decodes
// every byte and the pipeline throws them away, as testing did before the
// library tested by itself. What testing says must not change with it.
class Decoding final : public vl::unpack::WalkReader {
public:
    explicit Decoding(vl::unpack::WalkReader& w) : w_(w) {}
    vl::unpack::NameRule name_rule() const override { return w_.name_rule(); }
    vl::Result<std::optional<vl::unpack::WalkEntry>> next() override { return w_.next(); }
    void expect(std::unordered_set<std::string> names) override { w_.expect(std::move(names)); }
    std::optional<std::string> damaged_at() const override { return w_.damaged_at(); }
    vl::Result<void> rewind() override { return w_.rewind(); }
    std::uint64_t consumed() const override { return w_.consumed(); }
    std::uint64_t total() const override { return w_.total(); }

private:
    vl::unpack::WalkReader& w_;
};

// One test of `names` through the pipeline's discarding path: the
// library's own test (decoding false) or the decoded bytes thrown away.
vl::Result<vl::ExtractResult> test_walk(const sz::Source& src, const std::vector<std::string>& names,
                                        const std::optional<std::string>& pw, vl::OpContext& ctx, bool decoding) {
    TempDir out;
    auto walk = sz::open_walk(src, pw, ctx);
    if (!walk) return vl::fail(std::move(walk).error());
    Decoding hidden(**walk);
    vl::unpack::WalkReader& reader = decoding ? static_cast<vl::unpack::WalkReader&>(hidden) : **walk;
    auto r = vl::unpack::extract(reader, names, out.str(), ctx, vl::OnConflict::kOverwrite, vl::unpack::Output::discard);
    EXPECT_TRUE(files_below(out.path()).empty());
    return r;
}

TEST_F(SevenZip, TestingByTheLibraryTellsWhatDecodingTells) {
    TempDir d;
    // Entries in blocks of their own, stored: a byte flipped in the first
    // one's data fails that entry's CRC and no other.
    sh(d.path(), "mkdir s && printf 'first entry\\n' > s/a.txt && head -c 200000 /dev/urandom > s/b.bin"
                 " && echo last > s/c.txt && (cd s && 7z a -bd -y -mx0 -ms=off ../plain.7z a.txt b.bin c.txt >/dev/null)"
                 " && cp plain.7z flip.7z && printf '\\x58' | dd of=flip.7z bs=1 seek=34 conv=notrunc 2>/dev/null");
    const auto here = [&](const char* n) {
        sz::Source s;
        s.volumes = {d.str(n)};
        return s;
    };
    struct Case {
        const char* what;
        sz::Source src;
        std::optional<std::string> password;
        std::size_t failed;      // files failing the test (all but the empty one, encrypted)
        const char* line;        // a line of them ("" when none fail)
    };
    const Case cases[] = {
        {"solid", source("solid.7z"), std::nullopt, 0, ""},
        {"several blocks on threads", source("mt.7z"), std::nullopt, 0, ""},
        {"volumes", source("split.7z.001"), std::nullopt, 0, ""},
        {"after a program", source("sfx.exe", 65536), std::nullopt, 0, ""},
        {"zip of deflate64", source("d64.zip"), std::nullopt, 0, ""},
        {"aes, right", source("enc.7z"), "secret", 0, ""},
        {"aes, wrong", source("enc.7z"), "wrong", 5, "b.bin：密码错误"},
        {"aes, none", source("enc.7z"), std::nullopt, 5, "b.bin：需要密码"},
        {"aes names, right", source("henc.7z"), "secret", 0, ""},
        {"stored", here("plain.7z"), std::nullopt, 0, ""},
        {"a byte flipped", here("flip.7z"), std::nullopt, 1, "校验失败（文件可能损坏）：a.txt"},
    };
    const std::vector<std::string> all = names_of(source("henc.7z"), "secret");
    ASSERT_FALSE(all.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> names = c.password || c.src.volumes.front().find("henc") != std::string::npos
                                             ? names_of(c.src, c.password.value_or("secret"))
                                             : names_of(c.src, std::nullopt);
        if (names.empty()) names = all;
        vl::OpContext ctx;
        auto tested = test_walk(c.src, names, c.password, ctx, false);
        auto decoded = test_walk(c.src, names, c.password, ctx, true);
        ASSERT_TRUE(tested) << tested.error();
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(tested->errors, decoded->errors);
        EXPECT_EQ(tested->ok, decoded->ok);
        EXPECT_EQ(tested->failed, decoded->failed);
        ASSERT_EQ(tested->wrong_password.size(), decoded->wrong_password.size());
        EXPECT_EQ(tested->failed, c.failed);
        EXPECT_EQ(tested->ok + tested->failed,
                  std::count_if(names.begin(), names.end(), [](const std::string& n) { return !n.ends_with('/'); }));
        if (c.failed > 0) {
            EXPECT_NE(std::find(tested->errors.begin(), tested->errors.end(), c.line), tested->errors.end()) << c.line;
        }
        // In one pass with no names given, every entry as if listed and asked for.
        auto once = sz::test(c.src, c.password, ctx);
        ASSERT_TRUE(once) << once.error();
        EXPECT_EQ(once->errors, tested->errors);
        EXPECT_EQ(once->ok, tested->ok);
        EXPECT_EQ(once->failed, tested->failed);
        EXPECT_EQ(once->wrong_password.size(), tested->wrong_password.size());
    }
    // Names encrypted, a wrong password or none: the walk cannot start, and
    // says why alike.
    for (const std::optional<std::string>& pw : {std::optional<std::string>("wrong"), std::optional<std::string>()}) {
        vl::OpContext ctx;
        auto tested = test_walk(source("henc.7z"), all, pw, ctx, false);
        auto decoded = test_walk(source("henc.7z"), all, pw, ctx, true);
        auto once = sz::test(source("henc.7z"), pw, ctx);
        ASSERT_FALSE(tested);
        ASSERT_FALSE(decoded);
        ASSERT_FALSE(once);
        EXPECT_EQ(once.error(), tested.error());
        EXPECT_EQ(tested.error().kind, pw ? vl::FailureKind::wrong_password : vl::FailureKind::names_encrypted);
        EXPECT_EQ(tested.error().kind, decoded.error().kind);
        EXPECT_EQ(tested.error().text, decoded.error().text);
    }
}

// A helper killed while the library tests a large entry: progress moved
// through it (no bytes of it come, only records of how far the archive was
// read), and the entry's line is the one decoding gives.
TEST_F(SevenZip, AHelperKilledMidTestLeavesTheLineDecodingLeaves) {
    TempDir d;
    // Text of random letters: LZMA decodes it slowly enough that the
    // helper is still at it when killed.
    sh(d.path(), "mkdir s && echo first > s/a.txt && base64 -w0 /dev/urandom | head -c 64000000 > s/big.bin"
                 " && (cd s && 7z a -bd -y -mx1 ../k.7z a.txt big.bin >/dev/null)");
    sz::Source src;
    src.volumes = {d.str("k.7z")};
    for (const bool decoding : {false, true}) {
        SCOPED_TRACE(decoding ? "decoding" : "testing");
        std::atomic<bool> killed{false};
        vl::OpContext ctx = killing_helpers(killed, "big.bin", 16000000);
        auto r = test_walk(src, {"a.txt", "big.bin"}, std::nullopt, ctx, decoding);
        ASSERT_TRUE(killed);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->errors, std::vector<std::string>{"解压组件意外退出：big.bin"});
        EXPECT_EQ(r->ok, 1u);
        EXPECT_TRUE(helpers().empty());
    }
}

TEST_F(SevenZip, TheConfinedHelperIsStoppedWhenItCreatesAFile) {
    TempDir d;
    const std::string target = d.str("escaped.txt");
    // Five zero bytes: no password. The helper confines itself, then tries
    // to create the file; the shell reports a process ended by SIGSYS.
    const auto r = vltest::run_shell("printf '\\000\\000\\000\\000\\000' | VORLA_7Z_HELPER_TRY_OPEN='" + target + "' '" +
                                     std::string(VL_7Z_HELPER) + "' list /usr/lib/p7zip/7z.so 7z 0 1 3<'" +
                                     at("solid.7z").string() + "' >/dev/null; echo $?");
    EXPECT_EQ(r.out, std::to_string(128 + SIGSYS));
    EXPECT_FALSE(fs::exists(target));
    // Updating (the old archive on 3, the new one on 4), after the
    // password and an empty plan: level 5, no encrypted names, 1 thread.
    const auto u = vltest::run_shell("printf '\\000\\000\\000\\000\\000\\005\\000\\001\\000\\000\\000"
                                     "\\000\\000\\000\\000' | VORLA_7Z_HELPER_TRY_OPEN='" + target + "' '" +
                                     std::string(VL_7Z_HELPER) + "' update /usr/lib/p7zip/7z.so 7z 0 2 3<'" +
                                     at("solid.7z").string() + "' 4>'" + d.str("new.7z") + "' >/dev/null; echo $?");
    EXPECT_EQ(u.out, std::to_string(128 + SIGSYS));
    EXPECT_FALSE(fs::exists(target));
    const std::string empty_plan = "printf '\\000\\000\\000\\000\\000\\005\\000\\001\\000\\000\\000"
                                   "\\000\\000\\000\\000' | '";
    // Without the switch, the update of every item to none writes an empty archive.
    const auto emptied = vltest::run_shell(empty_plan + std::string(VL_7Z_HELPER) + "' update /usr/lib/p7zip/7z.so 7z 0 2 3<'" +
                                           at("solid.7z").string() + "' 4>'" + d.str("new.7z") + "' >/dev/null; echo $?");
    EXPECT_EQ(emptied.out, "0");
    EXPECT_EQ(vltest::run_shell("7z t '" + d.str("new.7z") + "' >/dev/null").exit_code, 0);
    // The same helper without the switch lists the archive.
    const auto ok = vltest::run_shell("printf '\\000\\000\\000\\000\\000' | '" + std::string(VL_7Z_HELPER) +
                                      "' list /usr/lib/p7zip/7z.so 7z 0 1 3<'" + at("solid.7z").string() +
                                      "' >/dev/null; echo $?");
    EXPECT_EQ(ok.out, "0");
}

// Ours, opened by the 7z tool: every level, with and without a password
// and encrypted names; the tool's test passes, the names show only where
// they are not encrypted, and `7z x` gives the sources back byte for byte.
TEST_F(SevenZip, OursOpenIn7zAtEveryLevel) {
    struct Case {
        vl::Level level;
        std::optional<std::string> password;
        bool encrypt_names;
        const char* method;  // in `7z l -slt`
    };
    const Case cases[] = {
        {vl::Level::kFast, std::nullopt, false, "LZMA2"},
        {vl::Level::kNormal, std::nullopt, false, "LZMA2"},
        {vl::Level::kSmallest, std::nullopt, false, "LZMA2"},
        {vl::Level::kNormal, "p w 密码", true, "7zAES"},
        {vl::Level::kNormal, "p w 密码", false, "7zAES"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.level)) + " " + c.password.value_or("-") +
                     (c.encrypt_names ? " names encrypted" : ""));
        TempDir d;
        vl::OpContext ctx;
        const std::string out = d.str("ours.7z");
        auto r = sz::create({at("src").string()}, out, c.password, c.encrypt_names, c.level, ctx);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->total_compressed, fs::file_size(out));
        const std::string pw = c.password ? " '-p" + *c.password + "'" : "";
        sh(d.path(), "7z t -bd" + pw + " ours.7z >/dev/null");
        sh(d.path(), "7z l -slt -bd" + pw + " ours.7z | grep -q 'Method = .*" + c.method + "'");
        sh(d.path(), "7z l -slt -bd" + pw + " ours.7z | grep -q 'Solid = +'");
        const auto bare = vltest::run_shell("cd '" + d.str() + "' && 7z l -bd -p ours.7z 2>&1");
        EXPECT_EQ(bare.out.find("src/sub/名字.txt") == std::string::npos, c.encrypt_names) << bare.out;
        TempDir x;
        sh(x.path(), "7z x -bd -y" + pw + " '" + out + "' >/dev/null");
        // Links inside a source are packed as the files they name.
        auto want = files_below(at("src"));
        want["link"] = want["a.txt"];
        auto got = files_below(x.path() / "src");
        EXPECT_EQ(got, want);
        EXPECT_TRUE(fs::is_directory(x.path() / "src/sub/空"));
    }
}

TEST_F(SevenZip, ACancelledCreateLeavesNothing) {
    TempDir d;
    vltest::write_file(d.path() / "old.7z", "old");
    std::atomic<bool> cancel{false};
    vl::OpContext ctx([&](const vl::Progress& p) { if (p.done > 0) cancel = true; }, &cancel,
                      std::chrono::milliseconds(0));
    auto r = sz::create({at("src").string()}, d.str("old.7z"), std::nullopt, false, vl::Level::kNormal, ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, vl::FailureKind::cancelled);
    EXPECT_EQ(files_below(d.path()), (std::map<std::string, std::string>{{"old.7z", "old"}}));
    EXPECT_TRUE(helpers().empty());
}

// A stand-in for the helper, in Python: the body speaks the pipe's frames
// through frame(type, payload) and picks its case from FAKE_CASE.
static std::string fake_helper(std::string_view body) {
    return std::string("#!") + VL_SYSTEM_PYTHON + R"(
import os, struct, sys
case = os.environ['FAKE_CASE']
sys.stdin.buffer.read(5)
out = sys.stdout.buffer
def frame(t, payload): out.write(t + struct.pack('<I', len(payload)) + payload); out.flush()
)" + std::string(body);
}

// A helper that breaks the protocol (a decoder gone wrong, or taken over)
// is ended, and its records are not taken: the entry or the walk fails with
// the helper's line and nothing is written.
TEST_F(SevenZip, AHelperThatBreaksTheProtocolIsStopped) {
    TempDir d;
    const std::string script = fake_helper(R"(
def entry(name, size):
    frame(b'E', struct.pack('<IBQQIqQH', 0, 16, size, 0, 0, 0, 0, 0) + name)
frame(b'C', struct.pack('<I', 1))
if case == 'garbage': frame(b'Q', b'')
elif case == 'huge': out.write(b'E' + struct.pack('<I', 0xFFFFFFF0)); out.flush()
elif case == 'overlong':
    entry(b'f', 3)
    if sys.argv[1] == 'walk': sys.stdin.buffer.read(1)
    frame(b'D', struct.pack('<Q', 0) + b'0123456789')
elif case == 'bad_entry': frame(b'E', b'\x00\x01')
if case != 'exit': sys.stdin.buffer.read()
)");
    vltest::write_file(d.path() / "fake", script);
    fs::permissions(d.path() / "fake", fs::perms::owner_all);
    struct Case {
        const char* name;
        const char* whole;  // the command's failure, or null
        const char* line;   // else the one line
    };
    const Case cases[] = {
        {"garbage", "解压组件意外退出：solid.7z", nullptr},
        {"huge", "解压组件意外退出：solid.7z", nullptr},
        {"bad_entry", "解压组件意外退出：solid.7z", nullptr},
        {"exit", "解压组件意外退出：solid.7z", nullptr},
        {"overlong", nullptr, "解压组件意外退出：f"},
    };
    ::setenv("VORLA_7Z_HELPER", d.str("fake").c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("FAKE_CASE", c.name, 1);
        TempDir out;
        vl::OpContext ctx;
        auto r = sz::extract(source("solid.7z"), {"f"}, out.str(), std::nullopt, ctx, vl::OnConflict::kOverwrite);
        if (c.whole) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, c.whole);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->errors, std::vector<std::string>{c.line});
        }
        EXPECT_TRUE(files_below(out.path()).empty());
        auto listed = sz::list(source("solid.7z"), std::nullopt);
        EXPECT_FALSE(listed && c.whole);
    }
    ::unsetenv("VORLA_7Z_HELPER");
    ::unsetenv("FAKE_CASE");
}

// A test in one pass tells the helper at the first entry to decide every
// later one itself ('A'), takes a folder, a name that would leave the
// output folder and files as a listing would have asked for them, and
// counts damage that ends the walk, after which nothing is known, as one
// failure.
TEST_F(SevenZip, ATestInOnePassAsksForEveryEntry) {
    TempDir d;
    const std::string script = fake_helper(R"(
def entry(name, flags=16, size=3):
    frame(b'E', struct.pack('<IBQQIqQH', 0, flags, size, 0, 0, 0, 0, 0) + name)
def ok(): frame(b'R', struct.pack('<iQ', 0, 0))
frame(b'C', struct.pack('<I', 5))
if sys.stdin.buffer.read(1) != b'T': sys.exit(1)
entry(b'dir', 1, 0)
if sys.stdin.buffer.read(1) != b'A': sys.exit(1)
entry(b'dir/a'); ok()
entry(b'../up'); ok()
entry(b'b'); ok()
if case == 'cut': frame(b'F', struct.pack('<Bi', 5, 0))
else:
    entry(b'c'); ok()
    frame(b'Z', b'')
sys.stdin.buffer.read()
)");
    vltest::write_file(d.path() / "fake", script);
    fs::permissions(d.path() / "fake", fs::perms::owner_all);
    struct Case {
        const char* name;
        std::uint64_t ok, failed;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"whole", 3, 1, {"路径不安全，已跳过：../up"}},
        {"cut", 2, 2, {"路径不安全，已跳过：../up", "b：数据损坏，之后的条目无法读取"}},
    };
    ::setenv("VORLA_7Z_HELPER", d.str("fake").c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("FAKE_CASE", c.name, 1);
        vl::OpContext ctx;
        auto r = sz::test(source("solid.7z"), std::nullopt, ctx);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->ok, c.ok);
        EXPECT_EQ(r->failed, c.failed);
        EXPECT_EQ(r->errors, c.lines);
    }
    ::unsetenv("VORLA_7Z_HELPER");
    ::unsetenv("FAKE_CASE");
}

// Some of the entries: the helper is handed the requested names and
// decides each entry itself, so exactly those come out, whatever comes
// before, between and after them in the archive (a link, a folder, the
// rest of a solid block), and a name the archive lacks still gets its line.
TEST_F(SevenZip, ARequestForSomeEntriesWritesExactlyThose) {
    struct Case {
        const char* archive;
        std::optional<std::string> password;
        std::vector<std::string> names;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"solid.7z", std::nullopt, {"sub/名字.txt"}, {}},
        {"solid.7z", std::nullopt, {"link", "b.bin"}, {}},
        {"solid.7z", std::nullopt, {"prog", "nothing", "a.txt"}, {"压缩包中不存在：nothing"}},
        {"henc.7z", "secret", {"empty", "b.bin"}, {}},
        {"enc.7z", std::nullopt, {"a.txt", "empty"}, {"a.txt：需要密码"}},
        {"d64.zip", std::nullopt, {"b.bin", "sub/名字.txt"}, {}},
        {"split.7z.001", std::nullopt, {"prog"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.archive) + " " + c.names.front());
        TempDir out;
        vl::OpContext ctx;
        auto r = sz::extract(source(c.archive), c.names, out.str(), c.password, ctx, vl::OnConflict::kOverwrite);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->errors, c.lines);
        std::map<std::string, std::string> want;
        const auto all = files_below(at("src"));
        for (const std::string& n : c.names) {
            const bool failed = std::any_of(c.lines.begin(), c.lines.end(), [&](const std::string& l) {
                return l.find(n) != std::string::npos;
            });
            if (all.contains(n) && !failed) want.emplace(n, all.at(n));
        }
        EXPECT_EQ(files_below(out.path()), want);
    }
}

// A helper that decides against the names it was given: data it sends for
// an entry not asked for is passed over, an asked entry it sends nothing
// for gets a line, and nothing of either is written.
TEST_F(SevenZip, AHelperDecidingAgainstItsListIsNotBelieved) {
    TempDir d;
    const std::string script = fake_helper(R"(
def entry(name, size):
    frame(b'E', struct.pack('<IBQQIqQH', 0, 16, size, 0, 0, 0, 0, 0) + name)
def data(b): frame(b'D', struct.pack('<Q', 0) + b)
def ok(): frame(b'R', struct.pack('<iQ', 0, 0))
frame(b'C', struct.pack('<I', 3))
if sys.stdin.buffer.read(1) != b'X': sys.exit(1)
entry(b'g', 3)
if sys.stdin.buffer.read(1) != b'L': sys.exit(1)
if case == 'unasked': data(b'ggg'); ok()
entry(b'f', 3)
if case != 'withheld': data(b'fff'); ok()
entry(b'h', 3)
data(b'hhh'); ok()
frame(b'Z', b'')
sys.stdin.buffer.read()
)");
    vltest::write_file(d.path() / "fake", script);
    fs::permissions(d.path() / "fake", fs::perms::owner_all);
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::map<std::string, std::string> files;
    };
    const Case cases[] = {
        {"unasked", {}, {{"f", "fff"}}},
        {"withheld", {"数据损坏：f"}, {}},
    };
    ::setenv("VORLA_7Z_HELPER", d.str("fake").c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("FAKE_CASE", c.name, 1);
        TempDir out;
        vl::OpContext ctx;
        auto r = sz::extract(source("solid.7z"), {"f"}, out.str(), std::nullopt, ctx, vl::OnConflict::kOverwrite);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->errors, c.lines);
        EXPECT_EQ(files_below(out.path()), c.files);
    }
    ::unsetenv("VORLA_7Z_HELPER");
    ::unsetenv("FAKE_CASE");
}

// What a broken or hostile helper can send: each frame is refused before
// anything is taken from it.
TEST(SevenZipProtocol, MalformedRecordsAreRefused) {
    using Head = std::array<std::uint8_t, sz::kFrameHeader>;
    auto head = [](char type, std::uint32_t len) {
        return Head{static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                    static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
    };
    struct HeadCase {
        const char* what;
        Head h;
        bool ok;
    };
    const HeadCase heads[] = {
        {"unknown type", head('Q', 0), false},
        {"data at its limit", head('D', sz::kMaxData + 8), true},
        {"data past its limit", head('D', sz::kMaxData + 9), false},
        {"length near 4 GiB", head('E', 0xFFFFFFFFu), false},
        {"an end that carries bytes", head('Z', 1), false},
        {"a count", head('C', 4), true},
    };
    for (const HeadCase& c : heads) EXPECT_EQ(sz::parse_head(c.h).has_value(), c.ok) << c.what;

    sz::EntryRecord e;
    e.index = 7;
    e.flags = sz::kFlagEncrypted | sz::kFlagHasSize;
    e.size = 1234;
    e.method = "LZMA2:24 7zAES";
    e.name = "目录/文件.txt";
    const auto frame = sz::frame_entry(e);
    const std::span<const std::uint8_t> payload(frame.data() + sz::kFrameHeader, frame.size() - sz::kFrameHeader);
    const auto back = sz::parse_entry(payload);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, e.name);
    EXPECT_EQ(back->method, e.method);
    EXPECT_EQ(back->size, e.size);
    // Cut anywhere inside the fixed fields or the method: refused.
    for (std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{sz::kEntryFixed - 1}, std::size_t{sz::kEntryFixed + 5}})
        EXPECT_FALSE(sz::parse_entry(payload.first(n))) << n;
    // A method length that claims more than is there.
    std::vector<std::uint8_t> bad(payload.begin(), payload.end());
    bad[sz::kEntryFixed - 2] = 0xFF;
    bad[sz::kEntryFixed - 1] = 0xFF;
    EXPECT_FALSE(sz::parse_entry(bad));
    // A fault number the helper does not have, and results of odd lengths.
    EXPECT_FALSE(sz::parse_fatal(std::vector<std::uint8_t>{99, 0, 0, 0, 0}));
    EXPECT_TRUE(sz::parse_fatal(std::vector<std::uint8_t>{3, 0, 0, 0, 0}));
    EXPECT_FALSE(sz::parse_result(std::vector<std::uint8_t>(11)));
    EXPECT_FALSE(sz::parse_result(std::vector<std::uint8_t>(13)));
    EXPECT_FALSE(sz::parse_data(std::vector<std::uint8_t>(7)));
}

}  // namespace
