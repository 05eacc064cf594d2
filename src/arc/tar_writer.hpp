// arch_create in the tar family: a tar archive (POSIX pax, as GNU tar and
// bsdtar read it), bare or through gzip, xz or zstd, written by libarchive.
//
// Sources are walked as GNU tar walks them: every folder is an entry (empty
// ones too), symbolic links inside a folder are stored as links (a source
// that is itself a link is followed, as the other packers follow it), files
// with several names are stored once and then as hard links to the first
// name, and each entry keeps its permission bits, modification time, owner
// and group. Sockets are left out, as GNU tar leaves them out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/progress.hpp"
#include "base/records.hpp"
#include "base/result.hpp"
#include "pack/classify.hpp"

namespace vl::arc {

enum class TarFilter : std::uint8_t { none, gzip, xz, zstd };

// The codec level each packing level maps to, per filter: gzip 1 / 6 / 9,
// xz 1 / 6 / 9, zstd 1 / 3 / 19 (fast / normal / smallest). 0 for none.
int tar_level(TarFilter filter, Level level);

// The threads xz and zstd compress on: one per processor, fewer for xz's
// higher presets, whose every thread holds a window of tens of MiB.
unsigned tar_threads(TarFilter filter, Level level);

// Packs `sources` into out_path (volume_size 0), or into the volumes
// out_path.001, out_path.002, … of volume_size bytes each, cut as the
// archive is written (base/io/volumes.hpp). All or nothing: on any failure
// or cancel no file of the output is left and what was there before stays.
// Failures: "路径不存在：" + the source, "没有可压缩的文件", "无法打开文件：" /
// "读取失败：" + OS error for a file that cannot be read (or that shrank
// while it was read), "压缩失败：" + libarchive's text, the writers'
// "写入失败：", "操作已取消". Progress: phase "pack", bytes of the files as
// walked; cancelling is seen at every entry and every 8 MiB within one.
// out_path of the result is the first file written; count counts the
// entries that are not folders, and the empty folders (as ZIP counts).
Result<CreateResult> tar_create(const std::vector<std::string>& sources, const std::string& out_path,
                                TarFilter filter, Level level, std::uint64_t volume_size, OpContext& ctx);

}  // namespace vl::arc
