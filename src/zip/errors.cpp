/*
 * Turns a libzip error code, the system error number that came with it and the stage of the read
 * into one Failure with a kind and a text. Codes about damage, passwords or unsupported features
 * get fixed texts, while seek, read, open and tell failures take the system's own message where
 * there is one. Nothing is kept between calls.
 */
#include "zip/errors.hpp"

#include <zip.h>

#include <cerrno>

#include "base/result.hpp"

namespace vl::ziperr {
namespace {

// A sys_code of 0 or below means that no system error is known: the fallback then names the failed
// step and the Failure carries code 0. With a positive code the fallback is dropped, and that code
// decides both kind and text.
Failure io_error(int sys_code, const char* fallback) {
    if (sys_code > 0) return Failure{kind_of_errno(sys_code), sys_code, "i/o error: " + os_error(sys_code)};
    return Failure{FailureKind::io, 0, std::string("i/o error: ") + fallback};
}

Failure of(FailureKind kind, std::string text) { return Failure{kind, 0, std::move(text)}; }

}  // namespace

Failure reader_error(int zip_code, int sys_code, Stage stage) {
    using K = FailureKind;
    switch (zip_code) {
    case ZIP_ER_CRC:
        return of(K::damaged, "Invalid checksum");
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
        return of(K::damaged, "corrupt deflate stream");
    case ZIP_ER_NOENT:
        return of(K::not_found, kNotFound);
    case ZIP_ER_NOPASSWD:
        return of(K::needs_password, kPasswordRequired);
    case ZIP_ER_WRONGPASSWD:
        return of(K::wrong_password, kWrongPassword);
    case ZIP_ER_ENCRNOTSUPP:
        return of(K::unsupported_encryption, kEncryptionNotSupported);
    case ZIP_ER_COMPNOTSUPP:
        return of(K::unsupported, kMethodNotSupported);
    case ZIP_ER_MULTIDISK:
        return of(K::unsupported, "unsupported Zip archive: multi-disk archives are not supported");
    case ZIP_ER_NOZIP:
        // libzip says "not a zip archive" both for a missing end record and
        // for a directory record without its signature.
        return stage == Stage::archive ? of(K::not_archive, "invalid Zip archive: no valid end of central directory record")
                                       : of(K::damaged, "invalid Zip archive: record signature not found");
    case ZIP_ER_INCONS:
        return of(K::damaged, stage == Stage::content ? "invalid Zip archive: entry data does not match its header"
                                                      : "invalid Zip archive: inconsistent central directory");
    case ZIP_ER_EOF:
        return of(K::damaged, "invalid Zip archive: unexpected end of file");
    case ZIP_ER_MEMORY:
        // ENOMEM replaces sys_code here; being positive, it supplies the text, so the fallback
        // words do not appear.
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
        // Copied into a string before zip_error_fini, which frees the text that zip_error_strerror
        // returned.
        std::string text = std::string("invalid Zip archive: ") + zip_error_strerror(&e);
        zip_error_fini(&e);
        return of(K::damaged, std::move(text));
    }
    }
}

}  // namespace vl::ziperr
