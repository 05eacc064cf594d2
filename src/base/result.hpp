// Results or messages, never faults: every engine operation returns its value
// or one user-facing message, and nothing throws across the command bridge.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/compat/expected.hpp"

namespace vl {

template <class T>
using Result = expected<T, std::string>;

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

// The failure side of a Result: `return fail("压缩包内容损坏");`
inline unexpected<std::string> fail(std::string msg) { return unexpected<std::string>(std::move(msg)); }

// "{system description} (os error {errno})", the tail of every message that
// reports an operating-system error after its fixed Chinese prefix.
std::string os_error(int err);

// prefix + os_error(err), e.g. os_failure("写入失败：", ENOSPC).
inline unexpected<std::string> os_failure(std::string_view prefix, int err) {
    return fail(std::string(prefix) + os_error(err));
}

}  // namespace vl
