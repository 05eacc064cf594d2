// Listing and extraction of 7z, RAR, tar, ISO, cpio and single compressed
// files. make_arcs.py builds the archives with the real tools (RAR records
// are laid out by hand); extraction goes through a sink that writes below a
// temporary folder, and the results are compared with the source files.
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

// Writes each entry to out/<name>; abort() removes what was written.
// Remembers the most bytes any one entry was given.
class FolderSink : public vl::arc::EntrySink {
public:
    explicit FolderSink(fs::path root) : root_(std::move(root)) {}

    class Writer : public vl::arc::EntryWriter {
    public:
        Writer(FolderSink& owner, fs::path p) : owner_(owner), path_(std::move(p)), out_(path_, std::ios::binary) {}
        vl::Result<void> write(std::span<const std::uint8_t> b) override {
            if (owner_.stop_on_write_ != nullptr) owner_.stop_on_write_->store(true);
            out_.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
            given_ += b.size();
            owner_.most_ = std::max(owner_.most_, given_);
            return {};
        }
        vl::Result<void> finish() override {
            out_.close();
            return {};
        }
        void abort() noexcept override {
            out_.close();
            std::error_code ec;
            fs::remove(path_, ec);
            ++owner_.aborted_;
        }

    private:
        FolderSink& owner_;
        fs::path path_;
        std::ofstream out_;
        std::uint64_t given_ = 0;
    };

    vl::Result<std::unique_ptr<vl::arc::EntryWriter>> begin(const std::string& name) override {
        EXPECT_FALSE(vl::entry_names::is_dangerous_name(name)) << name;
        begun_.push_back(name);
        const fs::path p = root_ / vl::entry_names::relative_target(name);
        fs::create_directories(p.parent_path());
        return std::make_unique<Writer>(*this, p);
    }

    vl::Result<bool> link(const std::string& name, const std::string& target) override {
        EXPECT_FALSE(vl::entry_names::is_dangerous_name(name)) << name;
        links_[name] = target;
        return true;
    }

    std::vector<std::string> begun_;
    std::map<std::string, std::string> links_;  // name -> target
    std::uint64_t most_ = 0;
    int aborted_ = 0;
    std::atomic<bool>* stop_on_write_ = nullptr;  // set at the first write, when given

private:
    fs::path root_;
};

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
        auto r = vl::arc::extract(made(archive), names, std::nullopt, sink_, ctx_);
        EXPECT_TRUE(r.has_value()) << archive << ": " << r.error();
        return r ? *r : vl::ExtractResult{};
    }

    TempDir tmp_;
    fs::path out_ = tmp_.path() / "out";
    FolderSink sink_{out_};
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
        FolderSink sink(out.path());
        // Requested in an order other than the archive's, with a folder name
        // (skipped without a line) and a name that is not there.
        const std::vector<std::string> ask = {"中文/说明.txt", "docs/", "b.bin", "docs/a.txt", "nope.txt"};
        auto r = vl::arc::extract(made(c.archive), ask, std::nullopt, sink, ctx);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->ok, 3u);
        EXPECT_EQ(r->errors, std::vector<std::string>{"压缩包中不存在：nope.txt"});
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
        FolderSink sink(out.path());
        auto listed = vl::arc::list(made(archive), std::nullopt, ctx_);
        ASSERT_TRUE(listed) << listed.error();
        std::vector<std::string> names;
        std::size_t files = 0;
        for (const auto& e : *listed) {
            names.push_back(e.name);
            files += vl::entry_names::is_directory_name(e.name) ? 0 : 1;
        }
        EXPECT_TRUE(std::count(names.begin(), names.end(), "文档/第一.txt") == 2) << testing::PrintToString(names);
        auto r = vl::arc::extract(made(archive), names, std::nullopt, sink, ctx_);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->errors, std::vector<std::string>{});
        EXPECT_EQ(r->ok, files);
        EXPECT_EQ(read_file(out.path() / "a.txt"), "a");
        EXPECT_EQ(read_file(out.path() / "文档/第一.txt"), "first");
        EXPECT_EQ(read_file(out.path() / "最后.txt"), "last");
        if (std::string(archive) == "gbk_spill.tar.gz") {
            std::string big;
            for (std::size_t k = 0; k < (70u << 10); ++k)
                for (int b = 0; b < 251; ++b) big += static_cast<char>(b);
            EXPECT_TRUE(read_file(out.path() / "数据.bin") == big);
            // Held data stays bounded: what was held is settled at the big
            // entry, before the walk goes on to the next one.
            EXPECT_EQ(sink.begun_,
                      (std::vector<std::string>{"a.txt", "文档/第一.txt", "数据.bin", "c.txt", "最后.txt"}));
        }
        if (std::string(archive) == "gbk_link.tar.gz") {
            EXPECT_EQ(sink.links_, (std::map<std::string, std::string>{{"link", "文档/第一.txt"}}));
            EXPECT_FALSE(fs::exists(out.path() / "link"));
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
        FolderSink sink(out.path());
        auto r = vl::arc::extract(made(archive), {"sparse.bin"}, std::nullopt, sink, ctx_);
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
        FolderSink sink(out.path());
        auto r = vl::arc::extract(made(c.archive), c.ask, std::nullopt, sink, ctx_);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->errors, std::vector<std::string>{c.line});
        EXPECT_EQ(r->ok, c.ask.size() - 1);
        EXPECT_EQ(sink.aborted_, 1);
        EXPECT_FALSE(fs::exists(out.path() / c.bad));
        for (const auto& n : c.ask) {
            if (n != c.bad) {
                EXPECT_EQ(read_file(out.path() / n), source(n)) << n;
            }
        }
    }
}

TEST_F(ArcTest, TruncatedStreamKeepsWhatCameBefore) {
    // The last entry (650 bytes) sits past the cut; the first is whole.
    for (const char* archive : {"cut.tar.xz", "cut.tar.gz", "cut.tar.zst"}) {
        SCOPED_TRACE(archive);
        auto listed = vl::arc::list(made(archive), std::nullopt, ctx_);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(), "压缩包已损坏，无法读取");
        TempDir out;
        FolderSink sink(out.path());
        auto r = vl::arc::extract(made(archive), kNames, std::nullopt, sink, ctx_);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->ok, 1u);
        EXPECT_EQ(read_file(out.path() / "docs/a.txt"), source("docs/a.txt"));
        EXPECT_EQ(r->errors, (std::vector<std::string>{"数据损坏：b.bin", "数据损坏：中文/说明.txt"}));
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
        FolderSink sink(out.path());
        auto r = vl::arc::extract(made(archive), kNames, std::nullopt, sink, ctx_);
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
        vl::OpContext ctx({}, &stop);
        TempDir out;
        FolderSink sink(out.path());
        sink.stop_on_write_ = &stop;
        auto r = vl::arc::extract(made(archive), {"zeros.bin", "after.txt"}, std::nullopt, sink, ctx);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "操作已取消");
        EXPECT_EQ(sink.begun_, std::vector<std::string>{"zeros.bin"});
        EXPECT_EQ(sink.aborted_, 1);
        EXPECT_LE(sink.most_, 256u * 1024);
        EXPECT_FALSE(fs::exists(out.path() / "zeros.bin"));
        // The same archive read whole afterwards: the stop left no state behind.
        vl::OpContext whole;
        auto listed = vl::arc::list(made(archive), std::nullopt, whole);
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(files_of(*listed), (std::set<std::string>{"zeros.bin", "after.txt"}));
    }
}

TEST_F(ArcTest, DangerousNamesAreLockedAndNeverReachTheSink) {
    auto listed = vl::arc::list(made("danger.tar"), std::nullopt, ctx_);
    ASSERT_TRUE(listed) << listed.error();
    std::map<std::string, bool> danger;
    for (const auto& e : *listed) danger[e.name] = e.danger;
    EXPECT_EQ(danger, (std::map<std::string, bool>{{"../evil.txt", true}, {"/abs.txt", true}, {"ok.txt", false}}));
    const auto r = extract("danger.tar", {"../evil.txt", "/abs.txt", "ok.txt"});
    EXPECT_EQ(r.ok, 1u);
    EXPECT_EQ(r.errors, (std::vector<std::string>{"路径不安全，已跳过：../evil.txt", "路径不安全，已跳过：/abs.txt"}));
    EXPECT_EQ(sink_.begun_, std::vector<std::string>{"ok.txt"});
}

// Links reach the sink only when they stay inside the output folder (the
// full rule is tested with the names); the others and every other special
// entry get a line.
TEST_F(ArcTest, LinksInsideAreGivenOnSpecialFilesGetALine) {
    const auto r = extract("types.tar", {"plain.txt", "hard.txt", "fifo", "link.txt", "sub/up.txt", "out.txt",
                                         "abs.txt", "dev", "after.txt"});
    EXPECT_EQ(r.ok, 4u);
    EXPECT_EQ(r.errors, (std::vector<std::string>{"hard.txt：不支持的条目类型，已跳过", "fifo：不支持的条目类型，已跳过",
                                                  "out.txt：链接指向解压目录之外，已跳过",
                                                  "abs.txt：链接指向解压目录之外，已跳过", "dev：不支持的条目类型，已跳过"}));
    EXPECT_EQ(sink_.begun_, (std::vector<std::string>{"plain.txt", "after.txt"}));
    EXPECT_EQ(sink_.links_,
              (std::map<std::string, std::string>{{"link.txt", "plain.txt"}, {"sub/up.txt", "../plain.txt"}}));
    EXPECT_EQ(read_file(out_ / "after.txt"), "after");
}

TEST_F(ArcTest, OutputStopsAtTheDeclaredSize) {
    // 64 MiB of zeros behind a trailer that claims 10 bytes.
    const auto r = extract("zeros.gz", {"zeros"});
    EXPECT_EQ(r.errors, std::vector<std::string>{"数据损坏：zeros"});
    EXPECT_LE(sink_.most_, 10u);
    EXPECT_EQ(sink_.aborted_, 1);
}

TEST_F(ArcTest, EncryptedSevenZipIsRefusedAsAWhole) {
    for (const char* archive : {"enc.7z", "henc.7z"}) {
        SCOPED_TRACE(archive);
        for (const std::optional<std::string>& pw : {std::optional<std::string>{}, std::optional<std::string>{"secret"}}) {
            auto listed = vl::arc::list(made(archive), pw, ctx_);
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error(), "加密的 7z/RAR 压缩包暂不支持");
            auto r = vl::arc::extract(made(archive), kNames, pw, sink_, ctx_);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "加密的 7z/RAR 压缩包暂不支持");
        }
    }
    EXPECT_TRUE(sink_.begun_.empty());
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

TEST_F(ArcTest, CancelStopsTheWholeCommand) {
    std::atomic<bool> stop{true};
    vl::OpContext ctx({}, &stop);
    auto listed = vl::arc::list(made("t.tar.xz"), std::nullopt, ctx);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "操作已取消");
    auto r = vl::arc::extract(made("solid.7z"), kNames, std::nullopt, sink_, ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "操作已取消");
    EXPECT_TRUE(sink_.begun_.empty());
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
