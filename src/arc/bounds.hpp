// Structures of an archive that libarchive's readers trust and that a crafted
// file can turn against them, checked before the archive is handed over:
//   - the counts in a 7z header (pack streams, folders, coders, the streams
//     of each folder, files), which libarchive reserves and fills memory for
//     before it looks for the bytes they need: each count is capped by the
//     bytes left to describe it, so memory follows the header's size;
//   - the Rock Ridge continuation areas (SUSP "CE") of an ISO 9660 image,
//     which libarchive follows for as long as they name one another within
//     one block: every chain must end, and is followed a bounded number of
//     hops.
// Anything else unexpected is left to libarchive, which reports it: these
// checks refuse only what could not be whole.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/result.hpp"

namespace vl::arc {

// Reads up to out.size() bytes at `at` from the archive's start: the count
// read, short only at the end.
using ReadAt = std::function<Result<std::size_t>(std::uint64_t at, std::span<std::uint8_t> out)>;

// A 7z archive of `total` bytes. "压缩包已损坏，无法读取" (damaged) when a
// count of its header exceeds what the rest of the header could describe.
Result<void> check_7z_counts(const ReadAt& read, std::uint64_t total);

// An ISO 9660 image of `total` bytes. "压缩包已损坏，无法读取" (damaged)
// when a chain of continuation areas in its directory tree comes back on
// itself or runs longer than any writer makes one.
Result<void> check_iso_continuations(const ReadAt& read, std::uint64_t total);

}  // namespace vl::arc
