// The ZIP writer's output does not depend on how many threads pack it: the
// parallel window hands entries over in list order, and each entry is what
// its own file alone makes. Readers of the archives are checked in
// tests/faults/zip_interop_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/support.hpp"
#include "zip/writer.hpp"
#include "zip/zip_archive.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ZipWriter, SameBytesWhateverTheThreadCount) {
    vltest::TempDir dir;
    const fs::path src = dir.path() / "src";
    std::mt19937_64 rng(17);
    // Files of uneven sizes and kinds (stored, fast, best), a few large
    // enough to make the window wait, so that the threads finish out of order.
    const char* kinds[] = {".txt", ".jpg", ".bin", ".mp4", ".json"};
    for (int i = 0; i < 150; ++i) {
        std::size_t size = rng() % 5000;
        if (i % 37 == 0) size = (1u << 20) + rng() % (1u << 20);
        std::string content(size, '\0');
        for (std::size_t k = 0; k < size; ++k)
            content[k] = i % 2 == 0 ? static_cast<char>('a' + (rng() % 7)) : static_cast<char>(rng());
        vltest::write_file(src / ("d" + std::to_string(i % 6)) / ("f" + std::to_string(i) + kinds[i % 5]), content);
    }
    fs::create_directories(src / "empty");

    // The normal level uses both compressors: best for text, fast for the rest.
    {
        const vl::Level level = vl::Level::kNormal;
        std::string first;
        for (const unsigned threads : {1u, 2u, 5u}) {
            SCOPED_TRACE(threads);
            const fs::path out = dir.path() / ("t" + std::to_string(threads) + ".zip");
            vl::OpContext ctx;
            auto r = vl::zip_create({src.string()}, out.string(), std::nullopt, ctx, level, threads);
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->count, 151u);
            const std::string bytes = vltest::read_file(out);
            if (first.empty()) {
                first = bytes;
            } else {
                EXPECT_TRUE(bytes == first) << "archive differs from the one packed on one thread";
            }
        }
    }
}

// A tree of nothing but empty folders is worth an archive: its folders.
TEST(ZipWriter, TreeOfEmptyFoldersPacks) {
    vltest::TempDir dir;
    fs::create_directories(dir.path() / "src/a/b");
    fs::create_directories(dir.path() / "src/c");
    const std::string out = dir.str("f.zip");
    vl::OpContext ctx;
    auto r = vl::zip_create({dir.str("src")}, out, std::nullopt, ctx, vl::Level::kNormal, 2);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->count, 2u);
    auto listed = vl::zip_list(out);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> names;
    for (const auto& e : *listed) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"src/a/b/", "src/c/"}));
    auto x = vl::zip_extract(out, names, dir.str("x"));
    ASSERT_TRUE(x) << x.error();
    EXPECT_TRUE(x->errors.empty());
    EXPECT_TRUE(fs::is_directory(dir.path() / "x/src/a/b"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "x/src/c"));
}

}  // namespace
