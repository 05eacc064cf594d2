// Archives long enough for the writers to hand their bytes to the disk while
// they grow. Those early write-outs are hints only: failing any one of them
// (or the final flush) must leave the command's answer and the archive's
// bytes exactly as in a run without a fault, and the final flush must still
// come after them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "harness.hpp"

namespace {

using namespace vlfault;

// Past five write-out steps of 16 MiB, so that one step is also waited for
// (four are on their way before the first wait).
constexpr std::size_t kSourceBytes = 90u << 20;

std::string noise(std::size_t n) {
    std::mt19937_64 rng(20270104);
    std::string s(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(s.data() + i, &v, 8);
    }
    return s;
}

struct Point {
    long nth;              // the counted sync call that fails
    const char* err;
    const char* expected;  // the call that was hit
};

// Five early write-outs started (at 16, 32, 48, 64 and 80 MiB), the first of
// them waited for before the fifth starts, then the flush.
const Point kPoints[] = {
    {1, "EIO", "sync_file_range"},     // the first start
    {4, "ENOSPC", "sync_file_range"},  // the last start before any wait
    {5, "EIO", "sync_file_range"},     // the wait for the first
    {6, "EIO", "sync_file_range"},     // the start after it
    {7, "EIO", "fsync"},
};

TEST(WriteBehind, FailedEarlyWriteOutsChangeNeitherAnswerNorBytes) {
    vltest::TempDir dir;
    const fs::path src = dir.path() / "src";
    fs::create_directories(src);
    const std::string content = noise(kSourceBytes);
    vltest::write_file(src / "noise.bin", content);

    for (const char* format : {"tar", "vl"}) {
        SCOPED_TRACE(format);
        const fs::path out = dir.path() / format;
        fs::create_directories(out);
        const fs::path clean = out / (std::string("clean.") + format);
        const Invoked made = run("arch_create", json{{"sources", {src.string()}}, {"outPath", clean.string()},
                                                     {"format", format}});
        ASSERT_TRUE(made.answer) << made.out;
        ASSERT_EQ((*made.answer)["ok"], true) << made.out;
        const auto expected = content_of(clean);
        ASSERT_TRUE(expected);
        ASSERT_GT(expected->size(), 5 * (16u << 20));
        ASSERT_LT(expected->size(), 6 * (16u << 20));
        if (std::string(format) == "tar") {
            // Read back by another tool: the clean run is the reference for the faulted ones.
            const auto back = vltest::run_shell("tar -xOf '" + clean.string() + "' src/noise.bin | cmp - '" +
                                                (src / "noise.bin").string() + "'");
            EXPECT_EQ(back.exit_code, 0) << back.out;
        }

        for (const Point& p : kPoints) {
            SCOPED_TRACE("sync #" + std::to_string(p.nth) + " " + p.err);
            const fs::path dest = out / (std::string("faulted.") + format);
            const Invoked r = run_with_fault("arch_create",
                                             json{{"sources", {src.string()}}, {"outPath", dest.string()}, {"format", format}},
                                             Fault{"sync", p.nth, p.err}, out);
            ASSERT_TRUE(r.fired_call) << r.out;
            EXPECT_EQ(*r.fired_call, p.expected);
            ASSERT_TRUE(r.answer) << r.out;
            EXPECT_EQ((*r.answer)["ok"], true) << r.out;
            EXPECT_TRUE(content_of(dest) == expected) << "the archive's bytes differ from the clean run's";
            const auto left = files_under(out);
            EXPECT_EQ(left, (std::vector<std::string>{clean.filename().string(), dest.filename().string()}));
            fs::remove(dest);
        }
    }
}

// A tar.zst long enough to be written out as it grows: a write that fails at
// the first piece, in the middle or at the end answers with the output's own
// failure and leaves nothing behind.
TEST(WriteBehind, TarZstWriteFailingAnywhereLeavesNothing) {
    vltest::TempDir dir;
    const fs::path src = dir.path() / "src";
    fs::create_directories(src);
    vltest::write_file(src / "noise.bin", noise(kSourceBytes));
    vltest::write_file(src / "z" / "text.txt", std::string(1u << 20, 't'));
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    const fs::path dest = out / "a.tar.zst";
    const json args{{"sources", {src.string()}}, {"outPath", dest.string()}, {"format", "tar.zst"}};
    const struct {
        long nth;
        const char* err;
    } kWrites[] = {{1, "ENOSPC"}, {7, "EIO"}, {16, "ENOSPC"}, {17, "EIO"}};
    for (const auto& w : kWrites) {
        SCOPED_TRACE("write #" + std::to_string(w.nth) + " " + w.err);
        const Fault fault{"write", w.nth, w.err};
        const Invoked r = run_with_fault("arch_create", args, fault, out);
        ASSERT_TRUE(r.fired_call) << r.out;  // the archive takes more writes than this
        ASSERT_TRUE(r.answer) << r.out;
        EXPECT_EQ((*r.answer)["ok"], false) << r.out;
        EXPECT_EQ((*r.answer)["msg"], "写入失败：" + os_error_text(fault.err_number()));
        EXPECT_TRUE(files_under(out).empty());
    }
}

}  // namespace
