// Listing and extraction of hand-made archives: every per-entry line, hostile
// sizes and offsets, DEFLATE streams that are corrupt, padded or explosive.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "archive/raw.hpp"
#include "support/support.hpp"
#include "vl/extract.hpp"

namespace {

using vltest::entry_for;
using vltest::RawEntry;
using vltest::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> files_under(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(VlExtract, EveryPerEntryOutcome) {
    TempDir t;
    std::string data;
    std::vector<RawEntry> entries;
    auto add_stored = [&](std::string name, std::string_view content) {
        entries.push_back(entry_for(std::move(name), 0, content, content, data.size()));
        data += content;
    };
    auto add_deflated = [&](std::string name, std::uint8_t method, std::string_view content, std::string stored) {
        entries.push_back(entry_for(std::move(name), method, content, stored, data.size()));
        data += stored;
    };
    const std::string text(200'000, 't');
    add_stored("stored.txt", "hello");
    add_deflated("best.txt", 2, "best content best content", vltest::deflate("best content best content", 9));
    add_deflated("padded.txt", 1, "padded", vltest::deflate("padded", 1) + "GARBAGE AFTER THE STREAM");
    add_deflated("hint_huge.txt", 1, text, vltest::deflate(text, 1));
    entries.back().original_size = ~0ull;
    add_deflated("hint_zero.txt", 1, text, vltest::deflate(text, 1));
    entries.back().original_size = 0;
    add_stored("../evil.txt", "evil");
    add_stored("/etc/hosts", "hosts");
    add_stored("a\\b.txt", "backslash");
    add_stored("x\xFF.txt", "lossy name");
    add_stored("dup.txt", "one");
    add_stored("dup.txt", "two");
    add_stored("method7.bin", "seven");
    entries.back().method = 7;
    add_stored("crc.txt", "checked");
    data.back() ^= 1;  // one stored byte changed after its CRC was taken
    add_deflated("corrupt.txt", 1, "x", "\xFF\xFF\xFF\xFF");
    add_stored("blk/x.txt", "blocked");
    add_stored("adir", "a folder is in the way");
    add_stored(std::string("nul\0cut.txt", 11), "would land in out/nul");
    entries.push_back(RawEntry{"past_end.bin", 0, 3, 3, data.size() - 2, 0});
    entries.push_back(RawEntry{"wrap_offset.bin", 0, 2, 2, ~0ull, 0});
    entries.push_back(RawEntry{"wrap_size.bin", 0, 1, ~0ull, 1, 0});

    const std::string archive = t.str("crafted.vl");
    vltest::write_file(archive, vltest::raw_archive(entries, data));
    const fs::path out = t.path() / "out";
    vltest::write_file(out / "stored.txt", "old content, longer than the new one");
    vltest::write_file(out / "blk", "a file where a folder is needed");
    fs::create_directories(out / "adir");

    // Listing shows entries as stored.
    auto listed = vl::vl_list(archive, std::nullopt);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), entries.size());
    for (const auto& e : *listed) {
        EXPECT_EQ(e.danger, e.name == "../evil.txt") << e.name;
        if (e.name == "method7.bin") {
            EXPECT_EQ(e.algo, 7);
            EXPECT_EQ(e.algo_label, "未知");
            EXPECT_FALSE(e.store);
        }
    }
    EXPECT_EQ((*listed)[8].name, "x\uFFFD.txt");
    EXPECT_EQ((*listed)[3].original_size, ~0ull);

    const std::vector<std::string> names = {
        "stored.txt",  "adir",          "best.txt",    "padded.txt",      "hint_huge.txt", "hint_zero.txt",
        "../evil.txt", "/etc/hosts",    "a\\b.txt",    "x\uFFFD.txt",     "dup.txt",       "method7.bin",
        "crc.txt",     "corrupt.txt",   "blk/x.txt",   "past_end.bin",    "wrap_offset.bin", "wrap_size.bin",
        "missing",     "stored.txt",    std::string("nul\0cut.txt", 11),
    };
    auto r = vl::vl_extract(archive, names, out.string(), std::nullopt);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->errors.size(), 12u);
    EXPECT_EQ(r->errors[0], "adir：写入失败（写入失败：Is a directory (os error 21)）");
    // A declared size is a bound now, not a hint: decoding past 0 bytes is damage.
    EXPECT_EQ(r->errors[1], "数据损坏：hint_zero.txt");
    EXPECT_EQ(r->errors[2], "路径不安全，已跳过：../evil.txt");
    EXPECT_EQ(r->errors[3], "method7.bin：未知压缩算法");
    EXPECT_EQ(r->errors[4], "校验失败（文件可能损坏）：crc.txt");
    EXPECT_EQ(r->errors[5], "corrupt.txt：解压失败：corrupt deflate stream");
    EXPECT_TRUE(r->errors[6].starts_with("blk/x.txt：写入失败（创建目录失败：")) << r->errors[6];
    EXPECT_TRUE(r->errors[6].ends_with("）"));
    EXPECT_EQ(r->errors[7], "数据损坏：past_end.bin");
    EXPECT_EQ(r->errors[8], "数据损坏：wrap_offset.bin");
    EXPECT_EQ(r->errors[9], "数据损坏：wrap_size.bin");
    EXPECT_EQ(r->errors[10], "压缩包中不存在：missing");
    EXPECT_EQ(r->errors[11], std::string("nul\0cut.txt", 11) + "：写入失败（写入失败：Invalid argument (os error 22)）");
    EXPECT_EQ(r->failed, 12u);
    EXPECT_EQ(r->ok, names.size() - 12);

    EXPECT_EQ(vltest::read_file(out / "stored.txt"), "hello");
    EXPECT_EQ(vltest::read_file(out / "best.txt"), "best content best content");
    EXPECT_EQ(vltest::read_file(out / "padded.txt"), "padded");
    // A declared size far above the content streams it: the CRC decides.
    EXPECT_TRUE(vltest::read_file(out / "hint_huge.txt") == text);
    EXPECT_EQ(vltest::read_file(out / "etc" / "hosts"), "hosts");
    EXPECT_EQ(vltest::read_file(out / "a" / "b.txt"), "backslash");
    EXPECT_EQ(vltest::read_file(out / "x\uFFFD.txt"), "lossy name");
    EXPECT_EQ(vltest::read_file(out / "dup.txt"), "one");  // the first entry of that name
    EXPECT_FALSE(fs::exists(t.path() / "evil.txt"));
    // Nothing else was written: no failed entry, no temporary left, not even
    // the one whose move into the folder's place failed.
    EXPECT_EQ(files_under(out), (std::vector<std::string>{"a/b.txt", "best.txt", "blk", "dup.txt",
                                                          "etc/hosts", "hint_huge.txt",
                                                          "padded.txt", "stored.txt", "x\uFFFD.txt"}));

    // A few names are looked up another way; the first entry of a name still wins.
    auto few = vl::vl_extract(archive, {"dup.txt", "missing"}, t.str("few"), std::nullopt);
    ASSERT_TRUE(few) << few.error();
    EXPECT_EQ(few->errors, std::vector<std::string>{"压缩包中不存在：missing"});
    EXPECT_EQ(vltest::read_file(t.path() / "few" / "dup.txt"), "one");

    auto none = vl::vl_extract(archive, {}, t.str("nothing"), std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->ok + none->failed, 0u);
    EXPECT_FALSE(fs::exists(t.path() / "nothing"));
}

// A raw DEFLATE stream with fixed Huffman codes: one literal 'A', then
// `matches` copies of (length 258, distance 1). Decodes to 1 + 258 * matches
// bytes of 'A' from about 13 bits per match.
std::string run_of_a(std::uint32_t matches) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    auto put = [&](std::uint32_t v, int n) {  // LSB first
        acc |= v << bits;
        bits += n;
        while (bits >= 8) {
            out += static_cast<char>(acc & 0xFF);
            acc >>= 8;
            bits -= 8;
        }
    };
    auto put_code = [&](std::uint32_t code, int n) {  // Huffman codes go MSB first
        for (int i = n - 1; i >= 0; --i) put((code >> i) & 1, 1);
    };
    put(1, 1);                   // BFINAL
    put(1, 2);                   // BTYPE 01: fixed codes
    put_code(0x30 + 'A', 8);     // literal 'A'
    for (std::uint32_t i = 0; i < matches; ++i) {
        put_code(0xC0 + 5, 8);   // length code 285: 258
        put_code(0, 5);          // distance code 0: 1
    }
    put_code(0, 7);              // end of block (256)
    if (bits > 0) out += static_cast<char>(acc & 0xFF);
    return out;
}

// An entry decodes to no more than its declared size: one that would is
// damaged, both when decoded whole and when streamed (declared size above
// the streaming threshold); an honest streamed neighbour decodes exactly.
TEST(VlExtract, DecodingStopsAtTheDeclaredSize) {
    TempDir t;
    const std::string small = run_of_a(1000);
    const std::string small_content(1 + 258 * 1000, 'A');
    // 1 + 258 * 300000 = 77400001 bytes, above the 64 MiB streaming threshold.
    const std::string big = run_of_a(300000);
    const std::uint64_t big_size = 1 + 258ull * 300000;
    ASSERT_GT(big_size, 64u << 20);
    std::string big_content(big_size, 'A');
    for (const std::uint64_t declared : {std::uint64_t{10}, (std::uint64_t{64} << 20) + 1}) {
        SCOPED_TRACE(declared);
        std::vector<RawEntry> entries = {entry_for("small.txt", 1, small_content, small, 0),
                                         RawEntry{"bomb.txt", 1, declared, big.size(), small.size(), 0},
                                         entry_for("exact.txt", 2, big_content, big, small.size())};
        const std::string archive = t.str("bomb.vl");
        vltest::write_file(archive, vltest::raw_archive(entries, small + big));
        const fs::path out = t.path() / ("out" + std::to_string(declared));
        auto r = vl::vl_extract(archive, {"small.txt", "bomb.txt", "exact.txt"}, out.string(), std::nullopt);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->ok, 2u);
        ASSERT_EQ(r->errors.size(), 1u);
        EXPECT_EQ(r->errors[0], "数据损坏：bomb.txt");
        EXPECT_TRUE(vltest::read_file(out / "small.txt") == small_content);
        EXPECT_TRUE(vltest::read_file(out / "exact.txt") == big_content);
        EXPECT_FALSE(fs::exists(out / "bomb.txt"));
        EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);  // no temporary stays
    }
}

TEST(VlArchiveFile, WholeCommandFailures) {
    TempDir t;
    vltest::write_file(t.path() / "x.dat", std::string("PK\x03\x04", 4) + std::string(60, '\0'));
    { std::ofstream(t.path() / "big.vl", std::ios::binary); }
    fs::resize_file(t.path() / "big.vl", 524288001);
    vltest::write_file(t.path() / "short.vl", vltest::raw_archive({}, "", 2));
    // An encrypted file opened as an archive is named as such, whatever its name.
    vltest::write_file(t.path() / "a.pdf.vle", "VLE1" + std::string(60, '\x07'));
    vltest::write_file(t.path() / "renamed.vl", "VLE1" + std::string(60, '\x07'));
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {t.str("missing.vl"), "无法打开文件：No such file or directory (os error 2)"},
        {t.str("x.dat"), "不是有效的 .vl 压缩包"},
        // Any size is read in parts now: a file of zeros is no archive.
        {t.str("big.vl"), "不是有效的 .vl 压缩包"},
        {t.str("short.vl"), "压缩包索引损坏"},
        {t.str("a.pdf.vle"), "这是加密文件，不是压缩包：请在「加密」面板解密"},
        {t.str("renamed.vl"), "这是加密文件，不是压缩包：请在「加密」面板解密"},
        {std::string("x.vl\0.dat", 9), "无法打开文件：Invalid argument (os error 22)"},
    };
    for (const auto& c : cases) {
        auto listed = vl::vl_list(c.path, std::nullopt);
        ASSERT_FALSE(listed) << c.path;
        EXPECT_EQ(listed.error(), c.message);
        auto extracted = vl::vl_extract(c.path, {"a"}, t.str("out"), std::nullopt);
        ASSERT_FALSE(extracted) << c.path;
        EXPECT_EQ(extracted.error(), c.message);
    }
    EXPECT_FALSE(fs::exists(t.path() / "out"));
}

// Runs f on a path that reads `bytes` through a pipe: an input whose size
// the system does not know, which is read whole.
template <class F>
auto through_pipe(const std::string& bytes, F f) {
    std::signal(SIGPIPE, SIG_IGN);  // a reader that stops early must not end the test
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::write(fds[1], bytes.data() + at, bytes.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    auto r = f("/proc/self/fd/" + std::to_string(fds[0]));
    ::close(fds[0]);
    writer.join();
    return r;
}

std::string listing_text(const vl::Result<std::vector<vl::ArchEntry>>& r) {
    if (!r) return "error: " + r.error().text;
    std::string out;
    for (const auto& e : *r)
        out += e.name + " " + std::to_string(e.original_size) + " " + std::to_string(e.compressed_size) + " " +
               std::to_string(e.algo) + " " + std::string(e.algo_label) + (e.store ? " store" : "") + (e.danger ? " danger" : "") +
               "\n";
    return out;
}

std::string extraction_text(const vl::Result<vl::ExtractResult>& r) {
    if (!r) return "error: " + r.error().text;
    std::string out = std::to_string(r->ok) + " ok\n";
    for (const auto& line : r->errors) out += line + "\n";
    return out;
}

// A plain archive in a file is read in parts (header, then the index in
// growing steps, then each entry's bytes); the same bytes through a pipe are
// read whole. Both must come to the same outcome, whole or damaged.
TEST(VlArchiveFile, ReadInPartsAsIfReadWhole) {
    TempDir t;
    // An index of about 1.6 MB, past the first read of the index.
    std::string data;
    std::vector<RawEntry> entries;
    for (int i = 0; i < 12000; ++i) {
        const std::string content = "content " + std::to_string(i);
        entries.push_back(entry_for("dir/" + std::string(90, 'n') + std::to_string(i), 0, content, content,
                                    data.size()));
        data += content;
    }
    const std::string text(300'000, 'z');
    entries.push_back(entry_for("deflated.txt", 2, text, vltest::deflate(text, 9), data.size()));
    data += vltest::deflate(text, 9);
    const std::string whole = vltest::raw_archive(entries, data);
    const std::size_t data_start = whole.size() - data.size();
    const std::string last = entries[11999].name;

    std::string more_claimed = whole;
    more_claimed.replace(36, 4, "\xFF\xFF\xFF\xFF");  // count 2^32 - 1: records run out in the data region
    const struct Case {
        std::string what, bytes, listing, extraction;  // expected texts; empty: not checked beyond both routes agreeing
    } cases[] = {
        {"whole", whole, "", "3 ok\n压缩包中不存在：missing\n"},
        {"cut in the data region", whole.substr(0, whole.size() - 10), "",
         "2 ok\n数据损坏：deflated.txt\n压缩包中不存在：missing\n"},
        {"cut in the index", whole.substr(0, data_start - 5), "error: 压缩包索引损坏", "error: 压缩包索引损坏"},
        {"more records claimed", more_claimed, "error: 压缩包索引损坏", "error: 压缩包索引损坏"},
        {"no room for the count", whole.substr(0, 38), "error: 压缩包内容损坏", "error: 压缩包内容损坏"},
        {"shorter than the header", whole.substr(0, 35), "error: 不是有效的 .vl 压缩包", "error: 不是有效的 .vl 压缩包"},
    };
    const std::vector<std::string> names = {"deflated.txt", last, "dir/" + std::string(90, 'n') + "0", "missing"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = t.str("a.vl");
        vltest::write_file(path, c.bytes);
        const std::string in_parts = listing_text(vl::vl_list(path, std::nullopt));
        const std::string read_whole = through_pipe(c.bytes, [](const std::string& p) {
            return listing_text(vl::vl_list(p, std::nullopt));
        });
        EXPECT_EQ(in_parts, read_whole);
        if (c.listing.empty()) {
            EXPECT_EQ(std::count(in_parts.begin(), in_parts.end(), '\n'), 12001);
        } else {
            EXPECT_EQ(in_parts, c.listing);
        }

        fs::remove_all(t.path() / "o1");
        fs::remove_all(t.path() / "o2");
        const std::string x1 = extraction_text(vl::vl_extract(path, names, t.str("o1"), std::nullopt));
        const std::string x2 = through_pipe(c.bytes, [&](const std::string& p) {
            return extraction_text(vl::vl_extract(p, names, t.str("o2"), std::nullopt));
        });
        EXPECT_EQ(x1, c.extraction);
        EXPECT_EQ(x2, c.extraction);
        if (c.extraction.starts_with("error")) continue;
        EXPECT_EQ(files_under(t.path() / "o1"), files_under(t.path() / "o2"));
        EXPECT_EQ(vltest::read_file(t.path() / "o1" / last), "content 11999");
        if (fs::exists(t.path() / "o1" / "deflated.txt")) {
            EXPECT_TRUE(vltest::read_file(t.path() / "o1" / "deflated.txt") == text);
        }
    }
}

}  // namespace
