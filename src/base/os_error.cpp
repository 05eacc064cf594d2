/*
 * Turns errno values into user text and a FailureKind, and kinds into stable names. os_failure_of
 * joins the first two into one Failure, whose kind the stream operator later prints through
 * code_of. No state is shared, so the calls may come in any order.
 */
#include <cerrno>
#include <cstring>
#include <ostream>

#include "base/result.hpp"

namespace vl {

std::string os_error(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    // Copies the text before buf goes out of scope; ENOENT gives "No such file or directory (os
    // error 2)" in the C locale.
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

// Many-to-one, so the exact number must be kept beside the kind: a full disk and an exhausted
// quota both give no_space. Unlisted numbers, 0 included, become io.
FailureKind kind_of_errno(int err) {
    switch (err) {
    case ENOENT: return FailureKind::not_found;
    case EACCES:
    case EPERM:
    case EROFS: return FailureKind::permission;
    case EEXIST: return FailureKind::exists;
    case ENOTDIR: return FailureKind::not_a_folder;
    case ENOSPC:
    case EDQUOT: return FailureKind::no_space;
    case ENOMEM: return FailureKind::out_of_memory;
    case EINVAL: return FailureKind::invalid_argument;
    case EFBIG:
    case ENAMETOOLONG: return FailureKind::too_large;
    default: return FailureKind::io;
    }
}

// The views point at string literals and stay valid for the whole run. With no default label,
// compilers can warn when a new kind lacks its case.
std::string_view code_of(FailureKind kind) {
    switch (kind) {
    case FailureKind::other: return "other";
    case FailureKind::not_found: return "not_found";
    case FailureKind::permission: return "permission";
    case FailureKind::exists: return "exists";
    case FailureKind::not_a_folder: return "not_a_folder";
    case FailureKind::no_space: return "no_space";
    case FailureKind::io: return "io";
    case FailureKind::out_of_memory: return "out_of_memory";
    case FailureKind::cancelled: return "cancelled";
    case FailureKind::invalid_argument: return "invalid_argument";
    case FailureKind::internal: return "internal";
    case FailureKind::too_large: return "too_large";
    case FailureKind::not_archive: return "not_archive";
    case FailureKind::is_encrypted_file: return "is_encrypted_file";
    case FailureKind::is_archive: return "is_archive";
    case FailureKind::damaged: return "damaged";
    case FailureKind::unsupported: return "unsupported";
    case FailureKind::unsupported_encryption: return "unsupported_encryption";
    case FailureKind::needs_password: return "needs_password";
    case FailureKind::wrong_password: return "wrong_password";
    case FailureKind::changed: return "changed";
    case FailureKind::names_encrypted: return "names_encrypted";
    }
    // Reached only by a value that matches no enumerator, such as a cast integer.
    return "other";
}

// An os_error of 0 leaves the number out: "text [damaged]", against "text [no_space, os error 28]"
// for ENOSPC on Linux.
std::ostream& operator<<(std::ostream& out, const Failure& f) {
    return out << f.text << " [" << code_of(f.kind) << (f.os_error ? ", os error " + std::to_string(f.os_error) : "")
               << ']';
}

}  // namespace vl
