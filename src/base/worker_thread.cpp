#include "base/worker_thread.hpp"

#include <system_error>
#include <utility>

namespace vl {

WorkerThread::~WorkerThread() {
    if (!thread_.joinable()) return;  // a job left for wait() is dropped unrun
    (void)settle();                   // a destructor cannot throw: what the job threw is dropped
    {
        std::lock_guard lock(m_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void WorkerThread::run(std::function<void()> job) {
    if (!thread_.joinable() && !no_thread_) {
        try {
            thread_ = std::thread([this] { loop(); });
        } catch (const std::system_error&) {
            no_thread_ = true;
        }
    }
    {
        std::lock_guard lock(m_);
        job_ = std::move(job);
    }
    if (thread_.joinable()) wake_.notify_one();
}

void WorkerThread::wait() {
    if (auto thrown = settle()) std::rethrow_exception(thrown);
}

std::exception_ptr WorkerThread::settle() {
    if (!thread_.joinable()) {
        // No thread: the job in hand runs here, now.
        std::function<void()> job = std::exchange(job_, nullptr);
        if (!job) return nullptr;
        try {
            job();
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
    std::unique_lock lock(m_);
    done_.wait(lock, [this] { return !job_; });
    return std::exchange(thrown_, nullptr);
}

void WorkerThread::loop() {
    std::unique_lock lock(m_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || job_; });
        if (!job_) return;  // stopping, nothing in hand
        // The owner leaves job_ alone until it is cleared below, so it runs
        // without the lock.
        lock.unlock();
        std::exception_ptr thrown;
        try {
            job_();
        } catch (...) {
            thrown = std::current_exception();
        }
        lock.lock();
        job_ = nullptr;
        thrown_ = std::move(thrown);
        done_.notify_one();
    }
}

}  // namespace vl
