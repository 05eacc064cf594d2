// Results or messages, never faults: every engine operation returns its value
// or one user-facing message, and nothing throws across the command bridge.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/compat/expected.hpp"

namespace vl {

// What went wrong, for code to decide on: callers and the page switch on the
// kind (its code, code_of), never on the text, which is for people and may
// carry names, paths and the system's own words.
enum class FailureKind : std::uint8_t {
    other,              // nothing more specific is known
    not_found,          // a file, folder, entry or volume that is not there
    permission,         // EACCES, EPERM, EROFS
    exists,             // EEXIST
    not_a_folder,       // ENOTDIR
    no_space,           // ENOSPC, EDQUOT
    io,                 // any other error of the system
    out_of_memory,
    cancelled,          // the user stopped the command
    invalid_argument,   // a request that cannot be carried out as asked
    internal,           // a library or a check of this program's own failed
    too_large,          // past a limit of a format or of this program
    not_archive,        // not a format this program reads
    is_encrypted_file,  // an encrypted file where an archive was expected
    is_archive,         // an archive where an encrypted file was expected
    damaged,            // content or structure that fails its checks
    unsupported,        // a valid archive using something not read here
    unsupported_encryption,  // encrypted in a way no password opens here
    needs_password,
    wrong_password,
    changed,            // a file changed on disk since it was read (an open archive, before an edit)
    names_encrypted,    // the names themselves are encrypted: even the listing needs the password
};

// Every kind, in declaration order: the page's table is generated from it.
inline constexpr FailureKind kAllFailureKinds[] = {
    FailureKind::other,        FailureKind::not_found,        FailureKind::permission,
    FailureKind::exists,       FailureKind::not_a_folder,     FailureKind::no_space,
    FailureKind::io,           FailureKind::out_of_memory,    FailureKind::cancelled,
    FailureKind::invalid_argument, FailureKind::internal,     FailureKind::too_large,
    FailureKind::not_archive,  FailureKind::is_encrypted_file, FailureKind::is_archive,
    FailureKind::damaged,      FailureKind::unsupported,      FailureKind::unsupported_encryption,
    FailureKind::needs_password, FailureKind::wrong_password, FailureKind::changed,
    FailureKind::names_encrypted,
};

// Whether a password may cure the failure: one is missing, or the one
// given is wrong.
constexpr bool asks_password(FailureKind kind) {
    return kind == FailureKind::needs_password || kind == FailureKind::names_encrypted ||
           kind == FailureKind::wrong_password;
}

// The stable machine name of a kind ("wrong_password"), as the bridge
// answers carry it.
std::string_view code_of(FailureKind kind);

// The failure side of a Result: its kind, the system's error number where
// the system gave one (else 0), and the user's text, exactly as shown.
struct Failure {
    FailureKind kind = FailureKind::other;
    int os_error = 0;
    std::string text;

    friend bool operator==(const Failure&, const Failure&) = default;
};

// Tests and logs pin or print the user text; the engine decides on `kind`.
inline bool operator==(const Failure& f, std::string_view text) { return f.text == text; }
std::ostream& operator<<(std::ostream& out, const Failure& f);

template <class T>
using Result = expected<T, Failure>;

// An allocator whose resize() leaves new bytes uninitialised: every buffer of
// file or archive content is overwritten right after it is sized, and zeroing
// hundreds of MiB first would only cost time.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind { using other = DefaultInitAllocator<U>; };
    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) { ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...); }
};

using Bytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

// The failure side of a Result. A failure passed up keeps its kind:
// `return fail(std::move(r).error());`
inline unexpected<Failure> fail(Failure f) { return unexpected<Failure>(std::move(f)); }
// A new failure: `return fail(FailureKind::damaged, msg::kPayloadDamaged);`
inline unexpected<Failure> fail(FailureKind kind, std::string_view text) {
    return fail(Failure{kind, 0, std::string(text)});
}
// One whose kind nothing more specific says.
inline unexpected<Failure> fail(std::string text) { return fail(Failure{FailureKind::other, 0, std::move(text)}); }
// A cause told in other words (an entry's line, say): its kind and OS error stay.
inline unexpected<Failure> fail(const Failure& cause, std::string text) {
    return fail(Failure{cause.kind, cause.os_error, std::move(text)});
}

// The same failure with a fixed text in front of its own.
inline Failure prefixed(std::string_view prefix, Failure f) {
    f.text.insert(0, prefix);
    return f;
}

// "{system description} (os error {errno})", the tail of every message that
// reports an operating-system error after its fixed Chinese prefix.
std::string os_error(int err);

// The kind an error number of the system stands for.
FailureKind kind_of_errno(int err);

// prefix + os_error(err), e.g. os_failure("写入失败：", ENOSPC), with its
// kind and the number kept beside the text.
inline Failure os_failure_of(std::string_view prefix, int err) {
    return Failure{kind_of_errno(err), err, std::string(prefix) + os_error(err)};
}
inline unexpected<Failure> os_failure(std::string_view prefix, int err) { return fail(os_failure_of(prefix, err)); }

}  // namespace vl
