// Compression levels: each is deterministic, a higher one never packs text
// larger, the method codes follow the level, and every level reads back the same.
#include <gtest/gtest.h>

#include <map>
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

std::vector<std::string> write_corpus(const TempDir& t) {
    std::vector<std::string> sources;
    for (const auto& [name, content] : corpus()) {
        vltest::write_file(t.path() / "in" / name, content);
        sources.push_back(t.str("in/" + name));
    }
    return sources;
}

// The same input packs to the same bytes, run after run (the DEFLATE output
// itself belongs to the system's library and may change with it).
TEST(Levels, SameInputSameBytes) {
    TempDir t;
    const auto sources = write_corpus(t);
    for (const vl::Level level : {vl::Level::kFast, vl::Level::kNormal, vl::Level::kSmallest}) {
        ASSERT_TRUE(vl::arch_create(sources, t.str("a.vl"), std::nullopt, level));
        ASSERT_TRUE(vl::arch_create(sources, t.str("b.vl"), std::nullopt, level));
        EXPECT_TRUE(vltest::read_file(t.path() / "a.vl") == vltest::read_file(t.path() / "b.vl"))
            << static_cast<int>(level);
        fs::remove(t.path() / "a.vl");
        fs::remove(t.path() / "b.vl");
    }
}

// Each level on the same corpus: a higher level gives a smaller archive and
// never a larger text entry, each entry's method code follows the level
// (media stays stored), and all extract to the same files.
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
    std::vector<std::map<std::string, std::uint64_t>> text_sizes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto created = vl::arch_create(sources, t.str(c.file), std::nullopt, c.level);
        ASSERT_TRUE(created) << created.error();
        sizes.push_back(fs::file_size(t.path() / c.file));
        auto listed = vl::vl_list(t.str(c.file), std::nullopt);
        ASSERT_TRUE(listed) << listed.error();
        std::vector<std::string> names;
        auto& packed = text_sizes.emplace_back();
        for (const auto& e : *listed) {
            names.push_back(e.name);
            if (e.name.ends_with(".txt") || e.name.ends_with(".md")) packed[e.name] = e.compressed_size;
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
    ASSERT_EQ(text_sizes.size(), 3u);
    for (const char* name : {"notes.txt", "readme.md"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(text_sizes[0].contains(name) && text_sizes[1].contains(name) && text_sizes[2].contains(name));
        EXPECT_GE(text_sizes[0][name], text_sizes[1][name]);
        EXPECT_GE(text_sizes[1][name], text_sizes[2][name]);
        // Text this repetitive packs to well under half its size at any level.
        EXPECT_LT(text_sizes[0][name] * 2, std::string_view(name) == "notes.txt" ? 120000u : 30000u);
    }
    // No level at all is "normal".
    auto plain = vl::arch_create(sources, t.str("default.vl"), std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(vltest::read_file(t.path() / "default.vl") == vltest::read_file(t.path() / "n.vl"));
}

}  // namespace
