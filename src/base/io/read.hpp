// Reading files: whole files with the engine's size limit, or parts of them,
// all through one read-until-full loop (read_full).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <sys/types.h>

#include "base/io/fd.hpp"
#include "base/result.hpp"

namespace vl {

inline constexpr std::uint64_t kMaxReadableFile = 524288000;  // 500 MiB

// "文件超过 500MB，桌面版当前版本建议单个文件不超过此大小"
std::string size_limit_message();

// Reads the whole file at `path`. Refuses files whose reported size exceeds
// kMaxReadableFile, and stops with the same message if the file grows past it
// while being read (pipes and device files report no useful size).
// Messages: "无法打开文件：", "读取文件信息失败：", "读取失败：" + OS error, or
// the size message. Nothing stays open after any outcome.
Result<Bytes> read_file_limited(const std::string& path);

// open(path, O_RDONLY | O_CLOEXEC) that never waits: opening a FIFO no
// process writes to would otherwise block forever (it then reads as empty).
// Reads on the descriptor block as usual. The descriptor, or -1 with errno.
int open_for_reading(const std::string& path);

// read_file_limited in two steps, for readers that may need only parts of a
// file: open_input opens and measures it (the same checks and messages up to
// the size limit), read_input then reads it whole from its start.
struct InputFile {
    Fd f;
    std::uint64_t size = 0;  // the size the system reported
    bool regular = false;    // a regular file: its size can be trusted for reading parts
};
Result<InputFile> open_input(const std::string& path);
// open_input without the size limit, for readers that read any size in parts.
Result<InputFile> open_input_any_size(const std::string& path);
Result<Bytes> read_input(InputFile& in);

// Reads until `out` is full or the file ends: the count read, or
// "读取失败：" + OS error. `offset` < 0 reads at the current position (pipes
// work); otherwise at that offset, leaving the position alone.
Result<std::size_t> read_full(int fd, std::span<std::uint8_t> out, off_t offset);

}  // namespace vl
