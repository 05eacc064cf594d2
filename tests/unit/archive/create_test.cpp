// Packing: the file list (walk order, links, names), the archive's exact
// layout against independently compressed entries, failures that leave no
// file behind, and round trips through listing and extraction.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "archive/raw.hpp"
#include "support/support.hpp"
#include "vl/create.hpp"
#include "vl/extract.hpp"
#include "base/io/read.hpp"
#include "vl/format.hpp"

namespace {

using vltest::TempDir;
namespace fs = std::filesystem;

std::string random_text(std::mt19937& rng, std::size_t n) {
    static const char words[][8] = {"alpha ", "beta ", "gamma ", "delta ", "\n", "42 ", "vl "};
    std::string s;
    while (s.size() < n) s += words[rng() % 7];
    s.resize(n);
    return s;
}

std::string random_bytes(std::mt19937& rng, std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

void make_sparse(const fs::path& p, std::uint64_t size) {
    { std::ofstream(p, std::ios::binary); }
    fs::resize_file(p, size);
}

// Entries of an archive file, parsed with the engine's reader.
struct Opened {
    vl::Bytes file;
    std::vector<vl::IndexEntry> entries;
    std::string data;
};

Opened open_archive(const std::string& path, std::optional<std::string_view> password = std::nullopt) {
    Opened o;
    auto bytes = vl::read_file_limited(path);
    EXPECT_TRUE(bytes) << bytes.error();
    o.file = *bytes;
    vl::Bytes work = o.file;
    auto parsed = vl::parse_archive(work, password);
    EXPECT_TRUE(parsed) << parsed.error();
    if (parsed) {
        o.entries = parsed->entries;
        o.data.assign(parsed->data.begin(), parsed->data.end());
    }
    return o;
}

std::vector<std::string> names_of(const std::vector<vl::IndexEntry>& entries) {
    std::vector<std::string> n;
    for (const auto& e : entries) n.push_back(e.name);
    return n;
}

TEST(ArchCreate, WalkOrderLinksAndNames) {
    TempDir t;
    const fs::path root = t.path() / "photos";
    vltest::write_file(root / "a.jpg", "jpeg");
    vltest::write_file(root / "sub" / "b.txt", "text");
    vltest::write_file(root / "sub" / "deeper" / "c.md", "# c");
    vltest::write_file(root / "z" / "back\\slash.txt", "bs");
    fs::create_directories(root / "empty");
    vltest::write_file(t.path() / "outside" / "o.txt", "outside");
    fs::create_symlink(t.path() / "outside" / "o.txt", root / "file_link.txt");  // counts as a file
    fs::create_symlink(t.path() / "outside", root / "dir_link");                // not descended
    fs::create_symlink(t.path() / "nowhere", root / "dangling");                // skipped
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);                      // neither: skipped
    vltest::write_file(t.path() / "notes" / "plan.md", "plan");

    // Expected order: depth first in the order the file system lists each
    // folder, a folder's contents right after it.
    std::vector<std::string> expected;
    std::function<void(const fs::path&, const std::string&)> visit = [&](const fs::path& dir, const std::string& rel) {
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            const std::string r = rel.empty() ? name : rel + "/" + name;
            if (e.is_symlink()) {
                if (fs::is_regular_file(e.path())) expected.push_back("photos/" + r);
            } else if (e.is_directory()) {
                visit(e.path(), r);
            } else if (e.is_regular_file()) {
                std::string n = "photos/" + r;
                std::replace(n.begin(), n.end(), '\\', '/');
                expected.push_back(n);
            }
        }
    };
    visit(root, "");
    expected.push_back("plan.md");
    expected.push_back("photos/empty/");  // empty folders follow every file

    const std::string out = t.str("out.vl");
    auto r = vl::arch_create({root.string(), t.str("notes/plan.md")}, out, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->count, expected.size());
    const Opened o = open_archive(out);
    EXPECT_EQ(names_of(o.entries), expected);
    for (const auto& e : o.entries) {
        if (e.name == "photos/a.jpg") {
            EXPECT_EQ(e.method, 1);
        } else if (e.name == "photos/sub/b.txt" || e.name == "plan.md") {
            EXPECT_EQ(e.method, 2);
        } else if (e.name == "photos/file_link.txt") {
            EXPECT_EQ(e.original_size, 7u);
        }
    }
    EXPECT_NE(std::find(expected.begin(), expected.end(), "photos/z/back/slash.txt"), expected.end());

    // A link to a folder given as a source is walked; a source without a last
    // component is named "folder".
    fs::create_symlink(root / "sub", t.path() / "sub_link");
    auto linked = vl::arch_create({t.str("sub_link"), (root / "sub" / "deeper" / "..").string()}, out, std::nullopt);
    ASSERT_TRUE(linked) << linked.error();
    const auto names = names_of(open_archive(out).entries);
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto& n) { return n.starts_with("sub_link/"); }), 2);
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto& n) { return n.starts_with("folder/"); }), 2);
}

TEST(ArchCreate, LayoutMatchesIndependentCompressionInListOrder) {
    // Many entries of all three methods and of mixed sizes, so the two
    // workers finish out of order; the archive must still be the sequential one.
    TempDir t;
    std::mt19937 rng(7);
    std::vector<std::string> contents;
    std::vector<std::string> sources;
    for (int i = 0; i < 60; ++i) {
        static const char* const ext[] = {".txt", ".bin", ".mp4", ".log"};
        const std::size_t size = (i % 9 == 0) ? 0 : (i % 13 == 0) ? 3'000'000 + rng() % 100'000 : rng() % 70'000;
        const std::string content = (i % 2) ? random_bytes(rng, size) : random_text(rng, size);
        const std::string path = t.str("in/f" + std::to_string(i) + ext[i % 4]);
        vltest::write_file(path, content);
        sources.push_back(path);
        contents.push_back(content);
    }
    const std::string out = t.str("a.vl");
    auto r = vl::arch_create(sources, out, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    const Opened o = open_archive(out);
    ASSERT_EQ(o.entries.size(), contents.size());
    std::uint64_t offset = 0, total_original = 0, name_bytes = 0;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const auto& e = o.entries[i];
        const std::string stored = e.method == 0 ? contents[i] : vltest::deflate(contents[i], e.method == 2 ? 9 : 1);
        EXPECT_EQ(e.name, "f" + std::to_string(i) + std::string(fs::path(sources[i]).extension()));
        EXPECT_EQ(e.method, std::string_view(".mp4") == fs::path(sources[i]).extension() ? 0
                            : fs::path(sources[i]).extension() == ".bin"                ? 1
                                                                                         : 2);
        EXPECT_EQ(e.offset, offset) << i;
        EXPECT_EQ(e.original_size, contents[i].size()) << i;
        EXPECT_EQ(e.crc32, vltest::crc(contents[i])) << i;
        ASSERT_EQ(e.compressed_size, stored.size()) << i;
        EXPECT_TRUE(o.data.compare(offset, stored.size(), stored) == 0) << "entry " << i;
        offset += stored.size();
        total_original += contents[i].size();
        name_bytes += e.name.size();
    }
    EXPECT_EQ(o.data.size(), offset);
    EXPECT_EQ(r->total_compressed, offset);
    EXPECT_EQ(r->total_original, total_original);
    EXPECT_EQ(o.file.size(), offset + 40 + 31 * contents.size() + name_bytes);

    // The same input packed again gives the same file, byte for byte.
    auto again = vl::arch_create(sources, t.str("b.vl"), std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_TRUE(vltest::read_file(out) == vltest::read_file(t.str("b.vl")));
}

TEST(ArchCreate, FirstFailingFileInListOrderDecides) {
    // Two different failures behind many good files: whichever comes first in
    // the list is reported, and no archive (nor temporary) appears.
    TempDir t;
    std::mt19937 rng(3);
    std::vector<std::string> good;
    for (int i = 0; i < 12; ++i) {
        const std::string p = t.str("g" + std::to_string(i) + ".bin");
        vltest::write_file(p, random_bytes(rng, 200'000));
        good.push_back(p);
    }
    // A regular file that even root cannot open for reading (mode 0200).
    const std::string no_open = "/proc/sys/vm/drop_caches";
    const std::string io_error = "/proc/self/mem";  // a regular file whose reading fails with EIO
    const std::string open_msg = "无法打开文件：Permission denied (os error 13)";
    const std::string read_msg = "读取失败：Input/output error (os error 5)";

    // Sealed archives are built in memory, plain ones stream into the file
    // system while later files are compressed: neither leaves a trace, not
    // even the folders that were to hold the archive.
    for (const std::optional<std::string>& password : {std::optional<std::string>("pw"), std::optional<std::string>()})
        for (const auto& [tail, message] : {std::pair{std::vector{no_open, io_error}, open_msg},
                                            std::pair{std::vector{io_error, no_open}, read_msg}}) {
            std::vector<std::string> sources = good;
            sources.insert(sources.begin() + 5, tail[0]);
            sources.push_back(tail[1]);
            const std::string out = t.str("new/deep/out.vl");
            auto r = vl::arch_create(sources, out, password);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), message);
            EXPECT_FALSE(fs::exists(t.path() / "new"));
        }
}

TEST(ArchCreate, CollectionFailures) {
    TempDir t;
    vltest::write_file(t.path() / "ok.txt", "x");
    fs::create_directories(t.path() / "empty" / "inner");
    fs::create_symlink(t.path() / "nowhere", t.path() / "dangling");
    ASSERT_EQ(::mkfifo(t.str("fifo").c_str(), 0600), 0);
    const std::string out = t.str("out.vl");
    vltest::write_file(out, "old");
    struct Case {
        std::vector<std::string> sources;
        std::string message;
    } cases[] = {
        {{t.str("ok.txt"), t.str("missing")}, "路径不存在：" + t.str("missing")},
        {{t.str("dangling"), t.str("ok.txt")}, "路径不存在：" + t.str("dangling")},
        {{std::string("a\0b", 3)}, std::string("路径不存在：a\0b", std::string("路径不存在：").size() + 3)},
        // A tree of empty folders is packed (VlFolders.PackListExtractKeepsTheTree).
        {{}, "没有可压缩的文件"},
        {{t.str("fifo")}, "没有可压缩的文件"},  // neither file nor folder: skipped
    };
    for (const auto& c : cases) {
        auto r = vl::arch_create(c.sources, out, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.message);
        EXPECT_EQ(vltest::read_file(out), "old");
    }
    // The write itself fails: a folder stands where the archive's parent should be.
    auto blocked = vl::arch_create({t.str("ok.txt")}, t.str("ok.txt/sub/out.vl"), std::nullopt);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().text.starts_with("创建目录失败：")) << blocked.error();
}

TEST(ArchCreate, RoundTripPlainAndSealed) {
    TempDir t;
    std::mt19937 rng(11);
    const fs::path src = t.path() / "src";
    std::map<std::string, std::string> files = {
        {"docs/readme.md", random_text(rng, 5000)},
        {"docs/深层/说明.txt", "中文内容"},
        {"docs/empty.txt", ""},
        {"docs/empty.mp4", ""},
        {"big.bin", random_bytes(rng, 3 << 20)},
        {"big.log", random_text(rng, 4 << 20)},
    };
    for (const auto& [rel, content] : files) vltest::write_file(src / rel, content);
    vltest::write_file(t.path() / "a" / "x.txt", "first x");
    vltest::write_file(t.path() / "b" / "x.txt", "second x");
    const std::string bad_name = std::string("bad\xFF") + ".txt";  // not UTF-8 on disk
    vltest::write_file(src / bad_name, "raw-named");
    const std::vector<std::string> sources = {src.string(), t.str("a/x.txt"), t.str("b/x.txt")};

    for (const std::optional<std::string>& password : {std::optional<std::string>(), std::optional<std::string>("秘密 pw")}) {
        SCOPED_TRACE(password ? "sealed" : "plain");
        const std::string out = t.str(password ? "s.vl" : "p.vl");
        auto created = vl::arch_create(sources, out, password);
        ASSERT_TRUE(created) << created.error();
        EXPECT_EQ(created->out_path, out);
        EXPECT_EQ(created->encrypted, password.has_value());
        EXPECT_EQ(created->count, files.size() + 3);

        auto listed = vl::vl_list(out, password);
        ASSERT_TRUE(listed) << listed.error();
        std::uint64_t overhead = 40 + (password ? 48 : 0), total_original = 0;
        std::vector<std::string> names;
        for (const auto& e : *listed) {
            overhead += 31 + e.name.size();
            total_original += e.original_size;
            names.push_back(e.name);
            EXPECT_FALSE(e.danger);
            if (e.name == "src/docs/empty.txt") {
                EXPECT_TRUE(e.algo == 2 && e.original_size == 0 && e.compressed_size > 0);
            } else if (e.name == "src/docs/empty.mp4") {
                EXPECT_TRUE(e.store && e.compressed_size == 0);
            }
        }
        EXPECT_EQ(fs::file_size(out), created->total_compressed + overhead);
        EXPECT_EQ(total_original, created->total_original);
        EXPECT_EQ(std::count(names.begin(), names.end(), "x.txt"), 2);
        EXPECT_EQ(std::count(names.begin(), names.end(), "src/bad\uFFFD.txt"), 1);

        const fs::path dest = t.path() / (password ? "out_s" : "out_p") / "new";  // created by the writer
        auto extracted = vl::vl_extract(out, names, dest.string(), password);
        ASSERT_TRUE(extracted) << extracted.error();
        EXPECT_EQ(extracted->ok, names.size());
        EXPECT_EQ(extracted->failed, 0u);
        for (const auto& [rel, content] : files) EXPECT_TRUE(vltest::read_file(dest / "src" / rel) == content) << rel;
        EXPECT_EQ(vltest::read_file(dest / "src" / "bad\uFFFD.txt"), "raw-named");
        // Both x.txt entries go by one name: the first one found is extracted (twice).
        EXPECT_EQ(vltest::read_file(dest / "x.txt"), "first x");
    }
    auto no_pw = vl::vl_list(t.str("s.vl"), std::nullopt);
    ASSERT_FALSE(no_pw);
    EXPECT_EQ(no_pw.error(), "该压缩包已加密，请输入密码");
    auto wrong = vl::vl_extract(t.str("s.vl"), {"x.txt"}, t.str("never"), "wrong");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "密码错误，或文件已损坏");
    EXPECT_FALSE(fs::exists(t.path() / "never"));
    auto plain_with_pw = vl::vl_list(t.str("p.vl"), "unused");
    ASSERT_TRUE(plain_with_pw) << plain_with_pw.error();
    EXPECT_EQ(plain_with_pw->size(), files.size() + 3);
}

TEST(ArchCreate, EmptyPasswordSealsThroughTheBridge) {
    TempDir t;
    vltest::write_file(t.path() / "photos" / "a.jpg", "jpeg bytes");
    const std::string out = t.str("new/dir/e.vl");  // folders created by the writer
    const auto created = vltest::invoke(
        "arch_create", R"({"sources":[")" + t.str("photos") + R"("],"outPath":")" + out + R"(","password":""})");
    EXPECT_EQ(created.out, R"({"ok":true,"msg":"","data":{"out_path":")" + out +
                               R"(","count":1,"total_original":10,"total_compressed":)" +
                               std::to_string(vltest::deflate("jpeg bytes", 1).size()) + R"(,"encrypted":true,"volumes":1}})");
    EXPECT_EQ(fs::file_size(out), vltest::deflate("jpeg bytes", 1).size() + 40 + 31 + 12 + 48);
    const auto listed = vltest::invoke("arch_list", R"({"path":")" + out + R"(","password":""})");
    EXPECT_EQ(listed.out, R"({"ok":true,"msg":"","data":[{"name":"photos/a.jpg","original_size":10,"compressed_size":)" +
                              std::to_string(vltest::deflate("jpeg bytes", 1).size()) +
                              R"(,"algo":1,"algo_label":"快速压缩","store":false,"danger":false}]})");
}

// Files have no size limit of their own any more; a sealed archive's content
// must fit one record, and that is known from the sizes alone, before any
// file is read. A plain archive of the same files is not refused up front.
TEST(ArchCreate, SealedContentLimitIsCheckedFirst) {
    TempDir t;
    make_sparse(t.path() / "huge.mp4", std::uint64_t{1} << 36);
    vltest::write_file(t.path() / "small.txt", "s");
    const std::vector<std::string> sources = {t.str("small.txt"), "/proc/self/mem", t.str("huge.mp4")};
    auto sealed = vl::arch_create(sources, t.str("o.vl"), std::string("pw"));
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), "加密压缩包的内容不能超过 64 GiB，请分开打包或不设密码");
    EXPECT_FALSE(fs::exists(t.path() / "o.vl"));
    // Plain: the unreadable file in second place decides.
    auto plain = vl::arch_create(sources, t.str("o.vl"), std::nullopt);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "读取失败：Input/output error (os error 5)");
    EXPECT_FALSE(fs::exists(t.path() / "o.vl"));
}

}  // namespace
