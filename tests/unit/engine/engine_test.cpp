// The engine's face: routing by archive kind, the throttle of progress
// reports, progress of every long command (monotonic, ending at the total,
// reported on the caller's thread) and cancelling at chosen moments (the
// answer, and what is left on disk).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine.hpp"
#include "support/support.hpp"

namespace {

namespace fs = vltest::fs;
using vltest::TempDir;
namespace eng = vl::engine;

TEST(ArchiveKind, FollowsTheLowerCasedNameOnly) {
    const struct {
        const char* path;
        eng::ArchiveKind kind;
    } cases[] = {
        {"D:\\Backup\\A.ZIP", eng::ArchiveKind::kZip},
        {"C:\\Data\\X.Zip", eng::ArchiveKind::kZip},
        {"/tmp/x.zip", eng::ArchiveKind::kZip},
        {"/tmp/X.\xE2\x80\x8Bzip", eng::ArchiveKind::kVl},  // a zero-width space is not removed
        {"/tmp/x.\xC5\xBBIP", eng::ArchiveKind::kVl},       // Ż lower-cases to ż, not z
        {"a.zip.vl", eng::ArchiveKind::kVl},
        {"C:\\Data\\x.zipx", eng::ArchiveKind::kVl},
        {"zip", eng::ArchiveKind::kVl},
    };
    for (const auto& c : cases) EXPECT_EQ(eng::archive_kind(c.path), c.kind) << c.path;
}

// A listing goes to the reader the name picks, whatever the content: a ZIP
// named .vl is no .vl archive, and a .vl archive named .ZIP is no ZIP.
TEST(ArchiveKind, ListingFollowsTheName) {
    TempDir dir;
    vltest::write_file(dir.path() / "in.txt", "text");
    vl::OpContext none;
    ASSERT_TRUE(eng::arch_create({{dir.str("in.txt")}, dir.str("a.vl"), std::nullopt}, none));
    fs::copy_file(dir.path() / "a.vl", dir.path() / "a.ZIP");
    const auto as_zip = eng::arch_list({dir.str("a.ZIP"), std::nullopt});
    ASSERT_FALSE(as_zip);
    EXPECT_TRUE(as_zip.error().text.starts_with("不是有效的 ZIP 压缩包：")) << as_zip.error();
    const auto as_vl = eng::arch_list({dir.str("a.vl"), std::nullopt});
    ASSERT_TRUE(as_vl) << as_vl.error();
    EXPECT_EQ(as_vl->size(), 1u);
}

TEST(OpContext, ThrottlesButAlwaysPassesTheEnd) {
    std::vector<std::uint64_t> seen;
    vl::OpContext ctx([&](const vl::Progress& p) { seen.push_back(p.done); }, nullptr);
    for (std::uint64_t i = 0; i < 100000; ++i) ctx.report("pack", i, 100000);
    ctx.report("pack", 100000, 100000);
    // The first passes, the rest of a burst far shorter than a second is
    // mostly dropped, and the end always arrives.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_LE(seen.size(), 40u);
    EXPECT_EQ(seen.front(), 0u);
    EXPECT_EQ(seen.back(), 100000u);
    EXPECT_FALSE(ctx.cancelled());
}

// ---- fixtures ------------------------------------------------------------

constexpr std::size_t kBig = (20u << 20) + 12345;  // three 8 MiB steps, the last one short

std::string noise(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    return s;
}

struct Report {
    std::string phase, name;
    std::uint64_t done = 0, total = 0;
};

// Records every report (no throttle) and sets the cancel flag on the first
// report that `trigger` picks.
class Recorder {
public:
    std::function<bool(const Report&)> trigger;
    std::vector<Report> reports;
    std::optional<Report> fired;  // the report that cancelled
    std::atomic<bool> cancel{false};
    bool other_thread = false;    // a report came from a thread other than the caller's

    vl::OpContext& ctx() { return ctx_; }

private:
    std::thread::id caller_ = std::this_thread::get_id();
    vl::OpContext ctx_{[this](const vl::Progress& p) {
                           if (std::this_thread::get_id() != caller_) other_thread = true;
                           Report r{std::string(p.phase), std::string(p.name), p.done, p.total};
                           if (!fired && trigger && trigger(r)) {
                               fired = r;
                               cancel = true;
                           }
                           reports.push_back(std::move(r));
                       },
                       &cancel, std::chrono::milliseconds(0)};
};

// The inputs of every case, made once: three files (the middle one large and
// incompressible) and, from them, a .vl archive, a ZIP archive and a .vle file.
class EngineTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        in_ = new TempDir;
        files_ = new std::map<std::string, std::string>{
            {"a.txt", "first entry\n"}, {"big.mp4", noise(kBig, 7)}, {"c.txt", std::string(5000, 'c')}};
        for (const auto& [name, content] : *files_) vltest::write_file(in_->path() / "src" / name, content);
        vl::OpContext none;
        ASSERT_TRUE(eng::arch_create({{in_->str("src/a.txt"), in_->str("src/big.mp4"), in_->str("src/c.txt")},
                                      in_->str("in.vl"), std::nullopt},
                                     none));
        const auto r = vltest::run_shell(std::string(VL_SYSTEM_PYTHON) + " -c '" +
                                         "import sys, zipfile\n"
                                         "with zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
                                         "    for n in (\"a.txt\", \"big.mp4\", \"c.txt\"):\n"
                                         "        z.write(sys.argv[2] + \"/\" + n, n, zipfile.ZIP_STORED if n == \"big.mp4\" "
                                         "else zipfile.ZIP_DEFLATED)\n"
                                         "' '" + in_->str("in.zip") + "' '" + in_->str("src") + "' 2>&1");
        ASSERT_EQ(r.exit_code, 0) << r.out;
        ASSERT_TRUE(eng::vle_encrypt({in_->str("src/big.mp4"), in_->str("in.vle"), "pw"}, none));
        // The same three files, in this order, in a .tar.gz and a 7z of one
        // stored stream per file, for the libarchive reader.
        const auto t = vltest::run_shell("cd '" + in_->str("src") + "' && tar czf ../in.tar.gz a.txt big.mp4 c.txt" +
                                         " && 7z a -bd -y -mx0 -ms=off ../in.7z a.txt big.mp4 c.txt >/dev/null 2>&1");
        ASSERT_EQ(t.exit_code, 0) << t.out;
    }
    static void TearDownTestSuite() {
        delete in_;
        delete files_;
        in_ = nullptr;
        files_ = nullptr;
    }

    static std::uint64_t all_sizes() {
        std::uint64_t n = 0;
        for (const auto& [name, content] : *files_) n += content.size();
        return n;
    }

    static std::vector<std::string> entry_names() { return {"a.txt", "big.mp4", "c.txt"}; }

    static TempDir* in_;
    static std::map<std::string, std::string>* files_;
};
TempDir* EngineTest::in_ = nullptr;
std::map<std::string, std::string>* EngineTest::files_ = nullptr;

// Every file below `root`, relative, with its content.
std::map<std::string, std::string> files_below(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory()) out[fs::relative(e.path(), root).string()] = vltest::read_file(e.path());
    return out;
}

// The commands under test, each run against a fresh output folder.
enum class Cmd { kPack, kExtractVl, kExtractZip, kExtractTarGz, kExtract7z, kEncrypt, kDecrypt };

// The extractions that count progress in archive bytes read (libarchive).
bool counts_archive_bytes(Cmd c) { return c == Cmd::kExtractTarGz || c == Cmd::kExtract7z; }
bool is_archive_cmd(Cmd c) { return c != Cmd::kEncrypt && c != Cmd::kDecrypt; }

std::string name_of(Cmd c) {
    switch (c) {
        case Cmd::kPack: return "pack";
        case Cmd::kExtractVl: return "extract .vl";
        case Cmd::kExtractZip: return "extract ZIP";
        case Cmd::kExtractTarGz: return "extract .tar.gz";
        case Cmd::kExtract7z: return "extract 7z";
        case Cmd::kEncrypt: return "encrypt";
        case Cmd::kDecrypt: return "decrypt";
    }
    return "?";
}

class EngineRun : public EngineTest {
protected:
    void fresh_output() {
        out_.reset();
        out_.emplace();
    }

    // The command's error, or "" when it succeeded (with every entry).
    std::string run(Cmd c, vl::OpContext& ctx) {
        const TempDir& in = *in_;
        const TempDir& out = *out_;
        switch (c) {
            case Cmd::kPack: {
                auto r = eng::arch_create({{in.str("src")}, out.str("out.vl"), std::nullopt}, ctx);
                return r ? std::string() : r.error().text;
            }
            case Cmd::kExtractVl:
            case Cmd::kExtractZip:
            case Cmd::kExtractTarGz:
            case Cmd::kExtract7z: {
                // The archives hold the three files under their own names.
                auto r = eng::arch_extract({in.str(archive_of(c)), entry_names(), out.str(), std::nullopt}, ctx);
                if (r && r->failed != 0) return "failed entries: " + r->errors.front();
                return r ? std::string() : r.error().text;
            }
            case Cmd::kEncrypt: {
                auto r = eng::vle_encrypt({in.str("src/big.mp4"), out.str("out.vle"), "pw"}, ctx);
                return r ? std::string() : r.error().text;
            }
            case Cmd::kDecrypt: {
                auto r = eng::vle_decrypt({in.str("in.vle"), out.str("out.mp4"), "pw"}, ctx);
                return r ? std::string() : r.error().text;
            }
        }
        return "?";
    }

    static const char* archive_of(Cmd c) {
        switch (c) {
            case Cmd::kExtractZip: return "in.zip";
            case Cmd::kExtractTarGz: return "in.tar.gz";
            case Cmd::kExtract7z: return "in.7z";
            default: return "in.vl";
        }
    }

    std::optional<TempDir> out_;
};

struct ProgressCase {
    Cmd cmd;
    const char* phase;
};

TEST_F(EngineRun, ProgressIsMonotonicOnTheCallersThreadAndEndsAtTheTotal) {
    const ProgressCase cases[] = {{Cmd::kPack, "pack"},
                                  {Cmd::kExtractVl, "extract"},
                                  {Cmd::kExtractZip, "extract"},
                                  {Cmd::kExtractTarGz, "extract"},
                                  {Cmd::kExtract7z, "extract"},
                                  {Cmd::kEncrypt, "encrypt"},
                                  {Cmd::kDecrypt, "decrypt"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(name_of(c.cmd));
        fresh_output();
        Recorder rec;
        ASSERT_EQ(run(c.cmd, rec.ctx()), "");
        const auto& r = rec.reports;
        ASSERT_FALSE(r.empty());
        EXPECT_FALSE(rec.other_thread);
        const bool archive = is_archive_cmd(c.cmd);
        const std::uint64_t total = counts_archive_bytes(c.cmd) ? fs::file_size(in_->path() / archive_of(c.cmd))
                                    : archive                   ? all_sizes()
                                                                : kBig;
        std::uint64_t prev = 0;
        std::size_t inside = 0;  // reports strictly between the start and the end
        std::size_t keys = 0;    // "key": the key derivation, a phase of its own without a count
        for (const auto& p : r) {
            if (p.phase == "key") {
                ++keys;
                EXPECT_EQ(p.done, 0u);
                EXPECT_EQ(p.total, 0u);
                continue;
            }
            EXPECT_EQ(p.phase, c.phase);
            EXPECT_EQ(p.total, total);
            EXPECT_GE(p.done, prev);
            EXPECT_LE(p.done, p.total);
            if (p.done > 0 && p.done < total) ++inside;
            prev = p.done;
        }
        // Only the sealing commands derive a key, once.
        EXPECT_EQ(keys, (c.cmd == Cmd::kEncrypt || c.cmd == Cmd::kDecrypt) ? 1u : 0u);
        EXPECT_EQ(r.back().done, total);
        EXPECT_EQ(r.front().done, 0u);
        // The large input is reported in 8 MiB steps, not once at its end.
        EXPECT_GE(inside, 2u);
        if (archive) {
            // Each entry is named as it starts.
            for (const auto& n : entry_names())
                EXPECT_TRUE(std::any_of(r.begin(), r.end(), [&](const Report& p) { return p.name.ends_with(n); }))
                    << n;
        }
    }
}

enum class Moment { kBefore, kFirstEntry, kMidFile };

TEST_F(EngineRun, CancelledCommandsLeaveNoOutputAndOnlyWholeEntries) {
    const Cmd cmds[] = {Cmd::kPack,         Cmd::kExtractVl, Cmd::kExtractZip, Cmd::kExtractTarGz,
                        Cmd::kExtract7z,    Cmd::kEncrypt,   Cmd::kDecrypt};
    const Moment moments[] = {Moment::kBefore, Moment::kFirstEntry, Moment::kMidFile};
    for (const Cmd cmd : cmds) {
        for (const Moment moment : moments) {
            SCOPED_TRACE(name_of(cmd) + " cancelled at moment " + std::to_string(static_cast<int>(moment)));
            fresh_output();
            const bool archive = is_archive_cmd(cmd);
            // Where the large file starts in the progress count.
            const std::uint64_t big_from = archive ? files_->at("a.txt").size() : 0;
            Recorder rec;
            switch (moment) {
                case Moment::kBefore: rec.cancel = true; break;
                case Moment::kFirstEntry:
                    rec.trigger = [](const Report& p) { return !p.name.empty(); };
                    break;
                case Moment::kMidFile:
                    rec.trigger = [&](const Report& p) { return p.done >= big_from + (8u << 20); };
                    break;
            }
            EXPECT_EQ(run(cmd, rec.ctx()), "操作已取消");
            if (moment == Moment::kBefore) {
                EXPECT_TRUE(rec.reports.empty());
            }
            if (moment == Moment::kMidFile) {
                // The cancel really came inside the large file.
                ASSERT_TRUE(rec.fired);
                EXPECT_LT(rec.fired->done, big_from + kBig);
                EXPECT_TRUE(!archive || rec.fired->name.ends_with("big.mp4")) << rec.fired->name;
            }
            // No report after the one that cancelled: the next check stopped.
            if (rec.fired) {
                EXPECT_EQ(rec.reports.back().done, rec.fired->done);
            }

            const auto left = files_below(out_->path());
            if (archive && cmd != Cmd::kPack) {
                // Only whole entries with the archive's bytes; the first
                // entry only when it was finished before the large one.
                for (const auto& [rel, content] : left) {
                    ASSERT_TRUE(files_->count(rel)) << "unexpected " << rel;
                    EXPECT_EQ(content, files_->at(rel)) << rel;
                }
                EXPECT_EQ(left.count("big.mp4"), 0u);
                EXPECT_EQ(left.count("a.txt"), moment == Moment::kMidFile ? 1u : 0u);
            } else {
                for (const auto& [rel, content] : left) ADD_FAILURE() << "left behind: " << rel;
            }
            // The inputs are as they were.
            for (const auto& [name, content] : *files_) EXPECT_EQ(vltest::read_file(in_->path() / "src" / name), content);
        }
    }
}

}  // namespace
