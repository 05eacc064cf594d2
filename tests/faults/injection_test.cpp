// Every file-system call a command makes is made to fail once, in turn: the
// n-th open, read, write, flush, rename or folder creation under the test's
// folder, for n = 1, 2, … until the command makes fewer than n such calls.
// Each time the driver must still answer with JSON, the message (or the
// entry's line) must carry the prefix of the step that failed followed by the
// system's text, and every destination must hold its old content, or not
// exist, unless the command reported it written, in which case it must be
// complete.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <map>

#include "harness.hpp"

namespace {

using namespace vlfault;

constexpr std::array<const char*, 6> kCalls = {"open", "read", "write", "sync", "rename", "mkdir"};
constexpr std::array<const char*, 3> kErrors = {"ENOSPC", "EIO", "EACCES"};
constexpr long kMaxPoints = 200;  // far more calls than any of these commands makes

const std::string kPassword = "correct horse";
const std::string kOld = "old content that must survive";

// What a fired fault concerned, judged from its path.
enum class Role { Input, Part, Dest, Folder };

struct Fired {
    std::string call;  // the family (open, read, …)
    std::string path;
    int err = 0;
    Role role = Role::Input;
};

Role role_of(const std::string& call, const std::string& path, const fs::path& dest) {
    if (call == "mkdir") return Role::Folder;
    if (path.ends_with(".vlpart")) return Role::Part;
    if (path == dest.string()) return Role::Dest;
    // The destination's folder itself: opened for an unnamed temporary file.
    if (path == dest.parent_path().string()) return Role::Part;
    return Role::Input;
}

// Runs `attempt` for every call family, n = 1, 2, … and an errno taken in
// turn, and counts how often a fault was injected per family. `attempt`
// builds a fresh world, runs the command with the fault and checks it.
void walk(const std::function<bool(const Fault&)>& attempt, std::map<std::string, long>& fired) {
    std::size_t turn = 0;
    std::string summary = "failure points:";
    for (const char* call : kCalls) {
        for (long n = 1; n <= kMaxPoints; ++n) {
            const Fault f{call, n, kErrors[turn++ % kErrors.size()]};
            if (!attempt(f)) break;
            ++fired[call];
            if (::testing::Test::HasFatalFailure()) return;
        }
        summary += std::string(" ") + call + "=" + std::to_string(fired[call]);
    }
    std::printf("%s\n", summary.c_str());
}

// ---- whole-file commands: arch_create, vle_encrypt, vle_decrypt ------------

struct WholeCase {
    std::string command;
    // Prefix of the message for a failing read-side call on an input.
    std::string open_input_prefix, read_input_prefix;
    // Builds the inputs in `work` and returns the arguments.
    std::function<json(const fs::path& work, const fs::path& dest)> setup;
    // Checks a destination that the command reported written. `skipped`: a
    // folder whose opening failed, which the walk passes over; else empty.
    std::function<void(const fs::path& work, const fs::path& dest, const fs::path& skipped)> check_written;
};

std::string expected_prefix(const WholeCase& c, const Fired& f) {
    if (f.call == "mkdir") return "创建目录失败：";
    if (f.role == Role::Input) return f.call == "open" ? c.open_input_prefix : c.read_input_prefix;
    return "写入失败：";
}

// `dest_rel`: the destination below the work folder; `old`: whether it exists
// beforehand (its folders then exist too).
void run_whole(const WholeCase& c, const std::string& dest_rel, bool old) {
    std::map<std::string, long> fired;
    walk(
        [&](const Fault& fault) {
            vltest::TempDir dir;
            const fs::path work = dir.path() / "w";
            fs::create_directories(work);
            const fs::path dest = work / dest_rel;
            if (old) vltest::write_file(dest, kOld);
            const json args = c.setup(work, dest);
            const Invoked r = run_with_fault(c.command, args, fault, work);
            if (!r.fired_call) return false;

            const Fired f{fault.call, *r.fired_path, fault.err_number(), role_of(fault.call, *r.fired_path, dest)};
            SCOPED_TRACE(c.command + ": " + *r.fired_call + " #" + std::to_string(fault.nth) + " (" + fault.err + ") on " +
                         f.path);
            EXPECT_EQ(r.exit_code, 0) << r.out;
            if (!r.answer) {
                ADD_FAILURE() << "no JSON answer: " << r.out;
                return true;
            }
            const json& a = *r.answer;
            if (a["ok"] == true) {
                // Passed over: a failed flush (the bytes are written), and a
                // folder of a source tree that cannot be opened (the walk
                // skips unreadable items without a message).
                // Also passed over: decryption and packing that cannot make
                // their folders or an unnamed file in the destination's folder
                // up front take their other route (a verifying first pass, an
                // archive built in memory) and write through a named
                // temporary file instead.
                const bool folder = f.call == "open" && fs::is_directory(f.path);
                const bool unnamed = (c.command == "vle_decrypt" || c.command == "arch_create") &&
                                     ((folder && f.role == Role::Part) || f.call == "mkdir");
                EXPECT_TRUE(f.call == "sync" || (folder && c.command == "arch_create") || unnamed) << r.out;
                c.check_written(work, dest, folder && !unnamed ? fs::path(f.path) : fs::path());
            } else {
                EXPECT_EQ(a["msg"], expected_prefix(c, f) + os_error_text(f.err));
                EXPECT_TRUE(a["data"].is_null());
                EXPECT_EQ(content_of(dest), old ? std::optional<std::string>(kOld) : std::nullopt);
            }
            return true;
        },
        fired);
    // The walk must have reached the reading, writing and moving steps.
    for (const char* call : {"open", "write", "rename"}) EXPECT_GT(fired[call], 0) << c.command << " " << call;
    if (!old) {
        EXPECT_GT(fired["mkdir"], 0) << c.command;
    }
}

WholeCase pack_case() {
    return WholeCase{
        "arch_create", "无法打开文件：", "读取失败：",
        [](const fs::path& work, const fs::path& dest) {
            vltest::write_file(work / "src" / "a.txt", a_txt());
            vltest::write_file(work / "src" / "docs" / "sub" / "b.txt", b_txt());
            vltest::write_file(work / "src" / "docs" / "c.bin", std::string(3000, '\x01'));
            return json{{"sources", {(work / "src" / "a.txt").string(), (work / "src" / "docs").string()}},
                        {"outPath", dest.string()},
                        {"password", nullptr}};
        },
        [](const fs::path& work, const fs::path& dest, const fs::path& skipped) {
            const Invoked l = run("arch_list", json{{"path", dest.string()}});
            ASSERT_TRUE(l.answer) << l.out;
            ASSERT_EQ((*l.answer)["ok"], true) << l.out;
            std::vector<std::string> names;
            for (const auto& e : (*l.answer)["data"]) names.push_back(e["name"]);
            std::sort(names.begin(), names.end());
            // Every file, less those below a skipped folder.
            std::vector<std::string> expected;
            for (const char* n : {"a.txt", "docs/c.bin", "docs/sub/b.txt"})
                if (skipped.empty() || !(work / "src" / n).string().starts_with(skipped.string() + "/"))
                    expected.push_back(n);
            EXPECT_EQ(names, expected);
        }};
}

WholeCase encrypt_case() {
    return WholeCase{
        "vle_encrypt", "读取失败：", "读取失败：",
        [](const fs::path& work, const fs::path& dest) {
            vltest::write_file(work / "plain.txt", b_txt());
            return json{{"inPath", (work / "plain.txt").string()}, {"outPath", dest.string()}, {"password", kPassword}};
        },
        [](const fs::path& work, const fs::path& dest, const fs::path&) {
            const fs::path back = work.parent_path() / "back.txt";
            const Invoked d = run("vle_decrypt", json{{"inPath", dest.string()}, {"outPath", back.string()},
                                                  {"password", kPassword}});
            EXPECT_EQ(d.out, R"({"ok":true,"msg":"","data":true})");
            EXPECT_EQ(content_of(back), b_txt());
        }};
}

WholeCase decrypt_case(const fs::path& sealed) {
    return WholeCase{
        "vle_decrypt", "读取失败：", "读取失败：",
        [sealed](const fs::path& work, const fs::path& dest) {
            fs::copy_file(sealed, work / "sealed.vle");
            return json{{"inPath", (work / "sealed.vle").string()}, {"outPath", dest.string()}, {"password", kPassword}};
        },
        [](const fs::path&, const fs::path& dest, const fs::path&) { EXPECT_EQ(content_of(dest), b_txt()); }};
}

TEST(Injection, PackReplacingAnArchive) { run_whole(pack_case(), "out/arch.vl", true); }
TEST(Injection, PackIntoNewFolders) { run_whole(pack_case(), "new/deep/arch.vl", false); }

// The same list packed into ZIP: the same messages, and nothing written or
// replaced on any failure. The listing goes through the ZIP reader.
WholeCase pack_zip_case() {
    WholeCase c = pack_case();
    c.setup = [setup = c.setup](const fs::path& work, const fs::path& dest) {
        json args = setup(work, dest);
        args["format"] = "zip";
        return args;
    };
    return c;
}

TEST(Injection, PackZipReplacingAnArchive) { run_whole(pack_zip_case(), "out/arch.zip", true); }
TEST(Injection, PackZipIntoNewFolders) { run_whole(pack_zip_case(), "new/deep/arch.zip", false); }
TEST(Injection, EncryptReplacingAFile) { run_whole(encrypt_case(), "out/sealed.vle", true); }
TEST(Injection, EncryptIntoNewFolders) { run_whole(encrypt_case(), "new/deep/sealed.vle", false); }

class DecryptInjection : public ::testing::Test {
protected:
    void SetUp() override {
        vltest::write_file(fixtures_.path() / "plain.txt", b_txt());
        craft("vle", sealed(), "'" + kPassword + "' '" + (fixtures_.path() / "plain.txt").string() + "'");
    }
    fs::path sealed() const { return fixtures_.path() / "sealed.vle"; }
    vltest::TempDir fixtures_;
};

TEST_F(DecryptInjection, ReplacingAFile) { run_whole(decrypt_case(sealed()), "out/plain.txt", true); }
TEST_F(DecryptInjection, IntoNewFolders) { run_whole(decrypt_case(sealed()), "new/deep/plain.txt", false); }

// ---- extraction: per-entry failures -----------------------------------------

struct ExtractCase {
    std::string kind;     // craft.py kind of the archive
    std::string archive;  // its file name
    bool sealed = false;  // sealed under kPassword
};

void craft_case(const ExtractCase& c, const fs::path& archive) {
    craft(c.kind, archive, c.sealed ? "'" + kPassword + "'" : "");
}

// The command's arguments with the case's password, if any.
json with_password(json args, const ExtractCase& c) {
    if (c.sealed) args["password"] = kPassword;
    return args;
}

// The entry a fired path belongs to: its target, its temporary file (beside
// it, or in `out` for a file written ahead of its turn), or a folder on the
// way to it.
std::optional<std::string> entry_of(const std::string& path, const fs::path& out,
                                    const std::vector<std::string>& names) {
    for (const auto& n : names) {
        const fs::path target = out / n;
        if (path == target.string() || is_temporary_of(path, target) || is_temporary_of(path, out / target.filename()))
            return n;
        if (target.string().starts_with(path + "/")) return n;
    }
    return std::nullopt;
}

void run_extract(const ExtractCase& c) {
    vltest::TempDir fixtures;
    const fs::path archive = fixtures.path() / c.archive;
    craft_case(c, archive);
    const std::vector<std::string> names = {"a.txt", "sub/b.txt"};
    const std::map<std::string, std::string> expected = {{"a.txt", a_txt()}, {"sub/b.txt", b_txt()}};
    const bool zip = c.kind.starts_with("zip");

    std::map<std::string, long> fired;
    walk(
        [&](const Fault& fault) {
            vltest::TempDir dir;
            const fs::path work = dir.path() / "w";
            const fs::path out = work / "out";
            fs::create_directories(out);
            fs::copy_file(archive, work / c.archive);
            vltest::write_file(out / "a.txt", kOld);  // replaced only by complete content
            const json args = with_password(
                {{"path", (work / c.archive).string()}, {"names", names}, {"outDir", out.string()}}, c);
            const Invoked r = run_with_fault("arch_extract", args, fault, work);
            if (!r.fired_call) return false;

            const std::string path = *r.fired_path;
            SCOPED_TRACE(c.kind + ": " + *r.fired_call + " #" + std::to_string(fault.nth) + " (" + fault.err +
                         ") on " + path);
            EXPECT_EQ(r.exit_code, 0) << r.out;
            if (!r.answer) {
                ADD_FAILURE() << "no JSON answer: " << r.out;
                return true;
            }
            const json& a = *r.answer;
            const std::string os = os_error_text(fault.err_number());
            const bool on_archive = path == (work / c.archive).string();

            if (a["ok"] != true) {
                // Only the archive itself may fail the whole command.
                EXPECT_TRUE(on_archive) << r.out;
                const std::string msg = a["msg"];
                if (fault.call == "open") {
                    EXPECT_EQ(msg, "无法打开文件：" + os);
                } else if (!zip) {
                    EXPECT_EQ(msg, "读取失败：" + os);
                } else {
                    EXPECT_EQ(msg, "不是有效的 ZIP 压缩包：i/o error: " + os);
                }
                EXPECT_EQ(content_of(out / "a.txt"), kOld);
                EXPECT_EQ(content_of(out / "sub" / "b.txt"), std::nullopt);
                return true;
            }

            const json& d = a["data"];
            const std::vector<std::string> errors = d["errors"];
            EXPECT_EQ(d["ok"].get<std::uint64_t>() + d["failed"].get<std::uint64_t>(), names.size()) << r.out;
            EXPECT_EQ(d["failed"].get<std::size_t>(), errors.size()) << r.out;
            std::map<std::string, std::string> line_of;
            for (const auto& line : errors) {
                const auto n = entry_of(out.string() + "/" + line.substr(0, line.find("：")), out, names);
                if (!n) {
                    ADD_FAILURE() << "line names no requested entry: " << line;
                    continue;
                }
                line_of[*n] = line;
            }
            if (fault.call == "sync") {
                EXPECT_TRUE(errors.empty()) << r.out;  // a failed flush is passed over
            }
            if (!on_archive && fault.call != "sync") {
                const auto owner = entry_of(path, out, names);
                if (!owner) {
                    ADD_FAILURE() << "fault outside every entry's path";
                    return true;
                }
                const std::string prefix = fault.call == "mkdir" ? "创建目录失败：" : "写入失败：";
                EXPECT_EQ(line_of[*owner], *owner + "：写入失败（" + prefix + os + "）");
                EXPECT_EQ(errors.size(), 1u) << r.out;  // the other entry is still written
            }
            if (on_archive && !errors.empty()) {
                // Readers that read an entry's bytes when they extract it
                // (ZIP, and plain .vl archives) report that entry instead.
                EXPECT_FALSE(c.sealed) << r.out;
                if (!zip) {
                    EXPECT_EQ(errors.size(), 1u) << r.out;  // the other entry's read is a call of its own
                }
                for (const auto& [n, line] : line_of) {
                    if (zip) {
                        EXPECT_TRUE(line == n + "：无法读取（i/o error: " + os + "）" ||
                                    line == n + "：解压失败（i/o error: " + os + "）")
                            << line;
                    } else {
                        EXPECT_EQ(line, n + "：解压失败：读取失败：" + os);
                    }
                }
            }
            for (const auto& n : names) {
                const auto now = content_of(out / n);
                if (line_of.contains(n))
                    EXPECT_EQ(now, n == "a.txt" ? std::optional<std::string>(kOld) : std::nullopt) << n;
                else
                    EXPECT_EQ(now, expected.at(n)) << n;
            }
            return true;
        },
        fired);
    for (const char* call : {"open", "write", "rename", "mkdir"}) EXPECT_GT(fired[call], 0) << c.kind << " " << call;
}

// Listing reads only: a failed open or read ends the command with the
// reading step's message.
void run_list(const ExtractCase& c) {
    vltest::TempDir fixtures;
    const fs::path archive = fixtures.path() / c.archive;
    craft_case(c, archive);
    const bool zip = c.kind.starts_with("zip");
    std::map<std::string, long> fired;
    walk(
        [&](const Fault& fault) {
            vltest::TempDir dir;
            const fs::path work = dir.path() / "w";
            fs::create_directories(work);
            fs::copy_file(archive, work / c.archive);
            const Invoked r =
                run_with_fault("arch_list", with_password(json{{"path", (work / c.archive).string()}}, c), fault, work);
            if (!r.fired_call) return false;
            SCOPED_TRACE(c.kind + ": " + *r.fired_call + " #" + std::to_string(fault.nth));
            EXPECT_EQ(r.exit_code, 0) << r.out;
            const std::string os = os_error_text(fault.err_number());
            const std::string msg = r.answer ? (*r.answer)["msg"].get<std::string>() : r.out;
            if (fault.call == "open") {
                EXPECT_EQ(msg, "无法打开文件：" + os);
            } else if (!zip) {
                EXPECT_EQ(msg, "读取失败：" + os);
            } else {
                EXPECT_TRUE(msg == "不是有效的 ZIP 压缩包：i/o error: " + os ||
                            msg == "读取压缩包条目失败：i/o error: " + os)
                    << msg;
            }
            return true;
        },
        fired);
    for (const char* call : {"open", "read"}) EXPECT_GT(fired[call], 0) << c.kind << " " << call;
}

TEST(Injection, ListVl) { run_list({"vl", "arch.vl"}); }
TEST(Injection, ListSealedVl) { run_list({"vl-sealed", "arch.vl", true}); }
TEST(Injection, ListZip) { run_list({"zip-wide", "arch.zip"}); }

TEST(Injection, ExtractVl) { run_extract({"vl", "arch.vl"}); }
TEST(Injection, ExtractSealedVl) { run_extract({"vl-sealed", "arch.vl", true}); }
TEST(Injection, ExtractZip) { run_extract({"zip-wide", "arch.zip"}); }

}  // namespace
