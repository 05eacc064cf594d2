// Editing a ZIP archive: entries removed, renamed, or added from another
// ZIP archive (one zip_create made of the files to add), into a new file.
// Entries that stay are copied as they are stored, local header, data and
// data descriptor byte for byte (their method, ZIP64 fields and encryption
// with them); a renamed one gets a new local header and keeps the rest. Only
// the central directory is written anew.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/edit_plan.hpp"
#include "base/entry_names.hpp"
#include "base/io/write.hpp"
#include "base/progress.hpp"
#include "base/records.hpp"
#include "base/result.hpp"

namespace vl {

struct ZipEditSource {
    std::string path;                 // the archive being edited
    entry_names::NameEncoding encoding = entry_names::NameEncoding::kAuto;  // as listed with
    std::optional<std::string> donor;  // a ZIP whose entries are added (after those that stay)
    std::string prefix;               // the folder, inside the archive, the donor's entries go below ("" or "a/b")
};

// Writes the edited archive into `out` from its start. `plan` is asked
// about every listed name; each donor name is handed to plan.replace first.
// Fails with the listing's failures, "该压缩包的结构无法编辑" for an archive
// not of the plain shape (data in front of it, several disks, a directory
// out of place), the plan's "压缩包中不存在：…", "压缩包中已有同名条目：…"
// where a renamed entry meets one that stays, "压缩包索引损坏" where a stored
// header does not fit, read and write errors, and "操作已取消". Phase
// "edit", bytes copied. Writes nothing but `out`.
Result<CreateResult> zip_edit(const ZipEditSource& src, EditPlan& plan, TempFile& out, OpContext& ctx);

// Whether any entry of the ZIP at `path` is encrypted, and whether all the
// encrypted ones use WinZip AES.
struct ZipEncryption {
    bool any = false;
    bool all_aes = true;
};
Result<ZipEncryption> zip_encryption(const std::string& path);

}  // namespace vl
