/*
 * Tests PoisonableMutex and with_lock. An error Result returned from the locked function passes
 * through and leaves the mutex usable. An exception escaping while a guard is held becomes an
 * "internal error: " result and poisons the mutex for good. After that, lock and with_lock fail
 * with kPoisonedLock without running the function. Guards can also wait on a condition variable,
 * and report on waking if another thread poisoned the mutex meanwhile.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "storage/poisonable_mutex.hpp"

namespace bm::storage {
namespace {

TEST(PoisonableMutex, ErrorResultsLeaveItUsable) {
  PoisonableMutex m;
  Status s = with_lock(m, []() -> Status { return make_error("no such row"); });
  EXPECT_EQ(s.error(), "no such row");
  EXPECT_FALSE(m.poisoned());
  auto v = with_lock(m, []() -> Result<int> { return 7; });
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
}

TEST(PoisonableMutex, ExceptionEscapingWhileHeldPoisonsForGood) {
  PoisonableMutex m;
  // The exception does not propagate; its message becomes the error text after the "internal
  // error: " prefix.
  auto r = with_lock(m, []() -> Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "internal error: boom");
  EXPECT_TRUE(m.poisoned());
  int ran = 0;
  for (int i = 0; i < 3; ++i) {
    Status s = with_lock(m, [&]() -> Status {
      ++ran;
      return {};
    });
    EXPECT_EQ(s.error(), "poisoned lock: another task failed inside");
  }
  // Once poisoned, with_lock never calls the function.
  EXPECT_EQ(ran, 0);
  auto g = m.lock();
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error(), kPoisonedLock);
  // The mutex itself was released: it can still be taken directly.
  EXPECT_TRUE(m.native().try_lock());
  m.native().unlock();
}

TEST(PoisonableMutex, ExceptionAfterEarlyUnlockDoesNotPoison) {
  PoisonableMutex m;
  try {
    auto g = m.lock();
    ASSERT_TRUE(g.ok());
    // The guard no longer holds the mutex when the exception is thrown, so the exception is not
    // charged to it.
    g->unlock();
    throw std::runtime_error("after release");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.poisoned());
}

TEST(PoisonableMutex, GuardTakenDuringUnwindingPoisonsOnlyForItsOwnException) {
  PoisonableMutex m;
  struct Cleanup {
    PoisonableMutex& m;
    ~Cleanup() {
      // Taken and released while another exception unwinds: not a fault of this hold.
      auto g = m.lock();
      EXPECT_TRUE(g.ok());
    }
  };
  try {
    Cleanup c{m};
    // The exception was already in flight when Cleanup's guard was taken, so it does not count
    // against that guard.
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.poisoned());
}

TEST(PoisonableMutex, WaitReportsPoisoningByAnotherThread) {
  PoisonableMutex m;
  std::condition_variable cv;
  bool ready = false;
  // Held before the worker starts, so the worker only gets in once the wait releases it.
  auto g = m.lock();
  ASSERT_TRUE(g.ok());
  std::thread t([&] {
    (void)with_lock(m, [&]() -> Status {
      ready = true;
      cv.notify_all();
      throw std::runtime_error("worker fault");
    });
  });
  // The wait releases the mutex, so the worker gets in, sets ready and throws. The wait then
  // reacquires the mutex and reports the poisoning instead of success.
  Status s = g->wait(cv, [&] { return ready; });
  g->unlock();
  t.join();
  EXPECT_EQ(s.error(), kPoisonedLock);
}

TEST(PoisonableMutex, WaitForYieldsThePredicateOrTimesOut) {
  PoisonableMutex m;
  std::condition_variable cv;
  bool flag = false;
  std::thread t([&] {
    auto g = m.lock();
    ASSERT_TRUE(g.ok());
    flag = true;
    cv.notify_all();
  });
  auto g = m.lock();
  ASSERT_TRUE(g.ok());
  // wait_for gives true once the predicate holds; the 30 seconds is only an upper bound.
  auto woke = g->wait_for(cv, std::chrono::seconds(30), [&] { return flag; });
  ASSERT_TRUE(woke.ok());
  EXPECT_TRUE(*woke);
  // A predicate that never holds yields false after the timeout, not an error.
  auto timed_out = g->wait_for(cv, std::chrono::milliseconds(1), [] { return false; });
  ASSERT_TRUE(timed_out.ok());
  EXPECT_FALSE(*timed_out);
  g->unlock();
  t.join();
}

}  // namespace
}  // namespace bm::storage
