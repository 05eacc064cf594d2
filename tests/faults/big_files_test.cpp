// .vl archives of files larger than a file held whole may be: packed and
// extracted byte for byte, plain and sealed, while the command's peak
// resident memory stays bounded; and a sealed archive that cannot fit one
// record is refused before any file is opened. The default run packs files
// just past the streaming threshold; the suites named Heavy* (label `heavy`)
// take minutes and several GiB of disk. Every file is removed with its folder.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <vector>

#include "harness.hpp"

namespace {

using namespace vlfault;

constexpr std::uint64_t kMiB = 1024;  // in KiB, the unit of the measurement

#if VL_SANITIZED
constexpr std::uint64_t kSanitizerAllowance = 448 * kMiB;
#else
constexpr std::uint64_t kSanitizerAllowance = 0;
#endif

// Streaming holds a few 8 MiB pieces, zlib's state and the program: far
// below any of the files here.
constexpr std::uint64_t kStreamingBound = 160 * kMiB;

void make_sparse(const fs::path& p, std::uint64_t size) {
    { std::ofstream(p, std::ios::binary); }
    fs::resize_file(p, size);
}

// About `size` bytes alternating between text (compresses well), noise (does
// not) and runs of one byte, in blocks of uneven length, so that piece
// boundaries fall everywhere.
void make_mixed(const fs::path& p, std::uint64_t size) {
    std::ofstream f(p, std::ios::binary);
    std::mt19937_64 rng(77);
    static const char* words[] = {"archive ", "档案 ", "stream ", "piece\n", "0123 ", "vorla "};
    std::string block;
    for (std::uint64_t have = 0; have < size; have += block.size()) {
        block.clear();
        const std::size_t len = std::min<std::uint64_t>(size - have, (1u << 20) + rng() % (3u << 20));
        switch (rng() % 3) {
            case 0:
                while (block.size() < len) block += words[rng() % 6];
                block.resize(len);
                break;
            case 1:
                block.resize(len);
                for (std::size_t i = 0; i + 8 <= len; i += 8) {
                    const std::uint64_t v = rng();
                    std::memcpy(block.data() + i, &v, 8);
                }
                break;
            default: block.assign(len, static_cast<char>(rng())); break;
        }
        f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

bool same_files(const fs::path& a, const fs::path& b) {
    return vltest::run_shell("cmp -s '" + a.string() + "' '" + b.string() + "'").exit_code == 0;
}

// Packs each file into a .vl archive, plain and sealed, lists and extracts
// it, and compares the bytes; packing and extraction stay under the
// streaming bound.
struct BigCase {
    const char* name;
    std::uint64_t size;
    bool sparse;
};
void pack_and_extract(const std::vector<BigCase>& cases) {
    const std::uint64_t bound = kStreamingBound + kSanitizerAllowance;
    for (const auto& c : cases) {
        for (const bool sealed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (sealed ? " sealed" : " plain"));
            vltest::TempDir dir;
            const fs::path src = dir.path() / c.name;
            if (c.sparse) make_sparse(src, c.size);
            else make_mixed(src, c.size);
            const fs::path archive = dir.path() / "big.vl";
            json args{{"sources", {src.string()}}, {"outPath", archive.string()}};
            if (sealed) args["password"] = "大文件 pw";
            const Invoked made = run_measured("arch_create", args);
            ASSERT_TRUE(made.answer) << made.out;
            ASSERT_EQ((*made.answer)["ok"], true) << made.out;  // the message, if not
            EXPECT_EQ((*made.answer)["data"]["total_original"], fs::file_size(src));
            EXPECT_LT(made.peak_rss_kib, bound);
            std::printf("%s%s: archive %llu bytes\n", c.name, sealed ? " sealed" : "",
                        static_cast<unsigned long long>(fs::file_size(archive)));

            json list{{"path", archive.string()}};
            if (sealed) list["password"] = "大文件 pw";
            const Invoked listed = run_measured("arch_list", list);
            ASSERT_TRUE(listed.answer) << listed.out;
            ASSERT_EQ((*listed.answer)["ok"], true) << listed.out;
            EXPECT_EQ((*listed.answer)["data"][0]["original_size"], fs::file_size(src));

            const fs::path out = dir.path() / "out";
            json ex = list;
            ex["names"] = {c.name};
            ex["outDir"] = out.string();
            const Invoked extracted = run_measured("arch_extract", ex);
            ASSERT_TRUE(extracted.answer) << extracted.out;
            ASSERT_EQ((*extracted.answer)["ok"], true) << extracted.out;
            EXPECT_EQ((*extracted.answer)["data"]["ok"], 1) << extracted.out;
            EXPECT_LT(extracted.peak_rss_kib, bound);
            EXPECT_TRUE(same_files(src, out / c.name));
        }
    }
}

// Files above this size (pack/deflate.hpp's kStreamThreshold) are read,
// packed and extracted in pieces of 8 MiB rather than whole.
constexpr std::uint64_t kStreamThreshold = std::uint64_t{64} << 20;

// One byte past the threshold (streamed), compressed and stored, so the last
// piece is a single byte. In the normal build also the threshold itself (held
// whole), and zeros three times the threshold, which a file held whole would
// take past the memory bound; under the sanitizers that bound shows nothing
// and these two would only add minutes.
TEST(BigFiles, PastTheStreamingThreshold) {
    std::vector<BigCase> cases = {{"mixed.dat", kStreamThreshold + 1, false},
                                  {"movie.mp4", kStreamThreshold + 1, false}};
    if (!VL_SANITIZED) {
        cases.push_back({"at.bin", kStreamThreshold, true});
        cases.push_back({"zeros.bin", 3 * kStreamThreshold + 1, true});
    }
    pack_and_extract(cases);
}

TEST(HeavyBigFiles, PackAndExtractByteExactWithBoundedMemory) {
    pack_and_extract({{"sparse.bin", std::uint64_t{5} << 30, true},  // 5 GiB of zeros, compressed
                      {"mixed.dat", 1'200'000'000, false},           // ~1.2 GB of mixed content, compressed
                      {"movie.mp4", 1'200'000'000, false}});        // the same content, stored
}

// ZIP entries past 4 GiB: a compressed one (sparse zeros) and a stored one,
// which pushes the next entry's offset past 4 GiB too. The local headers of
// the big entries carry the ZIP64 sizes, so a reader going front to back
// (bsdtar on a pipe) finds them; the central directory's ZIP64 fields serve
// unzip, 7z and the engine's reader.
TEST(Zip64BigFiles, EntriesPast4GiB) {
    vltest::TempDir dir;
    const fs::path src = dir.path() / "src";
    fs::create_directories(src);
    const std::uint64_t big = (std::uint64_t{4} << 30) + 12345;
    make_sparse(src / "a-zeros.bin", big);
    make_sparse(src / "b-movie.mp4", big);
    vltest::write_file(src / "c-note.txt", "after the big ones");
    const fs::path zip = dir.path() / "big.zip";
    const Invoked made = run_measured("arch_create", json{{"sources", {src.string()}}, {"outPath", zip.string()},
                                                          {"format", "zip"}});
    ASSERT_TRUE(made.answer) << made.out;
    ASSERT_EQ((*made.answer)["ok"], true) << made.out;
    EXPECT_LT(made.peak_rss_kib, kStreamingBound + kSanitizerAllowance);
    const std::string z = "'" + zip.string() + "'";

    const auto unzip = vltest::run_shell("unzip -tqq " + z + " 2>&1");
    EXPECT_EQ(unzip.exit_code, 0) << unzip.out;
    const auto t7 = vltest::run_shell("7z t " + z + " 2>&1");
    EXPECT_NE(t7.out.find("Everything is Ok"), std::string::npos) << t7.out;
    // Streamed from a pipe, libarchive reads the local headers only.
    for (const char* name : {"src/a-zeros.bin", "src/b-movie.mp4"}) {
        const auto n = vltest::run_shell("cat " + z + " | bsdtar -xOf - " + name + " | wc -c");
        EXPECT_EQ(n.out, std::to_string(big)) << name;
    }
    const auto note = vltest::run_shell("cat " + z + " | bsdtar -xOf - src/c-note.txt");
    EXPECT_EQ(note.out, "after the big ones");

    const Invoked listed = run("arch_list", json{{"path", zip.string()}});
    ASSERT_TRUE(listed.answer) << listed.out;
    ASSERT_EQ((*listed.answer)["ok"], true) << listed.out;
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& e : (*listed.answer)["data"]) sizes[e["name"]] = e["original_size"];
    EXPECT_EQ(sizes, (std::map<std::string, std::uint64_t>{
                         {"src/a-zeros.bin", big}, {"src/b-movie.mp4", big}, {"src/c-note.txt", 18}}));
}

// The record limit is known from the sizes alone: the message comes before
// the file is opened (an injected failure of its first opening never fires).
TEST(BigFiles, SealedOverTheRecordLimitIsRefusedBeforeAnyRead) {
    vltest::TempDir dir;
    const fs::path huge = dir.path() / "huge.bin";
    make_sparse(huge, (std::uint64_t{1} << 36) - 32);  // the limit itself; the index does not fit beside it
    const fs::path archive = dir.path() / "huge.vl";
    const json args{{"sources", {huge.string()}}, {"outPath", archive.string()}, {"password", "pw"}};
    const Invoked r = run_with_fault("arch_create", args, Fault{"open", 1, "EIO"}, huge);
    EXPECT_EQ(r.out, R"({"ok":false,"msg":"加密压缩包的内容不能超过 64 GiB，请分开打包或不设密码","code":"too_large","data":null})");
    EXPECT_FALSE(r.fired_call) << *r.fired_call;
    EXPECT_FALSE(fs::exists(archive));
}

}  // namespace
