// arch_list and arch_extract on ZIP archives. The archives come from
// independent writers: Info-ZIP zip, and make_zips.py (Python's zipfile for
// names, flags and extra fields; hand-laid bytes for damaged archives).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "base/messages.hpp"
#include "zip/directory.hpp"
#include "zip/reader.hpp"
#include "zip/zip_archive.hpp"

namespace {

using vltest::fs::path;
using vltest::read_file;
using vltest::run_shell;
using vltest::TempDir;
using vltest::write_file;

std::string q(const path& p) { return "'" + p.string() + "'"; }

// Every file and folder below `root`, as sorted relative paths ("a/", "a/b.txt").
std::vector<std::string> tree(const path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = vltest::fs::recursive_directory_iterator(root, ec); !ec && it != vltest::fs::end(it);
         it.increment(ec)) {
        std::string rel = vltest::fs::relative(it->path(), root).string();
        if (it->is_directory()) rel += "/";
        out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> names_of(const std::vector<vl::ArchEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

// One entry as the page sees it, for comparing whole listings.
std::string shown(const vl::ArchEntry& e) {
    return e.name + "|" + std::to_string(e.original_size) + "|" + std::to_string(e.compressed_size) + "|" +
           std::to_string(e.algo) + "|" + std::string(e.algo_label) + "|" + (e.store ? "s" : "") +
           (e.danger ? "d" : "") + (e.encrypted ? "e" : "");
}

// zip_list's answer (its direct reading where the archive allows it) is the
// one of the listing through libzip, to the last field or error text.
void expect_same_listing(const std::string& zip, vl::entry_names::NameEncoding enc = vl::entry_names::NameEncoding::kAuto) {
    SCOPED_TRACE(zip);
    const auto direct = vl::zip_list(zip, enc);
    const auto through = vl::zip_list_through_reader(zip, enc);
    ASSERT_EQ(direct.has_value(), through.has_value()) << (direct ? through.error() : direct.error());
    if (!direct) {
        EXPECT_EQ(direct.error(), through.error());
        return;
    }
    std::vector<std::string> a, b;
    for (const auto& e : *direct) a.push_back(shown(e));
    for (const auto& e : *through) b.push_back(shown(e));
    EXPECT_EQ(a, b);
}

// Whether list_directory reads the archive itself (a value or an entry's
// failure) rather than leaving it to the reader.
struct Direct {
    bool taken = false;
    std::optional<vl::entry_names::NameEncoding> guessed;
};
Direct direct_reading(const std::string& zip) {
    struct Drop final : vl::zipread::ListSink {
        void expect(std::size_t) override {}
        void add(const vl::zipread::ListedEntry&) override {}
    } sink;
    const auto r = vl::zipread::list_directory(zip, vl::entry_names::NameEncoding::kAuto, &sink);
    if (!r) return {true, std::nullopt};
    return {r->has_value(), *r};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
    return out;
}

class ZipTest : public testing::Test {
protected:
    // The crafted archives, made once for the build tree.
    static path crafted_dir() { return vltest::fixture("zips", "tests/unit/zip/make_zips.py"); }
    static std::string crafted(const char* name) { return (crafted_dir() / name).string(); }

    vl::ExtractResult extract(const std::string& zip, const std::vector<std::string>& names) {
        auto r = vl::zip_extract(zip, names, out_.string());
        EXPECT_TRUE(r.has_value()) << r.error();
        return r ? *r : vl::ExtractResult{};
    }

    // Runs `zip ARGS` inside `dir` (relative names, as users make them).
    static void zip_in(const path& dir, const std::string& args) {
        const auto r = run_shell("cd " + q(dir) + " && zip -q " + args + " 2>&1");
        ASSERT_EQ(r.exit_code, 0) << r.out;
    }

    TempDir tmp_;
    path out_ = tmp_.path() / "out";
};

TEST_F(ZipTest, ListsEntryValuesInDirectoryOrder) {
    write_file(tmp_.path() / "docs" / "a.txt", "hello");
    write_file(tmp_.path() / "b.bin", std::string(3000, 'b'));
    zip_in(tmp_.path(), "list.zip docs docs/a.txt b.bin");

    auto r = vl::zip_list(tmp_.str("list.zip"));
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 3u);
    struct Want {
        const char* name;
        std::uint64_t size;
        std::uint8_t algo;
        const char* label;
    } want[] = {{"docs/", 0, 0, "文件夹"}, {"docs/a.txt", 5, 1, "ZIP 条目"}, {"b.bin", 3000, 1, "ZIP 条目"}};
    for (std::size_t i = 0; i < 3; ++i) {
        const vl::ArchEntry& e = (*r)[i];
        EXPECT_EQ(e.name, want[i].name);
        EXPECT_EQ(e.original_size, want[i].size) << e.name;
        EXPECT_EQ(e.compressed_size, 0u) << e.name;
        EXPECT_EQ(e.algo, want[i].algo) << e.name;
        EXPECT_EQ(e.algo_label, want[i].label) << e.name;
        EXPECT_FALSE(e.store) << e.name;
        EXPECT_FALSE(e.danger) << e.name;
    }
}

// An archive of unmarked names in three encodings at once: one encoding
// decodes all of them, and only them; marked names and Unicode Path fields
// stay UTF-8 whatever is chosen. Each listing extracts under the same choice.
TEST_F(ZipTest, DecodedNamesListAndExtractAlike) {
    using vl::entry_names::NameEncoding;
    const std::string zip = crafted("names.zip");
    struct Case {
        NameEncoding enc;
        std::size_t index;  // the unmarked entry this encoding is right for
        const char* want;
    } cases[] = {
        {NameEncoding::kCp437, 0, "Ç.txt"},
        {NameEncoding::kUtf8, 2, "中文/说明.txt"},
        {NameEncoding::kGbk, 3, "中文.txt"},
        {NameEncoding::kAuto, 4, "Unicodé.txt"},
    };
    const char* contents[] = {"cp437", "flagged", "utf8 without bit 11", "gbk", "unicode path", "stale unicode path",
                              "unknown version"};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.enc));
        auto listed = vl::zip_list(zip, c.enc);
        ASSERT_TRUE(listed) << listed.error();
        const std::vector<std::string> names = names_of(*listed);
        ASSERT_EQ(names.size(), 7u);
        EXPECT_EQ(names[c.index], c.want);
        EXPECT_EQ(names[1], "\uFFFD.txt");  // 0x80 with bit 11: ill-formed UTF-8
        EXPECT_EQ(names[4], "Unicodé.txt");  // Unicode Path field with the stored name's CRC
        EXPECT_EQ(names[5], "stale.txt");    // Unicode Path field for another name: ignored
        EXPECT_EQ(names[6], "v2.txt");       // Unicode Path field of an unknown version: ignored

        std::filesystem::remove_all(out_);
        vl::OpContext none;
        auto r = vl::zip_extract(zip, names, out_.string(), std::nullopt, none, vl::OnConflict::kRename, c.enc);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->ok, names.size());
        EXPECT_TRUE(r->errors.empty()) << r->errors.front();
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (std::count(names.begin(), names.end(), names[i]) != 1) continue;  // the first such entry wins
            EXPECT_EQ(read_file(out_ / vl::entry_names::relative_target(names[i])), contents[i]) << names[i];
        }
    }
}

TEST_F(ZipTest, DangerousNamesAreFlaggedAndNeverWritten) {
    const std::string zip = crafted("danger.zip");
    auto listed = vl::zip_list(zip);
    ASSERT_TRUE(listed) << listed.error();
    const std::vector<std::string> dangerous = {"../a.txt", "/etc/x", "C:\\x.txt", "C:/x.txt", "D:y"};
    for (const auto& e : *listed) {
        const bool want = std::find(dangerous.begin(), dangerous.end(), e.name) != dangerous.end();
        EXPECT_EQ(e.danger, want) << e.name;
    }

    // Extract into a folder two levels down, so a write through ".." would show.
    out_ = tmp_.path() / "x" / "out";
    const auto r = extract(zip, dangerous);
    EXPECT_EQ(r.ok, 0u);
    EXPECT_EQ(r.failed, dangerous.size());
    ASSERT_EQ(r.errors.size(), dangerous.size());
    for (std::size_t i = 0; i < dangerous.size(); ++i) EXPECT_EQ(r.errors[i], "路径不安全，已跳过：" + dangerous[i]);
    EXPECT_EQ(tree(tmp_.path()), std::vector<std::string>{});
}

// A folder name makes its folder, empty or not, whether or not the archive
// lists it; both separators name the same one. The counters count files.
TEST_F(ZipTest, DirectoryNamesMakeTheirFolders) {
    const auto r = extract(crafted("danger.zip"), {"docs/", "docs\\", "missing/"});
    EXPECT_EQ(r.ok, 0u);
    EXPECT_EQ(r.failed, 0u);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(tree(out_), (std::vector<std::string>{"docs/", "missing/"}));
}

// A few names are searched for one by one, more through an index sorted
// by name: both find the same entries.
TEST_F(ZipTest, LookupIsExactAndByFirstEntry) {
    for (const std::size_t repeats : {0u, 8u}) {
        SCOPED_TRACE(repeats);
        vltest::fs::remove_all(out_);
        std::vector<std::string> names = {"a\\b.txt", "readme.txt", "a/b.txt", "same.txt", "same.txt"};
        names.insert(names.end(), repeats, "same.txt");
        const auto r = extract(crafted("danger.zip"), names);
        EXPECT_EQ(r.ok, 3u + repeats);
        EXPECT_EQ(r.failed, 2u);
        const std::vector<std::string> want = {
            "readme.txt：无法读取（specified file not found in archive）",
            "a/b.txt：无法读取（specified file not found in archive）",
        };
        EXPECT_EQ(r.errors, want);
        EXPECT_EQ(read_file(out_ / "a" / "b.txt"), "backslash");  // "\" separates folders
        EXPECT_EQ(read_file(out_ / "same.txt"), "first");        // the first of two entries named alike
        EXPECT_EQ(tree(out_), (std::vector<std::string>{"a/", "a/b.txt", "same.txt"}));
    }
}

TEST_F(ZipTest, EmptyRequestWritesNothing) {
    const auto r = extract(crafted("danger.zip"), {});
    EXPECT_EQ(r.ok, 0u);
    EXPECT_EQ(r.failed, 0u);
    EXPECT_TRUE(r.errors.empty());
}

TEST_F(ZipTest, DamagedEntriesFailAloneAndLeaveNoFile) {
    const auto r = extract(crafted("damaged.zip"), {"badcrc.txt", "badcrc8.txt", "badflate.txt", "forged-small.txt",
                                                    "forged.txt", "good.txt", "big.bin"});
    const std::vector<std::string> want = {
        "badcrc.txt：解压失败（Invalid checksum）",
        "badcrc8.txt：解压失败（Invalid checksum）",
        "badflate.txt：解压失败（corrupt deflate stream）",
        "forged-small.txt：解压失败（invalid Zip archive: entry content is larger than its declared size）",
        "forged.txt：解压失败（invalid Zip archive: entry content is larger than its declared size）",
    };
    EXPECT_EQ(r.errors, want);
    EXPECT_EQ(r.failed, 5u);
    EXPECT_EQ(r.ok, 2u);
    EXPECT_EQ(read_file(out_ / "good.txt"), "good");
    std::string big;
    for (int i = 0; i < 12289; ++i)
        for (int b = 0; b < 256; ++b) big += static_cast<char>(b);
    EXPECT_EQ(read_file(out_ / "big.bin"), big);  // spans several chunks
    EXPECT_EQ(tree(out_), (std::vector<std::string>{"big.bin", "good.txt"}));  // no .vlpart left either

    // Listing reads no content, so these damages do not show there.
    auto listed = vl::zip_list(crafted("damaged.zip"));
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->at(5).original_size, 1000u);  // the declared size, as stored
}

TEST_F(ZipTest, InvalidLocalHeaderFailsListingButOnlyItsEntryInExtraction) {
    const std::string zip = crafted("badlocal.zip");
    auto listed = vl::zip_list(zip);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "读取压缩包条目失败：invalid Zip archive: invalid local file header signature");

    const auto r = extract(zip, {"broken.txt", "fine.txt"});
    EXPECT_EQ(r.errors,
              std::vector<std::string>{"broken.txt：无法读取（invalid Zip archive: invalid local file header signature）"});
    EXPECT_EQ(r.ok, 1u);
    EXPECT_EQ(read_file(out_ / "fine.txt"), "fine");
}

// Each archive holds a sound entry and then one whose local header is
// damaged; most of the damaged entries are empty, and libzip alone would
// never read their headers. Listing fails as a whole, extraction only for
// that entry.
TEST_F(ZipTest, DamagedLocalHeadersAreRefusedPerEntry) {
    const std::string sig = "invalid Zip archive: invalid local file header signature";
    const std::string eof = "invalid Zip archive: unexpected end of file";
    const struct Case {
        const char* zip;
        std::string why;
    } cases[] = {
        {"local-sig-empty.zip", sig},
        {"local-cut.zip", eof},                                     // 28 of the header's 30 bytes in the file
        {"local-past-end.zip", "invalid Zip archive: Invalid argument"},  // libzip's text for this case
        {"local-name-past-end.zip", eof},
        {"local-extra-past-end.zip", eof},
        {"zip64-offset-sig.zip", sig},  // the offset comes from a ZIP64 extra field
        {"zip64-end-sig.zip", sig},     // the directory is found through ZIP64 end records
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zip);
        auto listed = vl::zip_list(crafted(c.zip));
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(), "读取压缩包条目失败：" + c.why);

        const path out = tmp_.path() / c.zip;
        auto r = vl::zip_extract(crafted(c.zip), {"broken.txt", "fine.txt"}, out.string());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->errors, std::vector<std::string>{"broken.txt：无法读取（" + c.why + "）"});
        EXPECT_EQ(r->ok, 1u);
        EXPECT_EQ(read_file(out / "fine.txt"), "fine");
    }
}

TEST_F(ZipTest, Zip64OffsetsAndEndRecordsAreFollowed) {
    const std::string zip = crafted("zip64-offsets.zip");
    auto listed = vl::zip_list(zip);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(names_of(*listed), (std::vector<std::string>{"fine.txt", "empty.txt", "deflated.txt"}));
    EXPECT_EQ(listed->at(2).original_size, 500u);

    const auto r = extract(zip, names_of(*listed));
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_EQ(r.ok, 3u);
    EXPECT_EQ(read_file(out_ / "empty.txt"), "");
    EXPECT_EQ(read_file(out_ / "deflated.txt"), std::string(500, 'd'));
}

TEST_F(ZipTest, UnreadableArchivesFailTheWholeCommand) {
    write_file(tmp_.path() / "empty-file.zip", "");
    vltest::fs::create_directories(tmp_.path() / "folder.zip");
    struct Case {
        std::string path, msg;
    } cases[] = {
        {tmp_.str("missing.zip"), "无法打开文件：No such file or directory (os error 2)"},
        {tmp_.str("folder.zip"), "无法打开文件：Is a directory (os error 21)"},
        {tmp_.str("empty-file.zip"), "不是有效的 ZIP 压缩包：invalid Zip archive: no valid end of central directory record"},
        {crafted("archive.vl.zip"), "不是有效的 ZIP 压缩包：invalid Zip archive: no valid end of central directory record"},
        {crafted("badcd.zip"), "不是有效的 ZIP 压缩包：invalid Zip archive: no valid end of central directory record"},
        {crafted("multidisk.zip"),
         "不是有效的 ZIP 压缩包：unsupported Zip archive: multi-disk archives are not supported"},
    };
    for (const Case& c : cases) {
        auto listed = vl::zip_list(c.path);
        ASSERT_FALSE(listed) << c.path;
        EXPECT_EQ(listed.error(), c.msg);
        auto extracted = vl::zip_extract(c.path, {"a.txt"}, out_.string());
        ASSERT_FALSE(extracted) << c.path;
        EXPECT_EQ(extracted.error(), c.msg);
    }
    EXPECT_FALSE(vltest::fs::exists(out_));
}

TEST_F(ZipTest, ArchiveWithOnlyAnEndRecordIsEmpty) {
    auto listed = vl::zip_list(crafted("empty.zip"));
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->empty());
    const auto r = extract(crafted("empty.zip"), {"a.txt"});
    EXPECT_EQ(r.errors, std::vector<std::string>{"a.txt：无法读取（specified file not found in archive）"});
}

TEST_F(ZipTest, EncryptedEntriesAreListedAndNeedTheirPassword) {
    write_file(tmp_.path() / "secret.txt", "secret");
    write_file(tmp_.path() / "plain.txt", "plain");
    zip_in(tmp_.path(), "-P pw enc.zip secret.txt");
    zip_in(tmp_.path(), "enc.zip plain.txt");
    const std::string zip = tmp_.str("enc.zip");

    // Listing needs no password and marks only the encrypted entry.
    auto listed = vl::zip_list(zip);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_TRUE((*listed)[0].encrypted);
    EXPECT_FALSE((*listed)[1].encrypted);

    struct Case {
        std::optional<std::string> password;
        std::vector<std::string> errors;
        std::vector<std::string> tree;
    };
    const Case cases[] = {
        {std::nullopt, {"secret.txt：需要密码"}, {"plain.txt"}},
        {"wrong", {"secret.txt：密码错误"}, {"plain.txt"}},
        {"pw", {}, {"plain.txt", "secret.txt"}},
    };
    for (const Case& c : cases) {
        vltest::fs::remove_all(out_);
        auto r = vl::zip_extract(zip, {"secret.txt", "plain.txt"}, out_.string(), c.password);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->errors, c.errors) << c.password.value_or("(none)");
        EXPECT_EQ(tree(out_), c.tree);  // nothing, not even a temporary, for a refused entry
    }
    EXPECT_EQ(read_file(out_ / "secret.txt"), "secret");
}

TEST_F(ZipTest, Bzip2EntriesAreDecoded) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
    write_file(tmp_.path() / "text.txt", text);
    zip_in(tmp_.path(), "-Z bzip2 bz.zip text.txt");
    const std::string zip = tmp_.str("bz.zip");

    auto listed = vl::zip_list(zip);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ((*listed)[0].algo_label, "ZIP 条目");
    const auto r = extract(zip, {"text.txt"});
    EXPECT_EQ(r.ok, 1u);
    EXPECT_EQ(read_file(out_ / "text.txt"), text);
}

TEST_F(ZipTest, Zip64RecordsAreRead) {
    write_file(tmp_.path() / "in" / "a.txt", "zip64 content");
    write_file(tmp_.path() / "in" / "b.txt", std::string(70000, 'z'));
    zip_in(tmp_.path() / "in", "-fz ../z64.zip a.txt b.txt");
    // The writer really produced ZIP64 end records.
    const std::string bytes = read_file(tmp_.path() / "z64.zip");
    ASSERT_NE(bytes.find(std::string("PK\x06\x06", 4)), std::string::npos);

    auto listed = vl::zip_list(tmp_.str("z64.zip"));
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(listed->at(1).original_size, 70000u);
    const auto r = extract(tmp_.str("z64.zip"), {"a.txt", "b.txt"});
    EXPECT_EQ(r.ok, 2u);
    EXPECT_EQ(read_file(out_ / "a.txt"), "zip64 content");
    EXPECT_EQ(read_file(out_ / "b.txt"), std::string(70000, 'z'));
}

TEST_F(ZipTest, WriteFailuresBecomeLinesForTheirEntry) {
    write_file(out_ / "a", "a file where a folder is needed");
    const auto r = extract(crafted("danger.zip"), {"a\\b.txt", "Readme.txt"});
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].rfind("a\\b.txt：写入失败（创建目录失败：", 0), 0u) << r.errors[0];
    EXPECT_EQ(r.ok, 1u);
    EXPECT_EQ(read_file(out_ / "Readme.txt"), "readme");
}

// A read-only extraction folder with a writable folder below it: the files
// still go there (checked as a user only: root ignores modes).
TEST_F(ZipTest, ReadOnlyExtractionFolderWithAWritableFolderBelow) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores modes";
    const path src = tmp_.path() / "src";
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) {
        names.push_back("sub/" + std::to_string(i) + ".txt");
        write_file(src / names.back(), std::string(20000, static_cast<char>('a' + i % 26)));
    }
    zip_in(src, "-r ../ro.zip sub");
    vltest::fs::create_directories(out_ / "sub");
    vltest::fs::permissions(out_, vltest::fs::perms::owner_read | vltest::fs::perms::owner_exec);
    const auto r = extract((tmp_.path() / "ro.zip").string(), names);
    vltest::fs::permissions(out_, vltest::fs::perms::owner_all);
    EXPECT_TRUE(r.errors.empty()) << r.errors[0];
    EXPECT_EQ(r.ok, names.size());
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(read_file(out_ / names[i]), std::string(20000, static_cast<char>('a' + i % 26))) << names[i];
}

// Forty entries share one DEFLATE kernel of 8 MiB. Under a file-size limit
// standing in for a full disk, each entry stops at the limit with its own
// line and leaves nothing behind.
// Records sharing one compressed stream are refused one by one before
// anything is written (the file size limit stays as a backstop).
TEST_F(ZipTest, OverlappingEntryBombIsRefusedPerEntry) {
    std::string names, errors;
    for (int i = 0; i < 40; ++i) {
        char n[8];
        std::snprintf(n, sizeof n, "bomb%02d", i);
        names += std::string(i ? "," : "") + "\"" + n + "\"";
        errors += std::string(i ? "," : "") + "\"" + n + "：与其他条目的数据重叠，已拒绝\"";
    }
    write_file(tmp_.path() / "args.json",
               "{\"path\":\"" + crafted("bomb.zip") + "\",\"names\":[" + names + "],\"outDir\":\"" + out_.string() + "\"}");
    // 4096 blocks: 2 MiB where the shell counts 512-byte blocks, 4 MiB where 1024.
    const auto r = run_shell("trap '' XFSZ; ulimit -f 4096; '" VL_INVOKE_PATH "' arch_extract - < " +
                             q(tmp_.path() / "args.json"));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "{\"ok\":true,\"msg\":\"\",\"data\":{\"errors\":[" + errors + "],\"failed\":40,\"ok\":0}}");
    EXPECT_EQ(tree(out_), std::vector<std::string>{});
}

// A real tree of a few thousand files, zipped by Info-ZIP, comes out exactly
// as Info-ZIP's unzip extracts it.
TEST_F(ZipTest, LargeArchiveMatchesUnzip) {
    std::mt19937 rng(7);
    const path src = tmp_.path() / "src" / "project";
    int files = 0;
    for (int d = 0; d < 20; ++d) {
        for (int f = 0; f < 100; ++f, ++files) {
            std::string content;
            const std::size_t size = files % 797 == 0 ? (1u << 20) + rng() % 500000 : rng() % 6000;
            content.reserve(size);
            const bool text = rng() % 2 == 0;
            for (std::size_t i = 0; i < size; ++i)
                content += text ? static_cast<char>('a' + (i * 7 + f) % 26) : static_cast<char>(rng());
            write_file(src / ("dir" + std::to_string(d)) / ("sub" + std::to_string(f % 3)) /
                           ("file" + std::to_string(f) + (text ? ".txt" : ".bin")),
                       content);
        }
    }
    zip_in(tmp_.path() / "src", "-r ../big.zip project");
    const std::string zip = tmp_.str("big.zip");

    expect_same_listing(zip);
    auto listed = vl::zip_list(zip);
    ASSERT_TRUE(listed) << listed.error();
    const auto names = names_of(*listed);
    const auto file_count =
        std::count_if(listed->begin(), listed->end(), [](const vl::ArchEntry& e) { return e.algo == 1; });
    EXPECT_EQ(file_count, files);

    const auto r = extract(zip, names);
    EXPECT_EQ(r.ok, static_cast<std::uint64_t>(files));  // folders are made, not counted
    EXPECT_EQ(r.failed, 0u);
    const auto ref = run_shell("unzip -q " + q(zip) + " -d " + q(tmp_.path() / "ref") + " 2>&1");
    ASSERT_EQ(ref.exit_code, 0) << ref.out;
    const auto diff = run_shell("diff -r " + q(out_) + " " + q(tmp_.path() / "ref") + " 2>&1");
    EXPECT_EQ(diff.exit_code, 0) << diff.out;
}

// Every crafted archive, sound, damaged or odd, lists the same whichever
// reading zip_list takes, under each way of decoding unmarked names; and
// the direct reading takes enough of them, and leaves enough to libzip, for
// that to mean something.
TEST_F(ZipTest, DirectListingAgreesWithLibzipOnEveryCraftedArchive) {
    int direct = 0, left = 0;
    for (const auto& f : vltest::fs::directory_iterator(crafted_dir())) {
        if (f.path().extension() != ".zip") continue;
        for (const auto enc : {vl::entry_names::NameEncoding::kAuto, vl::entry_names::NameEncoding::kGbk,
                               vl::entry_names::NameEncoding::kCp437})
            expect_same_listing(f.path().string(), enc);
        ++(direct_reading(f.path().string()).taken ? direct : left);
    }
    EXPECT_GE(direct, 10);
    EXPECT_GE(left, 5);
}

// Everything a Reader tells of each entry, as text: its facts, the local
// header check and its content read to the end with `password` (or the
// failures' texts), for comparing two readings.
std::vector<std::string> reading_of(vl::zipread::Reader& r, const std::string& password) {
    std::vector<std::string> out;
    for (std::uint64_t i = 0; i < r.count(); ++i) {
        const auto e = r.info(i);
        std::string line = e.name + "|" + std::to_string(e.size) + "|" + std::to_string(e.method) + "|" +
                           (e.encrypted ? "e" : "") + (e.traditional ? "t" : "") +
                           (e.encryption_unsupported ? "u" : "") + (e.symlink ? "l" : "") + "|" +
                           (e.mode ? std::to_string(*e.mode) : "-") + "|" + (e.mtime ? std::to_string(*e.mtime) : "-");
        const auto checked = r.check_entry(i);
        line += "|check:" + (checked ? checked->name : checked.error().text);
        line += "|overlaps:" + std::to_string(r.overlaps(i));
        auto in = r.open_entry(i, password);
        std::string content;
        if (!in) content = "open failed: " + in.error().text;
        // Enough of the content to tell the readings apart, without
        // decoding the bombs whole.
        for (std::uint8_t buf[4096]; in && content.size() < 64 * 1024;) {
            const auto got = in->read(buf);
            if (!got) {
                content += "|read failed: " + got.error().text;
                break;
            }
            if (*got == 0) break;
            content.append(reinterpret_cast<const char*>(buf), *got);
        }
        out.push_back(line + "|" + content);
    }
    return out;
}

// The reader's own reading of a plain archive stands in for libzip's: every
// entry's facts, checks and content (which it reads through libzip opened
// late) come out as libzip's reading gives them, for every crafted archive
// and for traditional and WinZip AES encryption made by zip and 7z, under
// each way of decoding unmarked names, in a time zone with daylight saving
// (DOS times are local times).
TEST_F(ZipTest, OwnReadingOfTheDirectoryGivesWhatLibzipGives) {
    const char* tz = std::getenv("TZ");
    const std::optional<std::string> old_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    write_file(tmp_.path() / "s.txt", "secret content, more than twenty bytes");
    write_file(tmp_.path() / "t.txt", "tiny");
    zip_in(tmp_.path(), "-P pw trad.zip s.txt t.txt");
    std::vector<std::string> zips = {tmp_.str("trad.zip")};
    for (const char* mem : {"AES128", "AES256"}) {
        const std::string zip = tmp_.str(std::string("aes-") + mem + ".zip");
        const auto r = run_shell("cd " + q(tmp_.path()) + " && 7z a -tzip -mem=" + mem + " -ppw " + q(zip) +
                                 " s.txt t.txt >/dev/null 2>&1");
        ASSERT_EQ(r.exit_code, 0) << r.out;
        zips.push_back(zip);
    }
    for (const auto& f : vltest::fs::directory_iterator(crafted_dir()))
        if (f.path().extension() == ".zip") zips.push_back(f.path().string());
    ASSERT_TRUE(direct_reading(crafted("facts.zip")).taken);

    for (const std::string& zip : zips) {
        for (const auto enc : {vl::entry_names::NameEncoding::kAuto, vl::entry_names::NameEncoding::kGbk,
                               vl::entry_names::NameEncoding::kCp437}) {
            SCOPED_TRACE(zip + " encoding " + std::to_string(static_cast<int>(enc)));
            auto own = vl::zipread::Reader::open(zip, enc);
            auto libzip = vl::zipread::Reader::open_with_libzip(zip, enc);
            ASSERT_EQ(own.has_value(), libzip.has_value()) << (own ? libzip.error() : own.error());
            if (!own) {
                EXPECT_EQ(own.error(), libzip.error());
                continue;
            }
            for (const char* pw : {"pw", "wrong"}) EXPECT_EQ(reading_of(*own, pw), reading_of(*libzip, pw)) << pw;
        }
    }
    if (old_tz)
        ::setenv("TZ", old_tz->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// Directories of several read blocks (records straddling their boundaries)
// with GBK names guessed from all of them: with data in front of the
// archive and ZIP64 end records, read directly; a Unicode Path field late in
// the directory leaves the whole archive to libzip; a damaged local header
// of the last entry fails the listing as the reader fails it.
TEST_F(ZipTest, DirectoryOfSeveralBlocksListsLikeTheReader) {
    struct Case {
        const char* zip;
        bool direct;
        bool lists;
    } cases[] = {
        {"walk-front.zip", true, true},
        {"walk-zip64.zip", true, true},
        {"walk-late-unicode.zip", false, true},
        {"walk-late-badlocal.zip", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zip);
        const std::string zip = crafted(c.zip);
        // Each central record is longer than its local header and data: the
        // directory is more than half the file, over a block and a half.
        ASSERT_GT(vltest::fs::file_size(zip), 3 * vl::zipdir::kWalkBlock);
        const Direct d = direct_reading(zip);
        EXPECT_EQ(d.taken, c.direct);
        if (c.direct && c.lists) {
            EXPECT_EQ(d.guessed, vl::entry_names::NameEncoding::kGbk);
        }
        const auto listed = vl::zip_list(zip);
        ASSERT_EQ(listed.has_value(), c.lists);
        expect_same_listing(zip);
        if (!listed) {
            EXPECT_TRUE(listed.error().text.starts_with(vl::msg::kReadEntryFailed)) << listed.error();
            continue;
        }
        EXPECT_EQ(names_of(*listed), lines_of(read_file(zip + ".txt")));
    }
}

}  // namespace
