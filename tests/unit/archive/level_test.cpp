// Compression levels: "normal" keeps the bytes packing always made, the
// other two change only the DEFLATE streams, and every level reads back the same.
#include <gtest/gtest.h>

#include <random>

#include "support/support.hpp"
#include "pack/classify.hpp"
#include "vl/create.hpp"
#include "vl/extract.hpp"

namespace {

using vltest::TempDir;
namespace fs = std::filesystem;

// A small corpus with one file of each kind the name rule knows: text
// (best), image (fast), media (stored) and other (fast). Deterministic:
// mt19937 is the same sequence everywhere.
std::vector<std::pair<std::string, std::string>> corpus() {
    std::mt19937 rng(20240611);
    static const char* words[] = {"档案 ", "alpha ", "beta ", "gamma\n", "delta ", "0x1F ", "vorla ", "压缩 "};
    auto text = [&](std::size_t n) {
        std::string s;
        while (s.size() < n) s += words[rng() % 8];
        s.resize(n);
        return s;
    };
    auto noise = [&](std::size_t n, unsigned mask) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(rng() & mask);
        return s;
    };
    return {
        {"notes.txt", text(120000)}, {"readme.md", text(30000)},     {"pic.png", noise(40000, 0x0F)},
        {"clip.mp4", noise(20000, 0xFF)}, {"data.bin", noise(50000, 0x03)}, {"empty.log", ""},
    };
}

std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

std::vector<std::string> write_corpus(const TempDir& t) {
    std::vector<std::string> sources;
    for (const auto& [name, content] : corpus()) {
        vltest::write_file(t.path() / "in" / name, content);
        sources.push_back(t.str("in/" + name));
    }
    return sources;
}

// Made with the packing code as it was before levels existed: "normal" (and
// no level at all) must keep producing these exact bytes.
constexpr std::uint64_t kGoldenSize = 74289;
constexpr std::uint64_t kGoldenHash = 3820375508457943407ull;

TEST(Levels, NormalKeepsTheBytesOfEarlierVersions) {
    TempDir t;
    const auto sources = write_corpus(t);
    auto created = vl::arch_create(sources, t.str("n.vl"), std::nullopt);
    ASSERT_TRUE(created) << created.error();
    const std::string bytes = vltest::read_file(t.path() / "n.vl");
    EXPECT_EQ(bytes.size(), kGoldenSize);
    EXPECT_EQ(fnv1a(bytes), kGoldenHash);
}

// Each level on the same corpus: "fast" gives the largest archive and
// "smallest" the smallest, each entry's method code follows the level (media
// stays stored), and all extract to the same files.
TEST(Levels, ChangeOnlyTheCompressedBytes) {
    TempDir t;
    const auto sources = write_corpus(t);
    struct Case {
        vl::Level level;
        const char* file;
        std::uint8_t text_method, other_method;  // notes.txt and data.bin
    } cases[] = {
        {vl::Level::kFast, "f.vl", 1, 1},
        {vl::Level::kNormal, "n.vl", 2, 1},
        {vl::Level::kSmallest, "s.vl", 2, 2},
    };
    std::vector<std::uint64_t> sizes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto created = vl::arch_create(sources, t.str(c.file), std::nullopt, c.level);
        ASSERT_TRUE(created) << created.error();
        sizes.push_back(fs::file_size(t.path() / c.file));
        auto listed = vl::vl_list(t.str(c.file), std::nullopt);
        ASSERT_TRUE(listed) << listed.error();
        std::vector<std::string> names;
        for (const auto& e : *listed) {
            names.push_back(e.name);
            if (e.name == "notes.txt") {
                EXPECT_EQ(e.algo, c.text_method);
            }
            if (e.name == "data.bin") {
                EXPECT_EQ(e.algo, c.other_method);
            }
            if (e.name == "clip.mp4") {
                EXPECT_TRUE(e.store && e.compressed_size == e.original_size);
            }
        }
        const fs::path out = t.path() / (std::string("out_") + c.file);
        auto extracted = vl::vl_extract(t.str(c.file), names, out.string(), std::nullopt);
        ASSERT_TRUE(extracted) << extracted.error();
        EXPECT_EQ(extracted->ok, names.size());
        for (const auto& [name, content] : corpus()) EXPECT_TRUE(vltest::read_file(out / name) == content) << name;
    }
    EXPECT_GT(sizes[0], sizes[1]);
    EXPECT_GT(sizes[1], sizes[2]);
    // No level at all is "normal".
    auto plain = vl::arch_create(sources, t.str("default.vl"), std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(vltest::read_file(t.path() / "default.vl") == vltest::read_file(t.path() / "n.vl"));
}

}  // namespace
