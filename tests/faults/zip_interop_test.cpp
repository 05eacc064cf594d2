// ZIP archives as other tools write them, through vl-invoke: every method
// and encryption they use, data in front of the archive, padded extra
// fields, a ZIP64 locator look-alike and an end record flood. Each archive
// holds a.txt and b.txt, which must come out byte for byte as they went in,
// or each be refused with its own line.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"

namespace {

using namespace vlfault;

std::string text_a() {
    std::string s;
    for (int i = 0; i < 400; ++i) s += "line " + std::to_string(i) + " of a, the same words again\n";
    return s;
}
std::string text_b() {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += static_cast<char>((i * 7919) % 251);
    return s;
}

// The archives, made once for the build tree; the extractions of each test
// go to a folder of its own.
class ZipInterop : public testing::Test {
protected:
    static fs::path archive(const std::string& name) {
        return vltest::fixture("zip_interop", "tests/faults/zip_interop.py") / name;
    }
    vltest::TempDir out_;
};

json list_of(const fs::path& zip) {
    const Invoked r = run("arch_list", json{{"path", zip.string()}}, 30);
    EXPECT_TRUE(r.answer) << r.out;
    if (!r.answer || (*r.answer)["ok"] != true) {
        ADD_FAILURE() << zip << ": " << r.out;
        return json::array();
    }
    return (*r.answer)["data"];
}

struct Extracted {
    json answer;
    fs::path out;
};
Extracted extract_all(const fs::path& zip, const json& password, const fs::path& into) {
    fs::create_directories(into);
    const fs::path out = into / ("out-" + zip.filename().string());
    const Invoked r = run("arch_extract",
                          json{{"path", zip.string()}, {"names", {"a.txt", "b.txt"}}, {"outDir", out.string()},
                               {"password", password}},
                          30);
    EXPECT_TRUE(r.answer) << r.out;
    return {r.answer ? (*r.answer)["data"] : json(), out};
}

// Archives whose two entries decode here, with the password where they need one.
TEST_F(ZipInterop, EveryMethodAndEncryptionComesOutByteExact) {
    struct Case {
        const char* zip;
        bool encrypted;
    };
    const Case cases[] = {
        {"zip-pkware.zip", true},     {"zip-bzip2.zip", false},     {"7z-aes256.zip", true},
        {"7z-aes128-stored.zip", true}, {"7z-aes128.zip", true},    {"7z-aes192.zip", true},
        {"7z-aes256-stored.zip", true}, {"aes-ae1.zip", true},      {"7z-aes-lzma.zip", true},
        {"7z-aes-bzip2.zip", true},   {"7z-pkware-lzma.zip", true},
        {"7z-lzma.zip", false},
        {"7z-ppmd.zip", false},       {"7z-bzip2.zip", false},      {"7z-xz.zip", false},
        {"py-lzma.zip", false},       {"py-bzip2.zip", false},      {"prepended.zip", false},
        {"padded-extra.zip", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zip);
        const json listed = list_of(archive(c.zip));
        ASSERT_EQ(listed.size(), 2u);
        for (const json& e : listed) {
            EXPECT_EQ(e.contains("encrypted"), c.encrypted) << e.dump();
            if (c.encrypted) {
                EXPECT_EQ(e["encrypted"], true);
            }
            EXPECT_EQ(e["algo_label"], "ZIP 条目");
        }
        const Extracted x = extract_all(archive(c.zip), c.encrypted ? json("pw") : json(nullptr), out_.path() / "ok");
        EXPECT_EQ(x.answer, (json{{"errors", json::array()}, {"failed", 0}, {"ok", 2}}));
        EXPECT_EQ(content_of(x.out / "a.txt"), text_a());
        EXPECT_EQ(content_of(x.out / "b.txt"), text_b());
    }
    // zstd (method 93): one entry laid out by hand around zstd's own output.
    const Extracted z = extract_all(archive("zstd.zip"), nullptr, out_.path() / "ok");
    EXPECT_EQ(z.answer["ok"], 1);
    EXPECT_EQ(content_of(z.out / "a.txt"), text_a());
}

TEST_F(ZipInterop, EncryptedEntriesWithoutOrWithAWrongPasswordWriteNothing) {
    for (const char* zip : {"zip-pkware.zip", "7z-aes256.zip", "7z-aes128-stored.zip", "7z-aes128.zip",
                            "7z-aes192.zip", "7z-pkware-lzma.zip"}) {
        SCOPED_TRACE(zip);
        const Extracted none = extract_all(archive(zip), nullptr, out_.path() / "none");
        EXPECT_EQ(none.answer["errors"], (json{"a.txt：需要密码", "b.txt：需要密码"}));
        const Extracted wrong = extract_all(archive(zip), "not the password", out_.path() / "wrong");
        EXPECT_EQ(wrong.answer["errors"], (json{"a.txt：密码错误", "b.txt：密码错误"}));
        EXPECT_EQ(files_under(none.out), std::vector<std::string>{});
        EXPECT_EQ(files_under(wrong.out), std::vector<std::string>{});
    }
}

// 7z's WinZip AES archives with a.txt damaged: a.txt fails with the
// damaged-entry line and leaves no file, b.txt comes out as it went in.
// A flipped ciphertext byte under DEFLATE may show first as a decoding
// failure (the salt is random, so the damaged plaintext differs from run
// to run); every other damage shows at the end, as a checksum.
TEST_F(ZipInterop, DamagedAesEntriesFailAloneAndWriteNothing) {
    const std::string checksum = "a.txt：解压失败（Invalid checksum）";
    struct Case {
        const char* zip;
        bool exact;  // the line is `checksum`; else only a damaged-entry line
    } cases[] = {
        {"aes-cipher-stored.zip", true},   // a ciphertext byte, stored
        {"aes-cipher-deflate.zip", false},  // a ciphertext byte, DEFLATE
        {"aes-tag.zip", true},             // the authentication code, AES-192
        {"aes-tag-big.zip", true},         // the same, behind 4 MB of content
        {"aes-ae1-badcrc.zip", true},       // AE-1, the stored CRC-32 does not match
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zip);
        const Extracted x = extract_all(archive(c.zip), "pw", out_.path() / "damaged");
        EXPECT_EQ(x.answer["ok"], 1);
        EXPECT_EQ(x.answer["failed"], 1);
        ASSERT_EQ(x.answer["errors"].size(), 1u) << x.answer.dump();
        const std::string line = x.answer["errors"][0];
        if (c.exact) {
            EXPECT_EQ(line, checksum);
        } else {
            EXPECT_TRUE(line.starts_with("a.txt：解压失败（")) << line;
        }
        EXPECT_EQ(files_under(x.out), std::vector<std::string>{"b.txt"});
        EXPECT_EQ(content_of(x.out / "b.txt"), text_b());
    }
}

// Deflate64 decodes through the system's 7-Zip library; without it the
// entries are listed and refused one by one.
TEST_F(ZipInterop, Deflate64IsListedAndRefusedPerEntryWithoutTheLibrary) {
    {
        const json listed = list_of(archive("7z-deflate64.zip"));
        ASSERT_EQ(listed.size(), 2u);
        const Extracted x = extract_all(archive("7z-deflate64.zip"), nullptr, out_.path() / "d64");
        EXPECT_EQ(x.answer["errors"], json::array());
        EXPECT_EQ(content_of(x.out / "a.txt"), text_a());
        EXPECT_EQ(content_of(x.out / "b.txt"), text_b());
    }
    ::setenv("VORLA_7Z_LIBRARY", "/nonexistent/7z.so", 1);
    const json listed = list_of(archive("7z-deflate64.zip"));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["algo_label"], "Deflate64（不支持）");
    const Extracted x = extract_all(archive("7z-deflate64.zip"), nullptr, out_.path() / "d64-without");
    ::unsetenv("VORLA_7Z_LIBRARY");
    EXPECT_EQ(x.answer["errors"],
              (json{"a.txt：不支持的压缩方式（Deflate64）", "b.txt：不支持的压缩方式（Deflate64）"}));
    EXPECT_EQ(files_under(x.out), std::vector<std::string>{});
}

// The end record is the one whose directory checks out; its comment full
// of copies is not searched entry by entry (that took over a minute for
// these 5001 entries; the limit only stops a hang).
TEST_F(ZipInterop, EndRecordFloodAndLocatorLookAlike) {
    const json flood = list_of(archive("end-flood.zip"));
    EXPECT_EQ(flood.size(), 5001u);
    const json lookalike = list_of(archive("zip64-lookalike.zip"));
    ASSERT_EQ(lookalike.size(), 2u);
    EXPECT_EQ(lookalike[0]["name"], "a.txt");
    const Invoked r = run("arch_extract",
                          json{{"path", archive("end-flood.zip").string()},
                               {"names", {"a.txt"}},
                               {"outDir", (out_.path() / "out-flood").string()}},
                          30);
    ASSERT_TRUE(r.answer) << r.out;
    EXPECT_EQ(content_of(out_.path() / "out-flood" / "a.txt"), text_a());
}

// Names in a legacy code page (bit 11 clear): the archive's one encoding is
// guessed right, a forced one decodes them as asked (and leaves the ASCII
// name alone), and extraction finds the names listed under the same choice.
TEST_F(ZipInterop, LegacyNameEncodingsGuessedOrForced) {
    struct Case {
        const char* enc;
        std::vector<std::string> names;
        const char* wrong;  // another encoding, which must give other names
    };
    const Case cases[] = {
        {"gbk", {"新建文件夹/报告.docx", "中文.txt"}, "cp437"},
        {"big5", {"繁體中文/報告.docx", "資料夾/說明文件.txt"}, "gbk"},
        {"shift_jis", {"新しいフォルダー/報告書.docx", "テスト.txt"}, "gbk"},
        {"cp437", {"Ölfässer.txt", "üéâäàåçêëèïîìÄÅÉ"}, "gbk"},
        {"cp866", {"Документы/отчёт.doc", "Привет.txt"}, "cp437"},
    };
    const auto names_of = [](const fs::path& zip, const json& enc) {
        const Invoked r = run("arch_list", json{{"path", zip.string()}, {"encoding", enc}}, 30);
        std::vector<std::string> out;
        if (!r.answer || (*r.answer)["ok"] != true) {
            ADD_FAILURE() << r.out;
            return out;
        }
        for (const json& e : (*r.answer)["data"]) out.push_back(e["name"]);
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.enc);
        const fs::path zip = archive(std::string("names-") + c.enc + ".zip");
        std::vector<std::string> want = c.names;
        want.push_back("readme.txt");
        EXPECT_EQ(names_of(zip, nullptr), want);  // auto
        EXPECT_EQ(names_of(zip, c.enc), want);
        const std::vector<std::string> wrong = names_of(zip, c.wrong);
        ASSERT_EQ(wrong.size(), 3u);
        EXPECT_NE(wrong[0], want[0]);
        EXPECT_NE(wrong[1], want[1]);
        EXPECT_EQ(wrong[2], "readme.txt");

        // Extraction under each choice finds what that choice listed.
        for (const auto& [enc, names] : {std::pair<json, std::vector<std::string>>{nullptr, want}, {c.wrong, wrong}}) {
            const fs::path out = out_.path() / ("out-names-" + std::string(c.enc) + "-" + enc.dump());
            const Invoked r = run("arch_extract",
                                  json{{"path", zip.string()}, {"names", names}, {"outDir", out.string()},
                                       {"encoding", enc}},
                                  30);
            ASSERT_TRUE(r.answer) << r.out;
            EXPECT_EQ((*r.answer)["data"], (json{{"errors", json::array()}, {"failed", 0}, {"ok", 3}})) << r.out;
            for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(content_of(out / names[i]), "entry " + std::to_string(i));
        }
    }
    // Any other text is refused, as other bad values are.
    const Invoked r = run("arch_list", json{{"path", archive("names-gbk.zip").string()}, {"encoding", "GB2312"}}, 30);
    EXPECT_FALSE(r.answer && (*r.answer)["ok"] == true) << r.out;
    EXPECT_NE(r.out.find("invalid args `encoding` for command `arch_list`: unknown variant `GB2312`"), std::string::npos)
        << r.out;
}

}  // namespace
