// The writers attacked from outside: what an earlier run, another process or
// the archive itself leaves where a writer works. Whatever is there, a
// command writes only its own fresh temporary files, never through a link
// and never outside the folder it extracts into, leaves no temporary behind,
// and what the user sees equals entries written one after another.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "harness.hpp"

namespace {

using namespace vlfault;

std::string content_for(const std::string& name) { return "content of " + name + "\n"; }

// Entries of vl-named / zip-named archives, extracted by name.
struct ExtractCase {
    const char* what;
    bool vl = true, zip = true;       // the archive kinds it runs with
    std::vector<std::string> names;   // the archive's entries, all requested
    // Prepares `out` (and `dir` beside it) before extracting; may be empty.
    std::function<void(const fs::path& dir, const fs::path& out)> setup;
    std::vector<std::string> lines;   // the failure lines; one ending in "：" is a prefix
    std::vector<std::string> files;   // everything below out afterwards
    std::vector<std::string> written;  // entries that must hold their content
};

const std::string kLong255(255, 'n');
const std::string kLong249 = std::string(249, 'm');

const ExtractCase kExtractCases[] = {
    {"a file at a name's folder: the later name fails as after a real write", true, true, {"x", "x/y"}, {},
     {"x/y：写入失败（创建目录失败：Not a directory (os error 20)）"}, {"x"}, {"x"}},
    {"a name below what an old temporary name would have been", true, true, {"a", "a.vlpart/b"}, {}, {},
     {"a", "a.vlpart/b"}, {"a", "a.vlpart/b"}},
    {"nested names in one archive", true, true, {"a/b", "a/b/c"}, {},
     {"a/b/c：写入失败（创建目录失败：Not a directory (os error 20)）"}, {"a/b"}, {"a/b"}},
    {"a failed entry leaves no temporary", true, true, {"adir", "ok"},
     [](const fs::path&, const fs::path& out) { fs::create_directories(out / "adir"); },
     {"adir：写入失败（写入失败：Is a directory (os error 21)）"}, {"ok"}, {"ok"}},
    {"names of 249 and 255 bytes", true, true, {kLong249, kLong255}, {}, {}, {kLong249, kLong255}, {kLong249, kLong255}},
    {"names that end in a dot name no file", true, false, {".", "a/.", "b"}, {},
     {"路径不安全，已跳过：.", "路径不安全，已跳过：a/."}, {"b"}, {"b"}},
    {"a hard link where the old temporary name was", true, true, {"a.txt"},
     [](const fs::path& dir, const fs::path& out) {
         vltest::write_file(dir / "victim.txt", "victim");
         fs::create_directories(out);
         fs::create_hard_link(dir / "victim.txt", out / "a.txt.vlpart");
     },
     {}, {"a.txt", "a.txt.vlpart"}, {"a.txt"}},
    {"a FIFO where the old temporary name was", true, true, {"a.txt"},
     [](const fs::path&, const fs::path& out) {
         fs::create_directories(out);
         ASSERT_EQ(::mkfifo((out / "a.txt.vlpart").c_str(), 0644), 0);
     },
     {}, {"a.txt", "a.txt.vlpart"}, {"a.txt"}},
    {"a link inside the folder is not followed", true, true, {"link/evil.txt", "ok"},
     [](const fs::path& dir, const fs::path& out) {
         fs::create_directories(dir / "elsewhere");
         fs::create_directories(out);
         fs::create_directory_symlink(dir / "elsewhere", out / "link");
     },
     {"link/evil.txt：写入失败（创建目录失败："}, {"link", "ok"}, {"ok"}},
};

TEST(Writers, ExtractionWritesOnlyItsOwnTemporariesBelowTheFolder) {
    for (const ExtractCase& c : kExtractCases) {
        for (const bool zip : {false, true}) {
            if (zip ? !c.zip : !c.vl) continue;
            SCOPED_TRACE(std::string(c.what) + (zip ? " (zip)" : " (vl)"));
            vltest::TempDir dir;
            const fs::path archive = dir.path() / (zip ? "a.zip" : "a.vl");
            std::string args;
            for (const auto& n : c.names) args += "'" + n + "' ";
            craft(zip ? "zip-named" : "vl-named", archive, args);
            const fs::path out = dir.path() / "out";
            if (c.setup) c.setup(dir.path(), out);
            const Invoked r = run("arch_extract", json{{"path", archive.string()}, {"names", c.names},
                                                       {"outDir", out.string()}}, 60);
            ASSERT_TRUE(r.answer) << r.out << " (exit " << r.exit_code << ")";
            ASSERT_EQ((*r.answer)["ok"], true) << r.out;
            const std::vector<std::string> lines = (*r.answer)["data"]["errors"];
            EXPECT_EQ(lines.size(), c.lines.size()) << r.out;
            for (std::size_t i = 0; i < std::min(lines.size(), c.lines.size()); ++i) {
                if (c.lines[i].ends_with("：")) {
                    EXPECT_TRUE(lines[i].starts_with(c.lines[i]) && lines[i].ends_with("）")) << lines[i];
                } else {
                    EXPECT_EQ(lines[i], c.lines[i]);
                }
            }
            EXPECT_EQ((*r.answer)["data"]["ok"], c.names.size() - c.lines.size()) << r.out;
            EXPECT_EQ(files_under(out), c.files);
            for (const auto& n : c.written) EXPECT_EQ(content_of(out / n), content_for(n)) << n;
            // Nothing outside out changed: the victim, and the link's target stays empty.
            if (fs::exists(dir.path() / "victim.txt")) {
                EXPECT_EQ(content_of(dir.path() / "victim.txt"), "victim");
            }
            if (fs::exists(dir.path() / "elsewhere")) {
                EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
            }
        }
    }
}

// An archive named like an entry's old temporary name, extracted into its
// own folder, is read to the end and stays as it was. (Only a .vl archive can
// carry that name: a ZIP archive is recognised by its name's ending.)
TEST(Writers, ArchiveInsideTheFolderItIsExtractedInto) {
    {
        vltest::TempDir dir;
        const fs::path archive = dir.path() / "x.vlpart";
        craft("vl-named", archive, "x y");
        const auto before = content_of(archive);
        const Invoked r = run("arch_extract", json{{"path", archive.string()}, {"names", {"x", "y"}},
                                                   {"outDir", dir.path().string()}}, 60);
        EXPECT_EQ(r.out, R"({"ok":true,"msg":"","data":{"errors":[],"failed":0,"ok":2}})");
        EXPECT_EQ(content_of(dir.path() / "x"), content_for("x"));
        EXPECT_EQ(content_of(dir.path() / "y"), content_for("y"));
        EXPECT_EQ(content_of(archive), before);
        EXPECT_EQ(files_under(dir.path()), (std::vector<std::string>{"x", "x.vlpart", "y"}));
    }
}

// Whole-file writers with something planted at the old temporary name
// `<dest>.vlpart`: a hard link to a file elsewhere, or a FIFO nobody writes
// to. The command answers at once, the planted thing stays as it was, and
// the destination holds the complete output.
TEST(Writers, WholeFileWritersIgnoreWhatIsAtTheOldTemporaryName) {
    enum class Plant { HardLink, Fifo };
    struct Case {
        const char* what;
        const char* command;
        Plant plant;
        bool no_unnamed_files;  // the first folder open (for an unnamed file) fails
    };
    const Case cases[] = {
        {"encrypt, hard link", "vle_encrypt", Plant::HardLink, false},
        {"encrypt, FIFO", "vle_encrypt", Plant::Fifo, false},
        {"decrypt without unnamed files, FIFO", "vle_decrypt", Plant::Fifo, true},
        {"decrypt without unnamed files, hard link", "vle_decrypt", Plant::HardLink, true},
        {"sealed pack, hard link", "arch_create", Plant::HardLink, false},
        {"sealed pack, FIFO", "arch_create", Plant::Fifo, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vltest::TempDir dir;
        const fs::path work = dir.path() / "w";
        fs::create_directories(work / "out");
        vltest::write_file(work / "plain.txt", b_txt());
        const fs::path victim = dir.path() / "victim.txt";
        vltest::write_file(victim, "victim");
        const fs::path dest = work / "out" / "dest";
        if (c.plant == Plant::HardLink)
            fs::create_hard_link(victim, dest.string() + ".vlpart");
        else
            ASSERT_EQ(::mkfifo((dest.string() + ".vlpart").c_str(), 0644), 0);

        json args;
        if (std::string(c.command) == "arch_create") {
            args = {{"sources", {(work / "plain.txt").string()}}, {"outPath", dest.string()}, {"password", "pw"}};
        } else if (std::string(c.command) == "vle_encrypt") {
            args = {{"inPath", (work / "plain.txt").string()}, {"outPath", dest.string()}, {"password", "pw"}};
        } else {
            ASSERT_EQ(run("vle_encrypt", json{{"inPath", (work / "plain.txt").string()},
                                              {"outPath", (work / "sealed.vle").string()},
                                              {"password", "pw"}}).out,
                      R"({"ok":true,"msg":"","data":true})");
            args = {{"inPath", (work / "sealed.vle").string()}, {"outPath", dest.string()}, {"password", "pw"}};
        }
        constexpr int kLimit = 20;  // a blocked command is killed
        const Invoked r = c.no_unnamed_files
                              ? run_with_fault(c.command, args, Fault{"open", 1, "EACCES"}, work / "out", kLimit)
                              : run(c.command, args, kLimit);
        if (c.no_unnamed_files) {
            ASSERT_TRUE(r.fired_path) << r.out;
            EXPECT_EQ(*r.fired_path, (work / "out").string());
        }
        EXPECT_TRUE(r.answer && (*r.answer)["ok"] == true) << r.out << " (exit " << r.exit_code << ")";
        EXPECT_TRUE(content_of(victim) == "victim") << "the file linked at the old temporary name was changed";
        if (std::string(c.command) == "vle_decrypt") {
            EXPECT_TRUE(content_of(dest) == b_txt());
        }
        if (std::string(c.command) == "vle_encrypt") {
            EXPECT_EQ(content_of(dest).value_or("").size(), b_txt().size() + 48);
        }
        if (c.plant == Plant::Fifo) {
            struct stat st{};
            EXPECT_EQ(::lstat((dest.string() + ".vlpart").c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
        }
        EXPECT_EQ(files_under(work / "out"), (std::vector<std::string>{"dest", "dest.vlpart"}));
    }
}

// Two processes writing one destination at once: each destination ends up
// holding one writer's complete output, never a mix, and never a file the
// command calls written that cannot be read back.
TEST(Writers, TwoProcessesWritingOneDestination) {
    vltest::TempDir dir;
    constexpr int kMiB = 24;
    const std::string a_fill(std::size_t{kMiB} << 20, 'A'), b_fill(std::size_t{kMiB} << 20, 'B');
    const auto archive = [&](const std::string& ext, const char* fill) { return dir.path() / (fill + ext); };
    for (const char* ext : {".vl", ".zip"}) {
        for (const char* fill : {"A", "B"})
            craft(std::string(ext) == ".vl" ? "vl-filled" : "zip-filled", archive(ext, fill),
                  "big.bin " + std::to_string(kMiB) + " " + fill);
    }
    vltest::write_file(dir.path() / "plain.A", a_fill);
    vltest::write_file(dir.path() / "plain.B", b_fill);
    const std::string invoke = VL_INVOKE_PATH;

    // Both commands started together; their answers, one a line.
    const auto both = [&](const std::string& command, const json& a, const json& b) {
        vltest::write_file(dir.path() / "args.A", a.dump());
        vltest::write_file(dir.path() / "args.B", b.dump());
        const std::string d = dir.path().string();
        const auto line = "(" + invoke + " " + command + " - < " + d + "/args.A > " + d + "/answer.A & " + invoke +
                          " " + command + " - < " + d + "/args.B > " + d + "/answer.B & wait)";
        vltest::run_shell(line);
        return std::make_pair(content_of(dir.path() / "answer.A").value_or(""),
                              content_of(dir.path() / "answer.B").value_or(""));
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (const char* ext : {".vl", ".zip"}) {
            SCOPED_TRACE(ext);
            const fs::path out = dir.path() / "out";
            const auto [a, b] = both("arch_extract",
                                     json{{"path", archive(ext, "A").string()}, {"names", {"big.bin"}},
                                          {"outDir", out.string()}},
                                     json{{"path", archive(ext, "B").string()}, {"names", {"big.bin"}},
                                          {"outDir", out.string()}});
            const std::string ok = R"({"ok":true,"msg":"","data":{"errors":[],"failed":0,"ok":1}})" "\n";
            EXPECT_EQ(a, ok);
            EXPECT_EQ(b, ok);
            const auto got = content_of(out / "big.bin");
            EXPECT_TRUE(got == a_fill || got == b_fill) << "mixed or partial content";
            EXPECT_EQ(files_under(out), std::vector<std::string>{"big.bin"});
        }
        const fs::path sealed = dir.path() / "sealed.vle";
        const auto [a, b] = both(
            "vle_encrypt",
            json{{"inPath", (dir.path() / "plain.A").string()}, {"outPath", sealed.string()}, {"password", "pw"}},
            json{{"inPath", (dir.path() / "plain.B").string()}, {"outPath", sealed.string()}, {"password", "pw"}});
        EXPECT_EQ(a, R"({"ok":true,"msg":"","data":true})" "\n");
        EXPECT_EQ(b, R"({"ok":true,"msg":"","data":true})" "\n");
        const fs::path back = dir.path() / "back.bin";
        const Invoked d = run("vle_decrypt", json{{"inPath", sealed.string()}, {"outPath", back.string()},
                                                  {"password", "pw"}});
        EXPECT_EQ(d.out, R"({"ok":true,"msg":"","data":true})");
        const auto got = content_of(back);
        EXPECT_TRUE(got == a_fill || got == b_fill) << "not one writer's output";
    }
}

}  // namespace
