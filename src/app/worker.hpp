// The command worker: page commands run one at a time, in the order they
// arrive, on a thread of their own, so that the window keeps drawing and
// answering while a long command works. Results and progress reports are
// handed back to the UI thread through `post`; nothing here knows the window
// system.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/bridge.hpp"
#include "base/progress.hpp"

namespace vl::app {

// A progress report that owns its texts, for handing to another thread.
struct ProgressReport {
    std::string phase;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string name;
};

class CommandWorker {
public:
    using Handler = std::function<Reply(std::string_view command, std::string_view args_json, OpContext& ctx)>;
    using Post = std::function<void(std::function<void()>)>;  // runs a task on the UI thread, later
    using Done = std::function<void(Reply)>;  // handed the answer to keep

    // `handler` runs on the worker thread; `on_progress` and every Done run
    // through `post`. `post` must be callable from any thread.
    CommandWorker(Handler handler, Post post, std::function<void(const ProgressReport&)> on_progress);
    // Cancels the running command, drops the queued ones (their Done is not
    // called) and waits for the thread.
    ~CommandWorker();
    CommandWorker(const CommandWorker&) = delete;
    CommandWorker& operator=(const CommandWorker&) = delete;

    // Queues a command. `done` receives its answer on the UI thread.
    void submit(std::string command, std::string args_json, Done done);

    // Asks the running command, if any, to stop; it answers "操作已取消".
    // Commands queued behind it are not affected.
    void cancel_running();

    // True from submit() until the last queued command's answer has been posted.
    bool busy() const { return pending_.load() > 0; }

private:
    static constexpr int kWorkerNice = 10;
    struct Job {
        std::string command, args;
        Done done;
    };
    void run();

    Handler handler_;
    Post post_;
    std::function<void(const ProgressReport&)> on_progress_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    bool stop_ = false;
    std::atomic<bool> cancel_{false};
    std::atomic<int> pending_{0};
    std::thread thread_;
};

}  // namespace vl::app
