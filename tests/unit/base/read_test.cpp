// Whole-file reading under the size limit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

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

// Read ranges handed to DropBehind leave the page cache a step at a time,
// once they add up to a step; a range elsewhere starts a new count, and what
// was short of a step before it stays.
TEST(DropBehind, DropsWhatWasReadAStepAtATime) {
    TempDir t;
    constexpr std::size_t kMiB = 1u << 20;
    const std::size_t size = 64 * kMiB;
    {
        const vl::Fd out(::open(t.str("f").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_GE(out.fd, 0);
        const std::string mib(kMiB, 'x');
        for (std::size_t i = 0; i < size / kMiB; ++i) ASSERT_EQ(::write(out.fd, mib.data(), mib.size()), ssize_t(kMiB));
        ASSERT_EQ(::fsync(out.fd), 0);  // clean pages: dirty ones would stay until written
    }
    const vl::Fd in(::open(t.str("f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(in.fd, 0);
    std::vector<char> buf(kMiB);
    for (std::size_t at = 0; at < size; at += kMiB) ASSERT_EQ(::pread(in.fd, buf.data(), kMiB, off_t(at)), ssize_t(kMiB));
    // Each MiB of the file: resident, by its first page.
    const auto resident = [&] {
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, in.fd, 0);
        std::vector<unsigned char> pages(size / 4096);
        EXPECT_EQ(::mincore(map, size, pages.data()), 0);
        ::munmap(map, size);
        std::string mibs;
        for (std::size_t m = 0; m < size / kMiB; ++m) mibs += (pages[m * kMiB / 4096] & 1) ? '1' : '0';
        return mibs;
    };
    if (resident() != std::string(64, '1')) GTEST_SKIP() << "the file was not kept in the page cache";
    {
        vl::DropBehind drop;
        drop.passed(in.fd, 0, 10 * kMiB);         // short of a step
        drop.passed(in.fd, 20 * kMiB, 30 * kMiB);  // elsewhere: the 10 MiB before stay
        drop.passed(in.fd, 30 * kMiB, 40 * kMiB);  // a step with the range before: 20 to 40 go
        drop.passed(in.fd, 40 * kMiB, 50 * kMiB);  // short of a step again: stays
    }
    EXPECT_EQ(resident(), std::string(20, '1') + std::string(20, '0') + std::string(24, '1'));
}

}  // namespace
