// The command worker and the command line: the shell's parts that decide
// what runs when and which files the window receives, without a display.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/launch.hpp"
#include "app/worker.hpp"

namespace {

using vl::OpContext;
using vl::Reply;
using vl::app::CommandWorker;
using vl::app::ProgressReport;

// Stands in for the UI thread's main loop: tasks posted from the worker wait
// here until the test runs them.
class FakeLoop {
public:
    // Called from the worker's thread, while run_until takes tasks out on the test's thread; m_
    // guards the queue between them.
    void post(std::function<void()> task) {
        std::lock_guard lock(m_);
        tasks_.push_back(std::move(task));
        cv_.notify_all();
    }
    // Runs posted tasks until `done` holds (or fails the test after 10 s).
    void run_until(const std::function<bool()>& done) {
        // One deadline covers the whole call and doesn't start anew with each task.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // `done` is called without the lock. That works because the conditions used here read
        // values that only the tasks run below change, on this same thread.
        while (!done()) {
            // Declared outside the inner block so that the task runs after the lock is released.
            // Run under the lock, it would hold up posts from the worker and deadlock if it posted
            // something itself.
            std::function<void()> task;
            {
                std::unique_lock lock(m_);
                // The predicate is checked before waiting, so a task posted earlier isn't missed,
                // and again after each wake-up, so a spurious one does no harm. It is false only
                // when the deadline passes with an empty queue.
                if (!cv_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) {
                    // Records a failure without ending the test; the caller goes on to its own
                    // checks with whatever has arrived.
                    ADD_FAILURE() << "nothing was posted in time";
                    return;
                }
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
};

TEST(CommandWorker, RunsOneAtATimeInOrderAndAnswersThroughTheLoop) {
    // Declared before the worker and so destroyed after it, which keeps the loop in place for
    // posts made while the worker shuts down.
    FakeLoop loop;
    std::atomic<int> running{0}, overlap{0};
    const std::thread::id ui = std::this_thread::get_id();
    std::atomic<bool> ran_on_ui{false};
    CommandWorker worker(
        [&](std::string_view cmd, std::string_view args, OpContext&) {
            if (std::this_thread::get_id() == ui) ran_on_ui = true;
            // The counter can exceed one only if a second command starts before the first has
            // left; the short sleep widens that window so an overlap would show.
            if (++running > 1) ++overlap;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            --running;
            // The text carries command and arguments back, so the answers show which command gave
            // each one and in which order.
            return Reply{false, std::string(cmd) + ":" + std::string(args)};
        },
        [&](std::function<void()> t) { loop.post(std::move(t)); }, [](const ProgressReport&) {});

    std::vector<std::string> answers;
    // `i` is captured by value because the callback runs later, inside run_until, when the loop
    // variable is gone.
    for (int i = 0; i < 5; ++i)
        worker.submit("c" + std::to_string(i), "{}", [&, i](const Reply& r) {
            EXPECT_EQ(std::this_thread::get_id(), ui) << "answers arrive on the loop's thread";
            answers.push_back(r.text);
            // Later commands are still unanswered during the first four callbacks, so the worker
            // must count as busy. The fifth makes no claim; the idle state is checked after the
            // loop.
            if (i < 4) {
                EXPECT_TRUE(worker.busy());
            }
        });
    // No answer can have been delivered yet, since posted tasks wait until run_until runs them.
    EXPECT_TRUE(worker.busy());
    loop.run_until([&] { return answers.size() == 5; });
    EXPECT_EQ(answers, (std::vector<std::string>{"c0:{}", "c1:{}", "c2:{}", "c3:{}", "c4:{}"}));
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_FALSE(ran_on_ui.load());
    EXPECT_FALSE(worker.busy());
}

// A cancel must end "long" and leave no trace for "next", which is already queued when it is sent.
// A flag carried over to the second command would make its answer "cancelled" instead of "ran".
TEST(CommandWorker, CancelReachesOnlyTheRunningCommand) {
    FakeLoop loop;
    std::atomic<bool> started{false};
    CommandWorker worker(
        [&](std::string_view cmd, std::string_view, OpContext& ctx) {
            if (cmd == "long") {
                // Tells the test that the command is really running. The cancel is sent only after
                // this, as it is aimed at the running command.
                started = true;
                while (!ctx.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return Reply{false, "cancelled"};
            }
            // Read once at the start of the command, so this reports a cancellation left over from
            // the one before.
            return Reply{false, ctx.cancelled() ? "cancelled" : "ran"};
        },
        [&](std::function<void()> t) { loop.post(std::move(t)); }, [](const ProgressReport&) {});

    std::vector<std::string> answers;
    worker.submit("long", "{}", [&](const Reply& r) { answers.push_back(r.text); });
    worker.submit("next", "{}", [&](const Reply& r) { answers.push_back(r.text); });
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    worker.cancel_running();
    loop.run_until([&] { return answers.size() == 2; });
    EXPECT_EQ(answers, (std::vector<std::string>{"cancelled", "ran"}));
}

TEST(CommandWorker, ProgressArrivesOnTheLoopWithItsOwnCopiesOfTheTexts) {
    FakeLoop loop;
    std::vector<ProgressReport> seen;
    CommandWorker reporting(
        [&](std::string_view, std::string_view, OpContext& ctx) {
            // A local string that changes after the report and is gone when the handler returns,
            // so a report that merely pointed at it would be caught.
            std::string name = "docs/报告.pdf";
            ctx.report("pack", 10, 100, name);
            // Overwrites the same number of bytes in place. A report holding only a view of the
            // text would then read "xxx…" instead of the file name.
            name.assign(name.size(), 'x');
            ctx.report("pack", 100, 100, "last");
            return Reply{false, "ok"};
        },
        [&](std::function<void()> t) { loop.post(std::move(t)); },
        [&](const ProgressReport& p) { seen.push_back(p); });
    bool answered = false;
    reporting.submit("arch_create", "{}", [&](const Reply&) { answered = true; });
    // Waiting for the answer is enough to have both reports, because they are posted before it and
    // the loop runs tasks in the order they came.
    loop.run_until([&] { return answered; });
    // Ends the test on a wrong count, before the elements are indexed.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].phase, "pack");
    EXPECT_EQ(seen[0].name, "docs/报告.pdf");
    EXPECT_EQ(seen[1].done, 100u);
    EXPECT_EQ(seen[1].total, 100u);
    EXPECT_EQ(seen[1].name, "last");
}

// The inner block ends the worker's life while "long" is running and "queued" is waiting. "long"
// returns only once it is cancelled, so a destructor that waited without cancelling would hang
// here.
TEST(CommandWorker, GoingAwayCancelsTheRunningCommandAndDropsTheQueue) {
    // Declared outside the block because the handler uses them until the worker is gone, and the
    // checks read them afterwards.
    std::atomic<bool> started{false}, saw_cancel{false};
    std::atomic<int> answered{0};
    {
        CommandWorker worker(
            [&](std::string_view, std::string_view, OpContext& ctx) {
                started = true;
                while (!ctx.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                saw_cancel = true;
                return Reply{false, "cancelled"};
            },
            [&](std::function<void()>) { ++answered; }, [](const ProgressReport&) {});
        worker.submit("long", "{}", [](const Reply&) {});
        worker.submit("queued", "{}", [](const Reply&) {});
        while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Holds only if the destructor waits for the handler to finish as well as cancelling it.
    EXPECT_TRUE(saw_cancel.load());
    // The running command may or may not still post its answer, so zero and one are both fine; a
    // second post would have to come from the queued command.
    EXPECT_LE(answered.load(), 1) << "the queued command never ran";
}

TEST(CommandLine, Table) {
    using Action = vl::app::LaunchRequest::Action;
    struct Case {
        std::vector<std::string> args;
        // Passed to the parser, which accepts --automation only when this is true; otherwise it is
        // an unknown option.
        bool automation_build;
        Action action;
        std::vector<std::string> files;
        bool automation;
    };
    // Paths become absolute against /home/u and are tidied: "../x/./y.vle" climbs to /home, drops
    // the "." and gives "/home/x/y.vle". After "--" even "--help" is a file name. Help wins over a
    // file given before it, and --version decides before the unknown option behind it is looked
    // at.
    const std::vector<Case> cases = {
        {{}, false, Action::run, {}, false},
        {{"a.zip", "/abs/b.vl"}, false, Action::run, {"/home/u/a.zip", "/abs/b.vl"}, false},
        {{"../x/./y.vle", "."}, false, Action::run, {"/home/x/y.vle", "/home/u"}, false},
        {{"--", "--help", "-"}, false, Action::run, {"/home/u/--help", "/home/u/-"}, false},
        {{"a", "--help"}, false, Action::help, {}, false},
        {{"-h"}, false, Action::help, {}, false},
        {{"--version", "--bogus"}, false, Action::version, {}, false},
        {{"--bogus"}, false, Action::usage_error, {}, false},
        {{"--automation"}, false, Action::usage_error, {}, false},
        {{"--automation", "f"}, true, Action::run, {"/home/u/f"}, true},
        {{"名字 带空格.zip"}, false, Action::run, {"/home/u/名字 带空格.zip"}, false},
    };
    for (const Case& c : cases) {
        // The folder is handed in, so the results don't depend on where the test is started.
        const auto got = vl::app::parse_command_line(c.args, "/home/u", c.automation_build);
        EXPECT_EQ(got.action, c.action) << testing::PrintToString(c.args);
        // Files and the automation flag are checked only for a run; for the other actions the
        // table makes no statement about them.
        if (c.action == Action::run) {
            EXPECT_EQ(got.files, c.files) << testing::PrintToString(c.args);
            EXPECT_EQ(got.automation, c.automation);
        }
        if (c.action == Action::usage_error) {
            EXPECT_FALSE(got.error.empty());
        }
    }
}

}  // namespace

// The file manager's jobs: which job, its files, and where its result goes.
TEST(CommandLine, Jobs) {
    using Job = vl::app::LaunchRequest::Job;
    using Action = vl::app::LaunchRequest::Action;
    const std::string tmp = testing::TempDir();
    const std::string dir = tmp + "vl-jobs-dir";
    // These folders really exist, so the --extract-to rows have a first operand that is a folder
    // on disk. Folders left from an earlier run are no error.
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(tmp + "vl-jobs-folder/报告");
    struct Case {
        std::vector<std::string> args;
        Action action;
        Job job;
        std::vector<std::string> files;
        // Empty when the command line names no place for the result.
        std::string target;
    };
    // For --compress-to the first operand names the archive and the rest are its files, so
    // "only.zip" alone is an error. With ".vl" and the files /x/y/a and /x/y/b, the name comes
    // from their folder "y", giving "/x/y/y.vl". In the last row two jobs clash, and the one given
    // first stays in the result.
    const std::vector<Case> cases = {
        {{"--extract-here", "--", "a.zip", "-b.7z"}, Action::run, Job::extract_here, {"/home/u/a.zip", "/home/u/-b.7z"}, ""},
        {{"--extract-into-folder", "a.zip", "b.7z"}, Action::run, Job::extract_folder, {"/home/u/a.zip", "/home/u/b.7z"},
         ""},
        {{"--extract-to", "a.zip"}, Action::run, Job::extract_to, {"/home/u/a.zip"}, ""},
        // A folder first is where the archives go; a lone operand is an archive.
        {{"--extract-to", dir, "a.zip"}, Action::run, Job::extract_to, {"/home/u/a.zip"}, dir},
        {{"--extract-to", dir}, Action::run, Job::extract_to, {dir}, ""},
        // The archive lands beside the first file whatever folder its name came with.
        {{"--compress-to", "--", "报告.zip", "/x/y/报告", "/x/y/b.txt"}, Action::run, Job::compress_to,
         {"/x/y/报告", "/x/y/b.txt"}, "/x/y/报告.zip"},
        // ".zip" alone: named after the one file (extension dropped) or the folder of several.
        {{"--compress-to", "--", ".zip", "/x/y/notes.txt"}, Action::run, Job::compress_to, {"/x/y/notes.txt"},
         "/x/y/notes.zip"},
        {{"--compress-to", "--", ".zip", tmp + "vl-jobs-folder/报告"}, Action::run, Job::compress_to,
         {tmp + "vl-jobs-folder/报告"}, tmp + "vl-jobs-folder/报告.zip"},
        {{"--compress-to", "--", ".vl", "/x/y/a", "/x/y/b"}, Action::run, Job::compress_to, {"/x/y/a", "/x/y/b"},
         "/x/y/y.vl"},
        {{"--compress-to", "only.zip"}, Action::usage_error, Job::compress_to, {}, ""},
        {{"--compress", "a", "b.txt"}, Action::run, Job::compress, {"/home/u/a", "/home/u/b.txt"}, ""},
        {{"--extract-here"}, Action::usage_error, Job::extract_here, {}, ""},
        {{"--extract-here", "--extract-to", "a.zip"}, Action::usage_error, Job::extract_here, {}, ""},
    };
    for (const Case& c : cases) {
        const auto got = vl::app::parse_command_line(c.args, "/home/u", false);
        EXPECT_EQ(got.action, c.action) << testing::PrintToString(c.args) << " " << got.error;
        // Checked for the error rows as well, so the parser must have stored the job before it
        // refuses the rest.
        EXPECT_EQ(got.job, c.job) << testing::PrintToString(c.args);
        if (c.action != Action::run) continue;
        EXPECT_EQ(got.files, c.files) << testing::PrintToString(c.args);
        EXPECT_EQ(got.job_target, c.target) << testing::PrintToString(c.args);
    }
    // Parsed back before comparing, so the order of members and the spacing in the text don't
    // matter.
    const auto j = nlohmann::json::parse(vl::app::job_json(
        vl::app::parse_command_line({"--extract-to", dir, "a.zip"}, "/home/u", false)));
    // The inner braces make "files" an array, which the page gets even for a single archive.
    EXPECT_EQ(j, (nlohmann::json{{"kind", "extract-to"}, {"files", {"/home/u/a.zip"}}, {"target", dir},
                                 {"deleteAfter", false}}));
    const auto del = vl::app::parse_command_line({"--delete-after", "--extract-here", "a.zip"}, "/home/u", false);
    EXPECT_TRUE(del.delete_after);
    EXPECT_EQ(nlohmann::json::parse(vl::app::job_json(del))["deleteAfter"], true);
    // Here --delete-after follows the job option, while above it came first; both orders have to
    // work.
    const auto own = vl::app::parse_command_line({"--extract-into-folder", "--delete-after", "a.zip"}, "/home/u", false);
    EXPECT_EQ(own.action, Action::run) << own.error;
    // The kind sent to the page is shorter than the option: --extract-into-folder becomes
    // "extract-folder".
    EXPECT_EQ(nlohmann::json::parse(vl::app::job_json(own))["kind"], "extract-folder");
    // Deleting afterwards needs an extraction job. "a.zip" alone would be a plain run, and the
    // compress line below has both a name and a file, so in each case the refusal comes from
    // --delete-after.
    EXPECT_EQ(vl::app::parse_command_line({"--delete-after", "a.zip"}, "/home/u", false).action, Action::usage_error);
    EXPECT_EQ(vl::app::parse_command_line({"--delete-after", "--compress-to", "a.zip", "b"}, "/home/u", false).action,
              Action::usage_error);
}
