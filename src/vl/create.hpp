// arch_create: packs files and folders into one .vl archive.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/records.hpp"
#include "base/result.hpp"

namespace vl {

// All or nothing: on any failure the message is returned and outPath is not
// touched (beyond what write_file_atomic leaves after a failed write).
Result<CreateResult> arch_create(const std::vector<std::string>& sources, const std::string& out_path,
                                 const std::optional<std::string>& password);

}  // namespace vl
