// The operation context of a long command: where it reports how far it got,
// and how it learns that the user wants it stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/messages.hpp"
#include "base/result.hpp"

namespace vl {

// One report: bytes done of total in the current phase ("pack", "extract",
// "encrypt", "decrypt"), and the entry being worked on. The views live only
// for the duration of the call.
struct Progress {
    std::string_view phase;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string_view name;
};

// Long work checks cancelled() at every entry and at least every
// kCancelCheckBytes inside one, and calls report() as it goes; report()
// passes at most ~20 reports a second to the sink (a report with done ==
// total always passes, so the last one seen ends at the total).
// A context is used by one command on one thread; the cancel flag may be set
// from any thread.
class OpContext {
public:
    using Sink = std::function<void(const Progress&)>;
    static constexpr std::uint64_t kCancelCheckBytes = std::uint64_t{8} << 20;

    OpContext() = default;  // reports nowhere, never cancelled
    OpContext(Sink sink, const std::atomic<bool>* cancel) : sink_(std::move(sink)), cancel_(cancel) {}

    bool cancelled() const noexcept { return cancel_ != nullptr && cancel_->load(std::memory_order_relaxed); }

    void report(std::string_view phase, std::uint64_t done, std::uint64_t total, std::string_view name = {}) {
        if (!sink_) return;
        const auto now = std::chrono::steady_clock::now();
        if (done < total && now - last_ < kMinInterval) return;
        last_ = now;
        sink_(Progress{phase, done, total, name});
    }

private:
    static constexpr std::chrono::milliseconds kMinInterval{50};
    Sink sink_;
    const std::atomic<bool>* cancel_ = nullptr;
    std::chrono::steady_clock::time_point last_{};
};

// The failure of a cancelled command: "操作已取消".
inline unexpected<std::string> cancelled_failure() { return fail(std::string(msg::kCancelled)); }

}  // namespace vl
