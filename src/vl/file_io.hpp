// Whole-file reading with the engine's size limit, and atomic whole-file
// writing through a ".vlpart" file beside the destination.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "result.hpp"

namespace vl {

inline constexpr std::uint64_t kMaxReadableFile = 524288000;  // 500 MiB
inline constexpr std::string_view kPartSuffix = ".vlpart";

// "文件超过 500MB，桌面版当前版本建议单个文件不超过此大小"
std::string size_limit_message();

// Reads the whole file at `path`. Refuses files whose reported size exceeds
// kMaxReadableFile, and stops with the same message if the file grows past it
// while being read (pipes and device files report no useful size).
// Messages: "无法打开文件：", "读取文件信息失败：", "读取失败：" + OS error, or
// the size message. Nothing stays open after any outcome.
Result<Bytes> read_file_limited(const std::string& path);

// Writes `data` to `dest` so that dest only ever holds its old content or the
// complete new content: creates missing parent folders ("创建目录失败："),
// writes and flushes dest + ".vlpart" ("写入失败："), then renames it over dest
// ("写入失败："), replacing a read-only file too. After a failure the .vlpart
// file and any created folders stay; the next write to dest reuses them.
Result<void> write_file_atomic(const std::string& dest, std::span<const std::uint8_t> data);

// Parent-folder creation of write_file_atomic on its own ("创建目录失败：").
Result<void> create_parent_dirs(const std::string& dest);

}  // namespace vl
