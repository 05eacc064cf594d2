// The writer family: whole-file replacement, a streamed temporary file, an
// unnamed file published at the end, and the staged writer. One table of
// situations runs against each of them: whatever an earlier run, another
// program or the input left beside the destination, a writer writes only a
// fresh file of its own, leaves the destination old or complete, and leaves
// no temporary behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

#include "support/support.hpp"
#include "base/io/write.hpp"

namespace {

using vltest::TempDir;
namespace fs = std::filesystem;

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Names of everything but folders directly in `dir`, sorted.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_symlink() || !e.is_directory()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

const std::string kNew = "new content";

// One writer of the family: writes kNew for dir/name, and moves it into
// place only when `commit` (else the writer object is destroyed unfinished).
struct Writer {
    const char* name;
    bool can_abandon;
    std::function<vl::Result<void>(const fs::path& dir, const std::string& name, bool commit)> write;
};

const Writer kWriters[] = {
    {"write_file_atomic", false,
     [](const fs::path& dir, const std::string& name, bool) {
         return vl::write_file_atomic((dir / name).string(), bytes(kNew));
     }},
    {"TempFile", true,
     [](const fs::path& dir, const std::string& name, bool commit) -> vl::Result<void> {
         auto t = vl::begin_replace((dir / name).string());
         if (!t) return vl::fail(t.error());
         if (auto r = t->write(bytes(kNew)); !r) return r;
         if (!commit) return {};
         return t->commit();
     }},
    {"UnnamedFile", true,
     [](const fs::path& dir, const std::string& name, bool commit) -> vl::Result<void> {
         auto u = vl::UnnamedFile::create((dir / name).string());
         if (!u) return vl::fail("no unnamed file");
         if (auto r = u->write_at(0, bytes(kNew)); !r) return r;
         if (!commit) return {};
         return u->publish();
     }},
    {"StagedWriter", true,
     [](const fs::path& dir, const std::string& name, bool commit) -> vl::Result<void> {
         vl::StagedWriter w(dir.string());
         auto t = w.stage(name, bytes(kNew));
         if (!t) return vl::fail(t.error());
         if (!commit) return {};
         auto results = w.commit();
         return results.at(*t);
     }},
};

struct Situation {
    const char* what;
    std::string dest = "out.txt";
    // Prepares `dir` (the destination's folder); `outside` is beside it.
    std::function<void(const fs::path& dir, const fs::path& outside)> setup;
    bool commit = true;
    bool ok = true;                           // the write succeeds
    std::optional<std::string> dest_after;    // the destination's content afterwards
    std::vector<std::string> left;            // everything in dir afterwards
};

const std::string kOld = "old content";
const std::string kLong(255, 'n');

const Situation kSituations[] = {
    {"nothing there", "out.txt", {}, true, true, kNew, {"out.txt"}},
    {"old content is replaced", "out.txt",
     [](const fs::path& dir, const fs::path&) { vltest::write_file(dir / "out.txt", kOld); }, true, true, kNew,
     {"out.txt"}},
    {"a file at the old temporary name (the input being read) stays", "out.txt",
     [](const fs::path& dir, const fs::path&) { vltest::write_file(dir / "out.txt.vlpart", "input"); }, true, true,
     kNew, {"out.txt", "out.txt.vlpart"}},
    {"a hard link at the old temporary name is not written through", "out.txt",
     [](const fs::path& dir, const fs::path& outside) {
         fs::create_hard_link(outside / "victim", dir / "out.txt.vlpart");
     },
     true, true, kNew, {"out.txt", "out.txt.vlpart"}},
    {"a symbolic link at the old temporary name is not followed", "out.txt",
     [](const fs::path& dir, const fs::path& outside) {
         fs::create_symlink(outside / "victim", dir / "out.txt.vlpart");
     },
     true, true, kNew, {"out.txt", "out.txt.vlpart"}},
    {"a FIFO at the old temporary name does not block", "out.txt",
     [](const fs::path& dir, const fs::path&) { ASSERT_EQ(::mkfifo((dir / "out.txt.vlpart").c_str(), 0600), 0); },
     true, true, kNew, {"out.txt", "out.txt.vlpart"}},
    {"a name of 255 bytes", kLong, {}, true, true, kNew, {kLong}},
    {"destroyed without commit leaves nothing", "out.txt",
     [](const fs::path& dir, const fs::path&) { vltest::write_file(dir / "out.txt", kOld); }, false, true, kOld,
     {"out.txt"}},
    {"a failed move leaves the old content and no temporary", "out.txt",
     [](const fs::path& dir, const fs::path&) { fs::create_directories(dir / "out.txt"); }, true, false,
     std::nullopt, {}},
};

TEST(Writers, EveryWriterWritesOnlyItsOwnFreshTemporary) {
    for (const Writer& w : kWriters) {
        for (const Situation& s : kSituations) {
            if (!s.commit && !w.can_abandon) continue;
            SCOPED_TRACE(std::string(w.name) + ": " + s.what);
            TempDir t;
            const fs::path dir = t.path() / "dir";
            fs::create_directories(dir);
            vltest::write_file(t.path() / "victim", "victim");
            if (s.setup) s.setup(dir, t.path());
            const auto r = w.write(dir, s.dest, s.commit);
            EXPECT_EQ(static_cast<bool>(r), s.ok) << (r ? std::string() : r.error().text);
            if (!r) {
                EXPECT_TRUE(r.error().text.starts_with("写入失败：")) << r.error();
            }
            if (s.dest_after) {
                EXPECT_EQ(vltest::read_file(dir / s.dest), *s.dest_after);
            } else {
                EXPECT_TRUE(fs::is_directory(dir / s.dest));
            }
            EXPECT_EQ(entries(dir), s.left);
            EXPECT_EQ(vltest::read_file(t.path() / "victim"), "victim");
            // The input named like the old temporary keeps its content.
            const fs::path old_name = dir / "out.txt.vlpart";
            if (fs::is_regular_file(fs::symlink_status(old_name)) && fs::hard_link_count(old_name) == 1) {
                EXPECT_EQ(vltest::read_file(old_name), "input");
            }
        }
    }
}

TEST(Writers, TemporaryNamesAreHiddenFreshAndFitTheLimit) {
    for (const std::string& leaf : {std::string("a"), std::string(255, 'x')}) {
        const std::string a = vl::temp_leaf(leaf), b = vl::temp_leaf(leaf);
        EXPECT_NE(a, b);
        EXPECT_LE(a.size(), 255u);
        EXPECT_TRUE(a.starts_with(".") && a.ends_with(".vlpart")) << a;
    }
    // A long UTF-8 name is cut between characters, not inside one.
    std::string chinese;
    for (int i = 0; i < 85; ++i) chinese += "文";  // 255 bytes
    const std::string cut = vl::temp_leaf(chinese);
    const std::size_t kept = cut.find('.', 1) - 1;
    EXPECT_EQ(kept % 3, 0u) << cut;
}

TEST(WriteFileAtomic, CreatesFoldersAndReplacesWholly) {
    TempDir t;
    const std::string dest = t.str("new/sub/out.vl");
    ASSERT_TRUE(vl::write_file_atomic(dest, bytes("a much longer old content")));
    ASSERT_TRUE(vl::write_file_atomic(dest, bytes("new")));
    EXPECT_EQ(vltest::read_file(dest), "new");
    EXPECT_EQ(entries(t.path() / "new/sub"), std::vector<std::string>{"out.vl"});
}

TEST(WriteFileAtomic, ReplacesReadOnlyDestination) {
    TempDir t;
    const std::string dest = t.str("a.vl");
    vltest::write_file(dest, "old");
    fs::permissions(dest, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(vl::write_file_atomic(dest, bytes("fresh")));
    EXPECT_EQ(vltest::read_file(dest), "fresh");
}

TEST(WriteFileAtomic, FailuresKeepTheOldContent) {
    TempDir t;
    // A file where a folder should be.
    vltest::write_file(t.path() / "blocker", "x");
    auto r = vl::write_file_atomic(t.str("blocker/out.txt"), bytes("data"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("创建目录失败：")) << r.error();
    EXPECT_TRUE(r.error().text.ends_with(")")) << r.error();

    // Destination is a folder: the move fails, the folder stays.
    fs::create_directories(t.path() / "dir");
    r = vl::write_file_atomic(t.str("dir"), bytes("data"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("写入失败：")) << r.error();
    EXPECT_TRUE(fs::is_directory(t.path() / "dir"));

    // Read-only folder: the temporary file cannot be created (root ignores modes).
    if (::geteuid() != 0) {
        fs::create_directories(t.path() / "ro");
        vltest::write_file(t.path() / "ro" / "f", "old");
        fs::permissions(t.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        r = vl::write_file_atomic(t.str("ro/f"), bytes("new"));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text.starts_with("写入失败：Permission denied (os error 13)")) << r.error();
        EXPECT_EQ(vltest::read_file(t.path() / "ro" / "f"), "old");
    }
}

TEST(StagedWriter, NothingMovesBeforeCommitAndLaterContentWins) {
    TempDir t;
    vltest::write_file(t.path() / "a.txt", "old a");
    vl::StagedWriter w(t.str());
    auto t0 = w.stage("a.txt", bytes("first"));
    auto t1 = w.stage("sub/b.txt", bytes("b"));
    // The same target again, once by an equal name and once by another spelling.
    auto t2 = w.stage("a.txt", bytes("second"));
    auto t3 = w.stage(".//./a.txt", bytes("third"));
    ASSERT_TRUE(t0 && t1 && t2 && t3);
    const auto staged = entries(t.path() / "sub");
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_TRUE(staged[0].starts_with(".b.txt.") && staged[0].ends_with(".vlpart")) << staged[0];
    EXPECT_EQ(vltest::read_file(t.path() / "sub" / staged[0]), "b");
    EXPECT_EQ(vltest::read_file(t.path() / "a.txt"), "old a");
    const auto results = w.commit();
    ASSERT_EQ(results.size(), 4u);
    for (const auto& r : results) EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(vltest::read_file(t.path() / "a.txt"), "third");
    EXPECT_EQ(vltest::read_file(t.path() / "sub/b.txt"), "b");
    EXPECT_EQ(entries(t.path()), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(entries(t.path() / "sub"), std::vector<std::string>{"b.txt"});
}

// A hard link replaces what is at its name in one step and is made only to
// a regular file (never through a link, never to one outside); a copy keeps
// the holes of the file it copies.
TEST(StagedWriter, HardLinksAndCopiesOfFilesInPlace) {
    TempDir t;
    vl::StagedWriter w(t.str());
    auto f = w.open("sub/sparse.bin");
    ASSERT_TRUE(f) << f.error();
    ASSERT_TRUE(f->write_at(std::uint64_t{8} << 20, bytes("data")));
    ASSERT_TRUE(f->set_length(std::uint64_t{16} << 20));
    ASSERT_TRUE(w.finish(std::move(*f)));
    vltest::write_file(t.path() / "old.txt", "old");
    fs::create_symlink("sub/sparse.bin", t.path() / "sym");
    fs::create_symlink("/etc/hostname", t.path() / "out");
    for (const auto& r : w.commit()) ASSERT_TRUE(r) << r.error();

    ASSERT_TRUE(w.hard_link("old.txt", "sub/sparse.bin"));  // over an existing file
    struct stat a{}, b{};
    ASSERT_EQ(::stat((t.path() / "old.txt").c_str(), &a), 0);
    ASSERT_EQ(::stat((t.path() / "sub/sparse.bin").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(b.st_nlink, 2u);
    EXPECT_LT(b.st_blocks * 512, std::int64_t{1} << 20);  // the hole was never written
    for (const char* existing : {"sym", "out", "missing", "sub"}) {
        auto r = w.hard_link(std::string("l_") + existing, existing);
        EXPECT_FALSE(r) << existing;
        auto c = w.copy(std::string("c_") + existing, existing);
        EXPECT_FALSE(c) << existing;
    }

    auto c = w.copy("copy.bin", "sub/sparse.bin");
    ASSERT_TRUE(c) << c.error();
    for (const auto& r : w.commit()) ASSERT_TRUE(r) << r.error();
    struct stat cs{};
    ASSERT_EQ(::stat((t.path() / "copy.bin").c_str(), &cs), 0);
    EXPECT_NE(cs.st_ino, b.st_ino);
    EXPECT_EQ(cs.st_size, b.st_size);
    EXPECT_LT(cs.st_blocks * 512, std::int64_t{1} << 20);
    EXPECT_TRUE(vltest::read_file(t.path() / "copy.bin") == vltest::read_file(t.path() / "sub/sparse.bin"));
    EXPECT_EQ(entries(t.path()), (std::vector<std::string>{"copy.bin", "old.txt", "out", "sym"}));  // no temporary left
}

TEST(StagedWriter, UnfinishedFileLeavesNothingAndFailedMoveIsReported) {
    TempDir t;
    vltest::write_file(t.path() / "keep.txt", "old");
    vl::StagedWriter w(t.str());
    {
        auto f = w.open("keep.txt");
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->write(bytes("partial")));
        // dropped without finish(): e.g. the entry failed its checksum
    }
    EXPECT_EQ(entries(t.path()), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(vltest::read_file(t.path() / "keep.txt"), "old");

    fs::create_directories(t.path() / "dir");  // a folder in the way of the move
    auto ticket = w.stage("dir", bytes("x"));
    ASSERT_TRUE(ticket);
    auto results = w.commit();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0]);
    EXPECT_TRUE(results[0].error().text.starts_with("写入失败：")) << results[0].error();
    EXPECT_EQ(entries(t.path()), std::vector<std::string>{"keep.txt"});

    vltest::write_file(t.path() / "blocker", "x");
    vl::StagedWriter w2(t.str());
    auto bad = w2.stage("blocker/f", bytes("x"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "创建目录失败：Not a directory (os error 20)");
    // Names that leave the folder or name no file never reach the disk.
    for (const char* name : {"../escape", "a/../../escape", "a/.", "", "a/"}) {
        auto refused = w2.stage(name, bytes("x"));
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error(), "写入失败：Invalid argument (os error 22)") << name;
    }
    EXPECT_FALSE(fs::exists(t.path().parent_path() / "escape"));
}

TEST(StagedWriter, FolderGoneMidBatchIsMadeAgainAndBigBatchesFlushAlongTheWay) {
    TempDir t;
    vl::StagedWriter w(t.str());
    ASSERT_TRUE(w.stage("d/x", bytes("x")));
    fs::remove_all(t.path() / "d");  // the writer holds d open
    auto y = w.stage("d/y", bytes("y"));
    ASSERT_TRUE(y) << y.error();

    // More than the early-flush threshold, so flushes run while staging goes on.
    std::vector<std::uint8_t> big(9u << 20);
    for (int i = 0; i < 5; ++i) {
        std::fill(big.begin(), big.end(), static_cast<std::uint8_t>('a' + i));
        ASSERT_TRUE(w.stage("big/" + std::to_string(i), big));
    }
    const auto results = w.commit();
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

// A move that fails inside a flush started along the way (a folder in the
// file's place) is still that file's outcome at commit().
TEST(StagedWriter, FailedMoveOfAnEarlyFlushIsReported) {
    TempDir t;
    fs::create_directories(t.path() / "taken");
    vl::StagedWriter w(t.str());
    auto first = w.stage("taken", bytes("x"));
    ASSERT_TRUE(first);
    std::vector<std::uint8_t> big(9u << 20, 'b');  // five of them pass the early-flush threshold
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.stage("big" + std::to_string(i), big));
    auto last = w.stage("last.txt", bytes("last"));
    ASSERT_TRUE(last);
    const auto results = w.commit();
    ASSERT_EQ(results.size(), 7u);
    ASSERT_FALSE(results[*first]);
    EXPECT_TRUE(results[*first].error().text.starts_with("写入失败：")) << results[*first].error();
    for (std::size_t i = 1; i < results.size(); ++i) EXPECT_TRUE(results[i]) << i << results[i].error();
    EXPECT_TRUE(fs::is_directory(t.path() / "taken"));
    EXPECT_EQ(vltest::read_file(t.path() / "last.txt"), "last");
    EXPECT_EQ(entries(t.path()), (std::vector<std::string>{"big0", "big1", "big2", "big3", "big4", "last.txt"}));  // files only
}

// A writer dropped without commit() while flushes started along the way are
// still under way: it waits for them, so the files they took along arrive
// whole, and every other temporary goes. Which files a flush took depends on
// thread timing; that no name is left half-written does not.
TEST(StagedWriter, DroppedWithFlushesUnderWayLeavesWholeFilesAndNoTemporary) {
    TempDir t;
    std::vector<std::uint8_t> big(9u << 20);
    constexpr int kFiles = 8;  // past the early-flush threshold twice
    {
        vl::StagedWriter w(t.str());
        for (int i = 0; i < kFiles; ++i) {
            std::fill(big.begin(), big.end(), static_cast<std::uint8_t>('a' + i));
            ASSERT_TRUE(w.stage("big/" + std::to_string(i), big));
        }
        ASSERT_TRUE(w.stage("last.txt", bytes("last")));
    }
    EXPECT_EQ(entries(t.path()), std::vector<std::string>{});
    for (const std::string& name : entries(t.path() / "big")) {
        ASSERT_EQ(name.find(".vlpart"), std::string::npos) << name;
        const std::string got = vltest::read_file(t.path() / "big" / name);
        EXPECT_EQ(got.size(), big.size()) << name;
        EXPECT_EQ(got.find_first_not_of(static_cast<char>('a' + std::stoi(name))), std::string::npos) << name;
    }
}

// Many folders: the writer never holds more than a bounded number open, and
// every file still arrives.
TEST(StagedWriter, ManyFoldersInOneBatch) {
    TempDir t;
    vl::StagedWriter w(t.str());
    constexpr int kFolders = 700;
    for (int i = 0; i < kFolders; ++i) ASSERT_TRUE(w.stage("f" + std::to_string(i) + "/x", bytes("x")));
    const auto results = w.commit();
    ASSERT_EQ(results.size(), static_cast<std::size_t>(kFolders));
    for (const auto& r : results) EXPECT_TRUE(r);
    for (int i = 0; i < kFolders; ++i) EXPECT_EQ(entries(t.path() / ("f" + std::to_string(i))), std::vector<std::string>{"x"});
}

// Small files flush along the way by their number, not only by their bytes:
// however many are staged, the temporaries waiting in the folder at once stay
// a few thousand (a crash leaves no more behind), and every file arrives.
TEST(StagedWriter, SmallFilesWaitAsBoundedTemporaries) {
    TempDir t;
    constexpr int kFiles = 12000;
    constexpr std::size_t kMostTemporaries = 3 * 2048 + 1;  // two flushes under way and one batch being filled
    const auto temporaries = [&] {
        std::size_t n = 0;
        for (const std::string& name : entries(t.path() / "d")) n += name.ends_with(".vlpart");
        return n;
    };
    vl::StagedWriter w(t.str());
    std::size_t most = 0;
    for (int i = 0; i < kFiles; ++i) {
        ASSERT_TRUE(w.stage("d/" + std::to_string(i), bytes(std::to_string(i))));
        if (i % 500 == 499) most = std::max(most, temporaries());
    }
    EXPECT_LE(most, kMostTemporaries);
    EXPECT_GT(most, 0u);
    const auto results = w.commit();
    ASSERT_EQ(results.size(), static_cast<std::size_t>(kFiles));
    for (const auto& r : results) ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(temporaries(), 0u);
    for (int i : {0, 2047, 2048, kFiles - 1}) EXPECT_EQ(vltest::read_file(t.path() / "d" / std::to_string(i)), std::to_string(i));
}

// Flushes started along the way overlap: the one after moves its files only
// once the one before has moved its own, so the last content of a name wins
// however the flushes end.
TEST(StagedWriter, LaterContentWinsAcrossOverlappingFlushes) {
    TempDir t;
    vl::StagedWriter w(t.str());
    std::vector<std::uint8_t> big(11u << 20);
    constexpr int kRounds = 12;  // three files pass the early-flush threshold: four flushes or more
    for (int i = 0; i < kRounds; ++i) {
        std::fill(big.begin(), big.end(), static_cast<std::uint8_t>('a' + i));
        ASSERT_TRUE(w.stage("big", big));
        for (int k = 0; k < 50; ++k) ASSERT_TRUE(w.stage("small/" + std::to_string(k), bytes(std::to_string(i))));
    }
    const auto results = w.commit();
    ASSERT_EQ(results.size(), kRounds * 51u);
    for (const auto& r : results) EXPECT_TRUE(r) << r.error();
    const std::string got = vltest::read_file(t.path() / "big");
    EXPECT_EQ(got.size(), big.size());
    EXPECT_EQ(got.find_first_not_of(static_cast<char>('a' + kRounds - 1)), std::string::npos);
    for (int k = 0; k < 50; ++k)
        EXPECT_EQ(vltest::read_file(t.path() / "small" / std::to_string(k)), std::to_string(kRounds - 1)) << k;
    EXPECT_EQ(entries(t.path()), std::vector<std::string>{"big"});
}

// Files written ahead on other threads go to temporaries in the root and take
// their names in the order they are finished, with the outcome open() would
// have had at that point.
TEST(StagedWriter, FilesWrittenAheadTakeTheirPlaceInTurn) {
    TempDir t;
    vltest::write_file(t.path() / "a.txt", "old a");
    vl::StagedWriter w(t.str());
    std::optional<vl::Result<vl::StagedWriter::File>> b, a2, under_x, dropped;
    std::thread ahead([&] {
        const auto write = [&](const char* name, std::string_view content) {
            auto f = w.open_ahead(name);
            if (f && !(f->write(bytes(content)) && f->close())) ADD_FAILURE() << name;
            return f;
        };
        b.emplace(write("sub/b.txt", "b"));
        a2.emplace(write("./a.txt", "second"));
        under_x.emplace(write("x/y", "y"));
        dropped.emplace(write("d.txt", "dropped"));
    });
    auto a1 = w.stage("a.txt", bytes("first"));
    auto x = w.stage("x", bytes("a file"));
    ahead.join();
    ASSERT_TRUE(a1 && x && *b && *a2 && *under_x && *dropped);
    // Until finished, only temporaries in the root.
    EXPECT_FALSE(fs::exists(t.path() / "sub"));
    EXPECT_EQ(entries(t.path()).size(), 7u);  // a.txt, and six temporaries
    dropped.reset();                           // never finished: its temporary goes

    auto tb = w.finish(std::move(**b));
    auto ta2 = w.finish(std::move(**a2));
    // "x" is a file by now, as it would be written one after another.
    auto ty = w.finish(std::move(**under_x));
    ASSERT_TRUE(tb && ta2) << tb.error() << ta2.error();
    ASSERT_FALSE(ty);
    EXPECT_EQ(ty.error(), "创建目录失败：Not a directory (os error 20)");
    const auto results = w.commit();
    for (const auto& r : results) EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(vltest::read_file(t.path() / "a.txt"), "second");
    EXPECT_EQ(vltest::read_file(t.path() / "sub/b.txt"), "b");
    EXPECT_EQ(vltest::read_file(t.path() / "x"), "a file");
    EXPECT_EQ(entries(t.path()), (std::vector<std::string>{"a.txt", "x"}));
    EXPECT_EQ(entries(t.path() / "sub"), std::vector<std::string>{"b.txt"});
}

// A run of files written ahead into a folder the writer holds open gets its
// temporaries there (but for the first, which cannot know it starts a run),
// so that root does not collect every temporary of a batch and the moves
// stay within one folder; the folder dropped from the held ones before the
// files are finished (more folders than are held) still takes them.
TEST(StagedWriter, FilesWrittenAheadIntoAnOpenFolderStayThere) {
    TempDir t;
    vl::StagedWriter w(t.str());
    ASSERT_TRUE(w.stage("sub/first", bytes("1")));
    std::vector<vl::StagedWriter::File> ahead;
    for (const char* name : {"sub/second", "sub/third"}) {
        auto f = w.open_ahead(name);
        ASSERT_TRUE(f) << f.error();
        ASSERT_TRUE(f->write(bytes(name)) && f->close());
        ahead.push_back(std::move(*f));
    }
    EXPECT_EQ(entries(t.path()).size(), 1u);          // second's temporary
    EXPECT_EQ(entries(t.path() / "sub").size(), 2u);  // first's and third's
    for (int k = 0; k < 300; ++k)
        ASSERT_TRUE(w.stage("f" + std::to_string(k) + "/x", bytes("x")));
    for (auto& f : ahead) {
        auto ticket = w.finish(std::move(f));
        ASSERT_TRUE(ticket) << ticket.error();
    }
    for (const auto& r : w.commit()) EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(vltest::read_file(t.path() / "sub/second"), "sub/second");
    EXPECT_EQ(vltest::read_file(t.path() / "sub/third"), "sub/third");
    EXPECT_EQ(entries(t.path() / "sub"), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_TRUE(entries(t.path()).empty());
}

// A temporary moved to a folder on another file system is copied there,
// flushed, and given its name; the original goes.
TEST(TempFile, MovedAcrossFileSystemsArrivesWhole) {
    TempDir t;
    const fs::path other = "/dev/shm";
    struct stat here{}, there{};
    if (::stat(t.path().c_str(), &here) != 0 || ::stat(other.c_str(), &there) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system at " << other;
    TempDir far(other);
    vltest::write_file(far.path() / "dest", "old");
    const vl::Fd from(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const vl::Fd to(::open(far.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(from.fd, 0);
    ASSERT_GE(to.fd, 0);
    std::string content(3u << 20, 'c');  // more than one piece of the copy
    content += "end";
    auto f = vl::TempFile::create(from.fd, "dest");
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write(bytes(content)));
    ASSERT_TRUE(f->close());
    f->set_destination(to.fd, "dest");
    auto moved = f->move_into_place();
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(vltest::read_file(far.path() / "dest"), content);
    EXPECT_TRUE(entries(t.path()).empty());
    EXPECT_EQ(entries(far.path()), std::vector<std::string>{"dest"});
}

// copy_from takes the kernel's copy only where the input's offset and the
// file's end lie alike within a page, else a buffer of its own; either way
// the bytes arrive in order and whole, across the buffer's size, up to
// where the input ends, from the same file system or another.
TEST(TempFile, CopiedRangesArriveWholeWhereverTheyLieInTheirPages) {
    TempDir t;
    std::string source(3u << 20, '\0');
    unsigned seed = 11;
    for (auto& c : source) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    std::vector<fs::path> homes = {t.path()};
    std::optional<TempDir> far;
    struct stat here{}, there{};
    if (::stat(t.path().c_str(), &here) == 0 && ::stat("/dev/shm", &there) == 0 && here.st_dev != there.st_dev) {
        far.emplace(fs::path("/dev/shm"));
        homes.push_back(far->path());
    }
    const struct Case {
        const char* what;
        std::size_t head;  // bytes written before the copy
        std::uint64_t at, len;
        std::uint64_t copied;
    } kCases[] = {
        {"both at the start of a page", 0, 4096, 700u << 10, 700u << 10},
        {"apart within the page: several buffers and a tail", 0, 79, (700u << 10) + 5, (700u << 10) + 5},
        {"the file's end lies as the input's offset does", 100, 4196, 300000, 300000},
        {"a head written first sets the pages apart", 100, 4096, 300000, 300000},
        {"the input ends first", 7, (3u << 20) - 1000, 5000, 1000},
        {"at the input's end", 0, 3u << 20, 10, 0},
        {"nothing asked for", 0, 79, 0, 0},
    };
    for (const fs::path& home : homes) {
        vltest::write_file(home / "source", source);
        const vl::Fd in(::open((home / "source").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(in.fd, 0);
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.what) + (home == t.path() ? "" : ", from another file system"));
            const std::string head(c.head, 'h');
            auto f = vl::begin_replace((t.path() / "dest").string());
            ASSERT_TRUE(f);
            ASSERT_TRUE(f->write(bytes(head)));
            const auto got = f->copy_from(in.fd, c.at, c.len);
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, c.copied);
            EXPECT_EQ(f->size(), c.head + c.copied);
            // A second copy goes on from where the first ended.
            const auto again = f->copy_from(in.fd, 0, 4099);
            ASSERT_TRUE(again) << again.error();
            ASSERT_TRUE(f->commit());
            EXPECT_TRUE(vltest::read_file(t.path() / "dest") ==
                        head + source.substr(c.at, c.copied) + source.substr(0, 4099));
        }
    }
}

}  // namespace
