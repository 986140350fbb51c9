#include "platform/job_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/clock.h"

namespace {

using platform::JobQueue;

TEST(JobQueue, RunsJobsInOrderOnItsOwnThread) {
  JobQueue queue;
  std::vector<int> ran;  // touched only by the queue's thread until Flush returns
  std::thread::id where;
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(queue.Post([&, i] {
      ran.push_back(i);
      where = std::this_thread::get_id();
    }));
  ASSERT_TRUE(queue.Flush(INFINITE));
  ASSERT_EQ(100u, ran.size());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(i, ran[i]);
  EXPECT_NE(std::this_thread::get_id(), where);
  EXPECT_FALSE(queue.IsCurrentThread());
  bool inside = false;
  queue.Post([&] { inside = queue.IsCurrentThread() && queue.Flush(0); });
  queue.Flush(INFINITE);
  EXPECT_TRUE(inside);
}

TEST(JobQueue, StopRunsWhatIsQueuedThenRefuses) {
  std::atomic<int> ran{0};
  JobQueue queue;
  std::mutex gate;
  gate.lock();  // holds the first job until everything is queued
  queue.Post([&] {
    std::lock_guard<std::mutex> hold(gate);
    ++ran;
  });
  for (int i = 0; i < 10; ++i) queue.Post([&] { ++ran; });
  gate.unlock();
  queue.Stop();
  EXPECT_EQ(11, ran.load());
  EXPECT_FALSE(queue.Post([&] { ++ran; }));
  EXPECT_FALSE(queue.Flush(1000));
  queue.Stop();  // again: nothing left to do
  EXPECT_EQ(11, ran.load());
}

TEST(JobQueue, AJobThatThrowsIsDroppedAndTheNextRuns) {
  JobQueue queue;
  bool after = false;
  queue.Post([] { throw std::runtime_error("dropped"); });
  queue.Post([&] { after = true; });
  ASSERT_TRUE(queue.Flush(INFINITE));
  EXPECT_TRUE(after);
}

TEST(JobQueue, FlushGivesUpAfterItsTimeOut) {
  PlatformSetClockSpeed(100);
  JobQueue queue;
  std::mutex lock;
  std::condition_variable cv;
  bool release = false;
  queue.Post([&] {
    std::unique_lock<std::mutex> hold(lock);
    cv.wait(hold, [&] { return release; });
  });
  EXPECT_FALSE(queue.Flush(2000));
  {
    std::lock_guard<std::mutex> hold(lock);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(queue.Flush(INFINITE));
  PlatformSetClockSpeed(1);
}

// The last owner may let go inside a job, or with the job's captures: the queue's thread
// cannot join itself, and must not touch the object that is gone once the job returns.
TEST(JobQueue, LastOwnerReleasedOnTheQueuesOwnThread) {
  std::mutex lock;
  std::condition_variable cv;
  bool released = false;  // the test let go of its reference
  bool gone = false;      // the owner was destroyed
  struct Owner {
    std::function<void()> onGone;
    JobQueue queue;
    ~Owner() { onGone(); }
  };
  for (int round = 0; round < 20; ++round) {
    released = gone = false;
    auto owner = std::make_shared<Owner>();
    owner->onGone = [&] {
      std::lock_guard<std::mutex> hold(lock);
      gone = true;
      cv.notify_all();
    };
    const bool resetInside = round % 2 == 0;
    owner->queue.Post([&, resetInside, keep = owner]() mutable {
      {
        std::unique_lock<std::mutex> hold(lock);
        cv.wait(hold, [&] { return released; });
      }
      // Stop on the queue's own thread refuses new jobs and returns.
      keep->queue.Stop();
      EXPECT_FALSE(keep->queue.Post([] {}));
      if (resetInside) keep.reset();  // else the capture goes after the job returns
    });
    owner.reset();
    std::unique_lock<std::mutex> hold(lock);
    released = true;
    cv.notify_all();
    cv.wait(hold, [&] { return gone; });
  }
}

}  // namespace
