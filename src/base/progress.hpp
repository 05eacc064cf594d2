// The operation context of a long command: where it reports how far it got,
// and how it learns that the user wants it stopped.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/messages.hpp"
#include "base/result.hpp"

namespace vl {

// One report: bytes done of total in the current phase ("pack", "extract",
// "encrypt", "decrypt"), and the entry or file being worked on. The views
// live only for the duration of the call.
struct Progress {
    std::string_view phase;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string_view name;
};

// Long work checks cancelled() at every entry and at least every
// kCancelCheckBytes inside one, and calls report() as it goes; report()
// passes at most one report per interval (50 ms, ~20 a second) to the sink,
// except that a report with done == total always passes, so the last one
// seen ends at the total.
// report() is called on the command's own thread only; cancelled() may be
// read from any thread the command uses, and the flag set from any thread.
class OpContext {
public:
    using Sink = std::function<void(const Progress&)>;
    static constexpr std::uint64_t kCancelCheckBytes = std::uint64_t{8} << 20;
    static constexpr std::chrono::milliseconds kDefaultInterval{50};

    OpContext() = default;  // reports nowhere, never cancelled
    // `cancel` (may be null: never cancelled) must outlive the context.
    // `interval` 0 passes every report (tests that follow each step).
    OpContext(Sink sink, const std::atomic<bool>* cancel, std::chrono::milliseconds interval = kDefaultInterval)
        : sink_(std::move(sink)), cancel_(cancel), interval_(interval) {}

    bool cancelled() const noexcept { return cancel_ != nullptr && cancel_->load(std::memory_order_relaxed); }

    // Hands the report to the sink unless one passed less than the interval
    // ago. Without a sink nothing is done, not even reading the clock.
    void report(std::string_view phase, std::uint64_t done, std::uint64_t total, std::string_view name = {}) {
        if (!sink_) return;
        if (done < total && interval_.count() > 0) {
            // One clock read per call: reports come per entry and per chunk,
            // never per byte, and the clock is read without a system call.
            const auto now = std::chrono::steady_clock::now();
            if (passed_once_ && now - last_ < interval_) return;
            last_ = now;
        }
        passed_once_ = true;
        sink_(Progress{phase, done, total, name});
    }

private:
    Sink sink_;
    const std::atomic<bool>* cancel_ = nullptr;
    std::chrono::milliseconds interval_ = kDefaultInterval;
    std::chrono::steady_clock::time_point last_{};
    bool passed_once_ = false;
};

// The failure of a cancelled command: "操作已取消".
inline unexpected<Failure> cancelled_failure() { return fail(FailureKind::cancelled, msg::kCancelled); }

// The progress of one phase of one command, kept monotonic: `done` never goes
// back and never passes `total`, whatever the files turn out to hold, and
// finish() reports done == total. Works on the command's own thread.
class ProgressMeter {
public:
    ProgressMeter(OpContext& ctx, std::string_view phase, std::uint64_t total)
        : ctx_(ctx), phase_(phase), total_(total) {}

    std::uint64_t done() const noexcept { return done_; }
    std::uint64_t total() const noexcept { return total_; }

    // Moves to `done` (clamped to [done(), total()]) and reports.
    void at(std::uint64_t done, std::string_view name = {}) {
        done_ = std::clamp(done, done_, total_);
        ctx_.report(phase_, done_, total_, name);
    }
    // The phase ended: done reaches total.
    void finish(std::string_view name = {}) { at(total_, name); }

private:
    OpContext& ctx_;
    std::string_view phase_;
    std::uint64_t done_ = 0;
    std::uint64_t total_;
};

// Saturating sum, for totals made of sizes that a damaged file may forge.
inline std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) noexcept {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

}  // namespace vl
