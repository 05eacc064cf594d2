// A set of volumes is written old-or-complete as a whole: every open, read,
// write, flush, rename and folder creation under the test's folder is made
// to fail once, in turn, while a ZIP (cut from the finished archive) and a
// tar.gz (cut as it is written) replace an older, longer set of the same
// name. After a failure the older set is there exactly as it was and no
// new volume or temporary file is left; after a success the new set is
// whole and nothing of the older one remains.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <random>

#include "harness.hpp"

namespace {

using namespace vlfault;

constexpr std::array<const char*, 6> kCalls = {"open", "read", "write", "sync", "rename", "mkdir"};
constexpr std::array<const char*, 3> kErrors = {"ENOSPC", "EIO", "EACCES"};
constexpr long kMaxPoints = 300;
constexpr std::size_t kOldVolumes = 6;

std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

std::string volume(const fs::path& out, std::size_t k) {
    char num[8];
    std::snprintf(num, sizeof num, ".%03zu", k);
    return out.string() + num;
}

TEST(VolumeFaults, EveryFailureLeavesTheOlderSetAndNothingElse) {
    for (const char* format : {"zip", "tar.gz"}) {
        SCOPED_TRACE(format);
        std::map<std::string, long> fired;
        std::size_t turn = 0;
        for (const char* call : kCalls) {
            for (long n = 1; n <= kMaxPoints; ++n) {
                const Fault fault{call, n, kErrors[turn++ % kErrors.size()]};
                vltest::TempDir dir;
                const fs::path work = dir.path() / "w";
                vltest::write_file(work / "src" / "n.bin", noise(200000, 3));
                vltest::write_file(work / "src" / "sub" / "t.txt", std::string(3000, 't'));
                const fs::path out = work / "out" / (std::string("set.") + format);
                for (std::size_t k = 1; k <= kOldVolumes; ++k) vltest::write_file(volume(out, k), "old " + std::to_string(k));
                const json args{{"sources", {(work / "src").string()}},
                                {"outPath", out.string()},
                                {"format", format},
                                {"volumeSize", 65536}};
                const Invoked r = run_with_fault("arch_create", args, fault, work);
                if (!r.fired_call) break;
                ++fired[call];
                SCOPED_TRACE(std::string(call) + " #" + std::to_string(n) + " (" + fault.err + ") on " +
                             r.fired_path.value_or("?"));
                ASSERT_TRUE(r.answer) << r.out;
                const json& a = *r.answer;
                const std::vector<std::string> left = files_under(work / "out");
                const fs::path at = r.fired_path.value_or("");
                const bool folder = std::string(call) == "open" && fs::is_directory(at);
                const bool skipped = folder && at.string().starts_with((work / "src").string());
                if (a["ok"] == true) {
                    // Passed over: a failed flush (the bytes are written), a
                    // source folder that cannot be opened (the walk skips
                    // it), and the output's folder opened for an unnamed
                    // temporary (a named one is used instead).
                    EXPECT_TRUE(std::string(call) == "sync" || folder) << r.out;
                    const std::size_t vols = a["data"]["volumes"].get<std::size_t>();
                    std::vector<std::string> want;
                    for (std::size_t k = 1; k <= vols; ++k) want.push_back(fs::path(volume(out, k)).filename().string());
                    EXPECT_EQ(left, want);
                    const Invoked t = run("arch_test", json{{"path", volume(out, 1)}});
                    ASSERT_TRUE(t.answer) << t.out;
                    EXPECT_EQ((*t.answer)["data"]["failed"], 0) << t.out;
                    if (skipped) {
                        EXPECT_LE((*t.answer)["data"]["ok"].get<int>(), 2) << t.out;
                    } else {
                        EXPECT_EQ((*t.answer)["data"]["ok"], 2) << t.out;
                    }
                } else {
                    const std::string msg = a["msg"].get<std::string>();
                    // The source itself passed over leaves nothing to pack.
                    if (skipped && at == work / "src") {
                        EXPECT_EQ(msg, "没有可压缩的文件");
                    } else {
                        EXPECT_TRUE(msg.ends_with(os_error_text(fault.err_number()))) << msg;
                    }
                    std::vector<std::string> want;
                    for (std::size_t k = 1; k <= kOldVolumes; ++k) want.push_back(fs::path(volume(out, k)).filename().string());
                    EXPECT_EQ(left, want) << "the older set, and nothing beside it";
                    for (std::size_t k = 1; k <= kOldVolumes; ++k)
                        EXPECT_EQ(content_of(volume(out, k)), "old " + std::to_string(k)) << k;
                }
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
        std::string summary = std::string(format) + " failure points:";
        for (const char* c : kCalls) summary += std::string(" ") + c + "=" + std::to_string(fired[c]);
        std::printf("%s\n", summary.c_str());
        // The walk reached writing, moving each volume and setting the old ones aside.
        for (const char* c : {"open", "write", "rename"}) EXPECT_GT(fired[c], 0) << c;
        EXPECT_GT(fired["rename"], static_cast<long>(kOldVolumes)) << "each old volume set aside, each new one moved";
    }
}

}  // namespace
