// arch_list and arch_extract for .vl archives.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/io/conflict.hpp"
#include "base/progress.hpp"
#include "base/records.hpp"
#include "base/result.hpp"
#include "unpack/extract.hpp"

namespace vl {

// Entries in archive order, as stored (nothing verified), then the empty
// folders the archive records, named with a final "/" and labelled as ZIP
// folders are (msg::kLabelFolder, no sizes). All or nothing.
Result<std::vector<ArchEntry>> vl_list(const std::string& path, const std::optional<std::string>& password);

// Extracts the named entries into out_dir. Fails as a whole only when the
// archive cannot be read or parsed; per-entry problems become error lines.
// A name ending in "/" makes that folder (the pipeline's folder request).
//
// An entry never decodes to more than its declared original size (the
// damaged-entry line); entries above kStreamThreshold are read, decoded and
// written in pieces, so any size extracts with bounded memory.
//
// Progress: phase "extract", the sizes the index gives for the requested
// entries, reported at every entry and every 8 MiB written. Cancelling
// ("操作已取消") is seen at every entry and every 8 MiB written; entries
// written whole before it stay, the one being written is dropped. An entry
// up to kStreamThreshold is decoded in one call: cancelling is seen before
// and after it. `on_conflict` decides for targets that exist.
Result<ExtractResult> vl_extract(const std::string& path, const std::vector<std::string>& names,
                                 const std::string& out_dir, const std::optional<std::string>& password,
                                 OpContext& ctx, OnConflict on_conflict = OnConflict::kOverwrite,
                                 unpack::Output output = unpack::Output::write);

// Whether `password` opens a .vl archive: a plain one needs none (right and
// not needed); a sealed one is right when its seal opens, the same opening
// as listing. Failures as vl_list's, but for a wrong password. Progress:
// phase "check", bytes of a large sealed archive checked in pieces, with
// cancelling seen every piece; a small one opens in one call.
Result<PasswordCheck> vl_check_password(const std::string& path, const std::string& password, OpContext& ctx);

// The same without progress or cancelling.
inline Result<ExtractResult> vl_extract(const std::string& path, const std::vector<std::string>& names,
                                        const std::string& out_dir, const std::optional<std::string>& password) {
    OpContext none;
    return vl_extract(path, names, out_dir, password, none);
}

}  // namespace vl
