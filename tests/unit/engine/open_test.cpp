// entry_open: one entry written whole into this process's private folder,
// which nobody else can enter, and the clean-up of folders whose process
// is gone; entry_peek: what the quick view is given of an entry.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <span>
#include <vector>
#include <string>

#include "base/text.hpp"
#include "engine.hpp"
#include "support/support.hpp"

namespace {

namespace fs = vltest::fs;
using vltest::TempDir;
namespace eng = vl::engine;

std::size_t count_in(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        (void)e;
        ++n;
    }
    return n;
}

TEST(EntryOpen, WritesOneEntryPrivatelyAndCleansUp) {
    TempDir t;
    // Before the first use: the process keeps its folder once made.
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", t.str("run").c_str(), 1), 0);
    fs::create_directories(t.path() / "run");
    vltest::write_file(t.path() / "src/d/b.txt", "bee");
    vltest::write_file(t.path() / "src/a.txt", "a");
    vl::OpContext none;
    ASSERT_TRUE(eng::arch_create({{t.str("src/d"), t.str("src/a.txt")}, t.str("x.vl"), std::nullopt}, none));

    const auto opened = eng::entry_open({t.str("x.vl"), "d/b.txt", std::nullopt}, none);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_TRUE(opened->ends_with("/d/b.txt")) << *opened;
    EXPECT_EQ(vltest::read_file(*opened), "bee");
    const auto mine = eng::private_folder();
    ASSERT_TRUE(mine);
    EXPECT_TRUE(opened->starts_with(*mine + "/"));
    EXPECT_EQ(fs::path(*mine).parent_path(), t.path() / "run/vorla-open");
    for (const fs::path& p : {fs::path(*mine), fs::path(*mine).parent_path()}) {
        struct stat st;
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    // Opened again: a folder of its own, the first copy untouched.
    const auto again = eng::entry_open({t.str("x.vl"), "d/b.txt", std::nullopt}, none);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *opened);

    // Refusals leave nothing behind.
    const std::size_t before = count_in(*mine);
    for (const char* name : {"../a.txt", "nope.txt", "d/"}) {
        const auto r = eng::entry_open({t.str("x.vl"), name, std::nullopt}, none);
        EXPECT_FALSE(r) << name;
    }
    EXPECT_EQ(count_in(*mine), before);

    // A folder of a process that ended goes at the next start; one of a
    // running process stays; the own one goes at the end.
    const fs::path root = t.path() / "run/vorla-open";
    fs::create_directories(root / ".2147483646.dead.vlpart/x");
    fs::create_directories(root / (".1.alive.vlpart"));
    eng::clean_private_folders(false);
    EXPECT_FALSE(fs::exists(root / ".2147483646.dead.vlpart"));
    EXPECT_TRUE(fs::exists(root / ".1.alive.vlpart"));
    EXPECT_TRUE(fs::exists(*mine));
    eng::clean_private_folders(true);
    EXPECT_FALSE(fs::exists(*mine));
    EXPECT_TRUE(fs::exists(root / ".1.alive.vlpart"));
}

}  // namespace

namespace {

// entry_peek: what the quick view gets of an entry, decided by its bytes
// and never by its name; every case lives in one ZIP made by Python.
struct PeekCase {
    const char* name;
    std::string content;
    vl::engine::EntryPeek::Kind kind;
    const char* type;      // image: the sniffed type
    const char* encoding;  // text: the encoding it was read in
    const char* text;      // text: its start, as UTF-8
};

std::string bmp_head() {
    std::string b = "BM";
    b += std::string(12, '\0');
    b += std::string("\x28\0\0\0", 4);  // BITMAPINFOHEADER: 40 bytes
    b += std::string(36, '\0');
    return b;
}

TEST(EntryPeek, KindByContentAndTextEncodings) {
    TempDir t;
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", t.str("run").c_str(), 1), 0);
    fs::create_directories(t.path() / "run");
    using K = eng::EntryPeek::Kind;
    const std::string gbk_text = "\xd6\xd0\xce\xc4\xce\xc4\xb1\xbe\xa3\xac\xce\xd2\xc3\xc7\xb6\xc1\xb5\xc4\xca\xc7\xba\xba\xd7\xd6\n";
    const PeekCase cases[] = {
        {"a.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), K::image, "image/png", "", ""},
        {"a.jpg", std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11), K::image, "image/jpeg", "", ""},
        {"a.gif", "GIF89a\x01\x00\x01\x00", K::image, "image/gif", "", ""},
        {"a.webp", std::string("RIFF\x1a\0\0\0WEBPVP8 ", 16), K::image, "image/webp", "", ""},
        {"a.bmp", bmp_head(), K::image, "image/bmp", "", ""},
        // Named as an image, made of markup: shown as the text it is.
        {"evil.svg", "<svg xmlns='http://www.w3.org/2000/svg' onload='alert(1)'/>", K::text, "", "utf-8", "<svg"},
        {"evil.png", "<html><script>alert(1)</script></html>", K::text, "", "utf-8", "<html>"},
        {"BM.txt", "BM is how this line starts\n", K::text, "", "utf-8", "BM is"},
        {"utf8.txt", "\xef\xbb\xbf中文文本\n", K::text, "", "utf-8", "中文文本"},
        {"gbk.txt", gbk_text, K::text, "", "gbk", "中文文本，我们读的是汉字"},
        {"bin.dat", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10), K::other, "", "", ""},
        {"empty.txt", "", K::text, "", "utf-8", ""},
    };
    std::string script = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n";
    for (const auto& c : cases) {
        vltest::write_file(t.path() / "src" / c.name, c.content);
        script += "z.write(sys.argv[2]+'/" + std::string(c.name) + "','" + c.name + "')\n";
    }
    script += "z.close()\n";
    vltest::write_file(t.path() / "mk.py", script);
    ASSERT_EQ(std::system(("python3 " + t.str("mk.py") + " " + t.str("x.zip") + " " + t.str("src")).c_str()), 0);

    vl::OpContext none;
    for (const auto& c : cases) {
        const auto p = eng::entry_peek({t.str("x.zip"), c.name, std::nullopt}, none);
        ASSERT_TRUE(p) << c.name << ": " << p.error().text;
        EXPECT_EQ(p->kind, c.kind) << c.name;
        EXPECT_EQ(p->size, c.content.size()) << c.name;
        EXPECT_TRUE(p->mtime.has_value()) << c.name;
        EXPECT_EQ(p->type, c.type) << c.name;
        if (c.kind == K::image) {
            EXPECT_EQ(std::string(p->bytes.begin(), p->bytes.end()), c.content) << c.name;
        }
        EXPECT_EQ(p->encoding, c.encoding) << c.name;
        EXPECT_TRUE(p->text.starts_with(c.text)) << c.name << ": " << p->text;
        EXPECT_FALSE(p->truncated) << c.name;
    }
    // The peeks left nothing behind in the private folder.
    const auto mine = eng::private_folder();
    ASSERT_TRUE(mine);
    EXPECT_EQ(count_in(*mine), 0u);
    eng::clean_private_folders(true);
}

// The head of a long text: 256 KiB at most, cut before a character the
// limit splits, and marked as cut.
TEST(EntryPeek, LongTextCutAtACharacter) {
    struct Case {
        std::size_t ascii_before;  // ASCII bytes before the three-byte characters
        std::size_t text_bytes;    // what the head keeps
    };
    const std::size_t limit = eng::kPeekTextBytes;
    const Case cases[] = {
        {limit - 3, limit},      // a character ends exactly at the limit
        {limit - 2, limit - 2},  // two of its bytes would fit: none is kept
        {limit - 1, limit - 1},
    };
    const std::string ch = "文";
    for (const auto& c : cases) {
        std::string text(c.ascii_before, 'a');
        for (int i = 0; i < 4; ++i) text += ch;
        EXPECT_TRUE(vl::is_valid_utf8(text));
        eng::EntryPeek out;
        const auto* head = reinterpret_cast<const std::uint8_t*>(text.data());
        ASSERT_TRUE(eng::peek_text(std::span(head, limit), false, out)) << c.ascii_before;
        EXPECT_EQ(out.encoding, "utf-8");
        EXPECT_EQ(out.text.size(), c.text_bytes) << c.ascii_before;
        EXPECT_TRUE(out.truncated);
    }
}

}  // namespace

namespace {

// entries_out: what a drag out of the window hands the drop target. Each
// item's path, files and folders alike, below one new folder; a refusal or
// a failing entry leaves nothing; remove_private touches nothing outside
// the private folder.
TEST(EntriesOut, ItemsBelowOneFolderAndNothingLeftOnFailure) {
    TempDir t;
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", t.str("run").c_str(), 1), 0);
    fs::create_directories(t.path() / "run");
    // bsdtar keeps the empty folder as an entry of its own.
    vltest::write_file(t.path() / "src/docs/a.txt", "a");
    vltest::write_file(t.path() / "src/docs/sub/b.txt", "bb");
    vltest::write_file(t.path() / "src/c.txt", "ccc");
    fs::create_directories(t.path() / "src/empty");
    ASSERT_EQ(std::system(("bsdtar -cf " + t.str("x.tar") + " -C " + t.str("src") + " docs c.txt empty").c_str()), 0);

    struct Case {
        const char* what;
        std::vector<std::string> names, items;
        std::vector<std::string> expect;  // each item's path below the folder; empty: refused
    };
    const Case cases[] = {
        {"one file", {"c.txt"}, {"c.txt"}, {"c.txt"}},
        {"files of two folders", {"docs/a.txt", "docs/sub/b.txt"}, {"docs/a.txt", "docs/sub/b.txt"},
         {"docs/a.txt", "docs/sub/b.txt"}},
        {"a folder whole", {"docs/a.txt", "docs/sub/b.txt"}, {"docs/"}, {"docs"}},
        {"an empty folder", {}, {"empty/"}, {"empty"}},
        {"an unsafe item", {"c.txt"}, {"../c.txt"}, {}},
        {"a missing entry", {"c.txt", "nope.txt"}, {"c.txt", "nope.txt"}, {}},
    };
    vl::OpContext none;
    const auto mine = eng::private_folder();
    ASSERT_TRUE(mine);
    for (const auto& c : cases) {
        const std::size_t before = count_in(*mine);
        const auto r = eng::entries_out({t.str("x.tar"), c.names, c.items, std::nullopt}, none);
        if (c.expect.empty()) {
            EXPECT_FALSE(r) << c.what;
            EXPECT_EQ(count_in(*mine), before) << c.what << ": nothing left";
            continue;
        }
        ASSERT_TRUE(r) << c.what << ": " << r.error().text;
        EXPECT_TRUE(r->folder.starts_with(*mine + "/")) << c.what;
        ASSERT_EQ(r->paths.size(), c.expect.size()) << c.what;
        for (std::size_t i = 0; i < c.expect.size(); ++i) {
            EXPECT_EQ(r->paths[i], r->folder + "/" + c.expect[i]) << c.what;
            EXPECT_TRUE(fs::exists(r->paths[i])) << c.what << ": " << r->paths[i];
        }
        eng::remove_private(r->folder);
        EXPECT_FALSE(fs::exists(r->folder)) << c.what;
    }
    EXPECT_EQ(vltest::read_file(t.path() / "src/c.txt"), "ccc");
    // Outside the private folder, and a way out of it: left alone.
    eng::remove_private(t.str("src"));
    eng::remove_private(*mine + "/../..");
    EXPECT_TRUE(fs::exists(t.path() / "src/c.txt"));
    EXPECT_TRUE(fs::exists(*mine));
    eng::clean_private_folders(true);
}

}  // namespace
