// One helper thread that runs one job at a time for the thread that owns it.
// For work split in two that goes on round after round (a large file
// compressed two pieces at a time): each round costs a handshake instead of
// a thread started and joined.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace vl {

// Used from one owning thread: run() hands a job over and returns at once,
// wait() returns once it is done. The thread starts at the first run(), so
// an owner that never hands anything over never starts one. Where the
// system gives no thread, the job runs on the owner's thread inside wait()
// instead: whatever the owner did between the two calls goes first, as
// when the two halves take turns.
class WorkerThread {
public:
    WorkerThread() = default;
    // Waits for a job in hand on the thread (dropping what it threw), then
    // ends the thread. Without a thread, a job left for wait() never runs.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Hands `job` over. One job at a time: every run() is followed by a
    // wait() before the next one.
    void run(std::function<void()> job);
    // Returns once the job handed over last is done, rethrowing what it
    // threw; at once when there is none.
    void wait();

private:
    void loop();
    std::exception_ptr settle();

    std::mutex m_;
    std::condition_variable wake_, done_;
    std::function<void()> job_;  // handed over and not done yet
    std::exception_ptr thrown_;  // by the last job
    bool stop_ = false;
    bool no_thread_ = false;  // the system refused one: jobs run inside wait()
    std::thread thread_;
};

}  // namespace vl
