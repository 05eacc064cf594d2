// arch_list and arch_extract for ZIP archives (read only).
#pragma once

#include <string>
#include <vector>

#include "../records.hpp"
#include "../result.hpp"

namespace vl {

Result<std::vector<ArchEntry>> zip_list(const std::string& path);

Result<ExtractResult> zip_extract(const std::string& path, const std::vector<std::string>& names,
                                  const std::string& out_dir);

}  // namespace vl
