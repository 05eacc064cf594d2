// Editing a .vl archive: entries removed, renamed, or added from another
// .vl archive (one arch_create made of the files to add, sealed with the
// same password where this one is sealed), into a new file. Every entry
// that stays keeps its stored bytes, method and CRC-32 as they are: only
// the index (and, sealed, the one record around the payload) is made anew.
#pragma once

#include <optional>
#include <string>

#include "base/edit_plan.hpp"
#include "base/io/write.hpp"
#include "base/progress.hpp"
#include "base/records.hpp"
#include "base/result.hpp"

namespace vl {

struct VlEditSource {
    std::string path;
    std::optional<std::string> password;  // a sealed archive's: it stays sealed with it
    std::optional<std::string> donor;     // a .vl whose entries are added after those that stay
    std::string prefix;                   // the folder the donor's entries go below ("" or "a/b")
};

// Writes the edited archive into `out`. A plain archive (and the donor) is
// read in parts: the index in memory, each file's stored bytes copied from
// the old file, so any size is edited in bounded memory. A sealed one is
// opened, edited and sealed again in memory, as listing reads it whole (its
// size limit, "文件超过 500MB…"). Fails with the listing's failures (a sealed one without its password: "该压缩包已加密，请输入密码"),
// the plan's, "压缩包中已有同名条目：…", "压缩包索引损坏" for an entry whose
// bytes lie outside the data region, sealing's, write errors and
// "操作已取消". Phase "edit".
Result<CreateResult> vl_edit(const VlEditSource& src, EditPlan& plan, TempFile& out, OpContext& ctx);

// Whether the .vl at `path` is sealed (its first bytes tell).
Result<bool> vl_is_sealed(const std::string& path);

}  // namespace vl
