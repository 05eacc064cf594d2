#include "extract.hpp"

namespace vl {

// Placeholders until .vl listing and extraction land; they answer ok false.
Result<std::vector<ArchEntry>> vl_list(const std::string&, const std::optional<std::string>&) {
    return fail("该功能正在开发中，暂时无法使用");
}

Result<ExtractResult> vl_extract(const std::string&, const std::vector<std::string>&, const std::string&,
                                 const std::optional<std::string>&) {
    return fail("该功能正在开发中，暂时无法使用");
}

}  // namespace vl
