// One file too large to hold whole (over kStreamThreshold), packed as it is
// read: in pieces of kStreamChunk, checksummed, and compressed two pieces at
// a time (PieceDeflater), one on the caller's thread and one on a helper
// thread kept for the whole file, each piece's output handed on in order.
// Memory stays at a few pieces whatever the file's size.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "base/progress.hpp"
#include "base/result.hpp"

namespace vl {

struct StreamedFile {
    std::uint64_t size = 0;  // bytes read
    std::uint32_t crc = 0;   // CRC-32 of them
};

// Reads `fd` to its end. `level`: the zlib level to compress at, or nullopt
// to store. `emit(out, read)` receives each piece's output (which it may
// change in place, e.g. encrypt) and the bytes read so far; its failure ends
// the file. Cancelling is seen between pieces ("操作已取消"). Failures: the
// reading text, "压缩失败：" + the compressor's text, or emit's.
Result<StreamedFile> stream_file(int fd, std::optional<int> level, const OpContext& ctx,
                                 const std::function<Result<void>(std::span<std::uint8_t>, std::uint64_t)>& emit);

}  // namespace vl
