// What arch_create writes in the tar family is what GNU tar and bsdtar read
// back (content, modes, times, symbolic and hard links, empty folders);
// volume sets open in 7-Zip and in this program, and replace an older set
// whole; arch_test checks every entry without writing one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/io/volumes.hpp"
#include "engine.hpp"
#include "support/support.hpp"

namespace {

namespace fs = vltest::fs;
using vltest::TempDir;
namespace eng = vl::engine;

std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

void set_time(const fs::path& p, std::int64_t t) {
    const struct timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The tree every tar case packs: a file with a non-ASCII name, an empty
// file, a large file of noise, an empty folder, a folder of mode 0750, a
// file of mode 0640, a link inside and a hard link, each with its own time.
struct Tree {
    explicit Tree(const fs::path& root) : top(root / "项目") {
        vltest::write_file(top / "说明.txt", "第一行\nsecond line\n");
        vltest::write_file(top / "empty.dat", "");
        vltest::write_file(top / "sub" / "noise.bin", noise(700000, 7));
        fs::create_directories(top / "空文件夹");
        fs::create_symlink("../说明.txt", top / "sub" / "link");
        fs::create_hard_link(top / "sub" / "noise.bin", top / "twin.bin");
        ::chmod((top / "说明.txt").c_str(), 0640);
        ::chmod((top / "sub").c_str(), 0750);
        set_time(top / "说明.txt", 1500000000);
        set_time(top / "sub" / "noise.bin", 1600000000);
        set_time(top / "sub" / "link", 1400000000);
        set_time(top / "空文件夹", 1300000000);
        set_time(top / "sub", 1200000000);
    }
    fs::path top;
};

struct Stat {
    struct stat st{};
    explicit Stat(const fs::path& p) { EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p; }
};

// `out` holds what a reader extracted of Tree; every fact Tree set is checked.
void expect_tree(const fs::path& out, const char* reader) {
    SCOPED_TRACE(reader);
    const fs::path t = out / "项目";
    const std::map<std::string, std::string> want = {
        {"empty.dat", ""},
        {"sub/link", "-> ../说明.txt"},
        {"sub/noise.bin", noise(700000, 7)},
        {"twin.bin", noise(700000, 7)},
        {"说明.txt", "第一行\nsecond line\n"},
    };
    EXPECT_EQ(vltest::files_and_links(t), want);
    EXPECT_TRUE(fs::is_directory(t / "空文件夹"));
    EXPECT_EQ(Stat(t / "说明.txt").st.st_mode & 07777, 0640u);
    EXPECT_EQ(Stat(t / "sub").st.st_mode & 07777, 0750u);
    EXPECT_EQ(Stat(t / "说明.txt").st.st_mtime, 1500000000);
    EXPECT_EQ(Stat(t / "sub" / "noise.bin").st.st_mtime, 1600000000);
    EXPECT_EQ(Stat(t / "sub" / "link").st.st_mtime, 1400000000);
    EXPECT_EQ(Stat(t / "空文件夹").st.st_mtime, 1300000000);
    EXPECT_EQ(Stat(t / "sub").st.st_mtime, 1200000000);
    // One file with two names, as it was packed.
    EXPECT_EQ(Stat(t / "twin.bin").st.st_ino, Stat(t / "sub" / "noise.bin").st.st_ino);
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(TarWrite, EachKindReadsBackWholeInGnuTarAndBsdtar) {
    struct Case {
        const char* format;
        const char* magic;  // the first bytes of the file: which codec wrote it
    };
    const Case cases[] = {
        {"tar", nullptr}, {"tar.gz", "\x1f\x8b"}, {"tar.xz", "\xfd" "7zXZ"}, {"tar.zst", "\x28\xb5\x2f\xfd"}};
    TempDir dir;
    const Tree tree(dir.path() / "src");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const fs::path out = dir.path() / (std::string("a.") + c.format);
        vl::OpContext ctx;
        eng::CreateArgs args;
        args.sources = {tree.top.string()};
        args.out_path = out.string();
        args.format = *eng::pack_format_from(c.format);
        auto r = eng::arch_create(args, ctx);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->out_path, out.string());
        EXPECT_EQ(r->count, 6u);  // 3 files, a link, a hard link and the empty folder
        EXPECT_EQ(r->total_compressed, fs::file_size(out));
        if (c.magic != nullptr) {
            EXPECT_EQ(vltest::read_file(out).substr(0, std::string(c.magic).size()), c.magic);
        }
        const fs::path gnu = dir.path() / "gnu" / c.format, bsd = dir.path() / "bsd" / c.format;
        fs::create_directories(gnu);
        fs::create_directories(bsd);
        auto g = vltest::run_shell("tar -xf " + q(out) + " -C " + q(gnu) + " 2>&1");
        ASSERT_EQ(g.exit_code, 0) << g.out;
        auto b = vltest::run_shell("bsdtar -xf " + q(out) + " -C " + q(bsd) + " 2>&1");
        ASSERT_EQ(b.exit_code, 0) << b.out;
        expect_tree(gnu, "GNU tar");
        expect_tree(bsd, "bsdtar");
        // And the compressed stream passes its own codec's check.
        const std::string check = c.magic == nullptr              ? "tar -tf "
                                  : std::string(c.format) == "tar.gz" ? "gzip -t "
                                  : std::string(c.format) == "tar.xz" ? "xz -t "
                                                                      : "zstd -qt ";
        auto t = vltest::run_shell(check + q(out) + " 2>&1 >/dev/null");
        EXPECT_EQ(t.exit_code, 0) << t.out;
    }
}

// Content of many of zstd's jobs (2 MiB each at the normal level), text
// that refers back across their edges and noise between: the one frame
// they make reads back whole in both tars and passes zstd's own check.
TEST(TarWrite, ZstdOfManyJobsReadsBackWhole) {
    TempDir dir;
    std::string text;
    for (int i = 0; text.size() < (9u << 20); ++i) text += "第 " + std::to_string(i % 5000) + " 行 line of text\n";
    vltest::write_file(dir.path() / "src" / "text.txt", text);
    vltest::write_file(dir.path() / "src" / "noise.bin", noise(3u << 20, 17));
    vltest::write_file(dir.path() / "src" / "z" / "more.txt", text.substr(0, 5u << 20));
    const auto want = vltest::files_and_links(dir.path() / "src");
    for (const vl::Level level : {vl::Level::kFast, vl::Level::kNormal}) {
        SCOPED_TRACE(static_cast<int>(level));
        const fs::path out = dir.path() / "a.tar.zst";
        vl::OpContext ctx;
        eng::CreateArgs args;
        args.sources = {dir.str("src")};
        args.out_path = out.string();
        args.format = eng::PackFormat::kTarZst;
        args.level = level;
        auto r = eng::arch_create(args, ctx);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_LT(r->total_compressed, (12u << 20));  // the text compressed
        const fs::path gnu = dir.path() / "gnu", bsd = dir.path() / "bsd";
        fs::remove_all(gnu);
        fs::remove_all(bsd);
        fs::create_directories(gnu);
        fs::create_directories(bsd);
        auto g = vltest::run_shell("tar -I zstd -xf " + q(out) + " -C " + q(gnu) + " 2>&1");
        ASSERT_EQ(g.exit_code, 0) << g.out;
        auto b = vltest::run_shell("bsdtar -xf " + q(out) + " -C " + q(bsd) + " 2>&1");
        ASSERT_EQ(b.exit_code, 0) << b.out;
        EXPECT_EQ(vltest::files_and_links(gnu / "src"), want);
        EXPECT_EQ(vltest::files_and_links(bsd / "src"), want);
        auto t = vltest::run_shell("zstd -qt " + q(out) + " 2>&1");
        EXPECT_EQ(t.exit_code, 0) << t.out;
    }
}

// An output written into the folder it packs is not packed into itself:
// the one file, made before the walk meets it, nor volumes made as it goes.
TEST(TarWrite, AnOutputInsideItsSourceIsLeftOut) {
    struct Case {
        const char* out;  // below src
        std::uint64_t volume_size;
    };
    const Case cases[] = {{"a.tar.zst", 0}, {"z/v.tar", 65536}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        TempDir dir;
        const fs::path src = dir.path() / "src";
        vltest::write_file(src / "a.bin", noise(300000, 21));
        vltest::write_file(src / "z" / "b.txt", "b");
        const auto want = vltest::files_and_links(src);
        vl::OpContext ctx;
        eng::CreateArgs args;
        args.sources = {src.string()};
        args.out_path = (src / c.out).string();
        args.format = *eng::pack_format_from(c.volume_size ? "tar" : "tar.zst");
        args.volume_size = c.volume_size;
        auto r = eng::arch_create(args, ctx);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->count, 2u);
        EXPECT_EQ(r->volumes > 1, c.volume_size != 0);
        const std::string whole = c.volume_size ? "cat " + q(args.out_path) + ".0* | " : "zstd -dc " + q(args.out_path) + " | ";
        const fs::path x = dir.path() / "x";
        fs::create_directories(x);
        auto t = vltest::run_shell(whole + "tar -xf - -C " + q(x) + " 2>&1");
        ASSERT_EQ(t.exit_code, 0) << t.out;
        const auto got = vltest::files_and_links(x / "src");
        const auto names = [](const std::map<std::string, std::string>& m) {
            std::vector<std::string> out;
            for (const auto& [name, content] : m) out.push_back(name);
            return out;
        };
        EXPECT_EQ(names(got), names(want));
        EXPECT_TRUE(got == want);
    }
}

TEST(TarWrite, PasswordIsRefusedAndNothingIsWritten) {
    TempDir dir;
    vltest::write_file(dir.path() / "a.txt", "a");
    vl::OpContext ctx;
    eng::CreateArgs args;
    args.sources = {dir.str("a.txt")};
    args.out_path = dir.str("a.tar.gz");
    args.format = eng::PackFormat::kTarGz;
    args.password = "secret";
    auto r = eng::arch_create(args, ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, vl::FailureKind::invalid_argument);
    EXPECT_FALSE(fs::exists(dir.path() / "a.tar.gz"));
}

// Sizes around a volume's boundary: less than one volume, exactly one, one
// byte past it, several.
TEST(Volumes, WriterCutsAtTheSizeAndReplacesAnOlderSetWhole) {
    constexpr std::uint64_t kVol = 1000;
    for (const std::size_t size : {0u, 999u, 1000u, 1001u, 4500u}) {
        SCOPED_TRACE(size);
        TempDir dir;
        const std::string out = dir.str("x.zip");
        // An older set of six volumes: the new one must leave none of it.
        for (std::size_t k = 1; k <= 6; ++k) vltest::write_file(vl::volume_name(out, k), "old");
        const std::string data = noise(size, 3);
        vl::VolumeWriter w(out, kVol);
        // Written in uneven pieces, the last of them again at its offset, as
        // a ZIP writer patches a header it wrote before.
        for (std::size_t at = 0; at < size; at += 333) {
            const std::size_t n = std::min<std::size_t>(333, size - at);
            ASSERT_TRUE(w.append({reinterpret_cast<const std::uint8_t*>(data.data()) + at, n}));
        }
        if (size > 10) {
            ASSERT_TRUE(w.write_at(size - 10, {reinterpret_cast<const std::uint8_t*>(data.data()) + size - 10, 10}));
        }
        auto first = w.commit();
        ASSERT_TRUE(first) << first.error().text;
        EXPECT_EQ(*first, out + ".001");
        const std::size_t n = size == 0 ? 1 : (size + kVol - 1) / kVol;
        std::string joined;
        for (std::size_t k = 1; k <= n; ++k) {
            const std::string v = vltest::read_file(vl::volume_name(out, k));
            EXPECT_EQ(v.size(), k < n ? kVol : size - (n - 1) * kVol) << k;
            joined += v;
        }
        EXPECT_EQ(joined, data);
        EXPECT_FALSE(fs::exists(vl::volume_name(out, n + 1)));
        std::size_t files = 0;
        for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
        EXPECT_EQ(files, n);  // no temporary, no old volume set aside
    }
}

TEST(Volumes, SetsRoundTripThrough7zAndThisProgram) {
    TempDir dir;
    const fs::path src = dir.path() / "资料";
    vltest::write_file(src / "a.bin", noise(300000, 11));
    vltest::write_file(src / "b" / "c.txt", std::string(50000, 'c'));
    const std::map<std::string, std::string> want = vltest::files_and_links(src);
    struct Case {
        const char* format;
        bool by_7z;  // 7z x of the first volume gives the files (not a tar to open again)
    };
    for (const Case c : {Case{"zip", true}, Case{"tar", true}, Case{"tar.zst", false}}) {
        SCOPED_TRACE(c.format);
        const std::string out = dir.str(std::string("set.") + c.format);
        vl::OpContext ctx;
        eng::CreateArgs args;
        args.sources = {src.string()};
        args.out_path = out;
        args.format = *eng::pack_format_from(c.format);
        args.volume_size = 65536;
        auto r = eng::arch_create(args, ctx);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->out_path, out + ".001");
        EXPECT_GE(r->volumes, 3u);
        EXPECT_TRUE(fs::exists(vl::volume_name(out, r->volumes)));
        EXPECT_FALSE(fs::exists(vl::volume_name(out, r->volumes + 1)));
        EXPECT_FALSE(fs::exists(out));
        if (c.by_7z) {
            const fs::path x = dir.path() / "7z" / c.format;
            auto s = vltest::run_shell("7z x -y -o" + q(x) + " " + q(r->out_path) + " 2>&1");
            ASSERT_EQ(s.exit_code, 0) << s.out;
            EXPECT_EQ(vltest::files_and_links(x / "资料"), want);
        }
        auto listed = eng::arch_list(eng::ListArgs{r->out_path, std::nullopt});
        ASSERT_TRUE(listed) << listed.error().text;
        eng::ExtractArgs x;
        x.path = r->out_path;
        for (const auto& e : *listed) x.names.push_back(e.name);
        x.out_dir = (dir.path() / "ours" / c.format).string();
        auto got = eng::arch_extract(x, ctx);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->failed, 0u) << (got->errors.empty() ? "" : got->errors.front());
        EXPECT_EQ(vltest::files_and_links(fs::path(x.out_dir) / "资料"), want);
    }
}

// Cancelled while the volumes are written, the set growing as the archive
// is packed: the older set stays whole and nothing is added beside it.
TEST(Volumes, CancelledMidSetLeavesTheOlderSet) {
    struct Case {
        const char* format;
        const char* phase;  // the reports after which the cancel comes
    };
    for (const Case c : {Case{"zip", "pack"}, Case{"tar.zst", "pack"}}) {
        SCOPED_TRACE(c.format);
        TempDir dir;
        vltest::write_file(dir.path() / "src" / "a.bin", noise(20u << 20, 13));
        const std::string out = dir.str(std::string("out/set.") + c.format);
        for (std::size_t k = 1; k <= 3; ++k) vltest::write_file(vl::volume_name(out, k), "old");
        std::atomic<bool> stop{false};
        std::uint64_t seen = 0;
        vl::OpContext ctx(
            [&](const vl::Progress& p) {
                if (p.phase == c.phase && p.done > (4u << 20)) {
                    seen = p.done;
                    stop = true;
                }
            },
            &stop, std::chrono::milliseconds(0));
        eng::CreateArgs args;
        args.sources = {dir.str("src")};
        args.out_path = out;
        args.format = *eng::pack_format_from(c.format);
        args.volume_size = 1u << 20;
        auto r = eng::arch_create(args, ctx);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, vl::FailureKind::cancelled);
        EXPECT_GT(seen, 0u);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir.path() / "out")) left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        const std::string leaf = fs::path(out).filename().string();
        EXPECT_EQ(left, (std::vector<std::string>{leaf + ".001", leaf + ".002", leaf + ".003"}));
        for (std::size_t k = 1; k <= 3; ++k) EXPECT_EQ(vltest::read_file(vl::volume_name(out, k)), "old");
    }
}

TEST(Volumes, AVlArchiveIsNeverCut) {
    TempDir dir;
    vltest::write_file(dir.path() / "a.txt", "a");
    vl::OpContext ctx;
    eng::CreateArgs args;
    args.sources = {dir.str("a.txt")};
    args.out_path = dir.str("a.vl");
    args.volume_size = 100;
    auto r = eng::arch_create(args, ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, vl::FailureKind::invalid_argument);
    EXPECT_FALSE(fs::exists(dir.path() / "a.vl.001"));
}

// ---- arch_test ----------------------------------------------------------------

// Flips one byte `from_end` bytes before the end of the entry `name`'s
// stored data in a ZIP made by zip(1) (found by its local header).
constexpr const char* kCorrupt = R"(
import struct, sys, zipfile
path, name = sys.argv[1], sys.argv[2]
info = zipfile.ZipFile(path).getinfo(name)
with open(path, "r+b") as f:
    f.seek(info.header_offset)
    head = f.read(30)
    n, e = struct.unpack("<HH", head[26:30])
    at = info.header_offset + 30 + n + e + info.compress_size // 2
    f.seek(at); b = f.read(1); f.seek(at); f.write(bytes([b[0] ^ 0x55]))
)";

TEST(ArchTest, GoodDamagedAndWrongPassword) {
    TempDir dir;
    const fs::path src = dir.path() / "d";
    vltest::write_file(src / "a.txt", std::string(20000, 'a') + "end");
    vltest::write_file(src / "b.bin", noise(40000, 5));
    vltest::write_file(src / "e" / "c.txt", "c");
    vltest::write_file(dir.path() / "corrupt.py", kCorrupt);
    const std::string cd = "cd " + q(dir.path()) + " && ";
    for (const char* line : {"zip -qr good.zip d", "cp good.zip bad.zip", "tar -cf good.tar d",
                             "tar --zstd -cf good.tar.zst d", "7z a -tzip -pSECRET -mem=AES256 locked.zip d >/dev/null",
                             "7z a -tzip -pSECRET -mem=ZipCrypto zc.zip d >/dev/null"}) {
        auto r = vltest::run_shell(cd + line + " 2>&1");
        ASSERT_EQ(r.exit_code, 0) << line << ": " << r.out;
    }
    auto r = vltest::run_shell(cd + VL_SYSTEM_PYTHON + " corrupt.py bad.zip d/b.bin 2>&1");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto before = vltest::files_and_links(dir.path());

    struct Case {
        const char* archive;
        std::optional<std::string> password;
        std::uint64_t ok, failed;
        std::vector<std::string> errors;  // exactly, or for damage: the one line, which names the entry
        std::size_t wrong_password;
    };
    const Case cases[] = {
        {"good.zip", std::nullopt, 3, 0, {}, 0},
        {"good.tar", std::nullopt, 3, 0, {}, 0},
        {"good.tar.zst", std::nullopt, 3, 0, {}, 0},
        {"bad.zip", std::nullopt, 2, 1, {"d/b.bin"}, 0},
        {"locked.zip", "SECRET", 3, 0, {}, 0},
        {"locked.zip", "wrong", 0, 3, {"d/a.txt：密码错误", "d/b.bin：密码错误", "d/e/c.txt：密码错误"}, 3},
        {"locked.zip", std::nullopt, 0, 3, {"d/a.txt：需要密码", "d/b.bin：需要密码", "d/e/c.txt：需要密码"}, 0},
        {"zc.zip", "wrong", 0, 3, {"d/a.txt：密码错误", "d/b.bin：密码错误", "d/e/c.txt：密码错误"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.archive) + " " + c.password.value_or("(none)"));
        vl::OpContext ctx;
        auto t = eng::arch_test(eng::TestArgs{dir.str(c.archive), c.password}, ctx);
        ASSERT_TRUE(t) << t.error().text;
        EXPECT_EQ(t->ok, c.ok);
        EXPECT_EQ(t->failed, c.failed);
        if (c.ok + c.failed == 3 && c.failed == 1) {
            ASSERT_EQ(t->errors.size(), 1u);
            EXPECT_NE(t->errors[0].find(c.errors[0]), std::string::npos) << t->errors[0];
        } else {
            EXPECT_EQ(t->errors, c.errors);
        }
        EXPECT_EQ(t->wrong_password.size(), c.wrong_password);
    }
    // Nothing was written anywhere near the archives.
    EXPECT_EQ(vltest::files_and_links(dir.path()), before);
}

TEST(ArchTest, CancelledBeforeTheFirstEntry) {
    TempDir dir;
    vltest::write_file(dir.path() / "d" / "a.txt", "a");
    ASSERT_EQ(vltest::run_shell("cd " + q(dir.path()) + " && zip -qr a.zip d").exit_code, 0);
    std::atomic<bool> stop{true};
    vl::OpContext ctx({}, &stop);
    auto t = eng::arch_test(eng::TestArgs{dir.str("a.zip"), std::nullopt}, ctx);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, vl::FailureKind::cancelled);
}

}  // namespace
