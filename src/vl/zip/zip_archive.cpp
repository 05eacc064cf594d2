#include "zip_archive.hpp"

namespace vl {

// Placeholders until ZIP support lands; they answer ok false.
Result<std::vector<ArchEntry>> zip_list(const std::string&) { return fail("该功能正在开发中，暂时无法使用"); }

Result<ExtractResult> zip_extract(const std::string&, const std::vector<std::string>&, const std::string&) {
    return fail("该功能正在开发中，暂时无法使用");
}

}  // namespace vl
