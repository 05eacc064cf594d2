// The one helper thread a streamed file is compressed with: every round's
// job runs on the same other thread, and wait() returns only once the job's
// effects are there to read, or with what it threw.
#include <gtest/gtest.h>

#include <new>
#include <set>
#include <thread>
#include <vector>

#include "base/worker_thread.hpp"

namespace {

TEST(WorkerThread, RoundAfterRoundOneOtherThreadFinishesBeforeWaitReturns) {
    constexpr int kRounds = 500;
    vl::WorkerThread worker;
    std::vector<int> halves(kRounds, -1);  // plain ints: wait() is all that orders them
    std::set<std::thread::id> threads;
    std::thread::id ran_on;
    for (int i = 0; i < kRounds; ++i) {
        worker.run([&, i] {
            ran_on = std::this_thread::get_id();
            halves[i] = i;
        });
        worker.wait();
        ASSERT_EQ(halves[i], i) << "round " << i;
        threads.insert(ran_on);
    }
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    worker.wait();  // nothing in hand: returns at once
}

TEST(WorkerThread, WhatAJobThrowsComesOutOfWaitAndTheNextRoundStillRuns) {
    vl::WorkerThread worker;
    worker.run([] { throw std::bad_alloc(); });
    EXPECT_THROW(worker.wait(), std::bad_alloc);
    bool ran = false;
    worker.run([&] { ran = true; });
    EXPECT_NO_THROW(worker.wait());
    EXPECT_TRUE(ran);
}

}  // namespace
