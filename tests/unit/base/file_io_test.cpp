// Whole-file reading under the size limit and atomic replacement on write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/support.hpp"
#include "base/io/file_io.hpp"

namespace {

using vltest::TempDir;
namespace fs = std::filesystem;

// Views the characters in place and copies nothing, so the text has to outlive the span; the
// callers here pass string literals, which do. The terminating NUL is left out: bytes("new") is 3
// bytes long.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Copies by iterator range, so NUL bytes survive and a comparison covers the length as well as the
// content.
std::string as_string(const vl::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(ReadFileLimited, ReadsWholeFilesAndEmptyOnes) {
    TempDir t;
    // The explicit length 3 keeps the NUL and the "b"; built from the bare literal, the string
    // would end at the NUL and hold only "a".
    vltest::write_file(t.path() / "a.bin", std::string("a\0b", 3));
    vltest::write_file(t.path() / "empty", "");
    auto a = vl::read_file_limited(t.str("a.bin"));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(as_string(*a), std::string("a\0b", 3));
    // An empty file is a success with an empty buffer, not an error.
    auto e = vl::read_file_limited(t.str("empty"));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->empty());
}

// The number in brackets is the errno: 2 is ENOENT, 21 is EISDIR. A folder is reported under the
// same prefix as a missing file, so a caller sees one kind of failure for both.
TEST(ReadFileLimited, OpenFailuresCarryTheSystemText) {
    TempDir t;
    auto missing = vl::read_file_limited(t.str("nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "无法打开文件：No such file or directory (os error 2)");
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
        // resize_file needs an existing file, so the stream above creates it and closes it at
        // once. Growing it leaves a hole that reads back as zeros.
        fs::resize_file(p, size);
        auto r = vl::read_file_limited(p.string());
        // The limit is inclusive: a file of exactly kMaxReadableFile bytes is read whole, and one
        // byte more is refused. The accepted case holds the full limit in memory.
        if (ok) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->size(), size);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "文件超过 500MB，桌面版当前版本建议单个文件不超过此大小");
        }
    }
}

// The device reports size 0 and never reaches an end, so a check of the reported size lets it
// through. Only counting the bytes while reading can stop this call.
TEST(ReadFileLimited, EndlessDeviceStopsAtTheLimit) {
    auto r = vl::read_file_limited("/dev/zero");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), vl::size_limit_message());
}

TEST(WriteFileAtomic, CreatesFoldersAndReplacesWholly) {
    TempDir t;
    const std::string dest = t.str("new/sub/out.vl");
    ASSERT_TRUE(vl::write_file_atomic(dest, bytes("a much longer old content")));
    // The second content is shorter on purpose. Overwriting the old file in place without
    // truncating would leave "newuch longer old content".
    ASSERT_TRUE(vl::write_file_atomic(dest, bytes("new")));
    EXPECT_EQ(vltest::read_file(dest), "new");
    EXPECT_FALSE(fs::exists(dest + ".vlpart"));
}

// A rename needs write permission on the folder, not on the file it replaces, so a destination
// with mode 0444 can still be replaced.
TEST(WriteFileAtomic, ReplacesReadOnlyDestinationAndReusesLeftoverPart) {
    TempDir t;
    const std::string dest = t.str("a.vl");
    vltest::write_file(dest, "old");
    fs::permissions(dest, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // If the leftover were reused without truncation, its tail would follow the new text, giving
    // "freshver from a failed write" and so on.
    vltest::write_file(dest + ".vlpart", "leftover from a failed write, longer than the new content");
    ASSERT_TRUE(vl::write_file_atomic(dest, bytes("fresh")));
    EXPECT_EQ(vltest::read_file(dest), "fresh");
    EXPECT_FALSE(fs::exists(dest + ".vlpart"));
}

TEST(WriteFileAtomic, FailuresKeepTheOldContent) {
    TempDir t;
    // A file where a folder should be.
    vltest::write_file(t.path() / "blocker", "x");
    // The parent "blocker" is a regular file, so the call fails while making folders, before there
    // is a place for the temporary file.
    auto r = vl::write_file_atomic(t.str("blocker/out.txt"), bytes("data"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("创建目录失败：")) << r.error();
    EXPECT_TRUE(r.error().ends_with(")")) << r.error();

    // Destination is a folder: the move fails, the folder stays.
    fs::create_directories(t.path() / "dir");
    // The temporary name "dir.vlpart" is free, so the data can be written; the step that fails is
    // renaming a file over a folder.
    r = vl::write_file_atomic(t.str("dir"), bytes("data"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("写入失败：")) << r.error();
    EXPECT_TRUE(fs::is_directory(t.path() / "dir"));

    // Read-only folder: the temporary file cannot be created (root ignores modes).
    if (::geteuid() != 0) {
        fs::create_directories(t.path() / "ro");
        vltest::write_file(t.path() / "ro" / "f", "old");
        // Without the write bit no new name can be made in the folder, while the read and execute
        // bits still let the check below read the old file.
        fs::permissions(t.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        r = vl::write_file_atomic(t.str("ro/f"), bytes("new"));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("写入失败：Permission denied (os error 13)")) << r.error();
        EXPECT_EQ(vltest::read_file(t.path() / "ro" / "f"), "old");
    }
}

// Error 40 is ELOOP, which open gives for a symlink when told not to follow it. Following the link
// would overwrite "victim" through the temporary name.
TEST(WriteFileAtomic, LinkOrFifoAtTheTemporaryNameIsNotFollowed) {
    TempDir t;
    vltest::write_file(t.path() / "victim", "keep me");
    fs::create_symlink(t.path() / "victim", t.path() / "out.vlpart");
    auto r = vl::write_file_atomic(t.str("out"), bytes("data"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "写入失败：Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(vltest::read_file(t.path() / "victim"), "keep me");
    EXPECT_FALSE(fs::exists(t.path() / "out"));

    // The staged path refuses the link as well, and already in stage(), without waiting for
    // commit().
    vl::StagedWriter w;
    auto s = w.stage(t.str("out"), bytes("data"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "写入失败：Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(vltest::read_file(t.path() / "victim"), "keep me");

    // A FIFO nobody reads from would block the writer forever.
    ASSERT_EQ(::mkfifo(t.str("fifo.vlpart").c_str(), 0600), 0);
    // Error 6 is ENXIO, the result of a non-blocking open for writing on a FIFO that has no
    // reader.
    r = vl::write_file_atomic(t.str("fifo"), bytes("data"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "写入失败：No such device or address (os error 6)");
}

}  // namespace

namespace {

TEST(StagedWriter, NothingMovesBeforeCommitAndLaterContentWins) {
    TempDir t;
    vltest::write_file(t.path() / "a.txt", "old a");
    vl::StagedWriter w;
    auto t0 = w.stage(t.str("a.txt"), bytes("first"));
    auto t1 = w.stage(t.str("sub/b.txt"), bytes("b"));
    // The same target again, once by an equal path and once by another spelling.
    auto t2 = w.stage(t.str("a.txt"), bytes("second"));
    // This spelling resolves only because staging "sub/b.txt" has already created the folder
    // "sub".
    auto t3 = w.stage(t.str("sub/../a.txt"), bytes("third"));
    ASSERT_TRUE(t0 && t1 && t2 && t3);
    EXPECT_EQ(vltest::read_file(t.path() / "sub/b.txt.vlpart"), "b");
    EXPECT_FALSE(fs::exists(t.path() / "sub/b.txt"));
    const auto results = w.commit();
    // Each stage() call has its own result, so the two contents for a.txt that were superseded
    // also count, and report success.
    ASSERT_EQ(results.size(), 4u);
    for (const auto& r : results) EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(vltest::read_file(t.path() / "a.txt"), "third");
    EXPECT_EQ(vltest::read_file(t.path() / "sub/b.txt"), "b");
    EXPECT_FALSE(fs::exists(t.path() / "a.txt.vlpart"));
    EXPECT_FALSE(fs::exists(t.path() / "sub/b.txt.vlpart"));
}

TEST(StagedWriter, UnfinishedFileLeavesNothingAndFailedMoveIsReported) {
    TempDir t;
    vltest::write_file(t.path() / "keep.txt", "old");
    vl::StagedWriter w;
    {
        auto f = w.open(t.str("keep.txt"));
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->write(bytes("partial")));
        // dropped without finish(): e.g. the entry failed its checksum
    }
    EXPECT_FALSE(fs::exists(t.path() / "keep.txt.vlpart"));
    EXPECT_EQ(vltest::read_file(t.path() / "keep.txt"), "old");

    fs::create_directories(t.path() / "dir");  // a folder in the way of the move
    auto ticket = w.stage(t.str("dir"), bytes("x"));
    // Staging succeeds because only the sibling "dir.vlpart" is written; the folder in the way
    // matters first at commit().
    ASSERT_TRUE(ticket);
    auto results = w.commit();
    // One result, not two: the file opened above and dropped unfinished takes no place in the
    // list.
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0]);
    EXPECT_TRUE(results[0].error().starts_with("写入失败：")) << results[0].error();

    vltest::write_file(t.path() / "blocker", "x");
    vl::StagedWriter w2;
    auto bad = w2.stage(t.str("blocker/f"), bytes("x"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("创建目录失败：")) << bad.error();
}

TEST(StagedWriter, FolderGoneMidBatchIsMadeAgainAndBigBatchesFlushAlongTheWay) {
    TempDir t;
    vl::StagedWriter w;
    ASSERT_TRUE(w.stage(t.str("d/x"), bytes("x")));
    // Takes x's temporary file away too, so x must fail at commit while y, staged later into the
    // same folder, must succeed.
    fs::remove_all(t.path() / "d");  // the writer remembers d as made
    auto y = w.stage(t.str("d/y"), bytes("y"));
    ASSERT_TRUE(y) << y.error();

    // More than the early-flush threshold, so flushes run while staging goes on.
    std::vector<std::uint8_t> big(9u << 20);
    for (int i = 0; i < 5; ++i) {
        // The buffer is refilled for each file, so stage() must be done with the span when it
        // returns; a kept view would show a later letter in an earlier file.
        std::fill(big.begin(), big.end(), static_cast<std::uint8_t>('a' + i));
        ASSERT_TRUE(w.stage(t.str("big/" + std::to_string(i)), big));
    }
    const auto results = w.commit();
    // Seven results in staging order: d/x, d/y and the five big files, 45 MiB in total.
    ASSERT_EQ(results.size(), 7u);
    EXPECT_FALSE(results[0]);  // its temporary went with the folder
    for (std::size_t i = 1; i < results.size(); ++i) EXPECT_TRUE(results[i]) << i << results[i].error();
    EXPECT_EQ(vltest::read_file(t.path() / "d/y"), "y");
    for (int i = 0; i < 5; ++i) {
        const std::string got = vltest::read_file(t.path() / "big" / std::to_string(i));
        EXPECT_EQ(got.size(), big.size());
        EXPECT_EQ(got.find_first_not_of(static_cast<char>('a' + i)), std::string::npos) << i;
    }
}

}  // namespace
