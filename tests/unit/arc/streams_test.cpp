// Streams, stubs, volume sets and names that the common tools open: each
// case makes a small archive with the real tools at test time, extracts
// it here and with the tool that reads it elsewhere, and the two folders
// must match byte for byte. RAR is laid out by hand (no free RAR writer),
// as in make_arcs.py.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "arc/arc_archive.hpp"
#include "arc/detect.hpp"
#include "base/entry_names.hpp"
#include "support/support.hpp"

namespace {

namespace fs = vltest::fs;
using vltest::TempDir;

constexpr std::string_view kEncrypted = "加密的 7z/RAR 压缩包暂不支持";

// The sources every case packs: a non-ASCII name that is UTF-8 made of
// Latin letters (which GBK would also decode, as hanzi), one in a folder,
// and bytes that do not compress.
constexpr const char* kSources =
    "mkdir -p src/sub ref out && printf 'hello\\n' > src/a.txt && head -c 20000 /dev/urandom > src/r.bin"
    " && printf 'x' > 'src/öäü.txt' && printf 'y' > 'src/sub/äöü.md'\n";

// RAR 4 and RAR 5 archives of stored entries, some of them marked as
// encrypted (RAR 4: the file header's password flag; RAR 5: an encryption
// record in the extra area; their data padded to the AES block as the
// writer pads it), or with encrypted headers; or one file stored across
// three volumes (x.part1.rar … for RAR 5, x.rar, x.r00, x.r01 for RAR 4).
// Usage: rar.py OUT KIND [plain|secret]... where KIND is 4, 5, 4h or 5h;
// rar.py STEM 4v|5v FILE for the volumes.
constexpr const char* kRarPy = R"(import os, struct, sys, zlib
def vint(n):
    b = bytearray()
    while True:
        byte = n & 0x7F; n >>= 7
        b.append(byte | (0x80 if n else 0))
        if not n: return bytes(b)
def h5(body, data=b""):
    sized = vint(len(body)) + body
    return struct.pack("<I", zlib.crc32(sized)) + sized + data
def b4(kind, flags, body, data=b""):
    head = struct.pack("<BHH", kind, flags, 7 + len(body)) + body
    return struct.pack("<H", zlib.crc32(head) & 0xFFFF) + head + data
out, kind, names = sys.argv[1], sys.argv[2], sys.argv[3:]
if kind in ("4v", "5v"):
    content = open(names[0], "rb").read()
    name = os.path.basename(names[0]).encode()
    cut = len(content) // 3
    parts = [content[:cut], content[cut:2 * cut], content[2 * cut:]]
    for k, part in enumerate(parts):
        last = k == len(parts) - 1
        crc = zlib.crc32(content) if last else zlib.crc32(part)  # a part's own CRC until the last
        if kind == "5v":
            main = vint(1) + vint(0) + vint(0x1 | (0x2 if k else 0)) + (vint(k) if k else b"")
            flags = 0x2 | (0x8 if k else 0) | (0x10 if not last else 0)
            body = (vint(2) + vint(flags) + vint(len(part)) + vint(0x4) + vint(len(content)) + vint(0o100644) +
                    struct.pack("<I", crc) + vint(0) + vint(1) + vint(len(name)) + name)
            o = b"Rar!\x1a\x07\x01\x00" + h5(main) + h5(body, part) + h5(vint(5) + vint(0) + vint(0 if last else 1))
            open("%s.part%d.rar" % (out, k + 1), "wb").write(o)
        else:
            flags = 0x8000 | (0x1 if k else 0) | (0x2 if not last else 0)
            body = struct.pack("<IIBIIBBHI", len(part), len(content), 3, crc, 0x5A210000, 20, 0x30, len(name),
                               0o100644) + name
            o = (b"Rar!\x1a\x07\x00" + b4(0x73, 0x1 | (0x100 if k == 0 else 0), bytes(6)) +
                 b4(0x74, flags, body, part) + b4(0x7B, 0x4000 | (0 if last else 0x1), b""))
            open(out + (".rar" if k == 0 else ".r%02d" % (k - 1)), "wb").write(o)
    sys.exit(0)
entries = [((n + ".txt").encode(), (n + "\n").encode(), n.startswith("secret")) for n in names]
if kind == "5":
    o = b"Rar!\x1a\x07\x01\x00" + h5(vint(1) + vint(0) + vint(0))
    for name, content, enc in entries:
        rec = vint(1) + vint(0) + vint(0) + bytes([15]) + bytes(32)
        extra = vint(len(rec)) + rec if enc else b""
        stored = content + bytes(-len(content) % 16) if enc else content
        body = (vint(2) + vint(0x2 | (0x1 if enc else 0)) + (vint(len(extra)) if enc else b"") + vint(len(stored)) +
                vint(0x4) + vint(len(content)) + vint(0o100644) + struct.pack("<I", zlib.crc32(content)) + vint(0) +
                vint(1) + vint(len(name)) + name + extra)
        o += h5(body, stored)
    o += h5(vint(5) + vint(0) + vint(0))
elif kind == "4":
    o = b"Rar!\x1a\x07\x00" + b4(0x73, 0, bytes(6))
    for name, content, enc in entries:
        stored = content + bytes(-len(content) % 16) if enc else content
        body = struct.pack("<IIBIIBBHI", len(stored), len(content), 3, zlib.crc32(content), 0x5A210000,
                           29 if enc else 20, 0x30, len(name), 0o100644) + name
        o += b4(0x74, 0x8000 | (0x4 if enc else 0), body, stored)
    o += b4(0x7B, 0x4000, b"")
elif kind == "5h":
    o = b"Rar!\x1a\x07\x01\x00" + h5(vint(4) + vint(0) + vint(0) + vint(0) + bytes([15]) + bytes(16)) + os.urandom(200)
else:
    o = b"Rar!\x1a\x07\x00" + b4(0x73, 0x0080, bytes(6)) + os.urandom(200)
open(out, "wb").write(o)
)";

class Streams : public testing::Test {
protected:
    // Runs `script` with bash in the case's folder, $PY being Python.
    vltest::Invocation run(const std::string& script) {
        vltest::write_file(dir_.path() / "step.sh", script);
        vltest::write_file(dir_.path() / "rar.py", kRarPy);
        return vltest::run_shell("cd '" + dir_.str() + "' && PY='" VL_SYSTEM_PYTHON "' bash step.sh 2>&1");
    }

    // Extracts every entry the listing names into out/.
    vl::ExtractResult extract_all(const std::string& archive, std::vector<vl::ArchEntry>* listed_out = nullptr) {
        auto listed = vl::arc::list(archive, std::nullopt, ctx_);
        EXPECT_TRUE(listed) << archive << ": " << listed.error();
        if (!listed) return {};
        std::vector<std::string> names;
        for (const auto& e : *listed) names.push_back(e.name);
        if (listed_out) *listed_out = *listed;
        auto r = vl::arc::extract(archive, names, dir_.str("out"), std::nullopt, ctx_);
        EXPECT_TRUE(r) << archive << ": " << r.error();
        return r ? *r : vl::ExtractResult{};
    }

    TempDir dir_;
    vl::OpContext ctx_;
};

TEST_F(Streams, WhatOtherToolsExtractIsExtractedByteForByte) {
    struct Case {
        const char* what;
        const char* make;       // makes the archive from src/
        const char* open;       // the file opened (the first volume of a set)
        const char* reference;  // the other tool's extraction into ref/
    } cases[] = {
        {"gzip members joined", "printf a | gzip > m.gz && printf b | gzip >> m.gz", "m.gz", "gzip -dc m.gz > ref/m"},
        {"tar.gz of two joined members",
         "tar -C src -cf t.tar . && head -c 5000 t.tar | gzip > t.tar.gz && tail -c +5001 t.tar | gzip >> t.tar.gz",
         "t.tar.gz", "tar -xzf t.tar.gz -C ref"},
        {"empty gzip", ": | gzip -c > e.gz", "e.gz", "gzip -dc e.gz > ref/e"},
        {"empty xz", ": | xz -c > e.xz", "e.xz", "xz -dc e.xz > ref/e"},
        {"empty zstd", ": | zstd -q -c > e.zst", "e.zst", "zstd -q -dc e.zst > ref/e"},
        {"empty lz4", ": | lz4 -q -c > e.lz4", "e.lz4", "lz4 -q -dc e.lz4 > ref/e"},
        {"empty bzip2", ": | bzip2 -c > e.bz2", "e.bz2", "bzip2 -dc e.bz2 > ref/e"},
        {"zstd after a skippable frame",
         "printf '\\x50\\x2a\\x4d\\x18\\x04\\x00\\x00\\x00skip' > s.zst && zstd -q -c src/r.bin >> s.zst", "s.zst",
         "zstd -q -dc s.zst > ref/s"},
        {"tar.zst with skippable frames before and between its frames",
         "tar -C src -cf t.tar . && printf '\\x5f\\x2a\\x4d\\x18\\x00\\x00\\x00\\x00' > k.tar.zst"
         " && head -c 5000 t.tar | zstd -q -c >> k.tar.zst"
         " && printf '\\x53\\x2a\\x4d\\x18\\x02\\x00\\x00\\x00ab' >> k.tar.zst"
         " && tail -c +5001 t.tar | zstd -q -c >> k.tar.zst",
         "k.tar.zst", "zstd -q -dc k.tar.zst | tar -x -C ref"},
        {"lz4 legacy frame", "lz4 -q -l -c src/r.bin > r.bin.lz4", "r.bin.lz4", "lz4 -q -dc r.bin.lz4 > ref/r.bin"},
        {"tar.lz4 in legacy frames", "tar -C src -cf - . | lz4 -q -l -c > l.tar.lz4", "l.tar.lz4",
         "lz4 -q -dc l.tar.lz4 | tar -x -C ref"},
        {"empty tar", "tar -cf x.tar --files-from /dev/null", "x.tar", "tar -xf x.tar -C ref"},
        {"7z after a program",
         "(cd src && 7z a -bd ../x.7z . >/dev/null) && head -c 65536 /bin/ls > x.exe && cat x.7z >> x.exe",
         "x.exe", "7z x -bd -oref x.7z >/dev/null"},
        {"7z appended to a JPEG",
         "(cd src && 7z a -bd ../x.7z . >/dev/null) && printf '\\xff\\xd8\\xff\\xe0\\x00\\x10JFIF\\x00' > x.jpg"
         " && head -c 3000 /dev/zero >> x.jpg && printf '\\xff\\xd9' >> x.jpg && cat x.7z >> x.jpg",
         "x.jpg", "7z x -bd -oref x.7z >/dev/null"},
        {"ZIP after a program",
         "(cd src && 7z a -bd -tzip ../x.zip . >/dev/null) && head -c 40000 /bin/ls > z.exe && cat x.zip >> z.exe",
         "z.exe", "7z x -bd -oref x.zip >/dev/null"},
        {"CAB after a program",
         "(cd src && gcab -c ../x.cab a.txt r.bin) && head -c 50000 /bin/ls > c.exe && cat x.cab >> c.exe",
         "c.exe", "gcab -x -C ref x.cab"},
        {"RAR 5 after a program", "$PY rar.py x.rar 5 one two && head -c 30000 /bin/ls > r.exe && cat x.rar >> r.exe",
         "r.exe", "bsdtar -xf x.rar -C ref"},
        {"RAR 4 after a program", "$PY rar.py x.rar 4 one two && head -c 30000 /bin/ls > r.exe && cat x.rar >> r.exe",
         "r.exe", "bsdtar -xf x.rar -C ref"},
        {"7z volumes x.7z.001", "cd src && 7z a -bd -v8k ../v.7z . >/dev/null", "v.7z.001",
         "7z x -bd -oref v.7z.001 >/dev/null"},
        {"ZIP cut into x.zip.001", "cd src && 7z a -bd -tzip -mx0 -v8k ../v.zip . >/dev/null", "v.zip.001",
         "7z x -bd -oref v.zip.001 >/dev/null"},
        {"tar cut by split into x.split.001",
         "tar -C src -cf - . | split -b 8k -d -a 3 --numeric-suffixes=1 - v.split.", "v.split.001",
         "cat v.split.* | tar -x -C ref"},
        {"RAR 5 volumes x.part1.rar", "$PY rar.py v 5v src/r.bin", "v.part1.rar",
         "7z x -bd -oref v.part1.rar >/dev/null"},
        {"RAR 4 volumes x.rar, x.r00", "$PY rar.py v 4v src/r.bin", "v.rar", "7z x -bd -oref v.rar >/dev/null"},
        {"cpio with UTF-8 names", "cd src && find . | cpio -o -H newc > ../u.cpio 2>/dev/null", "u.cpio",
         "cd ref && cpio -id --quiet < ../u.cpio"},
        {"ustar with UTF-8 names", "tar --format=ustar -C src -cf u.tar .", "u.tar", "tar -xf u.tar -C ref"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_.path());
        fs::create_directories(dir_.path());
        const auto made = run(std::string(kSources) + "(" + c.make + ")\n(" + c.reference + ")\n");
        ASSERT_EQ(made.exit_code, 0) << made.out;
        std::vector<vl::ArchEntry> listed;
        const vl::ExtractResult r = extract_all(dir_.str(c.open), &listed);
        EXPECT_TRUE(r.errors.empty()) << r.errors.front();
        const auto want = vltest::files_and_links(dir_.path() / "ref");
        const auto got = vltest::files_and_links(dir_.path() / "out");
        EXPECT_EQ(got, want);
        // A listed size is right or not given (0): never a wrong claim.
        for (const auto& e : listed) {
            const auto it = got.find(vl::entry_names::relative_target(e.name));
            if (it != got.end() && e.original_size != 0) {
                EXPECT_EQ(e.original_size, it->second.size()) << e.name;
            }
        }
    }
}

// Names stored without a declared encoding that are all UTF-8 made of
// letters are UTF-8, in every format that guesses; GBK names stay GBK.
TEST_F(Streams, UnmarkedUtf8NamesAreNotTakenForGbk) {
    const auto made = run(std::string(kSources) +
                          "cd src && find . -type f | cpio -o -H newc > ../u.cpio 2>/dev/null && cd .. && "
                          "tar --format=gnu -C src -cf u.tar . && $PY -c \"import tarfile, io\n"
                          "t = tarfile.open('gbk.tar', 'w', format=tarfile.GNU_FORMAT, encoding='gbk')\n"
                          "i = tarfile.TarInfo('通讯录.vcf'); t.addfile(i, io.BytesIO())\"\n");
    ASSERT_EQ(made.exit_code, 0) << made.out;
    const std::set<std::string> utf8 = {"a.txt", "r.bin", "öäü.txt", "sub/äöü.md"};
    for (const char* a : {"u.cpio", "u.tar"}) {
        auto listed = vl::arc::list(dir_.str(a), std::nullopt, ctx_);
        ASSERT_TRUE(listed) << listed.error();
        std::set<std::string> names;
        for (const auto& e : *listed)
            if (!vl::entry_names::is_directory_name(e.name)) names.insert(vl::entry_names::relative_target(e.name));
        EXPECT_EQ(names, utf8) << a;
    }
    auto gbk = vl::arc::list(dir_.str("gbk.tar"), std::nullopt, ctx_);
    ASSERT_TRUE(gbk) << gbk.error();
    ASSERT_EQ(gbk->size(), 1u);
    EXPECT_EQ(gbk->front().name, "通讯录.vcf");  // its GBK bytes are well-formed UTF-8 too
}

// An encrypted RAR entry is refused alone with its line, the entries beside
// it are read; an archive of encrypted files only, or with encrypted
// headers, is refused as a whole with the one message.
TEST_F(Streams, EncryptedRarEntriesAreRefusedAlone) {
    const auto made = run("mkdir -p out && for k in 4 5; do $PY rar.py mixed$k.rar $k plain secret after"
                          " && $PY rar.py all$k.rar $k secret && $PY rar.py head$k.rar ${k}h; done\n");
    ASSERT_EQ(made.exit_code, 0) << made.out;
    for (const char* a : {"mixed4.rar", "mixed5.rar"}) {
        SCOPED_TRACE(a);
        fs::remove_all(dir_.path() / "out");
        std::vector<vl::ArchEntry> listed;
        const vl::ExtractResult r = extract_all(dir_.str(a), &listed);
        ASSERT_EQ(listed.size(), 3u);
        EXPECT_EQ(r.ok, 2u);
        EXPECT_EQ(r.errors, std::vector<std::string>{"secret.txt：不支持的加密方式"});
        EXPECT_EQ(vltest::files_and_links(dir_.path() / "out"),
                  (std::map<std::string, std::string>{{"plain.txt", "plain\n"}, {"after.txt", "after\n"}}));
    }
    for (const char* a : {"all4.rar", "all5.rar", "head4.rar", "head5.rar"}) {
        auto listed = vl::arc::list(dir_.str(a), std::nullopt, ctx_);
        ASSERT_FALSE(listed) << a;
        EXPECT_EQ(listed.error(), kEncrypted) << a;
    }
}

// Every naming of a volume set is gathered from its first volume, and a
// later volume names the first.
TEST_F(Streams, EveryVolumeNamingGathersItsSet) {
    const std::vector<std::vector<std::string>> sets = {
        {"a.7z.001", "a.7z.002"},       {"b.zip.001", "b.zip.002", "b.zip.003"}, {"c.split.001", "c.split.002"},
        {"d.tar.001", "d.tar.002"},     {"e.part1.rar", "e.part2.rar"},           {"f.part01.rar", "f.part02.rar"},
        {"g.rar", "g.r00", "g.r01"},
    };
    for (const auto& set : sets)
        for (const auto& v : set) vltest::write_file(dir_.path() / v, "x");
    for (const auto& set : sets) {
        std::vector<std::string> want;
        for (const auto& v : set) want.push_back(dir_.str(v));
        auto got = vl::arc::volume_set(want.front());
        ASSERT_TRUE(got) << set.front() << ": " << got.error();
        EXPECT_EQ(*got, want);
        if (set.front().ends_with(".rar") && !set.front().contains(".part")) continue;  // x.r00 is no first volume name
        auto later = vl::arc::volume_set(want[1]);
        ASSERT_FALSE(later) << set[1];
        EXPECT_EQ(later.error(), "请从第一个分卷打开：" + want.front());
    }
}

}  // namespace
