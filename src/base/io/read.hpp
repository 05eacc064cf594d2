// Reading files: whole files with the engine's size limit, or parts of them,
// all through one read-until-full loop (read_full).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <sys/types.h>

#include "base/io/fd.hpp"
#include "base/result.hpp"
#include "base/worker_thread.hpp"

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

// For files read once whose cached pages are of no more use afterwards (an
// archive that its edited copy replaces): drops the pages already read
// from the page cache, a step at a time on a thread of its own, so that
// freeing them overlaps the reading instead of falling on the move that
// frees the file (for 1 GiB about half of the 0.11 s that move took). Only
// a hint: nothing read changes, and a failure is ignored. The descriptors
// passed must stay open until it is destroyed.
class DropBehind {
public:
    static constexpr std::uint64_t kStep = 16ull << 20;
    // [from, to) of `fd` has been read.
    void passed(int fd, std::uint64_t from, std::uint64_t to);

private:
    int fd_ = -1;
    std::uint64_t from_ = 0, to_ = 0;  // read and not handed over yet
    WorkerThread worker_;              // declared last: waits for its job before the rest goes
};

}  // namespace vl
