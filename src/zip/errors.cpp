#include "zip/errors.hpp"

#include <zip.h>

#include <cerrno>

#include "base/result.hpp"

namespace vl::ziperr {
namespace {

std::string io_error(int sys_code, const char* fallback) {
    if (sys_code > 0) return "i/o error: " + os_error(sys_code);
    return std::string("i/o error: ") + fallback;
}

}  // namespace

std::string reader_error(int zip_code, int sys_code, Stage stage) {
    switch (zip_code) {
    case ZIP_ER_CRC:
        return "Invalid checksum";
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
        return "corrupt deflate stream";
    case ZIP_ER_NOENT:
        return kNotFound;
    case ZIP_ER_NOPASSWD:
        return kPasswordRequired;
    case ZIP_ER_WRONGPASSWD:
        return kWrongPassword;
    case ZIP_ER_ENCRNOTSUPP:
        return kEncryptionNotSupported;
    case ZIP_ER_COMPNOTSUPP:
        return kMethodNotSupported;
    case ZIP_ER_MULTIDISK:
        return "unsupported Zip archive: multi-disk archives are not supported";
    case ZIP_ER_NOZIP:
        // libzip says "not a zip archive" both for a missing end record and
        // for a directory record without its signature.
        return stage == Stage::archive ? "invalid Zip archive: no valid end of central directory record"
                                       : "invalid Zip archive: record signature not found";
    case ZIP_ER_INCONS:
        return stage == Stage::content ? "invalid Zip archive: entry data does not match its header"
                                       : "invalid Zip archive: inconsistent central directory";
    case ZIP_ER_EOF:
        return "invalid Zip archive: unexpected end of file";
    case ZIP_ER_MEMORY:
        return io_error(ENOMEM, "out of memory");
    case ZIP_ER_SEEK:
        return io_error(sys_code, "seek failed");
    case ZIP_ER_READ:
        return io_error(sys_code, "read failed");
    case ZIP_ER_OPEN:
        return io_error(sys_code, "cannot open file");
    case ZIP_ER_TELL:
        return io_error(sys_code, "tell failed");
    default: {
        // Codes that reading an unchanged archive should never produce.
        zip_error_t e;
        zip_error_init(&e);
        zip_error_set(&e, zip_code, 0);
        std::string text = std::string("invalid Zip archive: ") + zip_error_strerror(&e);
        zip_error_fini(&e);
        return text;
    }
    }
}

}  // namespace vl::ziperr
