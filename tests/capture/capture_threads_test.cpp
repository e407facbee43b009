// The capture run on a worker thread, with pause, resume, cancel, stop and a second start coming
// from other threads, as the command layer and the shutdown worker do.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "capture/capture_fixture.hpp"

namespace bm::testing {
namespace {

using namespace std::chrono_literals;

// The TXT a complete "down" run over chat.picture(0, 20) exports; tests that compare chat.txt with
// it check that pauses, a cancel after the end or a refused second start leave the export
// unchanged.
const char* kChatDownTxt =
    "昨天 18:42\nAlice\n早上好\nBob 10:01\n今天有空吗\n10:05\n有空\n下午 3:00 见\nBob\n好\n再见\n";

// The capture runs on worker_ while the test thread calls orch_ directly; the worker's outcome
// comes back through result_, and release_ can hold the worker inside a capture.
class ThreadedRun : public CaptureFixture {
 protected:
  ThreadedRun() {
    // Every virtual sleep also yields a little real time to the other threads.
    clock_->set_real_sleep(200us);
    backend_.set_long_picture(chat.picture(0, 20));
    preset_id_ = preset(0, 100, 2, 2);
  }
  ~ThreadedRun() override {
    // Joining first would hang for good if the worker is still blocked in the hold_before_capture
    // wait.
    release();  // a failed assertion may have left the run held
    if (worker_.joinable())
      worker_.join();
  }

  void start(CaptureOptions o) {
    // o is copied into the lambda, so the caller's options may go out of scope; a failure is
    // reported as its error text, and success as "ok".
    worker_ = std::thread([this, o] {
      auto r = run(o);
      result_.set_value(r.ok() ? std::string("ok") : r.error());
    });
  }
  std::string finish() {
    auto f = result_.get_future();
    // A run that never ends fails the test as "timed out" within 20 s of real time instead of
    // blocking it.
    if (f.wait_for(20s) != std::future_status::ready)
      return "timed out";
    worker_.join();
    return f.get();
  }

  template <class Pred>
  static bool wait_until(Pred pred) {
    // A real-time deadline, separate from the fake clock, so a stuck thread turns the ASSERT_TRUE
    // around this call into a failure.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // True once any progress event has this status and at least min_frames frames; for example,
  // saw("running", 2) waits until two frames are processed.
  bool saw(const char* status, std::int64_t min_frames = 0) {
    for (const auto& p : sink_.progress())
      if (p.status == status && p.frame_count >= min_frames)
        return true;
    return false;
  }
  // Counts the clock's sleeps of 150; the tests use this to tell how many times the paused loop
  // has waited.
  int polls() const { return clock_->count_sleeps(150); }
  // Holds the run before its capture number `call` until release(): a request made from this
  // thread in between lands while the run still has frames to go, however the threads are
  // scheduled.
  void hold_before_capture(int call) {
    // A shared future can be copied into the backend hook and waited on there, while release()
    // sets the single promise.
    auto released = release_.get_future().share();
    backend_.before_capture([call, released](int n) {
      if (n == call)
        released.wait();
    });
  }
  void release() {
    // Setting a promise twice throws, and the destructor calls release() again after a test may
    // already have done so.
    if (!released_)
      release_.set_value();
    released_ = true;
  }

  Chat chat = Chat::standard();
  std::int64_t preset_id_ = 0;
  std::thread worker_;
  std::promise<std::string> result_;
  std::promise<void> release_;
  bool released_ = false;
};

TEST_F(ThreadedRun, PauseAndResumeFromAnotherThread) {
  // Frames 1 and 2 use captures 1 to 3, so the run is held with at least four frames still to go
  // when the pause lands.
  hold_before_capture(4);  // frame 3's first: each frame after a scroll takes two captures
  start(options(preset_id_, "down"));
  ASSERT_TRUE(wait_until([&] { return saw("running", 2); }));
  ASSERT_TRUE(orch_.pause(*storage_, sink_).ok());
  release();
  ASSERT_TRUE(wait_until([&] { return polls() >= 3; })) << "the loop holds while paused";
  // The event count once the loop is paused; three more polls later it must be the same.
  auto frames_while_paused = sink_.progress().size();
  EXPECT_EQ(tasks().at(0).status, "paused");
  ASSERT_TRUE(wait_until([&] { return polls() >= 6; }));
  EXPECT_EQ(sink_.progress().size(), frames_while_paused) << "no frame while paused";
  ASSERT_TRUE(orch_.resume(*storage_, sink_).ok());
  EXPECT_EQ(finish(), "ok");

  EXPECT_EQ(read_file(exports("chat.txt")), kChatDownTxt);
  auto events = sink_.progress();
  // The final event has 6 frames, 11 lines and 14 dedups, matching an undisturbed run.
  EXPECT_EQ(events.back(), ev(events.back().task_id, 6, 11, 14, "completed"));
  // The pause and resume events carry the counters of a processed frame.
  const std::vector<std::vector<std::int64_t>> frames{
      {1, 5, 0}, {2, 7, 3}, {3, 10, 5}, {4, 11, 9}, {5, 11, 14}};
  // Exactly one pause event, and its counters match the state after one of frames 1 to 5, never a
  // state halfway through a frame.
  int pauses = 0;
  for (const auto& p : events) {
    if (p.status == "paused") {
      ++pauses;
      EXPECT_THAT(frames, ::testing::Contains(std::vector<std::int64_t>{p.frame_count, p.line_count,
                                                                        p.dedup_count}));
    }
  }
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(task(events.back().task_id).status, "completed");
}

TEST_F(ThreadedRun, CancelWhilePausedEndsWithinOnePoll) {
  // Capture 2 is frame 2's first, so the pause lands after frame 1.
  hold_before_capture(2);
  start(options(preset_id_, "down"));
  ASSERT_TRUE(wait_until([&] { return saw("running", 1); }));
  ASSERT_TRUE(orch_.pause(*storage_, sink_).ok());
  release();
  ASSERT_TRUE(wait_until([&] { return polls() >= 2; }));
  orch_.request_cancel();
  auto cancelled_at = clock_->elapsed().count();
  EXPECT_EQ(finish(), "ok");
  auto last = sink_.events().back();
  EXPECT_EQ(last.progress.status, "cancelled");
  // Measured in fake-clock time: the cancelled event must come no more than one 150-long poll
  // after the request.
  EXPECT_LE(last.at_ms - cancelled_at, 150);
  EXPECT_EQ(task(last.progress.task_id).status, "cancelled");
  EXPECT_FALSE(orch_.is_running());
}

TEST_F(ThreadedRun, PauseResumeStormThenCancel) {
  auto o = options(preset(0, 100, 2, 100), "down");  // never stops on its own
  start(o);
  ASSERT_TRUE(wait_until([&] { return saw("running", 1); }));
  // Forty pause/resume pairs race with the worker and with a reader of the state getters; every
  // call must succeed.
  std::thread toggler([&] {
    for (int i = 0; i < 40; ++i) {
      EXPECT_TRUE(orch_.pause(*storage_, sink_).ok());
      std::this_thread::sleep_for(200us);
      EXPECT_TRUE(orch_.resume(*storage_, sink_).ok());
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      (void)orch_.is_running();
      (void)orch_.should_cancel();
      (void)orch_.state();
    }
  });
  toggler.join();
  reader.join();
  // The run must still be making progress after the storm before it is cancelled.
  ASSERT_TRUE(wait_until([&] { return saw("running", 5); }));
  orch_.request_cancel();
  EXPECT_EQ(finish(), "ok");
  auto last = sink_.progress().back();
  EXPECT_EQ(last.status, "cancelled");
  EXPECT_EQ(task(last.task_id).status, "cancelled");
  EXPECT_EQ(read_file(exports("chat.txt")), kChatDownTxt);
}

TEST_F(ThreadedRun, StopGracefullyEndsTheRun) {
  std::atomic<bool> inside{false};
  // Capture 2 blocks until should_cancel() is true, so stop_gracefully must raise the cancel flag
  // before it waits; the run then ends at frame 2.
  backend_.before_capture([&](int call) {
    if (call == 2) {
      inside = true;
      wait_until([&] { return orch_.should_cancel(); });
    }
  });
  start(options(preset_id_, "down"));
  ASSERT_TRUE(wait_until([&] { return inside.load(); }));
  EXPECT_TRUE(orch_.stop_gracefully(20000ms));
  EXPECT_FALSE(orch_.is_running());
  EXPECT_EQ(finish(), "ok");
  EXPECT_EQ(sink_.progress().back().status, "cancelled");
  EXPECT_EQ(sink_.progress().back().frame_count, 2);
}

TEST_F(ThreadedRun, StopGracefullyPastItsTimeout) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> inside{false};
  // Here the hook ignores cancellation, so the 50 ms wait runs out while the run is still active.
  backend_.before_capture([&, released](int call) {
    if (call == 2) {
      inside = true;
      released.wait();
    }
  });
  start(options(preset_id_, "down"));
  ASSERT_TRUE(wait_until([&] { return inside.load(); }));
  EXPECT_FALSE(orch_.stop_gracefully(50ms));
  EXPECT_TRUE(orch_.is_running());
  release.set_value();
  // The cancel request outlives the timed-out stop: once released, the run still ends as
  // cancelled.
  EXPECT_EQ(finish(), "ok");
  EXPECT_EQ(sink_.progress().back().status, "cancelled");
  EXPECT_EQ(task(sink_.progress().back().task_id).status, "cancelled");
}

TEST_F(ThreadedRun, TwoStartsAtOnceOnlyOneRuns) {
  std::atomic<int> refused{0};
  // The run that started holds its first capture until the other start is refused, so the two runs
  // surely overlap.
  backend_.before_capture([&](int call) {
    if (call == 1)
      wait_until([&] { return refused.load() == 1; });
  });
  std::promise<void> go;
  auto gate = go.get_future().share();
  std::vector<std::string> results(2);
  std::vector<std::thread> starters;
  for (int i = 0; i < 2; ++i) {
    starters.emplace_back([&, i, gate] {
      // The gate releases both starters together.
      gate.wait();
      auto r = run(options(preset_id_, "down"));
      results[i] = r.ok() ? "ok" : r.error();
      if (!r.ok())
        ++refused;
    });
  }
  go.set_value();
  for (auto& t : starters)
    t.join();
  // One start succeeds and the other gets the error text shown; only one task row is created.
  EXPECT_THAT(results, ::testing::UnorderedElementsAre("ok", "已有采集任务正在进行"));
  EXPECT_EQ(tasks().size(), 1u);
  EXPECT_EQ(read_file(exports("chat.txt")), kChatDownTxt);
}

}  // namespace
}  // namespace bm::testing
