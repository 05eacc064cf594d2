#include "vle.hpp"

namespace vl {

// Placeholders until .vle files land; they answer ok false.
Result<void> vle_encrypt(const std::string&, const std::string&, const std::string&) { return fail("该功能正在开发中，暂时无法使用"); }
Result<void> vle_decrypt(const std::string&, const std::string&, const std::string&) { return fail("该功能正在开发中，暂时无法使用"); }

}  // namespace vl
