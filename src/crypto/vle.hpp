// vle_encrypt and vle_decrypt: one file sealed into one record, and back.
#pragma once

#include <string>

#include "../vl/result.hpp"

namespace vl {

// On any failure before the write, nothing appears at out_path.
Result<void> vle_encrypt(const std::string& in_path, const std::string& out_path, const std::string& password);
Result<void> vle_decrypt(const std::string& in_path, const std::string& out_path, const std::string& password);

}  // namespace vl
