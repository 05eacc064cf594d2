// What extraction restores besides the bytes, for every format that stores
// it: permission bits (masked by the umask, never set-user-ID) and the
// modification time, of files and of folders (after their content), on
// archives made by the system's own tools; the times are those the same
// tools give when they extract.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/io/file_meta.hpp"
#include "engine.hpp"
#include "support/support.hpp"

namespace {

namespace fs = vltest::fs;
using vltest::TempDir;
namespace eng = vl::engine;

struct Source {
    const char* name;
    unsigned mode;  // as stored
    const char* time;  // as touch -d takes it (UTC, even seconds: DOS time keeps two)
    std::int64_t epoch;
};
const Source kSources[] = {
    {"run.sh", 0755, "2024-05-06 12:00:00Z", 1714996800},
    {"ro.txt", 0444, "2023-01-02 03:04:06Z", 1672628646},
    {"suid.bin", 04755, "2022-07-08 09:10:12Z", 1657271412},
};

class Restore : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        std::string script = "set -e\numask 022\ncd '" + dir_->str() + "'\nmkdir src\ncd src\n";
        for (const Source& s : kSources) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", s.mode);
            script += std::string("printf '%s' ") + s.name + " > " + s.name + "\nchmod " + mode + " " + s.name +
                      "\nTZ=UTC touch -d '" + s.time + "' " + s.name + "\n";
        }
        // A folder whose time is older than its content: given after it.
        script += "mkdir d\nprintf f > d/f\nchmod 0750 d\nTZ=UTC touch -d '2021-03-04 05:06:08Z' d/f d\n";
        // A link with a time of its own.
        script += "ln -s run.sh lnk\nTZ=UTC touch -h -d '2020-01-02 03:04:06Z' lnk\n";
        script +=
            "zip -q -X -r -y ../z.zip *\n"
            // Made eight hours east: its DOS times are eight hours off, its
            // extended timestamps are not.
            "TZ=Asia/Shanghai zip -q -r -y ../ut.zip *\ntar cf ../t.tar *\ntar czf ../t.tar.gz *\n7z a -bd -y ../s.7z * >/dev/null\n"
            "bsdtar --format newc -cf ../c.cpio *\n";
        const auto r = vltest::run_script(*dir_, script);
        ASSERT_EQ(r.exit_code, 0) << r.out;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static inline TempDir* dir_ = nullptr;
};

TEST_F(Restore, ModesAndTimesComeBackForEveryFormat) {
    const unsigned mask = vl::process_umask();
    const std::map<std::string, std::string> peers = {
        {"z.zip", "unzip -q '%a' -d '%o'"},           {"ut.zip", "unzip -q '%a' -d '%o'"},
        {"t.tar", "tar xf '%a' -C '%o'"},             {"t.tar.gz", "tar xzf '%a' -C '%o'"},
        {"s.7z", "7z x -bd -y '%a' -o'%o' >/dev/null"}, {"c.cpio", "cd '%o' && bsdtar -xf '%a'"},
    };
    for (const auto& [archive, peer] : peers) {
        SCOPED_TRACE(archive);
        TempDir out;
        std::vector<std::string> names = {"d/", "d/f", "lnk"};
        for (const Source& s : kSources) names.push_back(s.name);
        vl::OpContext none;
        const auto r = eng::arch_extract({dir_->str(archive), names, out.str(), std::nullopt}, none);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->ok, names.size() - 1) << testing::PrintToString(r->errors);  // the folder is not counted
        // The link keeps its own time where the archive stores it as a link.
        struct stat l{};
        ASSERT_EQ(::lstat(out.str("lnk").c_str(), &l), 0);
        if (S_ISLNK(l.st_mode)) {
            EXPECT_EQ(l.st_mtim.tv_sec, 1577934246);
        } else {
            EXPECT_EQ(std::string(archive), "s.7z");  // the 7z tool stores the file the link names
        }
        for (const Source& s : kSources) {
            SCOPED_TRACE(s.name);
            struct stat st{};
            ASSERT_EQ(::stat(out.str(s.name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, s.mode & 0777 & ~mask);
            EXPECT_EQ(st.st_mtim.tv_sec, s.epoch);
        }
        struct stat d{};
        ASSERT_EQ(::stat(out.str("d").c_str(), &d), 0);
        EXPECT_EQ(d.st_mode & 07777, 0750 & ~mask);
        EXPECT_EQ(d.st_mtim.tv_sec, 1614834368);

        // The times the archive's own tool gives the same names.
        TempDir theirs;
        const auto extracted = vltest::run_peer(peer, dir_->str(archive), theirs.str());
        ASSERT_EQ(extracted.exit_code, 0) << peer << "\n" << extracted.out;
        std::vector<std::string> timed = {"d", "d/f"};
        for (const Source& s : kSources) timed.push_back(s.name);
        for (const auto& n : timed) {
            struct stat ours{}, tool{};
            ASSERT_EQ(::stat(out.str(n).c_str(), &ours), 0) << n;
            ASSERT_EQ(::stat(theirs.str(n).c_str(), &tool), 0) << n;
            EXPECT_EQ(ours.st_mtim.tv_sec, tool.st_mtim.tv_sec) << n;
        }
    }
}

}  // namespace
