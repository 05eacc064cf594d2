// Failures carry a kind beside their text: the kinds the main paths give.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "engine.hpp"
#include "support/support.hpp"

namespace {

namespace fs = vltest::fs;
using vltest::TempDir;
using vl::FailureKind;
namespace eng = vl::engine;

// Both strings are taken by value and moved on, so callers can pass temporaries. Without a
// password, args.password stays nullopt, which is how the plain archive below is made.
eng::CreateArgs pack(std::vector<std::string> sources, std::string out,
                     std::optional<std::string> password = std::nullopt) {
    eng::CreateArgs args;
    args.sources = std::move(sources);
    args.out_path = std::move(out);
    args.password = std::move(password);
    return args;
}

// Drops the value of a result so that listing and packing fit the
// std::function<vl::Result<void>()> of the table below. The whole error is handed on, not just its
// text, since the table compares the kind as well.
template <class T>
vl::Result<void> outcome(const vl::Result<T>& r) {
    if (r) return {};
    return vl::fail(r.error());
}

TEST(FailureKinds, SystemErrorsKeepTheirNumberAndText) {
    // Several numbers share one kind: ENOSPC and EDQUOT both give no_space, EIO and EISDIR both
    // give io. The kind alone can't tell them apart, so the loop also checks that os_error still
    // holds the number that went in.
    const struct {
        int err;
        FailureKind kind;
    } rows[] = {
        {ENOENT, FailureKind::not_found},   {EACCES, FailureKind::permission}, {EPERM, FailureKind::permission},
        {EROFS, FailureKind::permission},   {EEXIST, FailureKind::exists},     {ENOTDIR, FailureKind::not_a_folder},
        {ENOSPC, FailureKind::no_space},    {EDQUOT, FailureKind::no_space},   {ENOMEM, FailureKind::out_of_memory},
        {EIO, FailureKind::io},             {EISDIR, FailureKind::io},
    };
    for (const auto& row : rows) {
        const vl::Failure f = vl::os_failure_of("写入失败：", row.err);
        EXPECT_EQ(f.kind, row.kind) << row.err;
        EXPECT_EQ(f.os_error, row.err);
        // The system's text follows the prefix directly, with nothing added between them; the
        // full-width colon belongs to the prefix.
        EXPECT_EQ(f.text, "写入失败：" + vl::os_error(row.err));
    }
    // Told in other words, a failure keeps its kind and number.
    const vl::Result<void> wrapped = vl::fail(vl::os_failure_of("x", ENOSPC), "a.txt：写入失败（x）");
    EXPECT_EQ(wrapped.error().kind, FailureKind::no_space);
    EXPECT_EQ(wrapped.error().os_error, ENOSPC);
}

TEST(FailureKinds, EveryKindHasItsOwnCode) {
    std::vector<std::string> codes;
    // Stored as std::string so that the comparison below is by content, not by address.
    for (const FailureKind k : vl::kAllFailureKinds) codes.emplace_back(vl::code_of(k));
    // Starting j at i + 1 compares each pair once and no code with itself: three codes would give
    // 0-1, 0-2 and 1-2.
    for (std::size_t i = 0; i < codes.size(); ++i)
        for (std::size_t j = i + 1; j < codes.size(); ++j) EXPECT_NE(codes[i], codes[j]);
    // The loop would still pass if a code were respelled, so one spelling is pinned here.
    EXPECT_EQ(vl::code_of(FailureKind::wrong_password), "wrong_password");
}

// Whole-command failures of the main paths: the kind, with the text as before.
TEST(FailureKinds, MainPathsGiveTheirKinds) {
    TempDir dir;
    vltest::write_file(dir.path() / "a.txt", "some content, some content, some content");
    const std::string a = dir.str("a.txt");
    vl::OpContext ctx;
    ASSERT_TRUE(eng::arch_create(pack({a}, dir.str("plain.vl")), ctx));
    ASSERT_TRUE(eng::arch_create(pack({a}, dir.str("sealed.vl"), "right"), ctx));
    ASSERT_TRUE(eng::vle_encrypt({a, dir.str("a.vle"), "right"}, ctx));
    vltest::write_file(dir.path() / "text.vl", "not an archive at all, only some text");
    // Cut inside its index: the header still says it is a .vl archive.
    const std::string whole = vltest::read_file(dir.path() / "plain.vl");
    // Makes sure the cut really removes something: with at least 65 bytes, keeping the first 48
    // drops 17 or more.
    ASSERT_GT(whole.size(), 64u);
    vltest::write_file(dir.path() / "cut.vl", whole.substr(0, 48));

    // Already true before any command starts, so a run with this context is cancelled from the
    // outset. The context is given the flag's address, so the flag is declared first and outlives
    // it.
    std::atomic<bool> stop{true};
    vl::OpContext cancelled([](const vl::Progress&) {}, &stop);

    // Takes a bare file name and puts it below the temporary folder. Leaving out pw passes
    // nullopt, which must give needs_password for the sealed archive, while a wrong one must give
    // wrong_password.
    const auto list = [&](const std::string& name, std::optional<std::string> pw = std::nullopt) {
        return eng::arch_list(eng::ListArgs{dir.str(name), std::move(pw)});
    };
    // Building the table runs none of the commands; each lambda runs when the loop reaches its
    // row. They capture by reference, so dir, ctx, list and cancelled must stay alive until the
    // loop ends.
    const struct {
        const char* what;
        std::function<vl::Result<void>()> run;
        FailureKind kind;
        std::string text;
    } rows[] = {
        {"missing archive", [&] { return outcome(list("missing.vl")); },
         FailureKind::not_found, "无法打开文件：" + vl::os_error(ENOENT)},
        {"missing .vle", [&] { return eng::vle_decrypt({dir.str("missing.vle"), dir.str("out"), "right"}, ctx); },
         FailureKind::not_found, "读取失败：" + vl::os_error(ENOENT)},
        {"sealed .vl, wrong password", [&] { return outcome(list("sealed.vl", "wrong")); },
         FailureKind::wrong_password, "密码错误，或文件已损坏"},
        {"sealed .vl, no password", [&] { return outcome(list("sealed.vl")); },
         FailureKind::needs_password, "该压缩包已加密，请输入密码"},
        {".vle, wrong password", [&] { return eng::vle_decrypt({dir.str("a.vle"), dir.str("out"), "wrong"}, ctx); },
         FailureKind::wrong_password, "密码错误，或文件已损坏"},
        {"text named .vl", [&] { return outcome(list("text.vl")); },
         FailureKind::not_archive, "不是有效的 .vl 压缩包"},
        {".vle opened as an archive", [&] { return outcome(list("a.vle")); },
         FailureKind::is_encrypted_file, "这是加密文件，不是压缩包：请在「加密」面板解密"},
        {"archive decrypted", [&] { return eng::vle_decrypt({dir.str("plain.vl"), dir.str("out"), "right"}, ctx); },
         FailureKind::is_archive, "这是压缩包，不是加密文件：请在「解压」面板打开"},
        {"damaged index", [&] { return outcome(list("cut.vl")); },
         FailureKind::damaged, "压缩包索引损坏"},
        {"cancelled packing", [&] { return outcome(eng::arch_create(pack({a}, dir.str("never.vl")), cancelled)); },
         FailureKind::cancelled, "操作已取消"},
        {"cancelled decrypting", [&] { return eng::vle_decrypt({dir.str("a.vle"), dir.str("out"), "right"}, cancelled); },
         FailureKind::cancelled, "操作已取消"},
    };
    for (const auto& row : rows) {
        const vl::Result<void> r = row.run();
        // An assertion rather than an expectation, because the lines below read r.error(), which
        // only a failed result has. A row that unexpectedly succeeds therefore ends the test,
        // while a wrong kind or text lets the remaining rows run.
        ASSERT_FALSE(r) << row.what;
        EXPECT_EQ(r.error().kind, row.kind) << row.what << ": " << r.error();
        EXPECT_EQ(r.error().text, row.text) << row.what;
    }
}

}  // namespace
