// The ordered parallel window: entries are worked on several threads and
// handed to the caller strictly in list order, with only a bounded number of
// bytes waiting between the two. Packing uses it one way round (compressed
// ahead, appended in order), extraction the other (decoded ahead, written in
// order).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace vl {

// Entries claimed but not yet taken must fit this budget, not counting the
// largest of them: with at most one big file in flight, peak memory stays near
// largest file + twice this.
inline constexpr std::uint64_t kWindowBudget = 48ull << 20;
inline constexpr std::size_t kWindowEntries = 32;

// `threads` work: helpers, and the caller's own thread, which works the next
// unclaimed entry whenever the one it must take next is not ready, so small
// files do not cost a thread switch each. `held[k]` is what entry k holds
// while it waits (0 for one the caller works itself later). `job(k, t, slot)`
// works entry k into `slot` with the tools `t` of the thread running it (a
// compressor, or whatever a thread keeps between jobs; default-constructed
// per thread); it runs outside the lock and reads the context only for
// cancelling. What is observable does not depend on the thread count: slots
// are taken in order, and each is what its job made of its entry alone.
template <class Slot, class Tools>
class OrderedWindow {
public:
    using Job = std::function<Result<void>(std::size_t, Tools&, Slot&)>;

    // `window`: entries claimed but not yet taken, at most.
    OrderedWindow(std::vector<std::uint64_t> held, Job job, unsigned threads, std::size_t window = kWindowEntries)
        : held_(std::move(held)),
          job_(std::move(job)),
          threads_(std::max(1u, threads)),
          window_(std::max<std::size_t>(2, window)),
          entries_(std::min(held_.size(), window_)) {}

    ~OrderedWindow() {
        {
            std::lock_guard lk(m_);
            stop_ = true;
        }
        work_cv_.notify_all();
        for (auto& t : helpers_) t.join();
    }

    OrderedWindow(const OrderedWindow&) = delete;
    OrderedWindow& operator=(const OrderedWindow&) = delete;

    // Starts the helpers; those the system refuses are done without.
    void start() {
        const std::size_t want = std::min<std::size_t>(threads_ - 1, held_.size() < 2 ? 0 : held_.size() - 1);
        for (std::size_t i = 0; i < want; ++i) {
            try {
                helpers_.emplace_back([this] { work(); });
            } catch (const std::exception&) {
                break;
            }
        }
    }

    // Entry i's outcome and slot once it is worked; the slot then belongs to
    // the caller until release(i). Entries are waited for and released in
    // list order.
    Result<void>& wait(std::size_t i, Slot*& slot) {
        std::unique_lock lk(m_);
        while (!at(i).done) {
            if (next_ < held_.size() && admissible(next_)) {
                run(next_++, lk, own_tools_);
            } else {
                caller_waits_ = true;
                done_cv_.wait(lk);
                caller_waits_ = false;
            }
        }
        slot = &at(i).slot;
        return at(i).status;
    }

    // The tools of the caller's own thread, to prepare before start().
    Tools& own_tools() { return own_tools_; }

    // Frees slot i and lets the window move past it.
    void release(std::size_t i) {
        Entry& e = at(i);
        e.slot = Slot();
        std::lock_guard lk(m_);
        e.done = false;  // the place is entry i + window's next
        e.status = {};
        taken_ = i + 1;
        if (helpers_asleep_ > 0 && next_ - taken_ <= window_ / 2) work_cv_.notify_all();
    }

private:
    struct Entry {
        bool done = false;
        Result<void> status;
        Slot slot;
    };

    // Entries claimed and not yet released are fewer than the window, so
    // entry j has place j % window: a list of any length costs the window's
    // room, not a slot per entry.
    Entry& at(std::size_t j) { return entries_[j % entries_.size()]; }

    bool admissible(std::size_t j) const {
        if (j == taken_) return true;
        if (j - taken_ >= window_) return false;
        std::uint64_t sum = held_[j], largest = held_[j];
        for (std::size_t k = taken_; k < j; ++k) {
            sum += held_[k];
            largest = std::max(largest, held_[k]);
        }
        return sum - largest <= kWindowBudget;
    }

    // Packs entry j outside the lock; `lk` is held again on return.
    void run(std::size_t j, std::unique_lock<std::mutex>& lk, Tools& tools) {
        lk.unlock();
        Result<void> status = job_(j, tools, at(j).slot);
        lk.lock();
        at(j).status = std::move(status);
        at(j).done = true;
    }

    void work() {
        Tools tools;
        std::unique_lock lk(m_);
        for (;;) {
            if (!(stop_ || next_ == held_.size() || admissible(next_))) {
                // The window is full: sleep until the caller has taken half
                // of it, so that waking up is worth many small entries, not one.
                ++helpers_asleep_;
                work_cv_.wait(lk, [&] {
                    return stop_ || next_ == held_.size() || (next_ - taken_ <= window_ / 2 && admissible(next_));
                });
                --helpers_asleep_;
            }
            if (stop_ || next_ == held_.size()) return;
            run(next_++, lk, tools);
            if (caller_waits_) done_cv_.notify_one();
        }
    }

    const std::vector<std::uint64_t> held_;
    const Job job_;
    const unsigned threads_;
    const std::size_t window_;
    std::vector<Entry> entries_;  // by place (at())
    Tools own_tools_;
    std::vector<std::thread> helpers_;
    std::mutex m_;
    std::condition_variable work_cv_, done_cv_;
    std::size_t next_ = 0;   // next entry to claim
    std::size_t taken_ = 0;  // entries the caller is done with
    bool stop_ = false;
    bool caller_waits_ = false;     // in wait(), asleep on done_cv_
    unsigned helpers_asleep_ = 0;   // on work_cv_
};

}  // namespace vl
