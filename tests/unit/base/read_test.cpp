// Whole-file reading under the size limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/support.hpp"
#include "base/io/read.hpp"

namespace {

using vltest::TempDir;
namespace fs = std::filesystem;

std::string as_string(const vl::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(ReadFileLimited, ReadsWholeFilesAndEmptyOnes) {
    TempDir t;
    // The length is given because the content has a NUL in the middle; a reader that treated it as
    // C text would return one byte instead of three.
    vltest::write_file(t.path() / "a.bin", std::string("a\0b", 3));
    vltest::write_file(t.path() / "empty", "");
    auto a = vl::read_file_limited(t.str("a.bin"));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(as_string(*a), std::string("a\0b", 3));
    auto e = vl::read_file_limited(t.str("empty"));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->empty());
}

TEST(ReadFileLimited, OpenFailuresCarryTheSystemText) {
    TempDir t;
    auto missing = vl::read_file_limited(t.str("nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "无法打开文件：No such file or directory (os error 2)");
    // With no argument str() names the temporary folder itself, which must be refused with EISDIR
    // and not read as an empty file.
    auto folder = vl::read_file_limited(t.str());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "无法打开文件：Is a directory (os error 21)");
}

TEST(ReadFileLimited, LimitIsTestedOnTheReportedSize) {
    TempDir t;
    // Sparse files: the size is reported without writing 500 MiB.
    for (auto [size, ok] : {std::pair{vl::kMaxReadableFile, true}, std::pair{vl::kMaxReadableFile + 1, false}}) {
        const fs::path p = t.path() / ("s" + std::to_string(size));
        { std::ofstream(p, std::ios::binary); }
        fs::resize_file(p, size);
        auto r = vl::read_file_limited(p.string());
        if (ok) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->size(), size);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "文件超过 500MB，桌面版当前版本建议单个文件不超过此大小");
        }
    }
}

// A device has no useful reported size, so this covers the check made while bytes arrive; without
// it the read would go on until memory ran out.
TEST(ReadFileLimited, EndlessDeviceStopsAtTheLimit) {
    auto r = vl::read_file_limited("/dev/zero");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), vl::size_limit_message());
}

}  // namespace
