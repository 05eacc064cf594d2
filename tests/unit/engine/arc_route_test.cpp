// The other archive formats behind the engine's commands: which names and
// contents go to the libarchive reader and which stay with the ZIP and .vl
// readers, and what the engine adds (the bridge's answer, the names' guess
// remembered between listing and extraction). What the reader and the
// pipeline do with each format is tested in tests/unit/arc.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/entry_names.hpp"
#include "engine.hpp"
#include "support/support.hpp"

namespace {

namespace fs = vltest::fs;
using vltest::TempDir;
namespace eng = vl::engine;

// Every file below `root`, relative, with its content (temporaries included:
// none may be left).
std::map<std::string, std::string> files_below(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory()) out[fs::relative(e.path(), root).string()] = vltest::read_file(e.path());
    return out;
}

class ArcRoute : public testing::Test {
protected:
    // The archives of make_arcs.py are made once for the build tree; the few
    // files only these tests use are made beside them, in a folder of their own.
    static fs::path shared() { return vltest::fixture("arcs", "tests/unit/arc/make_arcs.py"); }
    static void SetUpTestSuite() {
        extra_ = new TempDir;
        const std::string f = shared().string(), e = extra_->str();
        // A 7z under a name that says nothing and under a .vl name, a ZIP
        // made by the 7z tool, and random bytes under a name that says nothing.
        const auto r = vltest::run_shell(
            "cd '" + e + "' && cp '" + f + "/solid.7z' data.bin && cp '" + f + "/solid.7z' looks.vl" +
            " && (cd '" + f + "/src' && 7z a -bd -y -tzip '" + e + "/x.zip' docs/a.txt b.bin >/dev/null)" +
            " && cp '" + f + "/src/中文/说明.txt' note.txt && gzip -k note.txt && head -c 70000 /dev/urandom > x.bin" +
            " && head -c 65536 /bin/ls > sfx.exe && cat '" + f + "/solid.7z' >> sfx.exe && cp x.zip zipdata.bin 2>&1");
        ASSERT_EQ(r.exit_code, 0) << r.out;
    }
    static void TearDownTestSuite() {
        delete extra_;
        extra_ = nullptr;
    }
    // A file of make_arcs.py's, else one made here (or to be made here).
    static std::string made(const std::string& name) {
        const fs::path common = shared() / name;
        return fs::exists(common) ? common.string() : extra_->str(name);
    }
    // The source files the archives of make_arcs.py were made from.
    static std::map<std::string, std::string> sources() { return files_below(shared() / "src"); }

    static inline TempDir* extra_ = nullptr;
};

TEST_F(ArcRoute, KindFollowsSuffixThenContent) {
    const struct {
        std::string path;
        eng::ArchiveKind kind;
    } cases[] = {
        // By suffix alone: these files do not exist.
        {"/none/a.7z", eng::ArchiveKind::kOther},
        {"/none/A.TAR.GZ", eng::ArchiveKind::kOther},
        {"/none/a.tgz", eng::ArchiveKind::kOther},
        {"/none/a.tar.bz2", eng::ArchiveKind::kOther},
        {"/none/a.tbz2", eng::ArchiveKind::kOther},
        {"/none/a.tar.xz", eng::ArchiveKind::kOther},
        {"/none/a.txz", eng::ArchiveKind::kOther},
        {"/none/a.tar.zst", eng::ArchiveKind::kOther},
        {"/none/a.tzst", eng::ArchiveKind::kOther},
        {"/none/a.tar.lz4", eng::ArchiveKind::kOther},
        {"/none/a.tar", eng::ArchiveKind::kOther},
        {"/none/a.gz", eng::ArchiveKind::kOther},
        {"/none/a.bz2", eng::ArchiveKind::kOther},
        {"/none/a.xz", eng::ArchiveKind::kOther},
        {"/none/a.zst", eng::ArchiveKind::kOther},
        {"/none/a.lz4", eng::ArchiveKind::kOther},
        {"/none/a.iso", eng::ArchiveKind::kOther},
        {"/none/a.cpio", eng::ArchiveKind::kOther},
        {"/none/a.cab", eng::ArchiveKind::kOther},
        {"/none/a.Rar", eng::ArchiveKind::kOther},
        {"/none/a.part2.rar", eng::ArchiveKind::kOther},
        {"/none/a.7z.001", eng::ArchiveKind::kOther},
        {"/none/a.7z.013", eng::ArchiveKind::kOther},
        {"/none/a.zip.001", eng::ArchiveKind::kOther},  // a ZIP cut into pieces: not the ZIP reader's
        {"/none/a.split.002", eng::ArchiveKind::kOther},
        {"/none/a.tar.001", eng::ArchiveKind::kOther},
        {"/none/a.001", eng::ArchiveKind::kVl},
        {"/none/.001", eng::ArchiveKind::kVl},
        {"/none/a.7z.", eng::ArchiveKind::kVl},
        {"/none/a.7zip", eng::ArchiveKind::kVl},
        {"/none/a.tar.gz.zip", eng::ArchiveKind::kZip},
        {"/none/a.gz.vl", eng::ArchiveKind::kVl},
        // By content, for names that are neither .zip nor .vl.
        {made("data.bin"), eng::ArchiveKind::kOther},
        {made("x.bin"), eng::ArchiveKind::kVl},
        {made("looks.vl"), eng::ArchiveKind::kVl},   // a 7z named .vl stays with the .vl reader
        {made("x.zip"), eng::ArchiveKind::kZip},
        {made("zipdata.bin"), eng::ArchiveKind::kZip},  // a ZIP from its first byte, under any name
        {made("sfx.exe"), eng::ArchiveKind::kOther},    // a 7z after a program
    };
    for (const auto& c : cases) EXPECT_EQ(eng::archive_kind(c.path), c.kind) << c.path;
}

// The reader each file reaches shows in its listing's labels or its message.
TEST_F(ArcRoute, EachFileReachesItsReader) {
    const auto seven = eng::arch_list({made("data.bin"), std::nullopt});
    ASSERT_TRUE(seven) << seven.error();
    EXPECT_EQ(seven->back().algo_label, "7z");
    const auto sfx = eng::arch_list({made("sfx.exe"), std::nullopt});
    ASSERT_TRUE(sfx) << sfx.error();
    EXPECT_EQ(sfx->size(), seven->size());

    const auto zip = eng::arch_list({made("x.zip"), std::nullopt});
    ASSERT_TRUE(zip) << zip.error();
    for (const auto& e : *zip) EXPECT_EQ(e.algo_label, "ZIP 条目") << e.name;

    for (const char* name : {"x.bin", "looks.vl"}) {
        const auto r = eng::arch_list({made(name), std::nullopt});
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "不是有效的 .vl 压缩包") << name;
    }
    // A name that promises a format the content does not hold.
    fs::copy_file(made("x.bin"), made("random.7z"), fs::copy_options::overwrite_existing);
    const auto wrong = eng::arch_list({made("random.7z"), std::nullopt});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "无法识别的压缩包格式");
}

// An encrypted 7z answers one message for the whole command, through the
// bridge with its machine code (what the reader says of it: tests/unit/arc).
// Encrypted 7z goes to the 7-Zip library's helper: the entries list (or,
// names encrypted, the listing asks for the password), extraction asks per
// entry. Without the library the line names what to install; nothing is
// written either way.
TEST_F(ArcRoute, EncryptedSevenZipAnswersItsCodeThroughTheBridge) {
    struct Case {
        const char* archive;
        const char* password;  // JSON
        bool library;
        const char* list_out;  // the whole answer, or the start of a listing
        const char* extract_out;
    };
    const std::string missing = std::string(R"({"ok":false,"msg":")") +
                                "加密的 7z 压缩包需要 7-Zip 组件才能打开：请安装 p7zip-full（sudo apt install p7zip-full）" +
                                R"(","code":"unsupported_encryption","data":null})";
    const std::string names_asked = R"({"ok":false,"msg":"该压缩包的文件名已加密，请输入密码：","code":"names_encrypted","data":null})";
    const std::string names_wrong = R"({"ok":false,"msg":"密码错误，无法读取文件列表","code":"wrong_password","data":null})";
    const Case cases[] = {
        {"enc.7z", "null", true, R"({"ok":true,"msg":"","data":[)",
         R"({"ok":true,"msg":"","data":{"errors":["b.bin：需要密码"],"failed":1,"ok":0}})"},
        {"enc.7z", R"("nope")", true, R"({"ok":true,"msg":"","data":[)",
         R"({"ok":true,"msg":"","data":{"errors":["b.bin：密码错误"],"failed":1,"ok":0,"wrongPassword":[{"line":0,"name":"b.bin"}]}})"},
        {"henc.7z", "null", true, names_asked.c_str(), names_asked.c_str()},
        {"henc.7z", R"("nope")", true, names_wrong.c_str(), names_wrong.c_str()},
        {"enc.7z", "null", false, missing.c_str(), missing.c_str()},
        {"henc.7z", "null", false, missing.c_str(), missing.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.archive) + " password " + c.password + (c.library ? "" : " without the library"));
        if (!c.library) ::setenv("VORLA_7Z_LIBRARY", "/nonexistent/7z.so", 1);
        const auto v = vltest::invoke("arch_list", R"({"path":")" + made(c.archive) + R"(","password":)" + c.password + "}");
        EXPECT_TRUE(v.out.starts_with(c.list_out)) << v.out;
        if (v.out.starts_with(R"({"ok":true)")) {
            EXPECT_NE(v.out.find(R"("name":"b.bin")"), std::string::npos) << v.out;
            EXPECT_NE(v.out.find(R"("encrypted":true)"), std::string::npos) << v.out;
        }
        TempDir out;
        const auto x = vltest::invoke("arch_extract", R"({"path":")" + made(c.archive) + R"(","names":["b.bin"],"outDir":")" +
                                                          out.str() + R"(","password":)" + c.password + "}");
        ::unsetenv("VORLA_7Z_LIBRARY");
        EXPECT_EQ(x.out, c.extract_out);
        EXPECT_TRUE(files_below(out.path()).empty());
    }
}

// A ZIP with Deflate64 entries goes to the 7-Zip library's helper; without
// the library its entries keep their line.
TEST_F(ArcRoute, Deflate64ZipGoesToTheLibraryWhenThereIsOne) {
    TempDir t;
    vltest::write_file(t.path() / "s/big.txt", std::string(200000, 'x') + "tail");
    const auto made = vltest::run_shell("cd '" + t.str("s") + "' && 7z a -bd -y -tzip -mm=Deflate64 ../d.zip big.txt >/dev/null 2>&1");
    ASSERT_EQ(made.exit_code, 0);
    for (const bool library : {true, false}) {
        SCOPED_TRACE(library ? "with the library" : "without");
        if (!library) ::setenv("VORLA_7Z_LIBRARY", "/nonexistent/7z.so", 1);
        TempDir out;
        const auto x = vltest::invoke("arch_extract", R"({"path":")" + t.str("d.zip") + R"(","names":["big.txt"],"outDir":")" +
                                                          out.str() + R"("})");
        ::unsetenv("VORLA_7Z_LIBRARY");
        if (library) {
            EXPECT_EQ(x.out, R"({"ok":true,"msg":"","data":{"errors":[],"failed":0,"ok":1}})");
            EXPECT_EQ(vltest::read_file(out.path() / "big.txt"), std::string(200000, 'x') + "tail");
        } else {
            EXPECT_EQ(x.out, R"({"ok":true,"msg":"","data":{"errors":["big.txt：不支持的压缩方式（Deflate64）"],"failed":1,"ok":0}})");
            EXPECT_TRUE(files_below(out.path()).empty());
        }
    }
}

// What the 7-Zip library's helper reads is tested in one start of it, with
// no listing first, and the answer is the one listing and extracting every
// entry gives.
TEST_F(ArcRoute, ATestOfWhatTheHelperReadsStartsItOnce) {
    TempDir t;
    const fs::path real = fs::read_symlink("/proc/self/exe").parent_path() / "vorla-7z-helper";
    ASSERT_TRUE(fs::exists(real)) << real;
    vltest::write_file(t.path() / "helper", "#!/bin/sh\necho >> '" + t.str("starts") + "'\nexec '" + real.string() + "' \"$@\"\n");
    fs::permissions(t.path() / "helper", fs::perms::owner_all);
    const auto zipped = vltest::run_shell("cd '" + shared().string() + "/src' && 7z a -bd -y -tzip -mm=Deflate64 '" +
                                          t.str("d64.zip") + "' . >/dev/null 2>&1");
    ASSERT_EQ(zipped.exit_code, 0);
    struct Case {
        std::string archive;
        std::optional<std::string> password;
    };
    const Case cases[] = {
        {made("solid.7z"), std::nullopt}, {made("split.7z.001"), std::nullopt}, {made("enc.7z"), "secret"},
        {made("enc.7z"), "wrong"},        {made("enc.7z"), std::nullopt},        {made("henc.7z"), "secret"},
        {made("stored_bad.7z"), std::nullopt}, {t.str("d64.zip"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive + " " + c.password.value_or("(none)"));
        auto listed = eng::arch_list({c.archive, c.password});
        ASSERT_TRUE(listed) << listed.error();
        eng::ExtractArgs x;
        x.path = c.archive;
        x.password = c.password;
        for (const vl::ArchEntry& e : *listed) x.names.push_back(e.name);
        TempDir out;
        x.out_dir = out.str();
        vl::OpContext ctx;
        auto extracted = eng::arch_extract(x, ctx);
        ASSERT_TRUE(extracted) << extracted.error();

        ::setenv("VORLA_7Z_HELPER", t.str("helper").c_str(), 1);
        fs::remove(t.path() / "starts");
        auto tested = eng::arch_test({c.archive, c.password}, ctx);
        ::unsetenv("VORLA_7Z_HELPER");
        ASSERT_TRUE(tested) << tested.error();
        EXPECT_EQ(vltest::read_file(t.path() / "starts"), "\n");
        EXPECT_EQ(tested->ok, extracted->ok);
        EXPECT_EQ(tested->failed, extracted->failed);
        EXPECT_EQ(tested->errors, extracted->errors);
        EXPECT_EQ(tested->wrong_password.size(), extracted->wrong_password.size());
    }
}

// arch_create's "7z": with a password the names are encrypted unless
// encryptNames says otherwise; what it makes lists and extracts here.
TEST_F(ArcRoute, SevenZipIsWrittenWithNamesEncryptedByDefault) {
    struct Case {
        const char* extra;  // more arguments of arch_create
        const char* list_start;
    };
    const Case cases[] = {
        {"", R"({"ok":true,"msg":"","data":[{"name":"a.txt")"},
        {R"(,"password":"pw")", R"({"ok":false,"msg":"该压缩包的文件名已加密，请输入密码：","code":"names_encrypted")"},
        {R"(,"password":"pw","encryptNames":false)", R"({"ok":true,"msg":"","data":[{"name":"a.txt")"},
        {R"(,"password":"pw","encryptNames":true)", R"({"ok":false,"msg":"该压缩包的文件名已加密，请输入密码：","code":"names_encrypted")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        TempDir t;
        vltest::write_file(t.path() / "a.txt", "hello 7z");
        const auto made = vltest::invoke("arch_create", R"({"sources":[")" + t.str("a.txt") + R"("],"outPath":")" +
                                                            t.str("o.7z") + R"(","format":"7z")" + c.extra + "}");
        ASSERT_TRUE(made.out.starts_with(R"({"ok":true)")) << made.out;
        const auto listed = vltest::invoke("arch_list", R"({"path":")" + t.str("o.7z") + R"("})");
        EXPECT_TRUE(listed.out.starts_with(c.list_start)) << listed.out;
        const std::string pw = std::string(c.extra).empty() ? "" : R"(,"password":"pw")";
        TempDir out;
        const auto x = vltest::invoke("arch_extract", R"({"path":")" + t.str("o.7z") + R"(","names":["a.txt"],"outDir":")" +
                                                          out.str() + "\"" + pw + "}");
        EXPECT_EQ(x.out, R"({"ok":true,"msg":"","data":{"errors":[],"failed":0,"ok":1}})");
        EXPECT_EQ(vltest::read_file(out.path() / "a.txt"), "hello 7z");
    }
}

// An extraction after a listing decodes names as that listing did, and
// guesses again when the file was replaced since: the names of the new file
// are found, none is taken for one of the old file's.
TEST_F(ArcRoute, ExtractionAfterAReplacedFileGuessesItsNamesAgain) {
    TempDir t;
    // Of different sizes, so that no two files here can look alike.
    const std::string made_py =
        "import io, sys, tarfile\n"
        "def tar(path, names, enc, times):\n"
        "    with tarfile.open(path, 'w', format=tarfile.GNU_FORMAT, encoding=enc) as t:\n"
        "        for n in names:\n"
        "            data = n.encode('utf-8') * times\n"
        "            i = tarfile.TarInfo(n); i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
        "tar(sys.argv[1] + '/gbk.tar', ['中文资料/说明文档.txt', '中文资料/会议记录.txt'], 'gbk', 1)\n"
        "tar(sys.argv[1] + '/sjis.tar', ['テスト/ファイル一覧.txt', 'テスト/メモ.txt'], 'shift_jis', 2000)\n";
    vltest::write_file(t.path() / "make.py", made_py);
    const auto r = vltest::run_shell(std::string(VL_SYSTEM_PYTHON) + " '" + t.str("make.py") + "' '" + t.str() + "' 2>&1");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const std::map<std::string, std::vector<std::string>> listed_names = {
        {"gbk.tar", {"中文资料/说明文档.txt", "中文资料/会议记录.txt"}},
        {"sjis.tar", {"テスト/ファイル一覧.txt", "テスト/メモ.txt"}},
    };
    const auto names_of = [](const std::string& p) {
        std::vector<std::string> names;
        const auto listed = eng::arch_list({p, std::nullopt});
        if (listed)
            for (const auto& e : *listed) names.push_back(e.name);
        return names;
    };
    for (const auto& [name, names] : listed_names) EXPECT_EQ(names_of(t.str(name)), names) << name;

    const std::string path = t.str("a.tar");
    // A new file under the same name, as a download or a copy leaves it.
    const auto place = [&](const char* made) {
        fs::copy_file(t.path() / made, t.path() / "next.tar");
        fs::rename(t.path() / "next.tar", path);
    };
    int round = 0;
    for (const auto& [first, second] : {std::pair{"gbk.tar", "sjis.tar"}, std::pair{"sjis.tar", "gbk.tar"}}) {
        SCOPED_TRACE(first);
        vl::OpContext none;
        place(first);
        EXPECT_EQ(names_of(path), listed_names.at(first));
        const std::string out = t.str("out" + std::to_string(round++));
        const auto x = eng::arch_extract({path, listed_names.at(first), out, std::nullopt}, none);
        ASSERT_TRUE(x) << x.error();
        EXPECT_EQ(x->ok, 2u);
        EXPECT_TRUE(x->errors.empty()) << x->errors.front();

        place(second);
        const auto y = eng::arch_extract({path, listed_names.at(second), out + "b", std::nullopt}, none);
        ASSERT_TRUE(y) << y.error();
        EXPECT_EQ(y->ok, 2u);
        EXPECT_TRUE(y->errors.empty()) << y->errors.front();
    }
}

}  // namespace
