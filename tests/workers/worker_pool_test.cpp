/*
 * Tests WorkerPool and JobGroup. spawn runs detached jobs, the destructor waits for queued and
 * running ones, and a throwing job does not stop later ones. run_all(count, helpers, fn) calls fn
 * once for each index and lets the calling thread take part. It returns a thrown exception's
 * message as its error, or nothing. The pool keeps serving after a failed batch and accepts
 * batches from two threads at once.
 */
#include "workers/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bm::workers {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, RunsBlockingJobsSideBySideAndDrainsOnDestruction) {
  std::atomic<int> done{0};
  std::promise<void> both_started;
  std::atomic<int> started{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  {
    // Four workers, so the two blocking jobs need not wait for each other.
    WorkerPool pool(4);
    for (int i = 0; i < 2; ++i) {
      pool.spawn([&, released] {
        // Only the second job to start fulfils the promise, so the wait below succeeds only when
        // both run at the same time.
        if (++started == 2)
          both_started.set_value();
        released.wait();
        ++done;
      });
    }
    // Two blocking jobs run at the same time, each on a worker of its own.
    ASSERT_EQ(both_started.get_future().wait_for(10s), std::future_status::ready);
    for (int i = 0; i < 5; ++i)
      pool.spawn([&] { ++done; });
    // Released before the pool is destroyed, so the destructor's wait can end with all 7 jobs
    // done.
    release.set_value();
  }
  EXPECT_EQ(done, 7);
}

TEST(WorkerPool, AThrowingJobDoesNotTakeItsWorkerDown) {
  std::atomic<int> done{0};
  {
    // With one worker, the second job runs on the same worker after the first throws.
    WorkerPool pool(1);
    pool.spawn([] { throw std::runtime_error("lost"); });
    pool.spawn([&] { ++done; });
  }
  EXPECT_EQ(done, 1);
}

TEST(WorkerPool, RunsEveryJobOfABatchOnceWithHelpers) {
  WorkerPool pool(4);
  for (int helpers : {0, 1, 3, 10}) {
    std::vector<int> runs(100, 0);
    std::atomic<int> on_caller{0};
    const auto caller = std::this_thread::get_id();
    auto error = pool.run_all(100, helpers, [&](int i) {
      ++runs[static_cast<std::size_t>(i)];
      if (std::this_thread::get_id() == caller)
        ++on_caller;
    });
    EXPECT_FALSE(error.has_value());
    EXPECT_EQ(runs, std::vector<int>(100, 1)) << helpers;
    // With no helpers, every index runs on the calling thread.
    if (helpers == 0) {
      EXPECT_EQ(on_caller, 100);
    }
  }
}

TEST(WorkerPool, AThrowingBatchJobFailsTheCallAndNoWorkerWritesAfterIt) {
  WorkerPool pool(4);
  for (int bad : {0, 7, 63}) {
    auto results = std::make_unique<std::vector<int>>(64, 0);
    std::atomic<int> running{0};
    auto error = pool.run_all(64, 3, [&](int i) {
      ++running;
      std::this_thread::sleep_for(1ms);
      if (i == bad)
        throw std::runtime_error("line " + std::to_string(i) + " failed");
      (*results)[static_cast<std::size_t>(i)] = 1;
      --running;
    });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "line " + std::to_string(bad) + " failed");
    // Every job taken has ended when the call returns; a worker writing after it would be seen
    // by the thread sanitizer on the vector freed here.
    EXPECT_EQ(running, 1);  // the one that threw
    results.reset();
  }
  // The pool serves on after a failed batch.
  std::atomic<int> count{0};
  EXPECT_FALSE(pool.run_all(10, 3, [&](int) { ++count; }).has_value());
  EXPECT_EQ(count, 10);
}

TEST(WorkerPool, ABatchCompletesOnItsCallerWhenEveryWorkerIsBusy) {
  // The only worker is held by the first job until release, so the whole batch has to run on the
  // calling thread.
  WorkerPool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> started;
  pool.spawn([&, released] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  std::atomic<int> count{0};
  EXPECT_FALSE(pool.run_all(20, 5, [&](int) { ++count; }).has_value());
  EXPECT_EQ(count, 20);
  // Released after the batch, so the held job ends before the pool is destroyed.
  release.set_value();
}

TEST(WorkerPool, BatchesFromTwoThreadsAtOnce) {
  WorkerPool pool(6);
  auto work = [&](int seed, std::vector<int>& out) {
    for (int round = 0; round < 20; ++round) {
      EXPECT_FALSE(pool.run_all(static_cast<int>(out.size()), 3,
                                [&](int i) { out[static_cast<std::size_t>(i)] += seed; })
                       .has_value());
    }
  };
  std::vector<int> a(50, 0), b(50, 0);
  // Each thread adds its seed to every slot in each of 20 rounds, so a ends at 20 and b at 40;
  // each vector has a single writer.
  std::thread ta(work, 1, std::ref(a)), tb(work, 2, std::ref(b));
  ta.join();
  tb.join();
  EXPECT_EQ(a, std::vector<int>(50, 20));
  EXPECT_EQ(b, std::vector<int>(50, 40));
}

TEST(JobGroup, WaitsForItsJobsWhenItEnds) {
  WorkerPool pool(2);
  std::atomic<int> done{0};
  {
    JobGroup group(pool);
    for (int i = 0; i < 4; ++i) {
      group.spawn([&] {
        std::this_thread::sleep_for(5ms);
        ++done;
      });
    }
    // The throwing job neither stops the group nor loses the other four jobs.
    group.spawn([] { throw std::runtime_error("lost"); });
  }
  EXPECT_EQ(done, 4);
}

}  // namespace
}  // namespace bm::workers
