// Editing a tar archive, plain or compressed with gzip, bzip2, xz or zstd:
// the archive is read through libarchive once and written anew through
// its writer, in the same compression. A tar has no index: every entry
// that stays is copied header and content (its name, mode, owner, times and
// link kept as read); a compressed one is compressed again as a whole.
#pragma once

#include <string>
#include <vector>

#include "base/edit_plan.hpp"
#include "base/entry_names.hpp"
#include "base/io/write.hpp"
#include "base/progress.hpp"
#include "base/records.hpp"
#include "base/result.hpp"

namespace vl::arc {

// Whether the file at `path` is a tar that tar_edit writes: a tar, or a tar
// inside one gzip, bzip2, xz or zstd stream (not split into volumes).
// Fails only where the file cannot be read ("无法打开文件：…", "读取失败：…").
Result<bool> tar_editable(const std::string& path);

struct TarEditSource {
    std::string path;
    entry_names::NameEncoding encoding = entry_names::NameEncoding::kAuto;  // as listed with
    std::vector<std::string> sources;  // files and folders to add, walked as packing walks them
    std::string prefix;                // the folder they go below ("" or "a/b")
};

// Writes the edited archive into `out`: the entries that stay, in their
// order, then the added files (and empty folders). Fails with the
// listing's failures (a damaged archive is refused whole), the plan's,
// "压缩包中已有同名条目：…", the walk's ("路径不存在：…", "没有可压缩的文件"),
// read and write errors and "操作已取消". Phase "edit", bytes of the archive
// read and of the files added.
Result<CreateResult> tar_edit(const TarEditSource& src, EditPlan& plan, TempFile& out, OpContext& ctx);

}  // namespace vl::arc
