// Editing an open archive: add, delete, rename and new folder on archives
// made by other tools (and by this program for .vl), each result read back
// by those tools; entries that stay keep their stored bytes; the old
// archive survives every refusal, a cancel and a change made by someone
// else in between.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine.hpp"
#include "support/support.hpp"
#include "vl/format.hpp"

namespace {

namespace fs = vltest::fs;
namespace eng = vl::engine;
using vltest::TempDir;
using Tree = std::map<std::string, std::string>;

// ASCII: 7-Zip refuses other characters in a ZIP password.
const std::string kSecret = "s3cret pass";

// One row of the table the Editing tests run over. The command lines are templates that `fill`
// completes. An unused one is an empty string, not null, since the fixture tests its first
// character with `*f.make` and `*f.extract`.
struct Format {
    // Becomes the last part of the test's name in GoogleTest, so it has to be unique and made of
    // letters, digits or underscores. The method check for ZIP compares it with "SevenZipAes" as
    // well.
    const char* name;
    // Has to be the name that `make` writes to. Its ending also picks out the rows that get the
    // ZIP method check.
    const char* file;
    // Makes `file` from the folder "src" in the current folder; empty: this program packs it.
    const char* make;
    bool sealed;           // a password is part of the archive
    // Checks the archive {a} (exit 0 = whole), and extracts it into {o}; empty: this program extracts.
    const char* test;
    // Whether this is empty decides how the archive is read back. `test` is run just where this is
    // filled in, so a row sets both or neither.
    const char* extract;
};

// {a}, {o} and {p} (the password) in a command line.
std::string fill(std::string s, const std::string& a, const std::string& o) {
    // {p} brings its own quotes because the password has a space: "7z t -p{p}" becomes "7z t
    // -p's3cret pass'". {a} and {o} go in bare, so those paths must need no quoting. The search
    // starts again from the front after each replacement, so a value that held its own key would
    // loop forever.
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{a}", a}, {"{o}", o}, {"{p}", "'" + kSecret + "'"}})
        for (std::size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    // A template without one of the keys comes through unchanged, which is why SetUp can pass
    // empty strings for {a} and {o}.
    return s;
}

// Rows differ where an edit has to behave differently: sizes stored after the data, ZIP64 fields,
// two kinds of ZIP encryption, tar behind four compressors, 7z with files packed apart (-ms=off)
// or together in one block (-ms=on), and 7z with its names encrypted (-mhe=on) or readable
// (-mhe=off). A new row needs no other change unless it is an encrypted ZIP, whose expected
// methods are spelled out in the test.
const Format kFormats[] = {
    {"InfoZip", "t.zip", "zip -qr t.zip src", false, "unzip -tq {a}", "unzip -q {a} -d {o}"},
    // Written to a pipe: its files have data descriptors.
    {"InfoZipStreamed", "t.zip", "zip -qr - src | cat > t.zip", false, "unzip -tq {a}", "unzip -q {a} -d {o}"},
    {"InfoZipZip64", "t.zip", "zip -qr -fz t.zip src", false, "unzip -tq {a}", "unzip -q {a} -d {o}"},
    {"SevenZipAes", "t.zip", "7z a -tzip -mem=AES256 -p{p} t.zip src", true, "7z t -p{p} {a}", "7z x -p{p} -o{o} {a}"},
    {"ZipTraditional", "t.zip", "zip -qr -P {p} t.zip src", true, "7z t -p{p} {a}", "7z x -p{p} -o{o} {a}"},
    {"Vl", "t.vl", "", false, "", ""},
    {"VlSealed", "t.vl", "", true, "", ""},
    {"Tar", "t.tar", "tar cf t.tar src", false, "bsdtar -tf {a}", "bsdtar -xf {a} -C {o}"},
    {"TarGz", "t.tar.gz", "tar czf t.tar.gz src", false, "gzip -t {a} && bsdtar -tf {a}", "bsdtar -xf {a} -C {o}"},
    {"TarXz", "t.tar.xz", "tar cJf t.tar.xz src", false, "xz -t {a} && bsdtar -tf {a}", "bsdtar -xf {a} -C {o}"},
    {"TarZst", "t.tar.zst", "tar --zstd -cf t.tar.zst src", false, "zstd -qt {a} && bsdtar -tf {a}",
     "bsdtar -xf {a} -C {o}"},
    {"TarBz2", "t.tar.bz2", "tar cjf t.tar.bz2 src", false, "bzip2 -t {a} && bsdtar -tf {a}", "bsdtar -xf {a} -C {o}"},
    {"SevenZ", "t.7z", "7z a -ms=off t.7z src >/dev/null", false, "7z t {a}", "7z x -o{o} {a}"},
    {"SevenZSolid", "t.7z", "7z a -ms=on t.7z src >/dev/null", false, "7z t {a}", "7z x -o{o} {a}"},
    {"SevenZAesNames", "t.7z", "7z a -p{p} -mhe=on t.7z src >/dev/null", true, "7z t -p{p} {a}",
     "7z x -p{p} -o{o} {a}"},
    {"SevenZAes", "t.7z", "7z a -p{p} -mhe=off t.7z src >/dev/null", true, "7z t -p{p} {a}",
     "7z x -p{p} -o{o} {a}"},
};

// The same size and seed give the same bytes on each run, so a test can build its expected content
// again instead of keeping a copy. The output barely compresses, which keeps archives about as
// large as their input.
std::string pseudo_random(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (auto& c : s) {
        // Unsigned arithmetic wraps, so overflow is well defined here. From seed 1 the first state
        // is 1103527590.
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23 because the low bits of such a generator repeat after a few steps.
        // For the state 1103527590 the shift gives 16838, whose low byte is 0xC6.
        c = static_cast<char>(seed >> 16);
    }
    return s;
}

// Asks a Python script what the ZIP stores for each entry, keyed by entry name, so that the answer
// does not depend on the code under test. Element 1 of an entry's value is its compression method.
nlohmann::json zip_raw(const std::string& zip) {
    const auto r = vltest::run_shell(std::string(VL_SYSTEM_PYTHON) + " " + VL_SOURCE_DIR +
                                     "/tests/unit/engine/zip_raw.py '" + zip + "'");
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
    // cannot be used in a function that returns one.
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // With exceptions turned off, output that is not JSON gives a discarded value instead of a
    // throw. It is not an object and has no entries, so callers check the size or type before
    // relying on it.
    return nlohmann::json::parse(r.out, nullptr, false);
}

// Each row starts from a folder and an archive of its own, so rows can run alone or in any order.
// SetUp packs "src", the test edits `archive_` in place, and `extracted` reads the result back
// after each edit.
class Editing : public ::testing::TestWithParam<Format> {
protected:
    // A failed ASSERT in here makes GoogleTest skip the test body, so no edit runs on an archive
    // that was not made.
    void SetUp() override {
        const Format& f = GetParam();
        // The four files below "src" are the starting content that the test's `want` repeats. A
        // change to a name, size or seed has to be made in both places.
        vltest::write_file(t_.path() / "src/a.txt", "alpha\n");
        vltest::write_file(t_.path() / "src/keep.bin", pseudo_random(5000, 1));
        vltest::write_file(t_.path() / "src/sub/c.txt", std::string(3000, 'c'));
        vltest::write_file(t_.path() / "src/sub/deep/d.txt", "delta");
        // Lies outside "src", so it is not in the archive until the test adds the folder "add".
        vltest::write_file(t_.path() / "add/n.txt", "新的");
        // Has the leaf name of src/keep.bin but another size and seed, so after the replacing add
        // the two contents cannot be confused.
        vltest::write_file(t_.path() / "keep.bin", pseudo_random(700, 2));
        archive_ = t_.str(f.file);
        // Has to come before the packing below, which hands `password_` to arch_create.
        if (f.sealed) password_ = kSecret;
        if (*f.make) {
            // Runs inside the temporary folder so that the tools store relative names such as
            // "src/a.txt". Only {p} occurs in these templates.
            const auto made = vltest::run_shell("cd '" + t_.str() + "' && " + fill(f.make, "", ""));
            ASSERT_EQ(made.exit_code, 0) << made.out;
        } else {
            vl::OpContext none;
            // The source is a full path here, yet the entries are expected to begin with "src/" as
            // in the other rows. The first comparison in the test confirms it.
            ASSERT_TRUE(eng::arch_create({{t_.str("src")}, archive_, password_}, none));
        }
    }

    // The archive as the peer (or this program) extracts it.
    Tree extracted(bool& folder_made) {
        const Format& f = GetParam();
        // A new folder for each call ("out1", "out2" and so on). With one shared folder, a file
        // deleted from the archive would still be found from the round before.
        const fs::path out = t_.path() / ("out" + std::to_string(++round_));
        // bsdtar's -C needs the folder to exist already.
        fs::create_directories(out);
        if (*f.extract) {
            // The tool's own integrity check runs first, so damage is reported even if the
            // extraction would get past it.
            const auto tested = vltest::run_shell(fill(f.test, archive_, out.string()) + " >/dev/null 2>&1");
            EXPECT_EQ(tested.exit_code, 0) << f.test;
            const auto x = vltest::run_shell(fill(f.extract, archive_, out.string()) + " >/dev/null 2>&1");
            EXPECT_EQ(x.exit_code, 0) << f.extract;
        } else {
            vl::OpContext none;
            // Listing first gives the names to extract. If it fails, `names` stays empty and the
            // failure is already recorded.
            const auto listed = eng::arch_list({archive_, password_});
            EXPECT_TRUE(listed) << listed.error().text;
            std::vector<std::string> names;
            if (listed)
                for (const auto& e : *listed) names.push_back(e.name);
            // Asks for each listed name, folder entries included, which is how an empty folder
            // gets to the output.
            eng::ExtractArgs x{archive_, names, out.string(), password_};
            const auto r = eng::arch_extract(x, none);
            // Both halves are needed: the call can succeed as a whole while single entries are
            // counted in `failed`.
            EXPECT_TRUE(r && r->failed == 0);
        }
        // Reported apart from the files because an empty folder does not show in the returned
        // tree: `want` stays the same when the folder is added. It has to be empty as well as
        // present.
        folder_made = fs::is_directory(out / "src/新建文件夹") && fs::is_empty(out / "src/新建文件夹");
        return vltest::files_and_links(out);
    }

    // Holds the sources, the archive and each round's output, so the last check for leftovers
    // looks at one folder.
    TempDir t_;
    std::string archive_;
    // Unset for the rows that are not sealed. Each edit and each listing gets it as it is.
    std::optional<std::string> password_;
    // Number of the latest output folder, raised before use.
    int round_ = 0;
};

// The edits build on each other: each starts from the archive the one before left. `want` is
// changed in step with them and compared with a full extraction, so an edit that harms an
// unrelated entry is caught at once.
TEST_P(Editing, EachEditReadsBackWhole) {
    vl::OpContext none;
    // Keys are paths below the output folder, values are file contents.
    Tree want = {{"src/a.txt", "alpha\n"},
                 {"src/keep.bin", pseudo_random(5000, 1)},
                 {"src/sub/c.txt", std::string(3000, 'c')},
                 {"src/sub/deep/d.txt", "delta"}};
    bool folder = false;
    // Checks the starting archive before any edit, so that a tool which packs or extracts
    // differently is not mistaken for a failed edit.
    ASSERT_EQ(extracted(folder), want);

    // A folder (everything below it) and a file.
    eng::DeleteArgs del;
    del.path = archive_;
    del.password = password_;
    // The folder is named without a slash at its end, while the rename below names one with it.
    // Both spellings have to work.
    del.names = {"src/sub/deep", "src/a.txt"};
    auto r = eng::arch_delete(del, none);
    ASSERT_TRUE(r) << r.error().text;
    // Just d.txt lay below src/sub/deep, so one file goes for the folder and one for src/a.txt.
    // src/sub stays because c.txt is still in it.
    want.erase("src/sub/deep/d.txt");
    want.erase("src/a.txt");
    EXPECT_EQ(extracted(folder), want);

    // A folder, listed or not, renamed with what is below it.
    eng::RenameArgs ren;
    ren.path = archive_;
    ren.password = password_;
    // After the delete, c.txt is the one file left below this folder, so one key moves in `want`.
    ren.from = "src/sub/";
    ren.to = "src/移动";
    r = eng::arch_rename(ren, none);
    ASSERT_TRUE(r) << r.error().text;
    // Copies the content before the old key is erased. The other order would store an empty
    // string.
    want["src/移动/c.txt"] = want["src/sub/c.txt"];
    want.erase("src/sub/c.txt");
    EXPECT_EQ(extracted(folder), want);

    // A folder added below a prefix, and a file that replaces one of its name.
    eng::AddArgs add;
    add.path = archive_;
    add.password = password_;
    // A folder keeps its own last name under the prefix: "add" with prefix "内/层" puts n.txt at
    // "内/层/add/n.txt". The prefix's folders are not in the archive yet.
    add.sources = {t_.str("add")};
    add.prefix = "内/层";
    r = eng::arch_add(add, none);
    ASSERT_TRUE(r) << r.error().text;
    // Here the target src/keep.bin exists, and the add is expected to replace it rather than
    // refuse, unlike a rename onto an entry.
    add.sources = {t_.str("keep.bin")};
    // This prefix ends with a slash and the one before did not. Neither may give a doubled or a
    // missing separator.
    add.prefix = "src/";
    r = eng::arch_add(add, none);
    ASSERT_TRUE(r) << r.error().text;
    // `r` is the result of the second add. The flag has to follow the archive, so a sealed one
    // does not quietly gain plain files.
    EXPECT_EQ(r->encrypted, GetParam().sealed);
    want["内/层/add/n.txt"] = "新的";
    want["src/keep.bin"] = pseudo_random(700, 2);
    EXPECT_EQ(extracted(folder), want);
    // Shows that the folder flag is false before the folder is made, so the true one further down
    // means something.
    EXPECT_FALSE(folder);
    if (archive_.ends_with(".zip") && password_) {
        // New files of an encrypted ZIP are WinZip AES (method 99); a file that stayed keeps its own.
        const auto raw = zip_raw(archive_);
        // src/keep.bin was replaced, so it counts as a new file: in the ZipTraditional row too it
        // changes to method 99.
        EXPECT_EQ(raw["src/keep.bin"][1], 99);
        EXPECT_EQ(raw["内/层/add/n.txt"][1], 99);
        // c.txt was only renamed, so its method shows who packed it: 99 where 7z used AES, and 8
        // (DEFLATE) under traditional encryption, which leaves the method field alone.
        EXPECT_EQ(raw["src/移动/c.txt"][1], std::string(GetParam().name) == "SevenZipAes" ? 99 : 8);
    }

    eng::NewFolderArgs nf;
    nf.path = archive_;
    nf.password = password_;
    // The name is not ASCII, so the entry's name encoding is tested by the outside tools as well.
    // With prefix "src" it becomes "src/新建文件夹", the path `extracted` looks for.
    nf.name = "新建文件夹";
    nf.prefix = "src";
    r = eng::arch_new_folder(nf, none);
    ASSERT_TRUE(r) << r.error().text;
    // The files have to be unchanged. The new entry shows in `folder` alone.
    EXPECT_EQ(extracted(folder), want);
    EXPECT_TRUE(folder);
    // The same again: it is there now.
    r = eng::arch_new_folder(nf, none);
    // Stops here on success, since `r.error()` below is valid just for a failed result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, vl::FailureKind::exists);

    // Nothing of the edits' own is left beside the archive.
    for (const auto& e : fs::directory_iterator(t_.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

// Names each test after its row, as in Formats/Editing.EachEditReadsBackWhole/TarGz, so a failure
// or a filter points to a format instead of an index.
INSTANTIATE_TEST_SUITE_P(Formats, Editing, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

std::string file_bytes(const std::string& p) { return vltest::read_file(p); }

// Methods this program never writes (bzip2, LZMA, DEFLATE at level 1) stay
// byte for byte under their old and new names, and the archive's comment stays.
TEST(EditRawCopy, ZipEntriesKeepTheirStoredBytes) {
    TempDir t;
    const std::string zip = t.str("odd.zip");
    const auto made = vltest::run_shell(std::string(VL_SYSTEM_PYTHON) + " " + VL_SOURCE_DIR +
                                        "/tests/unit/engine/make_odd_zip.py '" + zip + "'");
    ASSERT_EQ(made.exit_code, 0) << made.out;
    // Taken before the first edit. Comparing against it tells kept bytes from repacked ones, which
    // a test of the extracted content could not.
    const auto before = zip_raw(zip);
    vl::OpContext none;
    eng::DeleteArgs del;
    del.path = zip;
    del.names = {"gone.txt"};
    ASSERT_TRUE(eng::arch_delete(del, none));
    eng::RenameArgs ren;
    ren.path = zip;
    ren.from = "lz.txt";
    // Moves the entry into a folder the archive does not have. The longer name changes the size of
    // its header, so the data after it has to move without being altered.
    ren.to = "改名/lz.txt";
    ASSERT_TRUE(eng::arch_rename(ren, none));
    const auto after = zip_raw(zip);
    ASSERT_TRUE(after.is_object());
    // Three untouched entries and the renamed one. The count also shows that gone.txt went and
    // that no entry was added for the folder "改名".
    EXPECT_EQ(after.size(), 4u);
    for (const char* n : {"bz.txt", "fast.txt", "stored.bin"}) EXPECT_EQ(after[n], before[n]) << n;
    EXPECT_EQ(after["改名/lz.txt"], before["lz.txt"]);
    // Has 7z decode each entry, which would show a header that no longer fits its data.
    EXPECT_EQ(vltest::run_shell("7z t '" + zip + "' >/dev/null").exit_code, 0);
    // The exit code of the pipe is grep's, so 0 means the comment was found.
    EXPECT_EQ(vltest::run_shell("unzip -z '" + zip + "' | grep -q 'archive comment kept'").exit_code, 0);
}

// Entries copied as runs of neighbours: with the directory in another order
// than the file, a gap between two entries, a deleted entry in the middle
// and at the file's end and a renamed one between them, every entry that
// stays lands where the new directory says, its stored bytes unchanged.
TEST(EditRawCopy, ZipRunsOfNeighboursLandWhereTheDirectorySays) {
    TempDir t;
    const std::string zip = t.str("shuffled.zip");
    const auto made = vltest::run_shell(std::string(VL_SYSTEM_PYTHON) + " " + VL_SOURCE_DIR +
                                        "/tests/unit/engine/make_shuffled_zip.py '" + zip + "'");
    ASSERT_EQ(made.exit_code, 0) << made.out;
    // Not const: it is turned into the expected result below by the same delete and rename the
    // archive goes through.
    auto want = zip_raw(zip);
    // Guards the names used below. With fewer entries f299.bin would not exist.
    ASSERT_EQ(want.size(), 300u);
    vl::OpContext none;
    eng::DeleteArgs del;
    del.path = zip;
    del.names = {"f100.bin", "f299.bin"};
    ASSERT_TRUE(eng::arch_delete(del, none));
    eng::RenameArgs ren;
    ren.path = zip;
    ren.from = "f151.bin";  // just after the gap
    ren.to = "改名.bin";
    ASSERT_TRUE(eng::arch_rename(ren, none));
    want.erase("f100.bin");
    want.erase("f299.bin");
    // As a copy followed by an erase, this keeps the stored facts and changes the key alone.
    want["改名.bin"] = want["f151.bin"];
    want.erase("f151.bin");
    // Compares all 298 entries that remain in one step. JSON objects here compare by key, so the
    // directory's order does not matter.
    EXPECT_EQ(zip_raw(zip), want);
    EXPECT_EQ(vltest::run_shell("unzip -tq '" + zip + "' >/dev/null").exit_code, 0);
    EXPECT_EQ(vltest::run_shell("7z t '" + zip + "' >/dev/null").exit_code, 0);
}

// The replaced archive is let go after the answer rather than before it:
// the answer comes with the new archive in place, and soon after no
// descriptor of this process holds the old one.
TEST(EditRawCopy, TheReplacedArchiveIsLetGoSoonAfterTheAnswer) {
    TempDir t;
    vltest::write_file(t.path() / "src/a.txt", "alpha");
    vltest::write_file(t.path() / "src/b.txt", "beta");
    ASSERT_EQ(vltest::run_shell("cd '" + t.str() + "' && zip -qr p.zip src").exit_code, 0);
    const std::string p = t.str("p.zip");
    // On Linux the link of a descriptor whose file was removed ends in " (deleted)". The new
    // archive has the same path without that ending, so holding it open does not count.
    const auto held_deleted = [&] {
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            // A descriptor may close between the listing and this read. With the error code the
            // read then gives an empty path, which does not match, instead of throwing.
            if (fs::read_symlink(e.path(), ec).string() == p + " (deleted)") return true;
        }
        return false;
    };
    vl::OpContext none;
    eng::DeleteArgs a;
    a.path = p;
    a.names = {"src/a.txt"};
    ASSERT_TRUE(eng::arch_delete(a, none));
    // Read straight after the call and before any waiting, so the new archive has to be in place
    // when the answer comes.
    EXPECT_EQ(vltest::run_shell("unzip -Z1 '" + p + "'").out, "src/\nsrc/b.txt");
    // The limit only matters on failure: the loop ends as soon as the old file is released. A
    // steady clock is used so that a change of the system time cannot stretch or cut the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (held_deleted() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(held_deleted());
}

// What `7z l -slt` says of each item: packed size, method, CRC and
// whether it is encrypted; nothing when it cannot list the archive.
std::optional<std::map<std::string, std::string>> sevenz_items(const std::string& archive, const std::string& pw) {
    // The password is passed for plain archives too, where 7z has no use for it. Input comes from
    // /dev/null so that 7z cannot wait at a prompt.
    const auto r = vltest::run_shell("7z l -slt -p'" + pw + "' '" + archive + "' </dev/null 2>&1");
    if (r.exit_code != 0) return std::nullopt;
    std::map<std::string, std::string> items;
    std::string path, facts;
    // Skips the part about the archive itself, which has a "Path = " line of its own. If the
    // divider is missing, `find` gives npos, `min` turns it into the full length, and the result
    // is an empty map instead of an exception.
    std::istringstream in(r.out.substr(std::min(r.out.size(), r.out.find("\n----------\n"))));
    for (std::string line; std::getline(in, line);) {
        // A new path starts a new item, so facts gathered for the one before must not run into it.
        if (line.starts_with("Path = ")) path = line.substr(7), facts.clear();
        // Facts are joined in the order 7z prints them. They are compared as whole strings, so
        // both sides have to come from the same 7z.
        for (const char* key : {"Packed Size = ", "CRC = ", "Encrypted = ", "Method = "})
            if (line.starts_with(key)) facts += line + "; ";
        // An item is stored when its "Block = " line comes, which has to follow the facts above.
        // Facts printed after it would be lost.
        if (line.starts_with("Block = ") && !path.empty()) items[path] = facts;
    }
    return items;
}

// Items of a 7z that stay keep their packed bytes (size, CRC and a method
// this program never writes, PPMd) under old and new names; new files are
// LZMA2, and in an encrypted archive they are AES too and the names stay
// unreadable without the password.
TEST(EditRawCopy, SevenZItemsKeepTheirPackedForm) {
    // The same steps run twice, because with encrypted names the 7z's list of items is itself
    // encrypted and has to be written that way again after each edit.
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        TempDir t;
        vltest::write_file(t.path() / "src/a.txt", std::string(20000, 'a') + "end");
        vltest::write_file(t.path() / "src/b.txt", pseudo_random(3000, 4));
        vltest::write_file(t.path() / "src/c.txt", "gone");
        vltest::write_file(t.path() / "n.txt", std::string(5000, 'n'));
        const std::string p = t.str("p.7z");
        // -mhe=on hides the names as well as the content, which the last check of the loop relies
        // on.
        const std::string pw_option = encrypted ? " -p'" + kSecret + "' -mhe=on" : "";
        ASSERT_EQ(vltest::run_shell("cd '" + t.str() + "' && 7z a -m0=PPMd -ms=off" + pw_option + " p.7z src >/dev/null")
                      .exit_code,
                  0);
        auto before = sevenz_items(p, kSecret);
        ASSERT_TRUE(before);
        // Proves that the starting archive really uses PPMd. Without this, equal facts before and
        // after could come from a method this program might have written itself.
        ASSERT_NE((*before)["src/a.txt"].find("PPMD"), std::string::npos) << (*before)["src/a.txt"];
        std::optional<std::string> password;
        if (encrypted) password = kSecret;
        vl::OpContext none;
        eng::DeleteArgs del;
        del.path = p;
        del.password = password;
        del.names = {"src/c.txt"};
        ASSERT_TRUE(eng::arch_delete(del, none));
        eng::RenameArgs ren;
        ren.path = p;
        ren.password = password;
        ren.from = "src/a.txt";
        ren.to = "改名/a.txt";
        ASSERT_TRUE(eng::arch_rename(ren, none));
        eng::AddArgs add;
        add.path = p;
        add.password = password;
        // No prefix is set, so the file lands at the top as "n.txt".
        add.sources = {t.str("n.txt")};
        auto added = eng::arch_add(add, none);
        ASSERT_TRUE(added) << added.error().text;

        auto after = sevenz_items(p, kSecret);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->size(), 4u);  // src, src/b.txt, 改名/a.txt, n.txt
        // Equal packed size, CRC and method mean that the item was carried over rather than packed
        // again. The renamed item is held to the same under its new name.
        EXPECT_EQ((*after)["src/b.txt"], (*before)["src/b.txt"]);
        EXPECT_EQ((*after)["改名/a.txt"], (*before)["src/a.txt"]);
        const std::string& fresh = (*after)["n.txt"];
        EXPECT_NE(fresh.find("LZMA2"), std::string::npos) << fresh;
        // Compared with `encrypted` rather than plain true, so the plain round also fails if AES
        // turns up where no password was given.
        EXPECT_EQ(fresh.find("7zAES") != std::string::npos, encrypted) << fresh;
        EXPECT_EQ(fresh.find("Encrypted = +") != std::string::npos, encrypted) << fresh;
        EXPECT_EQ(vltest::run_shell("7z t -p'" + kSecret + "' '" + p + "' >/dev/null").exit_code, 0);
        // Encrypted names: a wrong password lists nothing, before and after.
        EXPECT_EQ(sevenz_items(p, "wrong").has_value(), !encrypted);
    }
}

// A .vl entry that stays keeps its method, CRC-32 and stored bytes, and an
// empty folder stays recorded; plain (edited in parts) and sealed alike.
TEST(EditRawCopy, VlEntriesKeepTheirStoredBytes) {
    // The two rounds take different ways through the edit, so both are held to the same stored
    // bytes.
    for (const std::optional<std::string>& pw : {std::optional<std::string>(), std::optional<std::string>(kSecret)}) {
        TempDir t;
        vltest::write_file(t.path() / "src/a.txt", std::string(20000, 'a'));
        vltest::write_file(t.path() / "src/b.jpg", pseudo_random(4000, 3));
        vltest::write_file(t.path() / "src/c.txt", "gone");
        fs::create_directories(t.path() / "src/empty");  // recorded in the folder block
        const std::string vl_path = t.str("x.vl");
        vl::OpContext none;
        ASSERT_TRUE(eng::arch_create({{t.str("src")}, vl_path, pw}, none));
        // Reads the archive with the format's own parser into a map of entry name to
        // "method:CRC-32:stored bytes". The caller supplies the buffer because the parser works on
        // a span over it. The map holds copies, so `before` is not affected when the file changes.
        const auto parse = [&](std::string& file) {
            file = file_bytes(vl_path);
            // A view into `pw`, which outlives the call. Left unset for the plain round.
            std::optional<std::string_view> p;
            if (pw) p = *pw;
            auto parsed = vl::parse_archive(
                std::span(reinterpret_cast<std::uint8_t*>(file.data()), file.size()), p);
            EXPECT_TRUE(parsed);
            std::map<std::string, std::string> stored;
            // An entry's offset counts from the start of the parsed data, not from the start of
            // the file, so entries that moved after an edit still compare equal.
            if (parsed)
                for (const auto& e : parsed->entries)
                    stored[e.name] = std::to_string(e.method) + ":" + std::to_string(e.crc32) + ":" +
                                     std::string(reinterpret_cast<const char*>(parsed->data.data()) + e.offset,
                                                 e.compressed_size);
            return stored;
        };
        std::string f1, f2;
        auto before = parse(f1);
        eng::DeleteArgs del;
        del.path = vl_path;
        del.password = pw;
        del.names = {"src/c.txt"};
        ASSERT_TRUE(eng::arch_delete(del, none));
        auto after = parse(f2);
        before.erase("src/c.txt");
        // Without the folder in `before`, the comparison below would pass even if folders were
        // dropped.
        EXPECT_TRUE(before.contains("src/empty/"));
        EXPECT_EQ(after, before) << (pw ? "sealed" : "plain");
        // The edited archive has to stay sealed: listing it without a password must ask for one.
        if (pw) {
            const auto no_password = eng::arch_list({vl_path, std::nullopt});
            ASSERT_FALSE(no_password);
            EXPECT_EQ(no_password.error().kind, vl::FailureKind::needs_password);
        }
    }
}

// Refusals: nothing is written, the archive stays as it was, nothing is left beside it.
TEST(EditRefusals, LeaveTheArchiveAsItWas) {
    TempDir t;
    vltest::write_file(t.path() / "src/a.txt", "alpha");
    vltest::write_file(t.path() / "src/b.txt", "beta");
    // One archive for each kind of refusal: a plain ZIP, an AES ZIP, a plain 7z, a 7z with
    // encrypted names and one split into volumes of 100 bytes, so that "v.7z.001" exists.
    ASSERT_EQ(vltest::run_shell("cd '" + t.str() + "' && zip -qr p.zip src && 7z a -tzip -mem=AES256 -p'" + kSecret +
                                "' e.zip src >/dev/null && 7z a s.7z src >/dev/null && 7z a -p'" + kSecret +
                                "' -mhe=on e.7z src >/dev/null && 7z a -v100b v.7z src >/dev/null")
                  .exit_code,
              0);
    vl::OpContext none;
    ASSERT_TRUE(eng::arch_create({{t.str("src")}, t.str("s.vl"), kSecret}, none));
    // A real stamp, so that the case with "0" appended differs from the current one in just that
    // character.
    const auto stamp = eng::archive_stamp(t.str("p.zip"));
    ASSERT_TRUE(stamp);
    using K = vl::FailureKind;
    // One refused edit. `run` gets the archive's full path and makes the call, so cases with
    // different argument types fit in one table.
    struct Case {
        const char* what;
        const char* archive;
        std::function<vl::Result<vl::CreateResult>(const std::string&)> run;
        K kind;
        std::string text;
    };
    // Gives back a function to be run later by the loop. Names and stamp are copied because this
    // call's parameters are gone by then. `none` is taken by reference and lives as long as the
    // test.
    const auto del = [&](std::vector<std::string> names, std::optional<std::string> st = {}) {
        return [=, &none](const std::string& p) {
            eng::DeleteArgs a;
            a.path = p;
            a.names = names;
            a.stamp = st;
            return eng::arch_delete(a, none);
        };
    };
    const auto ren = [&](std::string from, std::string to, std::optional<std::string> pw = {}) {
        return [=, &none](const std::string& p) {
            eng::RenameArgs a;
            a.path = p;
            a.from = from;
            a.to = to;
            a.password = pw;
            return eng::arch_rename(a, none);
        };
    };
    const std::string source = t.str("src/a.txt");
    // The password has no default here, unlike in `ren`, because all the add cases are about it.
    const auto add = [&](std::optional<std::string> pw) {
        return [=, &none](const std::string& p) {
            eng::AddArgs a;
            a.path = p;
            a.sources = {source};
            a.password = pw;
            return eng::arch_add(a, none);
        };
    };
    // Cases with a missing name also list src/a.txt, which exists, once before it and once after:
    // one bad name has to stop the whole delete, whatever its position. Kind and text are both
    // fixed, the text being what the user reads.
    const Case cases[] = {
        {"missing name", "p.zip", del({"src/a.txt", "nope"}), K::not_found, "压缩包中不存在：nope"},
        {"rename onto an entry", "p.zip", ren("src/a.txt", "src/b.txt"), K::exists, "压缩包中已有同名条目：src/b.txt"},
        {"rename out of the archive", "p.zip", ren("src/a.txt", "../a.txt"), K::invalid_argument, "名称不可用：../a.txt"},
        {"changed since listed", "p.zip", del({"src/a.txt"}, *stamp + "0"), K::changed,
         "压缩包在打开后已被其他程序修改，请重新打开后再编辑"},
        {"7z volume set", "v.7z.001", del({"src/a.txt"}), K::unsupported, "该格式的压缩包暂不支持编辑"},
        {"7z missing name", "s.7z", del({"nope", "src/a.txt"}), K::not_found, "压缩包中不存在：nope"},
        {"7z rename onto an entry", "s.7z", ren("src/a.txt", "src/b.txt"), K::exists, "压缩包中已有同名条目：src/b.txt"},
        {"encrypted 7z without password", "e.7z", del({"src/a.txt"}), K::needs_password, "该压缩包已加密，请输入密码"},
        {"encrypted 7z, wrong password", "e.7z", add("wrong"), K::wrong_password, "密码错误，无法向该压缩包添加文件"},
        {"encrypted zip without password", "e.zip", add(std::nullopt), K::needs_password,
         "该压缩包已加密，请输入密码后再添加文件"},
        {"encrypted zip, wrong password", "e.zip", add("wrong"), K::wrong_password, "密码错误，无法向该压缩包添加文件"},
        {"sealed vl without password", "s.vl", del({"src/a.txt"}), K::needs_password, "该压缩包已加密，请输入密码"},
        {"sealed vl, wrong password", "s.vl", ren("src/a.txt", "x", "wrong"), K::wrong_password, "密码错误，或文件已损坏"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = t.str(c.archive);
        // Read again for each case, right before the edit, so a case is judged by its own change
        // alone.
        const std::string old = file_bytes(p);
        const auto r = c.run(p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().text, c.text);
        EXPECT_EQ(file_bytes(p), old);
        // A name that starts with a dot would be a temporary file left by the edit.
        for (const auto& e : fs::directory_iterator(t.path()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
}

// A touch by another program between listing and edit is seen; an unchanged archive goes through.
TEST(EditRefusals, StampTellsAChangedArchive) {
    TempDir t;
    vltest::write_file(t.path() / "src/a.txt", "alpha");
    vltest::write_file(t.path() / "src/b.txt", "beta");
    ASSERT_EQ(vltest::run_shell("cd '" + t.str() + "' && tar czf p.tgz src").exit_code, 0);
    const std::string p = t.str("p.tgz");
    auto stamp = eng::archive_stamp(p);
    ASSERT_TRUE(stamp);
    vl::OpContext none;
    eng::DeleteArgs a;
    a.path = p;
    a.names = {"src/a.txt"};
    a.stamp = *stamp;
    // Sets the modification time and omits the access time. The content stays the same, so only a
    // stamp that includes file times can notice.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    const std::string old = file_bytes(p);
    auto r = eng::arch_delete(a, none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, vl::FailureKind::changed);
    // The refusal has to come before any writing, although the requested name exists and the
    // delete could have been done.
    EXPECT_EQ(file_bytes(p), old);
    stamp = eng::archive_stamp(p);
    // Taking a new stamp is what opening the archive again amounts to. The same request then goes
    // through.
    a.stamp = *stamp;
    r = eng::arch_delete(a, none);
    ASSERT_TRUE(r) << r.error().text;
    // A successful edit changes the stamp too, so a caller has to fetch it again before its next
    // edit.
    EXPECT_NE(*eng::archive_stamp(p), *stamp);
}

// Cancelled once the copy has begun: the old archive stays, byte for byte.
TEST(EditCancel, LeavesTheOldArchive) {
    for (const char* file : {"big.zip", "big.vl", "big.tar.gz"}) {
        SCOPED_TRACE(file);
        TempDir t;
        // 12 MiB of bytes that barely compress, so that the copy is long enough to be stopped part
        // way. b.txt is the small entry to delete, which leaves the large one to be copied.
        vltest::write_file(t.path() / "src/a.bin", pseudo_random(12 << 20, 5));
        vltest::write_file(t.path() / "src/b.txt", "b");
        const std::string p = t.str(file);
        // Holds the whole file name. Just its ending is looked at.
        std::string ext = file;
        if (ext.ends_with(".zip"))
            ASSERT_EQ(vltest::run_shell("cd '" + t.str() + "' && zip -qr0 big.zip src").exit_code, 0);
        else if (ext.ends_with(".vl")) {
            vl::OpContext none;
            ASSERT_TRUE(eng::arch_create({{t.str("src")}, p, std::nullopt}, none));
        } else
            ASSERT_EQ(vltest::run_shell("cd '" + t.str() + "' && tar czf big.tar.gz src").exit_code, 0);
        const std::string old = file_bytes(p);
        // Set by the progress callback and passed to the same context as its cancel flag, so the
        // edit is stopped from inside its own report.
        std::atomic<bool> cancel{false};
        bool saw_edit = false;
        vl::OpContext ctx(
            [&](const vl::Progress& pr) {
                // Waits for bytes to be counted as done. Cancelling at 0 would only test a stop
                // before the copy.
                if (pr.phase == "edit" && pr.done > 0) {
                    saw_edit = true;
                    cancel = true;
                }
            },
            &cancel, std::chrono::milliseconds(0));
        eng::DeleteArgs a;
        a.path = p;
        a.names = {"src/b.txt"};
        const auto r = eng::arch_delete(a, ctx);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, vl::FailureKind::cancelled);
        EXPECT_TRUE(saw_edit || std::string(file).ends_with(".vl"));
        // Compares the content, not just that the file exists, so a partly overwritten archive
        // would fail.
        EXPECT_EQ(file_bytes(p), old);
        for (const auto& e : fs::directory_iterator(t.path()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
}

// The 7-Zip helper this process started, or -1.
pid_t sevenz_helper() {
    // Searches /proc for a process with the helper's name whose parent is this one, so a helper of
    // another test program running at the same time is not taken for ours.
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string line;
        // Entries that are not processes have no readable stat line and are passed over, as is a
        // process that ended during the search.
        if (!std::getline(stat, line)) continue;
        // The command name stands in parentheses and may itself hold spaces or a ")", so the
        // fields are counted from the last one.
        const std::size_t close = line.rfind(')');
        // Linux keeps 15 bytes of a command name, so this matches the beginning of it and leaves
        // out the closing parenthesis.
        if (close == std::string::npos || line.find("(vorla-7z-helpe") == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        // For "1234 (name) S 1200 ..." the text after the parenthesis gives state "S" and parent
        // 1200.
        rest >> state >> parent;
        // A process that has ended but was not waited for is still listed in /proc. Getting -1
        // therefore also means that the helper was reaped.
        if (parent == ::getpid()) return static_cast<pid_t>(std::stoi(e.path().filename().string()));
    }
    return -1;
}

// A 7z edit that ends part way (cancelled, or the helper killed while it
// writes) leaves the old archive byte for byte, and no helper behind.
TEST(EditCancel, SevenZFailurePartWayLeavesTheOldArchive) {
    TempDir t;
    vltest::write_file(t.path() / "src/a.bin", pseudo_random(3 << 20, 6));
    vltest::write_file(t.path() / "src/b.txt", "b");
    // The file to add is the large one, so the helper is still writing when the callback strikes.
    vltest::write_file(t.path() / "big.bin", pseudo_random(12 << 20, 7));
    ASSERT_EQ(vltest::run_shell("cd '" + t.str() + "' && 7z a -mx1 big.7z src >/dev/null").exit_code, 0);
    const std::string p = t.str("big.7z");
    // Read once before both cases. The second case thus also checks that the first left an archive
    // that can be edited.
    const std::string old = file_bytes(p);
    // A cancel is this program's own decision, while a killed helper is a failure from outside.
    // They have to give different error kinds.
    enum class Fault { cancel, kill_helper };
    struct Case {
        const char* what;
        std::string source;
        Fault fault;
        vl::FailureKind kind;
    };
    const Case cases[] = {
        {"cancelled", t.str("big.bin"), Fault::cancel, vl::FailureKind::cancelled},
        {"helper killed", t.str("big.bin"), Fault::kill_helper, vl::FailureKind::internal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> cancel{false};
        bool struck = false;
        vl::OpContext ctx(
            [&](const vl::Progress& pr) {
                // Strikes once, after some bytes are done. Reports that still arrive afterwards
                // must not look for a helper that is gone.
                if (pr.phase != "edit" || pr.done == 0 || struck) return;
                struck = true;
                if (c.fault == Fault::cancel) cancel = true;
                if (c.fault == Fault::kill_helper) {
                    const pid_t helper = sevenz_helper();
                    // Has to stand before the kill: with -1 as the process id, `kill` would signal
                    // every process the user may signal. A failed ASSERT returns from the
                    // callback.
                    ASSERT_GT(helper, 0);
                    ::kill(helper, SIGKILL);
                }
            },
            &cancel, std::chrono::milliseconds(0));
        eng::AddArgs a;
        a.path = p;
        a.sources = {c.source};
        const auto r = eng::arch_add(a, ctx);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
        // Without this, an edit that failed early for another reason could pass as the wanted
        // fault.
        EXPECT_TRUE(struck);
        if (c.fault == Fault::kill_helper) {
            // The message has the archive's leaf name, not its full path.
            EXPECT_EQ(r.error().text, "解压组件意外退出：big.7z");
        }
        EXPECT_EQ(file_bytes(p), old);
        // Checked after both faults: a cancel has to end the helper too.
        EXPECT_EQ(sevenz_helper(), -1);
        for (const auto& e : fs::directory_iterator(t.path()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
}

// Through the bridge: the four names answer as arch_create does, and
// archive_stamp tells whether an archive can be edited.
TEST(EditBridge, CommandsAnswerLikeArchCreate) {
    TempDir t;
    vltest::write_file(t.path() / "src/a.txt", "alpha");
    // stub.7z is the plain 7z behind 4096 zero bytes, standing for an archive that has something
    // else in front.
    ASSERT_EQ(vltest::run_shell("cd '" + t.str() + "' && zip -qr p.zip src && 7z a s.7z src >/dev/null && 7z a -v100b v.7z src >/dev/null && "
                                "head -c 4096 /dev/zero | cat - s.7z > stub.7z")
                  .exit_code,
              0);
    const std::string p = t.str("p.zip");
    const auto stamp = vltest::invoke("archive_stamp", nlohmann::json{{"path", p}}.dump());
    ASSERT_EQ(stamp.exit_code, 0);
    const auto st = nlohmann::json::parse(stamp.out);
    // The answer tells beforehand whether an edit can work, so a caller need not try one and be
    // refused.
    EXPECT_EQ(st["data"]["editable"], true);
    // The kind of archive is decided from the file at this path, so the helper takes just a name
    // in the temporary folder.
    const auto editable = [&](const std::string& name) {
        return nlohmann::json::parse(vltest::invoke("archive_stamp", nlohmann::json{{"path", t.str(name)}}.dump()).out)
            ["data"]["editable"];
    };
    EXPECT_EQ(editable("s.7z"), true);
    // One volume of a set is not the archive; a 7z after a stub would lose it.
    EXPECT_EQ(editable("v.7z.001"), false);
    EXPECT_EQ(editable("stub.7z"), false);
    // The order matters, as each call needs the one before: folder "n" is made, a.txt is added
    // into it, "n" becomes "m", then "src" is deleted. Just the first call passes the stamp, since
    // that edit already makes it out of date.
    const std::pair<const char*, nlohmann::json> calls[] = {
        {"arch_new_folder", {{"path", p}, {"name", "n"}, {"stamp", st["data"]["stamp"]}}},
        {"arch_add", {{"path", p}, {"sources", {t.str("src/a.txt")}}, {"prefix", "n"}}},
        {"arch_rename", {{"path", p}, {"from", "n"}, {"to", "m"}}},
        {"arch_delete", {{"path", p}, {"names", {"src"}}}},
    };
    for (const auto& [cmd, args] : calls) {
        const auto r = vltest::invoke(cmd, args.dump());
        ASSERT_EQ(r.exit_code, 0) << cmd;
        const auto j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j["ok"], true) << cmd << r.out;
        // An edit works in place, so the path in the answer is the one that was sent.
        EXPECT_EQ(j["data"]["out_path"], p) << cmd;
    }
    const auto listed = nlohmann::json::parse(vltest::invoke("arch_list", nlohmann::json{{"path", p}}.dump()).out);
    std::vector<std::string> names;
    for (const auto& e : listed["data"]) names.push_back(e["name"]);
    // The joint result of the four calls: the new folder under its second name and the file in it,
    // with nothing left of "src".
    EXPECT_EQ(names, (std::vector<std::string>{"m/", "m/a.txt"}));
}

}  // namespace
