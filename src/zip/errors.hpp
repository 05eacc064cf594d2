// The reader's error texts. Every failure of the ZIP reader reaches the user
// as one of these forms, built here and nowhere else:
//   "i/o error: …", "invalid Zip archive: …", "unsupported Zip archive: …",
//   "specified file not found in archive", and the content stream's own
//   "Invalid checksum" and "corrupt deflate stream".
#pragma once

#include <string>

#include "base/result.hpp"

namespace vl::ziperr {

// Where the failure happened; a few libzip codes mean different things in
// opening the archive and in opening one entry.
enum class Stage {
    archive,  // locating and reading the central directory
    entry,    // opening one entry (its local header)
    content,  // reading an entry's content
};

// The failure a libzip error code (ZIP_ER_*) stands for, its text with its
// system or zlib detail.
Failure reader_error(int zip_code, int sys_code, Stage stage);

// Texts of the refusals and checks the engine makes itself.
inline constexpr const char* kNotFound = "specified file not found in archive";
inline constexpr const char* kPasswordRequired = "unsupported Zip archive: Password required to decrypt file";
inline constexpr const char* kMethodNotSupported = "unsupported Zip archive: Compression method not supported";
inline constexpr const char* kWrongPassword = "unsupported Zip archive: Wrong password provided";
inline constexpr const char* kEncryptionNotSupported = "unsupported Zip archive: Encryption method not supported";
inline constexpr const char* kBadLocalHeader = "invalid Zip archive: invalid local file header signature";
inline constexpr const char* kLargerThanDeclared =
    "invalid Zip archive: entry content is larger than its declared size";

}  // namespace vl::ziperr
