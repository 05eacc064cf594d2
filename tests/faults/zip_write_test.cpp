// ZIP archives packed by arch_create, opened by readers that share no code
// with the engine: unzip (Info-ZIP), 7z, Python's zipfile, bsdtar
// (libarchive), and by the engine's own arch_list and arch_extract (libzip)
// for plain ones.
// Plain archives must test clean and extract byte for byte everywhere;
// WinZip AES ones must open with the password in 7z and libarchive and be
// refused with a wrong one.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "harness.hpp"

namespace {

using namespace vlfault;

const std::string kPw = "密码 pass";

std::string q(const fs::path& p) {
    std::string out = "'";
    for (const char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Expected {
    std::string name;
    bool folder = false;
    std::uint32_t mode = 0;
    std::int64_t mtime = 0;
    std::string content;
};

// What packing `sources` should give, by name: each file below a folder as
// "folder/rel", each empty folder as "folder/rel/".
std::vector<Expected> expected_of(const std::vector<fs::path>& sources) {
    std::vector<Expected> out;
    auto add = [&](const fs::path& p, const std::string& name) {
        struct stat st{};
        ::stat(p.c_str(), &st);
        const bool dir = S_ISDIR(st.st_mode);
        out.push_back(Expected{dir ? name + "/" : name, dir, static_cast<std::uint32_t>(st.st_mode & 0xFFFF),
                               static_cast<std::int64_t>(st.st_mtime), dir ? "" : vltest::read_file(p)});
    };
    for (const fs::path& s : sources) {
        const std::string base = s.filename().string();
        if (!fs::is_directory(s)) {
            add(s, base);
            continue;
        }
        if (fs::is_empty(s)) add(s, base);
        for (const auto& e : fs::recursive_directory_iterator(s)) {
            const std::string name = base + "/" + e.path().lexically_relative(s).string();
            if (e.is_regular_file() || (e.is_directory() && fs::is_empty(e.path()))) add(e.path(), name);
        }
    }
    return out;
}

std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (const unsigned char c : s) h += {d[c >> 4], d[c & 15]};
    return h;
}

// Every file and empty folder below `dir` with its content ("" for a folder,
// whose name ends in "/").
std::map<std::string, std::string> tree_of(const fs::path& dir) {
    std::map<std::string, std::string> t;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = e.path().lexically_relative(dir).string();
        if (e.is_regular_file()) t[rel] = vltest::read_file(e.path());
        else if (e.is_directory() && fs::is_empty(e.path())) t[rel + "/"] = "";
    }
    return t;
}

std::map<std::string, std::string> tree_expected(const std::vector<Expected>& ex) {
    std::map<std::string, std::string> t;
    for (const auto& e : ex) t[e.name] = e.content;
    return t;
}

vltest::Invocation sh(const std::string& line) { return vltest::run_shell(line + " 2>&1"); }

struct Case {
    const char* name;
    bool aes;
    bool extract;  // trees extracted and compared: not with two entries of one name (one is kept),
                   // nor for many small files (their removal alone takes minutes on a slow disk)
    std::function<std::vector<fs::path>(const fs::path&)> make;  // builds the sources below the folder given
    std::optional<bool> zip64_end;
};

std::vector<fs::path> nested_tree(const fs::path& w) {
    const fs::path t = w / "树 tree";
    std::mt19937_64 rng(5);
    std::string noise(150000, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    std::string text;
    while (text.size() < 200000) text += "压缩 archive line " + std::to_string(text.size()) + "\n";
    vltest::write_file(t / "docs" / "readme.txt", text);
    vltest::write_file(t / "docs" / "深" / "层" / "文件.md", "# 标题\n");
    vltest::write_file(t / "docs" / "😀 emoji 名.txt", "smile 😀");
    vltest::write_file(t / "media" / "clip.mp4", noise);            // stored
    vltest::write_file(t / "data" / "noise.bin", noise.substr(7));  // fast DEFLATE, incompressible
    vltest::write_file(t / "data" / "zeros.dat", std::string(70000, '\0'));
    vltest::write_file(t / "empty.txt", "");
    vltest::write_file(t / "run.sh", "#!/bin/sh\necho hi\n");
    fs::permissions(t / "run.sh", fs::perms(0750));
    fs::create_directories(t / "hollow");
    fs::create_directories(t / "hollow2" / "空");
    // Times years apart: each entry keeps its own.
    fs::last_write_time(t / "docs" / "readme.txt", fs::file_time_type::clock::now() - std::chrono::hours(24 * 900));
    fs::last_write_time(t / "run.sh", fs::file_time_type::clock::now() - std::chrono::hours(24 * 9000));
    return {t, w / "树 tree" / "run.sh"};  // a loose file after its folder: "run.sh" at the top
}

std::vector<fs::path> duplicate_names(const fs::path& w) {
    vltest::write_file(w / "one" / "same" / "f.txt", "first source");
    vltest::write_file(w / "two" / "same" / "f.txt", "second source, longer");
    return {w / "one" / "same", w / "two" / "same"};
}

std::vector<fs::path> many_files(const fs::path& w) {
    // Past 65,535 entries: the count needs the ZIP64 end records.
    const fs::path d = w / "many";
    for (int i = 0; i < 66000; ++i) {
        const fs::path sub = d / std::to_string(i / 1000);
        if (i % 1000 == 0) fs::create_directories(sub);
        std::ofstream(sub / (std::to_string(i) + ".txt")) << i;
    }
    return {d};
}

// Packs the sources `c` makes into a ZIP and has every reader check it.
void check_packing(const Case& c) {
    SCOPED_TRACE(c.name);
    vltest::TempDir dir;
    const fs::path w = dir.path() / "w";
    const std::vector<fs::path> sources = c.make(w);
    const std::vector<Expected> want = expected_of(sources);
    const fs::path zip = dir.path() / "out" / "包.zip";

    json src = json::array();
    for (const auto& s : sources) src.push_back(s.string());
    json args{{"sources", src}, {"outPath", zip.string()}, {"format", "zip"}};
    if (c.aes) args["password"] = kPw;
    const Invoked r = run("arch_create", args);
    ASSERT_TRUE(r.answer) << r.out;
    ASSERT_EQ((*r.answer)["ok"], true) << r.out;
    EXPECT_EQ((*r.answer)["data"]["count"], want.size());
    EXPECT_EQ((*r.answer)["data"]["encrypted"], c.aes);

    // Python's zipfile: names, flags, modes, times, contents or AES fields.
    json ex{{"aes", c.aes}, {"entries", json::array()}};
    if (c.zip64_end) ex["zip64_end"] = *c.zip64_end;
    for (const auto& e : want)
        ex["entries"].push_back({{"name", e.name}, {"folder", e.folder}, {"mode", e.mode}, {"mtime", e.mtime},
                                 {"content_hex", e.folder ? json(nullptr) : json(hex(e.content))}});
    vltest::write_file(dir.path() / "expected.json", ex.dump());
    const auto py = sh(std::string(VL_SYSTEM_PYTHON) + " " + q(VL_SOURCE_DIR "/tests/faults/zip_check.py") + " " +
                       q(zip) + " " + q(dir.path() / "expected.json"));
    EXPECT_EQ(py.exit_code, 0) << py.out;

    // bsdtar lists every entry.
    const auto bl = sh("bsdtar -tf " + q(zip) + " | LC_ALL=C sort");
    std::vector<std::string> names;
    for (const auto& e : want) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : "\n") + n;
    EXPECT_EQ(bl.exit_code, 0);
    EXPECT_TRUE(bl.out == joined) << "bsdtar lists a different set of entries";

    const auto t7 = sh("7z t " + std::string(c.aes ? "-p" + q(kPw) : "-p") + " " + q(zip));
    EXPECT_EQ(t7.exit_code, 0) << t7.out;
    EXPECT_NE(t7.out.find("Everything is Ok"), std::string::npos) << t7.out;

    if (c.aes) {
        const auto wrong = sh("7z t -pwrong " + q(zip));
        EXPECT_NE(wrong.exit_code, 0) << "a wrong password passed 7z's test";
        EXPECT_NE(wrong.out.find("Wrong password"), std::string::npos) << wrong.out;
    } else {
        const auto tu = sh("unzip -tqq " + q(zip));
        EXPECT_EQ(tu.exit_code, 0) << tu.out;
    }

    // Extracted by others and by the engine, the trees equal the sources.
    if (c.extract) {
        const auto expected_tree = tree_expected(want);
        std::vector<std::pair<std::string, std::string>> extractors;
        if (c.aes) {
            extractors = {{"7z", "7z x -y -p" + q(kPw) + " -o" + q(dir.path() / "x7") + " " + q(zip)},
                          {"bsdtar", "mkdir -p " + q(dir.path() / "xb") + " && bsdtar -x --passphrase " + q(kPw) +
                                         " -C " + q(dir.path() / "xb") + " -f " + q(zip)}};
        } else {
            extractors = {{"unzip", "unzip -qq " + q(zip) + " -d " + q(dir.path() / "xu")},
                          {"7z", "7z x -y -o" + q(dir.path() / "x7") + " " + q(zip)}};
        }
        for (const auto& [who, line] : extractors) {
            SCOPED_TRACE(who);
            const fs::path to = dir.path() / (who == "unzip" ? "xu" : who == "7z" ? "x7" : "xb");
            const auto x = sh(line);
            ASSERT_EQ(x.exit_code, 0) << x.out;
            EXPECT_TRUE(tree_of(to) == expected_tree) << "extracted tree differs";
        }
    }

    // The engine's own reader: listing needs no password, extraction of
    // the AES archives takes it.
    const Invoked l = run("arch_list", json{{"path", zip.string()}});
    ASSERT_TRUE(l.answer) << l.out;
    ASSERT_EQ((*l.answer)["ok"], true) << l.out;
    std::vector<std::string> listed;
    for (const auto& e : (*l.answer)["data"]) listed.push_back(e["name"]);
    std::sort(listed.begin(), listed.end());
    EXPECT_TRUE(listed == names) << "arch_list differs";
    if (c.extract) {
        const fs::path to = dir.path() / "xe";
        json args{{"path", zip.string()}, {"names", names}, {"outDir", to.string()}};
        if (c.aes) args["password"] = kPw;
        const Invoked x = run("arch_extract", args);
        ASSERT_TRUE(x.answer) << x.out;
        EXPECT_EQ((*x.answer)["data"]["failed"], 0) << x.out;
        std::map<std::string, std::string> files;
        for (const auto& [k, v] : tree_expected(want))
            if (!k.ends_with("/")) files[k] = v;
        std::map<std::string, std::string> got;
        for (const auto& [k, v] : tree_of(to))
            if (!k.ends_with("/")) got[k] = v;
        EXPECT_TRUE(got == files) << "arch_extract gives different files";
    }
}

TEST(ZipPacking, ReadersAgreeWithTheSources) {
    const Case cases[] = {
        {"nested, empty, CJK and emoji", false, true, nested_tree, false},
        {"nested, AES", true, true, nested_tree, false},
        {"duplicate names", false, false, duplicate_names, false},
        {"duplicate names, AES", true, false, duplicate_names, false},
    };
    for (const Case& c : cases) check_packing(c);
}

// Suites named Zip64* run in the normal build only: too slow under the
// sanitizers for what they would add there.
TEST(Zip64Packing, PastTheEntryCountLimit) { check_packing({"66000 files", false, false, many_files, true}); }

}  // namespace
