// cut_file: an archive written whole, cut into a set afterwards (the route of
// a writer that does not cut as it writes). The set is the file's bytes in
// order; a cancel while copying leaves the older set as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>

#include "base/io/volumes.hpp"
#include "support/support.hpp"

namespace {

namespace fs = vltest::fs;

std::string noise(std::size_t n) {
    std::mt19937 rng(17);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

TEST(CutFile, VolumesHoldTheFileInOrder) {
    vltest::TempDir dir;
    // Past one copy step (the cancel interval) and not a multiple of the volume.
    const std::string data = noise((9u << 20) + 12345);
    vltest::write_file(dir.path() / "whole", data);
    vl::OpContext ctx;
    auto cut = vl::cut_file(dir.str("whole"), dir.str("a.7z"), 3u << 20, ctx);
    ASSERT_TRUE(cut) << cut.error().text;
    EXPECT_EQ(cut->first, dir.str("a.7z.001"));
    ASSERT_EQ(cut->second, 4u);
    std::string joined;
    for (std::size_t k = 1; k <= 4; ++k) joined += vltest::read_file(vl::volume_name(dir.str("a.7z"), k));
    EXPECT_EQ(joined, data);
    EXPECT_EQ(vltest::read_file(dir.path() / "whole"), data);
}

TEST(CutFile, CancelledWhileCopyingLeavesTheOlderSet) {
    vltest::TempDir dir;
    vltest::write_file(dir.path() / "whole", noise(20u << 20));
    const std::string out = dir.str("a.7z");
    vltest::write_file(vl::volume_name(out, 1), "old");
    std::atomic<bool> stop{false};
    vl::OpContext ctx([&](const vl::Progress& p) { stop = p.done > (8u << 20); }, &stop, std::chrono::milliseconds(0));
    auto cut = vl::cut_file(dir.str("whole"), out, 1u << 20, ctx);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, vl::FailureKind::cancelled);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.7z.001", "whole"}));
    EXPECT_EQ(vltest::read_file(vl::volume_name(out, 1)), "old");
}

}  // namespace
