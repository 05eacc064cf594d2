// Extraction of many small entries, decoded ahead on two threads and written
// in request order: every outcome lands on its own request, whatever thread
// decoded it, and renaming numbers duplicates as a one-by-one extraction would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.hpp"
#include "zip/zip_archive.hpp"

namespace {

namespace fs = vltest::fs;
using vltest::TempDir;

// 400 stored entries of 8 KiB ("f000.txt" …), content distinct per entry;
// entry f123.txt has one content byte flipped after its CRC was computed.
constexpr const char* kMake = R"(
import sys, zipfile
data = lambda k: (("%03d:" % k) * 2048).encode()[:8192]
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    for k in range(400):
        z.writestr("f%03d.txt" % k, data(k))
raw = bytearray(open(sys.argv[1], "rb").read())
at = raw.index(data(123)) + 100
raw[at] ^= 0x55
open(sys.argv[1], "wb").write(bytes(raw))
)";

std::string content(int k) {
    char head[8];
    std::snprintf(head, sizeof head, "%03d:", k);
    std::string s;
    while (s.size() < 8192) s += head;
    s.resize(8192);
    return s;
}

TEST(ZipExtractAhead, OutcomesFollowTheRequestsAcrossThreads) {
    TempDir d;
    vltest::write_file(d.path() / "make.py", kMake);
    const auto made = vltest::run_shell(std::string(VL_SYSTEM_PYTHON) + " '" + d.str("make.py") + "' '" +
                                        d.str("many.zip") + "' 2>&1");
    ASSERT_EQ(made.exit_code, 0) << made.out;

    // Every entry, with f007.txt asked for three times and a missing name
    // in the middle; then the same again into the same folder, renaming.
    std::vector<std::string> names;
    for (int k = 0; k < 400; ++k) {
        char n[16];
        std::snprintf(n, sizeof n, "f%03d.txt", k);
        names.push_back(n);
        if (k == 7) names.insert(names.end(), {"f007.txt", "f007.txt"});
        if (k == 200) names.push_back("nothere.txt");
    }
    vl::OpContext none;
    const auto r = vl::zip_extract(d.str("many.zip"), names, d.str("out"), none);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->ok, 401u);
    ASSERT_EQ(r->errors.size(), 2u);
    EXPECT_TRUE(r->errors[0].find("f123.txt") != std::string::npos) << r->errors[0];
    EXPECT_TRUE(r->errors[1].find("nothere.txt") != std::string::npos) << r->errors[1];
    for (int k = 0; k < 400; ++k) {
        char n[16];
        std::snprintf(n, sizeof n, "f%03d.txt", k);
        if (k == 123)
            EXPECT_FALSE(fs::exists(d.path() / "out" / n));
        else
            EXPECT_TRUE(vltest::read_file(d.path() / "out" / n) == content(k)) << n;
    }

    const auto again = vl::zip_extract(d.str("many.zip"), names, d.str("out"), std::nullopt, none,
                                       vl::OnConflict::kRename);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->ok, 401u);
    // The three requests of f007.txt: (2), (3) and (4), in request order.
    for (const char* n : {"f007 (2).txt", "f007 (3).txt", "f007 (4).txt", "f399 (2).txt"})
        EXPECT_TRUE(vltest::read_file(d.path() / "out" / n) == content(std::string_view(n).starts_with("f007") ? 7 : 399))
            << n;
    EXPECT_FALSE(fs::exists(d.path() / "out/f007 (5).txt"));
}

}  // namespace
