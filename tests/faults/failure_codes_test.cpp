// A system error injected under a command comes back as the answer's code,
// taken from the error number, beside the unchanged message.
#include <gtest/gtest.h>

#include <string>

#include "harness.hpp"

namespace {

using namespace vlfault;

// Each round makes the first counted write fail with one error number, and both commands must
// report it alike.
TEST(FailureCodes, InjectedWriteErrorsAnswerTheirCode) {
    const struct {
        const char* err;
        const char* code;
    } rows[] = {{"ENOSPC", "no_space"}, {"EACCES", "permission"}, {"EIO", "io"}};
    for (const auto& row : rows) {
        for (const std::string command : {"arch_create", "vle_encrypt"}) {
            SCOPED_TRACE(command + " " + row.err);
            vltest::TempDir dir;
            // Only w is passed as the prefix, so a.txt, which lies beside it, is never counted and
            // the fault lands on the output side.
            const fs::path work = dir.path() / "w";
            fs::create_directories(work);
            vltest::write_file(dir.path() / "a.txt", std::string(1 << 16, 'a'));
            const std::string in = (dir.path() / "a.txt").string();
            const json args = command == "arch_create"
                                  ? json{{"sources", {in}}, {"outPath", (work / "a.vl").string()}}
                                  : json{{"inPath", in}, {"outPath", (work / "a.vle").string()}, {"password", "pw"}};
            const Fault fault{"write", 1, row.err};
            const Invoked r = run_with_fault(command, args, fault, work);
            // Without this check, a command that failed for another reason before any counted
            // write could be mistaken for the injected case.
            ASSERT_TRUE(r.fired_call) << r.out;
            ASSERT_TRUE(r.answer) << r.out;
            EXPECT_EQ((*r.answer)["ok"], false);
            EXPECT_EQ((*r.answer)["code"], row.code);
            // The wording comes from the system, so ENOSPC on Linux expects "写入失败：No space left on
            // device (os error 28)".
            EXPECT_EQ((*r.answer)["msg"], "写入失败：" + os_error_text(fault.err_number()));
        }
    }
}

}  // namespace
