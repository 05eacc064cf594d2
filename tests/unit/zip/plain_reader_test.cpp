// The plain entries' reader without libzip has to give exactly what the
// reader's read through libzip gives: the same entries taken, the same bytes,
// and a refusal (the caller then goes through libzip, which says what is
// wrong) wherever libzip's reading fails or disagrees. Compared entry by
// entry over the crafted archives of the test fixtures (damaged local
// headers, cut files, ZIP64, bombs) and over archives made here by Python's
// zipfile with one defect each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pack/deflate.hpp"
#include "support/support.hpp"
#include "zip/reader.hpp"

namespace {

namespace fs = vltest::fs;
using vltest::TempDir;

// Each archive holds "a" (stored), "b" (deflated) and "c" (deflated, 64 KiB
// and more, over the source's block), then gets one defect.
constexpr const char* kMake = R"(
import os, sys, zipfile
out = sys.argv[1]
def make(name, edit=None, stub=b"", **kw):
    path = os.path.join(out, name)
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zipfile.ZipInfo("a"), b"stored content " * 10)
        z.writestr("b", b"deflated content " * 50, compress_type=zipfile.ZIP_DEFLATED)
        z.writestr("c", bytes(range(256)) * 400, compress_type=zipfile.ZIP_DEFLATED)
    raw = bytearray(open(path, "rb").read())
    if edit: edit(raw)
    open(path, "wb").write(stub + bytes(raw))
def local(raw, name):  # the local header of the one-letter name
    return [i for i in range(len(raw) - 31) if raw[i:i+4] == b"PK\x03\x04" and raw[i+30:i+31] == name][0]
def flip_data(name, back=0):
    def edit(raw):
        at = local(raw, name)
        n = int.from_bytes(raw[at+26:at+28], "little") + int.from_bytes(raw[at+28:at+30], "little")
        raw[at + 30 + n + back] ^= 0x21
    return edit
def set_u16(name, off, value):
    def edit(raw):
        at = local(raw, name)
        raw[at+off:at+off+2] = value.to_bytes(2, "little")
    return edit
def bad_sig(name):
    def edit(raw):
        raw[local(raw, name) + 3] = 0x05
    return edit
make("good.zip")
make("stub-in-front.zip", stub=b"#!/bin/sh\nexit 0\n" * 40)
make("stored-byte-flipped.zip", flip_data(b"a", 3))
make("deflated-byte-flipped.zip", flip_data(b"b", 2))
make("local-signature-broken.zip", bad_sig(b"b"))
make("local-extra-longer.zip", set_u16(b"b", 28, 40))
make("local-extra-past-end.zip", set_u16(b"c", 28, 0xFFFF))
make("local-name-shorter.zip", set_u16(b"a", 26, 0))
)";

// Entry by entry: PlainReader and read_plain agree; returns how many
// entries the plain reader took.
int compare(const fs::path& archive) {
    auto r = vl::zipread::Reader::open(archive.string());
    if (!r) return 0;  // nothing for either to read
    auto plain = r->plain_reader();
    EXPECT_TRUE(plain) << archive;
    if (!plain) return 0;
    vl::Decompressor d1, d2;
    int taken = 0;
    for (std::uint64_t i = 0; i < r->count(); ++i) {
        for (const std::uint64_t max : {std::uint64_t{4} << 20, std::uint64_t{100}}) {
            vl::Bytes a, b;
            const bool via_plain = plain->read(i, max, d1, a);
            const bool via_libzip = r->read_plain(i, max, d2, b);
            EXPECT_EQ(via_plain, via_libzip) << archive.filename() << " entry " << i << " max " << max;
            if (via_plain && via_libzip) {
                EXPECT_TRUE(a == b) << archive.filename() << " entry " << i;
            }
            taken += via_plain && max > 100;
        }
    }
    return taken;
}

TEST(PlainReader, TakesWhatTheReadThroughLibzipTakesWithTheSameBytes) {
    TempDir d;
    vltest::write_file(d.path() / "make.py", kMake);
    const auto made = vltest::run_shell(std::string(VL_SYSTEM_PYTHON) + " '" + d.str("make.py") + "' '" +
                                        d.str("") + "' 2>&1");
    ASSERT_EQ(made.exit_code, 0) << made.out;

    // Entries taken, of a, b and c: a defect in one entry leaves the others.
    const struct {
        const char* archive;
        int taken;
    } cases[] = {
        {"good.zip", 3},
        {"stub-in-front.zip", 3},
        {"stored-byte-flipped.zip", 2},
        {"deflated-byte-flipped.zip", 2},
        {"local-signature-broken.zip", 2},
        {"local-extra-longer.zip", 2},      // b's data taken from 40 bytes further on: damaged
        {"local-extra-past-end.zip", 2},
        {"local-name-shorter.zip", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(compare(d.path() / c.archive), c.taken) << c.archive;

    const fs::path crafted = vltest::fixture("zips", "tests/unit/zip/make_zips.py");
    int taken = 0, archives = 0;
    for (const auto& e : fs::directory_iterator(crafted)) {
        if (e.path().extension() != ".zip") continue;
        ++archives;
        taken += compare(e.path());
    }
    EXPECT_GT(archives, 10);
    EXPECT_GT(taken, 0);
}

}  // namespace
