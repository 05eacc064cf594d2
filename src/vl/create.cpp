#include "create.hpp"

namespace vl {

// Placeholder until packing lands; answers ok false, never a fake success.
Result<CreateResult> arch_create(const std::vector<std::string>&, const std::string&,
                                 const std::optional<std::string>&) {
    return fail("该功能正在开发中，暂时无法使用");
}

}  // namespace vl
