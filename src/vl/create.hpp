// arch_create: packs files and folders into one .vl archive.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/progress.hpp"
#include "base/records.hpp"
#include "base/result.hpp"
#include "pack/classify.hpp"

namespace vl {

// All or nothing: on any failure the message is returned and outPath is not
// touched (beyond what write_file_atomic leaves after a failed write).
// Files of any size: those above kStreamThreshold are streamed. Sealed, the
// files as collected must fit one record (msg::kSealedTooLarge, before any
// file is read). `level` changes only the DEFLATE level (pack/classify.hpp).
// Progress: phase "pack", bytes of the files as collected, reported as each
// entry is appended (in 8 MiB steps within one). Cancelling ("操作已取消") is
// seen between folders while collecting, at every entry, before and after
// each whole-file read and compression, every 8 MiB while appending or
// streaming a file, and every 8 MiB while sealing a large archive.
Result<CreateResult> arch_create(const std::vector<std::string>& sources, const std::string& out_path,
                                 const std::optional<std::string>& password, OpContext& ctx,
                                 Level level = Level::kNormal);

// The same without progress or cancelling.
inline Result<CreateResult> arch_create(const std::vector<std::string>& sources, const std::string& out_path,
                                        const std::optional<std::string>& password, Level level = Level::kNormal) {
    OpContext none;
    return arch_create(sources, out_path, password, none, level);
}

}  // namespace vl
