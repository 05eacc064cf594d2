// arch_list and arch_extract for .vl archives.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/records.hpp"
#include "base/result.hpp"

namespace vl {

// Entries in archive order, as stored (nothing verified). All or nothing.
Result<std::vector<ArchEntry>> vl_list(const std::string& path, const std::optional<std::string>& password);

// Extracts the named entries into out_dir. Fails as a whole only when the
// archive cannot be read or parsed; per-entry problems become error lines.
Result<ExtractResult> vl_extract(const std::string& path, const std::vector<std::string>& names,
                                 const std::string& out_dir, const std::optional<std::string>& password);

}  // namespace vl
