// Edits of an archive with one file-system call failing, in turn: the n-th
// open, read, write, flush, rename or folder creation below the test's
// folder, for n = 1, 2, … until the edit makes fewer such calls. Each time
// the driver answers with JSON, and the archive is either the old one byte
// for byte (with the system's text in the message) or, when the edit says
// it succeeded, the complete new one; nothing of the edit's own is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>

#include "harness.hpp"

namespace {

using namespace vlfault;

constexpr std::array<const char*, 6> kCalls = {"open", "read", "write", "sync", "rename", "mkdir"};
constexpr std::array<const char*, 3> kErrors = {"ENOSPC", "EIO", "EACCES"};
constexpr long kMaxPoints = 300;
const std::string kPassword = "correct horse";

struct EditCase {
    const char* name;
    const char* archive;    // below the work folder
    const char* make;       // shell line run in the work folder; empty: arch_create of "src", sealed; "plain": not sealed
    const char* command;
    std::function<json(const fs::path& work)> args;
    std::vector<std::string> after;  // the names listed after the edit, sorted
};

std::vector<std::string> listed(const fs::path& archive) {
    const Invoked l = run("arch_list", json{{"path", archive.string()}, {"password", kPassword}});
    std::vector<std::string> names;
    if (l.answer && (*l.answer)["ok"] == true)
        for (const auto& e : (*l.answer)["data"]) names.push_back(e["name"]);
    std::sort(names.begin(), names.end());
    return names;
}

void make_world(const EditCase& c, const fs::path& work) {
    vltest::write_file(work / "src/a.txt", a_txt());
    vltest::write_file(work / "src/docs/b.txt", b_txt());
    vltest::write_file(work / "add/n.txt", "new file");
    if (*c.make && std::string(c.make) != "plain") {
        ASSERT_EQ(vltest::run_shell("cd '" + work.string() + "' && " + c.make).exit_code, 0);
    } else {
        const Invoked r = run("arch_create", json{{"sources", {(work / "src").string()}},
                                                  {"outPath", (work / c.archive).string()},
                                                  {"password", std::string(c.make) == "plain" ? json() : json(kPassword)}});
        ASSERT_EQ(r.out.rfind(R"({"ok":true)", 0), 0u) << r.out;
    }
}

void run_edit_case(const EditCase& c) {
    std::map<std::string, long> fired;
    std::size_t turn = 0;
    for (const char* call : kCalls) {
        for (long n = 1; n <= kMaxPoints; ++n) {
            const Fault fault{call, n, kErrors[turn++ % kErrors.size()]};
            vltest::TempDir dir;
            const fs::path work = dir.path() / "w";
            fs::create_directories(work);
            make_world(c, work);
            if (::testing::Test::HasFatalFailure()) return;
            const fs::path archive = work / c.archive;
            const std::optional<std::string> old = content_of(archive);
            const Invoked r = run_with_fault(c.command, c.args(work), fault, work);
            if (!r.fired_call) break;
            ++fired[call];
            SCOPED_TRACE(std::string(c.name) + ": " + *r.fired_call + " #" + std::to_string(n) + " (" + fault.err +
                         ") on " + r.fired_path.value_or(""));
            EXPECT_EQ(r.exit_code, 0) << r.out;
            ASSERT_TRUE(r.answer) << r.out;
            const json& a = *r.answer;
            if (a["ok"] == true) {
                EXPECT_EQ(listed(archive), c.after);
            } else {
                EXPECT_EQ(content_of(archive), old);
                const std::string msg = a["msg"];
                const std::string on = r.fired_path.value_or("");
                // Two rules that are not the edit's own: the packing walk passes over
                // a folder it cannot read (and then finds nothing to pack), and the
                // tar reader tells a failed read of the archive as damage.
                const bool walk = on.starts_with((work / "add").string()) && msg == "没有可压缩的文件";
                const bool tar_read = on == archive.string() && std::string(c.archive).ends_with(".tar.gz") &&
                                      (msg == "压缩包已损坏，无法读取" || msg == "无法识别的压缩包格式");
                if (!walk && !tar_read) {
                    EXPECT_NE(msg.find(os_error_text(fault.err_number())), std::string::npos) << msg;
                }
            }
            // Only what the world held: no temporary file, no scratch folder.
            for (const auto& e : fs::directory_iterator(work))
                EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
        }
    }
    for (const char* call : {"open", "read", "write", "rename"}) EXPECT_GT(fired[call], 0) << c.name << " " << call;
}

json common(const fs::path& work, const char* archive) {
    return json{{"path", (work / archive).string()}, {"password", kPassword}};
}

TEST(EditInjection, DeleteFromZip) {
    run_edit_case({"zip delete", "t.zip", "zip -qr t.zip src", "arch_delete",
                   [](const fs::path& w) {
                       json j = common(w, "t.zip");
                       j["names"] = {"src/docs"};
                       return j;
                   },
                   {"src/", "src/a.txt"}});
}

TEST(EditInjection, AddToAesZip) {
    run_edit_case({"zip add", "t.zip", "7z a -tzip -mem=AES256 -p'correct horse' t.zip src >/dev/null", "arch_add",
                   [](const fs::path& w) {
                       json j = common(w, "t.zip");
                       j["sources"] = {(w / "add").string()};
                       j["prefix"] = "p";
                       return j;
                   },
                   {"p/add/n.txt", "src/", "src/a.txt", "src/docs/", "src/docs/b.txt"}});
}

TEST(EditInjection, AddToSealedVl) {
    run_edit_case({"vl add", "t.vl", "", "arch_add",
                   [](const fs::path& w) {
                       json j = common(w, "t.vl");
                       j["sources"] = {(w / "add").string()};
                       return j;
                   },
                   {"add/n.txt", "src/a.txt", "src/docs/b.txt"}});
}

TEST(EditInjection, DeleteFromPlainVl) {
    run_edit_case({"vl delete", "t.vl", "plain", "arch_delete",
                   [](const fs::path& w) {
                       json j = common(w, "t.vl");
                       j["names"] = {"src/a.txt"};
                       return j;
                   },
                   {"src/docs/b.txt"}});
}

TEST(EditInjection, RenameInTarGz) {
    run_edit_case({"tar.gz rename", "t.tar.gz", "tar czf t.tar.gz src", "arch_rename",
                   [](const fs::path& w) {
                       json j = common(w, "t.tar.gz");
                       j["from"] = "src/docs";
                       j["to"] = "文档";
                       return j;
                   },
                   {"src/", "src/a.txt", "文档/", "文档/b.txt"}});
}

}  // namespace
