// Paths that are not what they seem. JSON may carry a NUL inside a path, and
// the system would silently cut the path there: such a path must be refused,
// never used as its cut-short form, and nothing may be written. A FIFO that
// no process writes to must not make a command wait forever. An entry named
// like another entry's temporary file must not swap contents with it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "harness.hpp"

namespace {

using namespace vlfault;

const std::string kOld = "old content";

TEST(HostilePaths, NulInsideAPathIsRefusedAndNothingIsWritten) {
    vltest::TempDir dir;
    const fs::path plain = dir.path() / "plain.txt";
    vltest::write_file(plain, "content to seal or pack\n");
    const fs::path target = dir.path() / "target";  // what a cut-short path would reach
    const std::string cut = target.string() + std::string(1, '\0') + "rest";
    const std::string einval = os_error_text(EINVAL);

    // A sealed record of plain.txt to decrypt, and an archive to extract.
    const fs::path sealed = dir.path() / "sealed.vle";
    ASSERT_EQ(run("vle_encrypt", json{{"inPath", plain.string()}, {"outPath", sealed.string()}, {"password", "pw"}}).out,
              R"({"ok":true,"msg":"","data":true})");
    const fs::path archive = dir.path() / "a.vl";
    craft("vl", archive);

    struct Case {
        const char* what;
        const char* command;
        json args;
        std::string msg;  // the whole answer's message
    };
    const Case cases[] = {
        {"encrypt to a cut path", "vle_encrypt",
         json{{"inPath", plain.string()}, {"outPath", cut}, {"password", "pw"}}, "写入失败：" + einval},
        {"decrypt to a cut path", "vle_decrypt",
         json{{"inPath", sealed.string()}, {"outPath", cut}, {"password", "pw"}}, "写入失败：" + einval},
        {"pack to a cut path", "arch_create", json{{"sources", {plain.string()}}, {"outPath", cut}},
         "写入失败：" + einval},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vltest::write_file(target, kOld);
        const Invoked r = run(c.command, c.args);
        ASSERT_TRUE(r.answer) << r.out;
        EXPECT_EQ((*r.answer)["ok"], false) << r.out;
        EXPECT_EQ((*r.answer)["msg"], c.msg);
        EXPECT_EQ(content_of(target), kOld);
    }

    // Reading through a cut path would read another file than the one named.
    fs::copy_file(sealed, target, fs::copy_options::overwrite_existing);
    const fs::path out = dir.path() / "out.txt";
    const Invoked d = run("vle_decrypt", json{{"inPath", cut}, {"outPath", out.string()}, {"password", "pw"}});
    EXPECT_EQ(d.out, R"({"ok":false,"msg":"读取失败：)" + einval + R"(","code":"invalid_argument","data":null})");
    const Invoked e = run("vle_encrypt", json{{"inPath", cut}, {"outPath", out.string()}, {"password", "pw"}});
    EXPECT_EQ(e.out, R"({"ok":false,"msg":"读取失败：)" + einval + R"(","code":"invalid_argument","data":null})");
    EXPECT_FALSE(fs::exists(out));

    // An entry whose target would be cut short is refused on its own line,
    // and no folder is made for it.
    const fs::path zip = dir.path() / "a.zip";
    craft("zip", zip);
    for (const fs::path& a : {archive, zip}) {
        SCOPED_TRACE(a.filename().string());
        const Invoked x = run("arch_extract", json{{"path", a.string()}, {"names", {"a.txt", "sub/b.txt"}},
                                                   {"outDir", (dir.path() / "x").string() + std::string(1, '\0')}});
        ASSERT_TRUE(x.answer) << x.out;
        EXPECT_EQ((*x.answer)["data"]["ok"], 0) << x.out;
        EXPECT_EQ((*x.answer)["data"]["failed"], 2) << x.out;
        EXPECT_EQ((*x.answer)["data"]["errors"][0], "a.txt：写入失败（写入失败：" + einval + "）");
        EXPECT_FALSE(fs::exists(dir.path() / "x"));
    }
}

TEST(HostilePaths, FifoWithoutWriterIsReadAsEmpty) {
    vltest::TempDir dir;
    const fs::path vl = dir.path() / "pipe.vl", zip = dir.path() / "pipe.zip";
    for (const auto& p : {vl, zip}) ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
    const fs::path out = dir.path() / "out";
    constexpr int kLimit = 20;  // each answers at once; a hang is killed

    struct Case {
        const char* command;
        json args;
        std::string answer;
    };
    const Case cases[] = {
        {"arch_list", json{{"path", vl.string()}}, R"({"ok":false,"msg":"不是有效的 .vl 压缩包","code":"not_archive","data":null})"},
        {"arch_extract", json{{"path", vl.string()}, {"names", {"a"}}, {"outDir", out.string()}},
         R"({"ok":false,"msg":"不是有效的 .vl 压缩包","code":"not_archive","data":null})"},
    };
    for (const auto& c : cases) {
        const Invoked r = run(c.command, c.args, kLimit);
        EXPECT_EQ(r.out, c.answer) << c.command << " (exit " << r.exit_code << ")";
    }
    // Opening reads the record twice (verify, then decrypt), which a pipe
    // cannot give: either refusal is an answer.
    const Invoked d = run("vle_decrypt", json{{"inPath", vl.string()}, {"outPath", out.string()}, {"password", "pw"}},
                          kLimit);
    EXPECT_TRUE(d.out == R"({"ok":false,"msg":"不是有效的 .vle 加密文件","code":"not_archive","data":null})" ||
                d.out == R"({"ok":false,"msg":"读取失败：)" + os_error_text(ESPIPE) + R"(","code":"io","data":null})")
        << d.out << " (exit " << d.exit_code << ")";
    for (const char* command : {"arch_list", "arch_extract"}) {
        const Invoked r = run(command, json{{"path", zip.string()}, {"names", {"a"}}, {"outDir", out.string()}}, kLimit);
        ASSERT_TRUE(r.answer) << command << " (exit " << r.exit_code << ")";
        EXPECT_TRUE((*r.answer)["msg"].get<std::string>().starts_with("不是有效的 ZIP 压缩包：")) << r.out;
    }
    EXPECT_FALSE(fs::exists(out));
    // Sealing what the pipe gave: nothing, so the smallest record.
    const Invoked e = run("vle_encrypt", json{{"inPath", vl.string()}, {"outPath", out.string()}, {"password", "pw"}},
                          kLimit);
    EXPECT_EQ(e.out, R"({"ok":true,"msg":"","data":true})") << "exit " << e.exit_code;
    EXPECT_EQ(fs::exists(out) ? fs::file_size(out) : 0, 48u);
}

// "x.vlpart" is extracted first, then "x", whose temporary file was once
// named x.vlpart: each must get its own content.
TEST(HostilePaths, EntryNamedLikeAnothersTemporaryFile) {
    vltest::TempDir dir;
    craft("vl-temp-names", dir.path() / "a.vl");
    craft("zip-temp-names", dir.path() / "a.zip");
    for (const char* archive : {"a.vl", "a.zip"}) {
        SCOPED_TRACE(archive);
        const fs::path out = dir.path() / (std::string(archive) + ".out");
        const Invoked r = run("arch_extract", json{{"path", (dir.path() / archive).string()},
                                                   {"names", {"x.vlpart", "x"}},
                                                   {"outDir", out.string()}});
        EXPECT_EQ(r.out, R"({"ok":true,"msg":"","data":{"errors":[],"failed":0,"ok":2}})");
        EXPECT_EQ(content_of(out / "x"), "content of x\n");
        EXPECT_EQ(content_of(out / "x.vlpart"), "content of x.vlpart\n");
    }
}

}  // namespace
