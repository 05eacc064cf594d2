// Listing and extraction of 7z, RAR, tar, ISO, cpio and single compressed
// files. make_arcs.py builds the archives with the real tools (RAR records
// are laid out by hand); extraction writes below a temporary folder, and the
// results are compared with the source files. Where the reader's own
// behaviour matters (what it hands on, in which order), its walk is read
// directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "arc/arc_archive.hpp"
#include "arc/detect.hpp"
#include "base/entry_names.hpp"
#include "support/support.hpp"

namespace {

namespace fs = vltest::fs;
using vltest::read_file;
using vltest::TempDir;

// One entry as the walk gives it: its content as its pieces build it
// (holes as zeros), or the line its data failed with.
struct Met {
    std::string name;
    vl::unpack::EntryKind kind;
    std::string link;
    std::string content;
    std::string line;
};

// Walks an archive the way extraction does, reading every file entry's data.
std::vector<Met> walk_all(const std::string& path, vl::OpContext& ctx) {
    std::vector<Met> out;
    auto walk = vl::arc::open_walk(path, std::nullopt, ctx, vl::entry_names::NameEncoding::kAuto);
    EXPECT_TRUE(walk) << path << ": " << walk.error();
    if (!walk) return out;
    for (;;) {
        auto e = (*walk)->next();
        EXPECT_TRUE(e) << e.error();
        if (!e || !*e) return out;
        Met& m = out.emplace_back(Met{(*e)->name, (*e)->facts.kind, (*e)->facts.link, {}, {}});
        if (m.kind != vl::unpack::EntryKind::file) continue;
        for (;;) {
            auto piece = (*e)->data->next();
            if (!piece) {
                m.line = piece.error().text;
                break;
            }
            EXPECT_GE(piece->at, m.content.size());
            m.content.resize(piece->at);
            if (piece->end) break;
            m.content.append(reinterpret_cast<const char*>(piece->bytes.data()), piece->bytes.size());
        }
    }
}

// The names of a folder's files and links, relative to it.
std::set<std::string> files_in(const fs::path& root) {
    std::set<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory()) out.insert(e.path().lexically_relative(root).string());  // links not followed
    return out;
}

const std::vector<std::string> kNames = {"docs/a.txt", "b.bin", "中文/说明.txt"};

class ArcTest : public testing::Test {
protected:
    // The archives and their sources, made once for the build tree.
    static fs::path made_dir() { return vltest::fixture("arcs", "tests/unit/arc/make_arcs.py"); }
    static std::string made(const std::string& name) { return (made_dir() / name).string(); }
    static std::string source(const std::string& name) { return read_file(made_dir() / "src" / name); }

    // The file names of a listing (directories left out).
    static std::set<std::string> files_of(const std::vector<vl::ArchEntry>& entries) {
        std::set<std::string> out;
        for (const auto& e : entries)
            if (!vl::entry_names::is_directory_name(e.name)) out.insert(e.name);
        return out;
    }

    vl::ExtractResult extract(const std::string& archive, const std::vector<std::string>& names) {
        auto r = vl::arc::extract(made(archive), names, out_.string(), std::nullopt, ctx_);
        EXPECT_TRUE(r.has_value()) << archive << ": " << r.error();
        return r ? *r : vl::ExtractResult{};
    }

    TempDir tmp_;
    fs::path out_ = tmp_.path() / "out";
    vl::OpContext ctx_;
};

TEST_F(ArcTest, EveryFormatListsAndExtractsTheSourcesByteForByte) {
    struct Case {
        const char* archive;
        const char* label;
        bool store;
    } cases[] = {
        {"gnu.tar", "tar", true},       {"ustar.tar", "tar", true},   {"pax.tar.gz", "gzip", false},
        {"t.tar.xz", "xz", false},      {"t.tar.bz2", "bzip2", false}, {"t.tar.zst", "zstd", false},
        {"t.tar.lz4", "lz4", false},    {"solid.7z", "7z", false},    {"nonsolid.7z", "7z", false},
        {"split.7z.001", "7z", false},  {"t.cpio", "cpio", true},     {"t.iso", "ISO 9660", true},
        {"t.rar", "RAR", false},        {"t5.rar", "RAR5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        vl::OpContext ctx;
        auto listed = vl::arc::list(made(c.archive), std::nullopt, ctx);
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(files_of(*listed), std::set<std::string>(kNames.begin(), kNames.end()));
        for (const auto& e : *listed) {
            const bool dir = vl::entry_names::is_directory_name(e.name);
            EXPECT_FALSE(e.danger) << e.name;
            EXPECT_EQ(e.algo_label, dir ? "文件夹" : c.label) << e.name;
            EXPECT_EQ(e.algo, dir ? 0 : 1) << e.name;
            EXPECT_EQ(e.store, !dir && c.store) << e.name;
            if (!dir) {
                EXPECT_EQ(e.original_size, source(e.name).size()) << e.name;
            }
        }

        TempDir out;
        // Requested in an order other than the archive's, with a folder name
        // (made, not counted) and a name that is not there.
        const std::vector<std::string> ask = {"中文/说明.txt", "docs/", "b.bin", "docs/a.txt", "nope.txt"};
        auto r = vl::arc::extract(made(c.archive), ask, out.str(), std::nullopt, ctx);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->ok, 3u);  // the folder is made, not counted
        EXPECT_EQ(r->errors, std::vector<std::string>{"压缩包中不存在：nope.txt"});
        EXPECT_TRUE(fs::is_directory(out.path() / "docs"));
        // Exactly the sources, nothing else (no temporary either).
        EXPECT_EQ(files_in(out.path()), std::set<std::string>(kNames.begin(), kNames.end()));
        for (const auto& n : kNames) EXPECT_EQ(read_file(out.path() / n), source(n)) << n;
    }
}

TEST_F(ArcTest, SingleCompressedFilesAreOneEntryNamedAfterTheFile) {
    for (const char* archive : {"b.bin.gz", "b.bin.xz", "b.bin.zst"}) {
        SCOPED_TRACE(archive);
        auto listed = vl::arc::list(made(archive), std::nullopt, ctx_);
        ASSERT_TRUE(listed) << listed.error();
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ((*listed)[0].name, "b.bin");
        const auto r = extract(archive, {"b.bin"});
        EXPECT_EQ(r.ok, 1u);
        EXPECT_TRUE(r.errors.empty()) << r.errors[0];
        EXPECT_EQ(read_file(out_ / "b.bin"), source("b.bin"));
    }
    // The gzip trailer's length, exact for a small file, is the listed size.
    EXPECT_EQ((*vl::arc::list(made("b.bin.gz"), std::nullopt, ctx_))[0].original_size, 300000u);
}

TEST_F(ArcTest, RawNameBytesAreDecodedAsGbk) {
    for (const char* archive : {"gbk.tar", "gbk.rar"}) {
        SCOPED_TRACE(archive);
        auto listed = vl::arc::list(made(archive), std::nullopt, ctx_);
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(files_of(*listed), std::set<std::string>{"中文/说明.txt"});
        const auto r = extract(archive, {"中文/说明.txt"});
        EXPECT_EQ(r.ok, 1u);
        EXPECT_EQ(read_file(out_ / "中文/说明.txt"), source("中文/说明.txt"));
    }
}

// The names' guess runs alongside the extraction; entries named in GBK met
// before it is known are held and settled later (at the end, when too much
// is held, or when an ASCII link needs the guess for its target). Each way,
// the outcome is the one-walk outcome: names decoded as GBK, the first of
// two entries with one name written, every byte right.
TEST_F(ArcTest, EntriesHeldForTheNamesGuessComeOutAsInOneWalk) {
    for (const char* archive : {"gbk_held.tar.gz", "gbk_spill.tar.gz", "gbk_link.tar.gz"}) {
        SCOPED_TRACE(archive);
        TempDir out;
        auto listed = vl::arc::list(made(archive), std::nullopt, ctx_);
        ASSERT_TRUE(listed) << listed.error();
        std::vector<std::string> names;
        std::size_t files = 0;
        for (const auto& e : *listed) {
            names.push_back(e.name);
            files += vl::entry_names::is_directory_name(e.name) ? 0 : 1;
        }
        EXPECT_TRUE(std::count(names.begin(), names.end(), "文档/第一.txt") == 2) << testing::PrintToString(names);
        auto r = vl::arc::extract(made(archive), names, out.str(), std::nullopt, ctx_);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->errors, std::vector<std::string>{});
        EXPECT_EQ(r->ok, files);
        EXPECT_EQ(read_file(out.path() / "a.txt"), "a");
        EXPECT_EQ(read_file(out.path() / "文档/第一.txt"), "first");
        EXPECT_EQ(read_file(out.path() / "最后.txt"), "last");
        // The walk gives every entry once, named as listed (held entries
        // come out once the guess is known, after those it did not hold).
        std::multiset<std::string> met;
        for (const Met& m : walk_all(made(archive), ctx_))
            if (m.kind != vl::unpack::EntryKind::folder) met.insert(m.name);
        std::multiset<std::string> listed_files;
        for (const auto& n : names)
            if (!vl::entry_names::is_directory_name(n)) listed_files.insert(n);
        EXPECT_EQ(met, listed_files);
        if (std::string(archive) == "gbk_spill.tar.gz") {
            std::string big;
            for (std::size_t k = 0; k < (70u << 10); ++k)
                for (int b = 0; b < 251; ++b) big += static_cast<char>(b);
            EXPECT_TRUE(read_file(out.path() / "数据.bin") == big);
        }
        if (std::string(archive) == "gbk_link.tar.gz") {
            ASSERT_TRUE(fs::is_symlink(out.path() / "link"));
            EXPECT_EQ(fs::read_symlink(out.path() / "link").string(), "文档/第一.txt");
        }
    }
}

// The reader hands over a sparse entry's data blocks with their offsets;
// the holes between and after them come out as zeros.
TEST_F(ArcTest, SparseTarEntriesComeOutWithTheirHoles) {
    const std::string whole = read_file(fs::path(made("holes")) / "sparse.bin");
    ASSERT_EQ(whole.size(), 5u << 20);
    for (const char* archive : {"sparse_gnu.tar", "sparse_pax.tar"}) {
        SCOPED_TRACE(archive);
        TempDir out;
        auto r = vl::arc::extract(made(archive), {"sparse.bin"}, out.str(), std::nullopt, ctx_);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->ok, 1u) << testing::PrintToString(r->errors);
        const std::string got = read_file(out.path() / "sparse.bin");
        EXPECT_EQ(got.size(), whole.size());
        EXPECT_TRUE(got == whole);
    }
}

TEST_F(ArcTest, DamagedEntryFailsAloneWithItsLine) {
    struct Case {
        const char* archive;
        std::vector<std::string> ask;
        const char* bad;  // the entry whose data was damaged
        const char* line;
    } cases[] = {
        {"stored_bad.7z", kNames, "b.bin", "校验失败（文件可能损坏）：b.bin"},
        {"b_badcrc.bin.gz", {"b_badcrc.bin"}, "b_badcrc.bin", "校验失败（文件可能损坏）：b_badcrc.bin"},
        {"b_bad.bin.xz", {"b_bad.bin"}, "b_bad.bin", "数据损坏：b_bad.bin"},
        {"b_badsum.bin.zst", {"b_badsum.bin"}, "b_badsum.bin", "校验失败（文件可能损坏）：b_badsum.bin"},
        {"b_bad.bin.bz2", {"b_bad.bin"}, "b_bad.bin", "数据损坏：b_bad.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        TempDir out;
        auto r = vl::arc::extract(made(c.archive), c.ask, out.str(), std::nullopt, ctx_);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->errors, std::vector<std::string>{c.line});
        EXPECT_EQ(r->ok, c.ask.size() - 1);
        // The damaged entry leaves nothing, no temporary either.
        std::set<std::string> whole(c.ask.begin(), c.ask.end());
        whole.erase(c.bad);
        EXPECT_EQ(files_in(out.path()), whole);
        for (const auto& n : c.ask) {
            if (n != c.bad) {
                EXPECT_EQ(read_file(out.path() / n), source(n)) << n;
            }
        }
    }
}

TEST_F(ArcTest, TruncatedStreamKeepsWhatCameBefore) {
    // The last entry (650 bytes) sits past the cut, inside b.bin's data; the
    // first is whole. The listing goes as far as bsdtar's.
    for (const char* archive : {"cut.tar.xz", "cut.tar.gz", "cut.tar.zst"}) {
        SCOPED_TRACE(archive);
        std::string damaged;
        auto listed = vl::arc::list(made(archive), std::nullopt, ctx_, vl::entry_names::NameEncoding::kAuto, nullptr,
                                    &damaged);
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(files_of(*listed), (std::set<std::string>{"docs/a.txt", "b.bin"}));
        EXPECT_EQ(damaged, "b.bin：数据损坏，之后的条目无法读取");
        TempDir out;
        auto r = vl::arc::extract(made(archive), kNames, out.str(), std::nullopt, ctx_);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->ok, 1u);
        EXPECT_EQ(read_file(out.path() / "docs/a.txt"), source("docs/a.txt"));
        EXPECT_EQ(r->errors, (std::vector<std::string>{"数据损坏：b.bin", "数据损坏：中文/说明.txt",
                                                       "docs/a.txt：数据损坏，之后的条目无法读取"}));
        EXPECT_FALSE(fs::exists(out.path() / "b.bin"));
    }
}

TEST_F(ArcTest, StreamsJoinedOneAfterAnotherReadAsOne) {
    // The tar is cut inside b.bin, so its bytes run across the joint.
    for (const char* archive : {"joined.tar.gz", "joined.tar.zst", "joined.tar.xz", "joined.tar.bz2"}) {
        SCOPED_TRACE(archive);
        auto listed = vl::arc::list(made(archive), std::nullopt, ctx_);
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(files_of(*listed), std::set<std::string>(kNames.begin(), kNames.end()));
        TempDir out;
        auto r = vl::arc::extract(made(archive), kNames, out.str(), std::nullopt, ctx_);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->ok, kNames.size());
        EXPECT_TRUE(r->errors.empty()) << r->errors[0];
        for (const auto& n : kNames) EXPECT_EQ(read_file(out.path() / n), source(n)) << n;
    }
}

// The decoder runs ahead of the walk; a cancel in the middle of a stream
// much longer than it may run ahead stops it, and nothing is left behind.
TEST_F(ArcTest, CancelInTheMiddleOfACompressedTarStopsTheDecoder) {
    for (const char* archive : {"big.tar.gz", "big.tar.zst"}) {
        SCOPED_TRACE(archive);
        std::atomic<bool> stop{false};
        // Cancelled at the first report of bytes written.
        vl::OpContext ctx([&](const vl::Progress& p) { if (p.done > 0) stop = true; }, &stop, std::chrono::milliseconds(0));
        TempDir out;
        auto r = vl::arc::extract(made(archive), {"zeros.bin", "after.txt"}, out.str(), std::nullopt, ctx);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "操作已取消");
        EXPECT_EQ(files_in(out.path()), std::set<std::string>{});
        // The same archive read whole afterwards: the stop left no state behind.
        vl::OpContext whole;
        auto listed = vl::arc::list(made(archive), std::nullopt, whole);
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(files_of(*listed), (std::set<std::string>{"zeros.bin", "after.txt"}));
    }
}

TEST_F(ArcTest, DangerousNamesAreLockedAndNeverWritten) {
    auto listed = vl::arc::list(made("danger.tar"), std::nullopt, ctx_);
    ASSERT_TRUE(listed) << listed.error();
    std::map<std::string, bool> danger;
    for (const auto& e : *listed) danger[e.name] = e.danger;
    EXPECT_EQ(danger, (std::map<std::string, bool>{{"../evil.txt", true}, {"/abs.txt", true}, {"ok.txt", false}}));
    // The lines come in request order, whoever made them; a folder name
    // makes its folder (not counted), and a name asked for twice counts twice.
    const auto r = extract("danger.tar", {"../evil.txt", "ok.txt", "gone.txt", "dir/", "/abs.txt", "ok.txt"});
    EXPECT_EQ(r.ok, 2u);
    EXPECT_TRUE(fs::is_directory(out_ / "dir"));
    EXPECT_EQ(r.failed, 3u);
    EXPECT_EQ(r.errors, (std::vector<std::string>{"路径不安全，已跳过：../evil.txt", "压缩包中不存在：gone.txt",
                                                  "路径不安全，已跳过：/abs.txt"}));
    EXPECT_EQ(files_in(out_), std::set<std::string>{"ok.txt"});
    EXPECT_FALSE(fs::exists(tmp_.path() / "evil.txt"));
}

// Symbolic links are written only when they stay inside the output folder
// (the full rule is tested with the names), hard links as links
// (links_test.cpp); the others and every other special entry get a line.
TEST_F(ArcTest, LinksInsideAreGivenOnSpecialFilesGetALine) {
    const auto r = extract("types.tar", {"plain.txt", "hard.txt", "fifo", "link.txt", "sub/up.txt", "out.txt",
                                         "abs.txt", "dev", "after.txt"});
    EXPECT_EQ(r.ok, 5u);
    EXPECT_EQ(r.errors, (std::vector<std::string>{"fifo：不支持的条目类型，已跳过",
                                                  "out.txt：链接指向解压目录之外，已跳过",
                                                  "abs.txt：链接指向解压目录之外，已跳过", "dev：不支持的条目类型，已跳过"}));
    EXPECT_EQ(files_in(out_), (std::set<std::string>{"plain.txt", "hard.txt", "after.txt", "link.txt", "sub/up.txt"}));
    EXPECT_EQ(read_file(out_ / "hard.txt"), "plain");
    EXPECT_EQ(fs::read_symlink(out_ / "link.txt").string(), "plain.txt");
    EXPECT_EQ(fs::read_symlink(out_ / "sub/up.txt").string(), "../plain.txt");
    EXPECT_EQ(read_file(out_ / "after.txt"), "after");
}

TEST_F(ArcTest, OutputStopsAtTheDeclaredSize) {
    // 64 MiB of zeros behind a trailer that claims 10 bytes.
    const auto r = extract("zeros.gz", {"zeros"});
    EXPECT_EQ(r.errors, std::vector<std::string>{"数据损坏：zeros"});
    EXPECT_FALSE(fs::exists(out_ / "zeros"));
    const std::vector<Met> met = walk_all(made("zeros.gz"), ctx_);
    ASSERT_EQ(met.size(), 1u);
    EXPECT_EQ(met[0].line, "数据损坏：zeros");
    EXPECT_LE(met[0].content.size(), 10u);
}

TEST_F(ArcTest, EncryptedSevenZipIsRefusedAsAWhole) {
    for (const char* archive : {"enc.7z", "henc.7z"}) {
        SCOPED_TRACE(archive);
        for (const std::optional<std::string>& pw : {std::optional<std::string>{}, std::optional<std::string>{"secret"}}) {
            auto listed = vl::arc::list(made(archive), pw, ctx_);
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error(), "加密的 7z/RAR 压缩包暂不支持");
            auto r = vl::arc::extract(made(archive), kNames, out_.string(), pw, ctx_);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "加密的 7z/RAR 压缩包暂不支持");
        }
    }
    EXPECT_EQ(files_in(out_), std::set<std::string>{});
}

TEST_F(ArcTest, SplitSevenZipNeedsItsFirstAndEveryVolume) {
    TempDir dir;
    for (const char* v : {"split.7z.001", "split.7z.002"}) fs::copy_file(made(v), dir.path() / v);
    auto listed = vl::arc::list(dir.str("split.7z.001"), std::nullopt, ctx_);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "缺少分卷：" + dir.str("split.7z.003"));
    auto later = vl::arc::list(made("split.7z.002"), std::nullopt, ctx_);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "请从第一个分卷打开：" + made("split.7z.001"));
}

// Volume suffixes are told in any case, as the system's own tools name them.
TEST_F(ArcTest, VolumeNamesAreToldInAnyCase) {
    TempDir dir;
    for (const char* f : {"Y.RAR", "Y.r00", "Y.r01", "X.PART1.RAR", "X.PART2.RAR", "z.7Z.001", "z.7Z.002"})
        vltest::write_file(dir.path() / f, "x");
    const struct {
        const char* first;
        std::vector<std::string> set;
    } cases[] = {
        {"Y.RAR", {"Y.RAR", "Y.r00", "Y.r01"}},
        {"X.PART1.RAR", {"X.PART1.RAR", "X.PART2.RAR"}},
        {"z.7Z.001", {"z.7Z.001", "z.7Z.002"}},
    };
    for (const auto& c : cases) {
        auto set = vl::arc::volume_set(dir.str(c.first));
        ASSERT_TRUE(set) << c.first << ": " << set.error();
        std::vector<std::string> want;
        for (const auto& n : c.set) want.push_back(dir.str(n));
        EXPECT_EQ(*set, want) << c.first;
    }
}

TEST_F(ArcTest, CancelStopsTheWholeCommand) {
    std::atomic<bool> stop{true};
    vl::OpContext ctx({}, &stop);
    auto listed = vl::arc::list(made("t.tar.xz"), std::nullopt, ctx);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "操作已取消");
    auto r = vl::arc::extract(made("solid.7z"), kNames, out_.string(), std::nullopt, ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "操作已取消");
    EXPECT_EQ(files_in(out_), std::set<std::string>{});
}

TEST_F(ArcTest, KindIsToldByContentOnly) {
    struct Case {
        const char* file;
        vl::arc::Kind kind;
    } cases[] = {
        {"solid.7z", vl::arc::Kind::sevenzip}, {"t.rar", vl::arc::Kind::rar},     {"t5.rar", vl::arc::Kind::rar5},
        {"gnu.tar", vl::arc::Kind::tar},       {"pax.tar.gz", vl::arc::Kind::gzip}, {"t.tar.xz", vl::arc::Kind::xz},
        {"t.tar.bz2", vl::arc::Kind::bzip2},   {"t.tar.zst", vl::arc::Kind::zstd}, {"t.tar.lz4", vl::arc::Kind::lz4},
        {"t.iso", vl::arc::Kind::iso},         {"t.cpio", vl::arc::Kind::cpio},   {"src/b.bin", vl::arc::Kind::none},
    };
    for (const Case& c : cases) EXPECT_EQ(vl::arc::sniff(made(c.file)), c.kind) << c.file;
    // An old tar without the ustar magic is told by its header checksum.
    TempDir dir;
    std::string v7(1024, '\0');
    v7.replace(0, 5, "a.txt");
    v7.replace(100, 7, "0000644");
    v7.replace(124, 11, "00000000000");
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(v7[i]);
    char field[8];
    std::snprintf(field, sizeof field, "%06o", sum);
    v7.replace(148, 7, std::string(field, 6) + '\0');
    vltest::write_file(dir.path() / "old", v7);
    EXPECT_EQ(vl::arc::sniff(dir.str("old")), vl::arc::Kind::tar);
    v7[0] = 'b';  // the checksum no longer matches
    vltest::write_file(dir.path() / "old", v7);
    EXPECT_EQ(vl::arc::sniff(dir.str("old")), vl::arc::Kind::none);
    auto plain = vl::arc::list(made("src/b.bin"), std::nullopt, ctx_);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "无法识别的压缩包格式");
}

}  // namespace
