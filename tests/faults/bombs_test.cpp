// Archives built to exhaust memory or to mislead the reader with forged
// sizes, counts and offsets. Each must end in its error line or message, the
// honest entries beside it must still be extracted, and the peak resident
// memory of the whole command (measured with /usr/bin/time -v) must stay
// under a stated bound far below what the archive claims or expands to.
#include <gtest/gtest.h>

#include <map>

#include "harness.hpp"

namespace {

using namespace vlfault;

constexpr std::uint64_t kMiB = 1024;  // in KiB, the unit of the measurement

// The sanitizer build keeps freed blocks in quarantine (256 MiB by default)
// and adds shadow memory: bounds there get this much more.
#if VL_SANITIZED
constexpr std::uint64_t kSanitizerAllowance = 448 * kMiB;
#else
constexpr std::uint64_t kSanitizerAllowance = 0;
#endif

// A command that reads only headers and indexes: the program, the archive
// and the answer.
constexpr std::uint64_t kSmallBound = 96 * kMiB;

struct Extracted {
    Invoked run;
    std::map<std::string, std::string> lines;  // requested name -> its error line
};

// Extracts `names` from `archive` into `out`; each error line is matched to
// the requested name it starts or ends with.
Extracted extract(const fs::path& archive, const std::vector<std::string>& names, const fs::path& out) {
    Extracted e;
    e.run = run_measured("arch_extract", json{{"path", archive.string()}, {"names", names}, {"outDir", out.string()}});
    EXPECT_EQ(e.run.exit_code, 0) << e.run.out;
    if (!e.run.answer || (*e.run.answer)["ok"] != true) {
        ADD_FAILURE() << "extraction failed as a whole: " << e.run.out;
        return e;
    }
    const json& d = (*e.run.answer)["data"];
    for (const std::string line : d["errors"]) {
        bool matched = false;
        for (const auto& n : names) {
            if (line.starts_with(n + "：") || line.ends_with("：" + n)) {
                e.lines[n] = line;
                matched = true;
                break;
            }
        }
        EXPECT_TRUE(matched) << "line names no requested entry: " << line;
    }
    EXPECT_EQ(d["failed"].get<std::size_t>(), e.lines.size()) << e.run.out;
    return e;
}

TEST(Bombs, VlDeflateBombStopsAtItsDeclaredSize) {
    vltest::TempDir dir;
    const fs::path archive = dir.path() / "bomb.vl";
    craft("vl-bomb", archive, "600");  // bomb.bin inflates to 600 MiB but claims 16 bytes

    const Invoked listed = run_measured("arch_list", json{{"path", archive.string()}});
    ASSERT_TRUE(listed.answer) << listed.out;
    ASSERT_EQ((*listed.answer)["ok"], true) << listed.out;
    EXPECT_EQ((*listed.answer)["data"][2]["original_size"], std::uint64_t{1} << 63);  // shown as stored
    EXPECT_LT(listed.peak_rss_kib, kSmallBound + kSanitizerAllowance);

    const fs::path out = dir.path() / "out";
    const auto e = extract(archive, {"ok1.txt", "bomb.bin", "huge.txt", "ok2.txt"}, out);
    EXPECT_EQ(e.lines.size(), 1u) << e.run.out;
    EXPECT_EQ(e.lines.count("bomb.bin"), 1u) << e.run.out;
    // Decoding past the 16 bytes it declares marks it damaged.
    if (e.lines.count("bomb.bin")) {
        EXPECT_EQ(e.lines.at("bomb.bin"), "数据损坏：bomb.bin") << e.run.out;
    }
    EXPECT_FALSE(fs::exists(out / "bomb.bin"));
    EXPECT_EQ(content_of(out / "ok1.txt"), "first entry\n");
    EXPECT_EQ(content_of(out / "ok2.txt"), "last entry\n");
    // original_size claims 2^63 bytes; nothing may be reserved for that.
    EXPECT_EQ(content_of(out / "huge.txt"), "small but claims to be huge\n");
    // Bound: decoding stops at the declared 16 bytes; what the decoder may
    // hold ahead of the writer (64 MiB) plus the program and archive.
    EXPECT_LT(e.run.peak_rss_kib, 160 * kMiB + kSanitizerAllowance);
}

TEST(Bombs, VlCountOfFourBillionIsRefusedWithoutReserving) {
    vltest::TempDir dir;
    const fs::path archive = dir.path() / "count.vl";
    craft("vl-count", archive);
    const Invoked listed = run_measured("arch_list", json{{"path", archive.string()}});
    EXPECT_EQ(listed.out, R"({"ok":false,"msg":"压缩包索引损坏","code":"damaged","data":null})");
    EXPECT_LT(listed.peak_rss_kib, kSmallBound + kSanitizerAllowance);

    const fs::path out = dir.path() / "out";
    const Invoked ex = run_measured("arch_extract", json{{"path", archive.string()}, {"names", {"a.txt"}},
                                                     {"outDir", out.string()}});
    EXPECT_EQ(ex.out, R"({"ok":false,"msg":"压缩包索引损坏","code":"damaged","data":null})");
    EXPECT_LT(ex.peak_rss_kib, kSmallBound + kSanitizerAllowance);
    EXPECT_FALSE(fs::exists(out));
}

TEST(Bombs, VlForgedSizesAndOffsets) {
    vltest::TempDir dir;
    const fs::path archive = dir.path() / "forged.vl";
    craft("vl-forged", archive);
    const fs::path out = dir.path() / "out";
    const auto e = extract(archive,
                           {"good1.txt", "past_end.bin", "wraps.bin", "offset_max.bin", "short_stream.bin",
                            "good2.txt"},
                           out);
    // short_stream.bin: three stored bytes that are no DEFLATE stream, claiming 1 TiB.
    EXPECT_EQ(e.lines, (std::map<std::string, std::string>{
                           {"past_end.bin", "数据损坏：past_end.bin"},
                           {"wraps.bin", "数据损坏：wraps.bin"},
                           {"offset_max.bin", "数据损坏：offset_max.bin"},
                           {"short_stream.bin", "short_stream.bin：解压失败：corrupt deflate stream"},
                       }))
        << e.run.out;
    for (const char* n : {"past_end.bin", "wraps.bin", "offset_max.bin", "short_stream.bin"})
        EXPECT_FALSE(fs::exists(out / n)) << n;
    EXPECT_EQ(content_of(out / "good1.txt"), "good one\n");
    EXPECT_EQ(content_of(out / "good2.txt"), "good two\n");
    EXPECT_LT(e.run.peak_rss_kib, kSmallBound + kSanitizerAllowance);
}

// 1000 central records share one 64 MiB kernel: the listing claims 64 GiB.
TEST(Bombs, ZipOverlappingEntries) {
    vltest::TempDir dir;
    const fs::path archive = dir.path() / "overlap.zip";
    craft("zip-overlap", archive, "1000 64");

    // The listing shows every record as it claims to be.
    const Invoked listed = run_measured("arch_list", json{{"path", archive.string()}});
    ASSERT_TRUE(listed.answer) << listed.out;
    ASSERT_EQ((*listed.answer)["ok"], true) << listed.out;
    EXPECT_EQ((*listed.answer)["data"].size(), 1001u);
    EXPECT_EQ((*listed.answer)["data"][0]["original_size"], std::uint64_t{64} << 20);
    EXPECT_LT(listed.peak_rss_kib, kSmallBound + kSanitizerAllowance);

    // Every entry whose data another entry shares is refused with its line;
    // the entry outside the overlap is written.
    const fs::path out = dir.path() / "out";
    const auto e = extract(archive, {"bomb0000.bin", "bomb0999.bin", "ok.txt"}, out);
    EXPECT_EQ(e.lines, (std::map<std::string, std::string>{
                           {"bomb0000.bin", "bomb0000.bin：与其他条目的数据重叠，已拒绝"},
                           {"bomb0999.bin", "bomb0999.bin：与其他条目的数据重叠，已拒绝"},
                       }))
        << e.run.out;
    EXPECT_EQ(files_under(out), std::vector<std::string>{"ok.txt"});
    EXPECT_EQ(content_of(out / "ok.txt"), "outside the overlap\n");
    // Entries are streamed to disk in bounded chunks: not even one entry's
    // 64 MiB is held, let alone the 64 GiB the listing adds up to.
    EXPECT_LT(e.run.peak_rss_kib, kSmallBound + kSanitizerAllowance);
}

// small.bin claims 16 bytes and inflates to 64 MiB; huge.bin claims
// 4 GiB - 16 bytes and holds 12.
TEST(Bombs, ZipDeclaredSizesLie) {
    vltest::TempDir dir;
    const fs::path archive = dir.path() / "lying.zip";
    craft("zip-lying", archive, "64");

    const Invoked listed = run_measured("arch_list", json{{"path", archive.string()}});
    ASSERT_TRUE(listed.answer) << listed.out;
    ASSERT_EQ((*listed.answer)["ok"], true) << listed.out;
    EXPECT_EQ((*listed.answer)["data"][0]["original_size"], 16u);
    EXPECT_EQ((*listed.answer)["data"][1]["original_size"], 0xFFFFFFF0u);
    EXPECT_LT(listed.peak_rss_kib, kSmallBound + kSanitizerAllowance);

    const fs::path out = dir.path() / "out";
    const auto e = extract(archive, {"small.bin", "huge.bin", "ok.txt"}, out);
    // Decoding past its 16 bytes fails small.bin; huge.bin, shorter than it
    // claims but matching its CRC, is written as it is.
    EXPECT_EQ(e.lines, (std::map<std::string, std::string>{
                           {"small.bin", "small.bin：解压失败（invalid Zip archive: entry content is larger than its "
                                         "declared size）"},
                       }))
        << e.run.out;
    EXPECT_EQ(files_under(out), (std::vector<std::string>{"huge.bin", "ok.txt"}));
    EXPECT_EQ(content_of(out / "huge.bin"), "twelve bytes");
    EXPECT_EQ(content_of(out / "ok.txt"), "honest entry\n");
    // Neither the 64 MiB expansion nor the 4 GiB claim may be held.
    EXPECT_LT(e.run.peak_rss_kib, kSmallBound + kSanitizerAllowance);
}

// Small crafted files whose structure a reader would trust: 7z headers whose
// folders claim tens of millions of streams (5 bytes of room each, cleared
// one by one; plain, or stored or LZMA-coded so that the counts show only
// once decoded), and ISO images whose Rock Ridge continuation areas name one
// another in a ring (followed for ever). Each listing and extraction is
// refused as damaged at once, holding no more than the file and a fixed
// amount; bsdtar, reading the same files with the same library, takes
// 150 MiB for the first and never ends the last two.
TEST(Bombs, CraftedCountsAndContinuationLoopsAreRefusedAtOnce) {
    constexpr std::uint64_t kOverFile = 64 * kMiB;
    const struct {
        const char* kind;
        const char* args;
        const char* file;
    } cases[] = {
        {"7z-counts", "1 30000000 plain", "streams.7z"},
        {"7z-counts", "2 20000000 plain", "folders.7z"},
        {"7z-counts", "1 30000000 copy", "stored_header.7z"},
        {"7z-counts", "1 30000000 lzma", "lzma_header.7z"},
        {"iso-ce-loop", "1", "self.iso"},
        {"iso-ce-loop", "2", "ring.iso"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        vltest::TempDir dir;
        const fs::path archive = dir.path() / c.file;
        craft(c.kind, archive, c.args);
        const std::uint64_t bound = fs::file_size(archive) / 1024 + kOverFile + kSanitizerAllowance;
        const std::string refused = R"({"ok":false,"msg":"压缩包已损坏，无法读取","code":"damaged","data":null})";
        const Invoked listed = run_measured("arch_list", json{{"path", archive.string()}}, 20);
        EXPECT_EQ(listed.out, refused);
        EXPECT_LT(listed.peak_rss_kib, bound);
        EXPECT_LT(listed.wall_s, 2.0);
        const fs::path out = dir.path() / "out";
        const Invoked ex = run_measured(
            "arch_extract", json{{"path", archive.string()}, {"names", {"b.txt"}}, {"outDir", out.string()}}, 20);
        EXPECT_EQ(ex.out, refused);
        EXPECT_LT(ex.peak_rss_kib, bound);
        EXPECT_LT(ex.wall_s, 2.0);
        EXPECT_FALSE(fs::exists(out));
    }
}

// Every length below the smallest record (48 bytes): with and without the
// magic. Nothing may appear at the destination, not even a temporary file.
TEST(Bombs, ShortVleFiles) {
    vltest::TempDir dir;
    const fs::path out = dir.path() / "out.bin";
    const std::string magic_then_zeros = std::string("VLE1") + std::string(44, '\0');
    const std::string junk = std::string("vle1") + std::string(44, '\x5a');
    for (std::size_t len = 0; len < 48; ++len) {
        for (const std::string* base : {&magic_then_zeros, &junk}) {
            const fs::path in = dir.path() / "in.vle";
            vltest::write_file(in, base->substr(0, len));
            const Invoked r = run("vle_decrypt", json{{"inPath", in.string()}, {"outPath", out.string()}, {"password", "pw"}});
            const bool record = base == &magic_then_zeros && len >= 32;
            const std::string msg = record ? "密码错误，或文件已损坏" : "不是有效的 .vle 加密文件";
            const std::string code = record ? "wrong_password" : "not_archive";
            EXPECT_EQ(r.out, R"({"ok":false,"msg":")" + msg + R"(","code":")" + code + R"(","data":null})") << "length " << len;
            EXPECT_FALSE(fs::exists(out)) << "length " << len;
            EXPECT_EQ(files_under(dir.path()), std::vector<std::string>{"in.vle"}) << "length " << len;
        }
    }
}

}  // namespace
