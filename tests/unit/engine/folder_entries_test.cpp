// Folders are entries in every format: an empty folder, a nested one whose
// leaf is empty, and an archive of nothing but folders come out of
// extraction as the format's own tool writes them (unzip, 7z, tar, bsdtar),
// compared tree against tree on archives those tools made.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine.hpp"
#include "support/support.hpp"

namespace {

namespace fs = vltest::fs;
using vltest::TempDir;
namespace eng = vl::engine;

// Every folder ("name/") and file (its content) below `root`.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).string();
        if (e.is_directory()) out[rel + "/"] = "";
        else out[rel] = vltest::read_file(e.path());
    }
    return out;
}

class FolderEntries : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const std::string script =
            "set -e\ncd '" + dir_->str() +
            "'\n"
            "mkdir -p mixed/e mixed/n/a/b mixed/n/c only/a only/b/c\n"
            "printf 'top' > mixed/f.txt\nprintf 'in n' > mixed/n/x.txt\nprintf 'in c' > mixed/n/c/y.txt\n"
            "for t in mixed only; do\n"
            "  (cd $t && zip -q -r ../$t.zip . && 7z a -bd -y -tzip -mem=AES256 -ppw ../$t.aes.zip . >/dev/null &&\n"
            "   7z a -bd -y ../$t.7z . >/dev/null && tar czf ../$t.tar.gz . && tar --zstd -cf ../$t.tar.zst . &&\n"
            "   find . | bsdtar --format newc -cf ../$t.cpio -T -)\n"
            "done\n";
        const auto r = vltest::run_script(*dir_, script);
        ASSERT_EQ(r.exit_code, 0) << r.out;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static inline TempDir* dir_ = nullptr;
};

TEST_F(FolderEntries, EveryFolderComesOutAsTheFormatsToolWritesIt) {
    const struct {
        const char* suffix;
        const char* peer;  // extracts the archive (first %) into the folder (second %)
        std::optional<std::string> password;
    } formats[] = {
        {".zip", "unzip -q '%a' -d '%o'", std::nullopt},
        {".aes.zip", "7z x -bd -y -ppw '%a' -o'%o' >/dev/null", "pw"},
        {".7z", "7z x -bd -y '%a' -o'%o' >/dev/null", std::nullopt},
        {".tar.gz", "tar xzf '%a' -C '%o'", std::nullopt},
        {".tar.zst", "tar --zstd -xf '%a' -C '%o'", std::nullopt},
        {".cpio", "cd '%o' && bsdtar -xf '%a'", std::nullopt},
    };
    for (const char* tree : {"mixed", "only"}) {
        for (const auto& f : formats) {
            const std::string archive = dir_->str(std::string(tree) + f.suffix);
            SCOPED_TRACE(archive);
            std::vector<std::string> names;
            const auto listed = eng::arch_list({archive, f.password});
            ASSERT_TRUE(listed) << listed.error();
            for (const auto& e : *listed) names.push_back(e.name);

            TempDir ours, theirs;
            vl::OpContext none;
            const auto r = eng::arch_extract({archive, names, ours.str(), f.password}, none);
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->failed, 0u) << testing::PrintToString(r->errors);

            const auto peer = vltest::run_peer(f.peer, archive, theirs.str());
            ASSERT_EQ(peer.exit_code, 0) << f.peer << "\n" << peer.out;
            auto expected = tree_of(theirs.path());
            expected.erase("./");  // a "." entry the tar tools make of the folder itself
            // The tool itself keeps the folders with nothing inside.
            for (const char* empty : std::string(tree) == "mixed" ? std::vector<const char*>{"e/", "n/a/b/"}
                                                                   : std::vector<const char*>{"a/", "b/c/"})
                EXPECT_TRUE(expected.contains(empty)) << empty;
            EXPECT_EQ(tree_of(ours.path()), expected);
        }
    }
}

}  // namespace
