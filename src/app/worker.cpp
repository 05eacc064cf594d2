#include "app/worker.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <new>
#include <utility>

namespace vl::app {

CommandWorker::CommandWorker(Handler handler, Post post, std::function<void(const ProgressReport&)> on_progress)
    : handler_(std::move(handler)), post_(std::move(post)), on_progress_(std::move(on_progress)) {
    thread_ = std::thread([this] { run(); });
}

CommandWorker::~CommandWorker() {
    {
        std::lock_guard lock(m_);
        stop_ = true;
        queue_.clear();
    }
    cancel_.store(true);
    cv_.notify_all();
    thread_.join();
}

void CommandWorker::submit(std::string command, std::string args_json, Done done) {
    ++pending_;
    {
        std::lock_guard lock(m_);
        queue_.push_back(Job{std::move(command), std::move(args_json), std::move(done)});
    }
    cv_.notify_one();
}

void CommandWorker::cancel_running() { cancel_.store(true); }

void CommandWorker::run() {
#ifdef __linux__
    // Commands run below the window's priority, and so do the compression
    // threads they start (Linux threads inherit it): with every core busy
    // packing, the window and its web process still get the processor to
    // draw and answer.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWorkerNice);
#endif
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_);
            cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
            // A cancel asked for before this command started was meant for
            // the one before it.
            cancel_.store(false);
        }
        OpContext ctx(
            [this](const Progress& p) {
                ProgressReport copy{std::string(p.phase), p.done, p.total, std::string(p.name)};
                post_([this, copy = std::move(copy)] { on_progress_(copy); });
            },
            &cancel_);
        Reply reply;
        try {
            reply = handler_(job.command, job.args, ctx);
        } catch (const std::bad_alloc&) {
            reply = Reply{true, "out of memory"};
        } catch (const std::exception& e) {
            reply = Reply{true, e.what()};
        }
#ifdef __GLIBC__
        // What the command freed goes back to the system: glibc keeps a
        // thread's freed heap for its next allocations, and after an
        // extraction of 250,000 small files the window went on holding the
        // 240 MB the engine had used.
        (void)::malloc_trim(0);
#endif
        post_([this, done = std::move(job.done), reply = std::move(reply)]() mutable {
            --pending_;
            done(std::move(reply));
        });
    }
}

}  // namespace vl::app
