// Which archive format a file holds, told from its first bytes, and which
// files make up a set of volumes. Pure byte and name checks: the engine calls
// these to route a file that is neither .zip nor .vl, before any reader runs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vl::arc {

enum class Kind : std::uint8_t {
    none,  // no format read here
    sevenzip,
    rar,   // RAR 1.5 to 4.x
    rar5,
    tar,   // ustar, pax, GNU, or an old tar with a valid header checksum
    gzip,  // a gzip stream: a .tar.gz or a single compressed file
    bzip2,
    xz,
    zstd,
    lz4,
    iso,
    cpio,
    cab,
    zip,   // read here only when split into volumes or after a stub; else by the ZIP reader
};

// The kind of `head`, the first bytes of a file (at least 32774 of them for
// ISO 9660 to be seen; fewer are fine for every other kind).
Kind kind_of(std::span<const std::uint8_t> head);

// The kind of the file at `path`; Kind::none when it cannot be read.
Kind sniff(const std::string& path);

// Where an archive starts in a file: at 0 when its first bytes tell it (as
// sniff), else after a stub (a self-extractor's program, a picture): the
// first 7z, RAR, ZIP or CAB signature within the first kStubScanLimit bytes
// whose header checks out (the 7z start header's CRC, the first RAR
// header's CRC, a ZIP end record at the file's end, a CAB header whose
// sizes fit the file). Kind::none when there is none.
struct Located {
    Kind kind = Kind::none;
    std::uint64_t offset = 0;
};
inline constexpr std::uint64_t kStubScanLimit = std::uint64_t{64} << 20;
Located locate(const std::string& path);

// The volumes of the set that `path` starts, in order: "x.7z.001" brings
// x.7z.002, x.7z.003 … while they exist (as any "x.EXT.001" and "x.001",
// pieces of one byte stream cut by number); "x.part1.rar" (any zero padding)
// brings x.part2.rar …; "x.rar" brings x.r00, x.r01 … when x.r00 exists.
// Any other path is a set of one. A later volume of a set fails with
// "请从第一个分卷打开：{first}", so a set is always read from its start.
Result<std::vector<std::string>> volume_set(const std::string& path);

// The name the volume after the last of `set` would have ("x.7z.004"), for
// the message about a missing volume; empty for a set of one that is not
// the start of a set.
std::string next_volume(const std::vector<std::string>& set);

}  // namespace vl::arc
