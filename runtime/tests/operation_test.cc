#include "runtime/operation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "orbpim/result_codes.h"
#include "platform/clock.h"
#include "runtime/auto_lock.h"
#include "runtime/testing/test_thread.h"

namespace orbpim {
namespace {

using test_support::RealMs;
using test_support::TestEvent;
using test_support::TestThread;

struct Task {
  int value = 0;
  std::atomic<int>* destroyed = nullptr;
  ~Task() {
    if (destroyed != nullptr) ++*destroyed;
  }
};

std::unique_ptr<Task> MakeTask(int value, std::atomic<int>* destroyed = nullptr) {
  auto t = std::make_unique<Task>();
  t->value = value;
  t->destroyed = destroyed;
  return t;
}

// Records the values it processes. Item 0 blocks until the gate is set and then writes to
// the object's own memory (what a use after free would hit); item -1 throws.
class Worker final : public CMOSAOperation<Task> {
 public:
  // `gate`: an event that outlives the worker, else the worker's own.
  explicit Worker(TestEvent* gate = nullptr) : gate_(gate != nullptr ? gate : &ownGate_) {}
  ~Worker() override { FinalStop(); }

  HRESULT ProcessTask(Item item) override {
    if (item->value == -1) throw std::runtime_error("task failed");
    if (item->value == 0) {
      blocked.Set();
      gate_->WaitFor();
    }
    CAutoLock lock(cs_);
    seen_.push_back(item->value);
    if (seen_.size() == expected) allSeen.Set();
    return S_OK;
  }

  HRESULT OnIdleTimeout() override {
    CAutoLock lock(cs_);
    idleTicks_.push_back(GetTickCount64());
    if (idleTicks_.size() == 3) allSeen.Set();
    return S_OK;
  }

  std::vector<int> Seen() {
    CAutoLock lock(cs_);
    return seen_;
  }
  std::vector<ULONGLONG> IdleTicks() {
    CAutoLock lock(cs_);
    return idleTicks_;
  }

  using CMOSAOperation::QueueLock;
  using CMOSAOperation::SetIdleTimeout;

  void OpenGate() { gate_->Set(); }

  std::size_t expected = 0;
  TestEvent blocked, allSeen;

 private:
  TestEvent ownGate_;
  TestEvent* gate_;
  CCriticalSection cs_;
  std::vector<int> seen_;
  std::vector<ULONGLONG> idleTicks_;
};

class OperationTest : public ::testing::Test {
 protected:
  void SetUp() override { PlatformSetClockSpeed(20); }

  static HRESULT Post(Worker& w, int value, std::atomic<int>* destroyed = nullptr) {
    auto t = MakeTask(value, destroyed);
    return w.Post(t);
  }
};

TEST_F(OperationTest, ProcessesItemsOneByOneInPostOrder) {
  Worker w;
  w.expected = 4;
  ASSERT_EQ(w.Start(), S_OK);
  ASSERT_EQ(Post(w, 0), S_OK);
  ASSERT_TRUE(w.blocked.WaitFor());
  // Queued while the first one is processed: one event, several items.
  ASSERT_EQ(Post(w, 1), S_OK);
  ASSERT_EQ(Post(w, 2), S_OK);
  ASSERT_EQ(Post(w, 3), S_OK);
  w.OpenGate();
  ASSERT_TRUE(w.allSeen.WaitFor());
  EXPECT_EQ(w.Seen(), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(OperationTest, PostRefusesAnEmptyItemAndKeepsItemsItCannotQueue) {
  Worker w;
  std::unique_ptr<Task> none;
  EXPECT_EQ(w.Post(none), ORB_E_POINTER);

  auto t = MakeTask(1);
  EXPECT_EQ(w.Post(t), ORB_E_NOT_READY) << "never started";
  EXPECT_NE(t, nullptr);

  ASSERT_EQ(w.Start(), S_OK);
  EXPECT_EQ(w.Post(none), ORB_E_POINTER);
  EXPECT_EQ(w.Post(t), S_OK);
  EXPECT_EQ(t, nullptr);
}

TEST_F(OperationTest, PostGivesUpAfter5000msWhileTheQueueLockIsHeld) {
  PlatformSetClockSpeed(50);
  Worker w;
  w.expected = 1;
  ASSERT_EQ(w.Start(), S_OK);
  TestEvent held, release;
  TestThread holder([&] {
    if (SUCCEEDED(w.QueueLock().Acquire(0))) {
      held.Set();
      release.WaitFor();
      w.QueueLock().Release();
    }
  });
  ASSERT_TRUE(held.WaitFor());

  auto t = MakeTask(7);
  ULONGLONG before = GetTickCount64();
  EXPECT_EQ(w.Post(t), ORB_E_TIMEOUT);
  ULONGLONG waited = GetTickCount64() - before;
  EXPECT_GE(waited, 4900u);
  EXPECT_LT(waited, 5000u + RealMs(2000));
  ASSERT_NE(t, nullptr) << "a refused item stays the caller's";
  release.Set();
  holder.Join();

  EXPECT_EQ(w.Post(t), S_OK);
  ASSERT_TRUE(w.allSeen.WaitFor());
  EXPECT_EQ(w.Seen(), (std::vector<int>{7}));
}

TEST_F(OperationTest, CallsOnIdleTimeoutEachTimeTheWaitTimesOut) {
  PlatformSetClockSpeed(100);
  Worker w;
  w.SetIdleTimeout(4000);
  ULONGLONG start = GetTickCount64();
  ASSERT_EQ(w.Start(), S_OK);
  ASSERT_TRUE(w.allSeen.WaitFor());
  w.Stop(RealMs(10000));
  std::vector<ULONGLONG> ticks = w.IdleTicks();
  ASSERT_GE(ticks.size(), 3u);
  EXPECT_GE(ticks[0] - start, 3900u);
  for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - ticks[i - 1], 3900u);
}

TEST_F(OperationTest, AThrowingItemDoesNotEndTheWorker) {
  Worker w;
  w.expected = 1;
  ASSERT_EQ(w.Start(), S_OK);
  ASSERT_EQ(Post(w, -1), S_OK);
  ASSERT_EQ(Post(w, 5), S_OK);
  ASSERT_TRUE(w.allSeen.WaitFor());
  EXPECT_EQ(w.Seen(), (std::vector<int>{5}));
}

// Stop returns on time while ProcessTask is blocked; destroying the worker then waits for the
// thread, which still writes into the worker after Stop has returned (ASan sees a use after
// free if the memory went first).
class StopWhileBlockedTest : public OperationTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(StopWhileBlockedTest, StopReturnsOnTimeAndDestructionWaitsForTheThread) {
  const DWORD timeout = GetParam();
  std::atomic<int> destroyed{0};
  TestEvent gate;
  auto w = std::make_unique<Worker>(&gate);
  ASSERT_EQ(w->Start(), S_OK);
  ASSERT_EQ(Post(*w, 0, &destroyed), S_OK);
  ASSERT_TRUE(w->blocked.WaitFor());

  ULONGLONG before = GetTickCount64();
  EXPECT_EQ(w->Stop(timeout), S_FALSE);
  ULONGLONG waited = GetTickCount64() - before;
  if (timeout != 0) {
    EXPECT_GE(waited, timeout - 50);
  }
  EXPECT_LT(waited, timeout + RealMs(2000));
  EXPECT_TRUE(w->HasThread());

  // The item is set free from another thread while this one is already in the destructor.
  TestThread opener([&] {
    Sleep(2000);
    gate.Set();
  });
  ULONGLONG destroying = GetTickCount64();
  w.reset();
  EXPECT_EQ(destroyed.load(), 1) << "the destructor returned before ProcessTask ended";
  EXPECT_GE(GetTickCount64() - destroying, 1900u);
  opener.Join();
}

INSTANTIATE_TEST_SUITE_P(Timeouts, StopWhileBlockedTest, ::testing::Values(1000u, 0u));

TEST_F(OperationTest, RestartWaitsForTheOldThreadAndRefusesWhileItStillRuns) {
  Worker w;
  w.expected = 2;
  ASSERT_EQ(w.Start(), S_OK);
  ASSERT_EQ(Post(w, 0), S_OK);
  ASSERT_TRUE(w.blocked.WaitFor());
  ASSERT_EQ(w.Stop(1000), S_FALSE);

  // Still blocked after the 10000 ms that Start gives it: no second thread on one object.
  EXPECT_EQ(w.Start(), ORB_E_UNEXPECTED);

  // Ends within those 10000 ms: the restart goes ahead and the new thread takes new items.
  TestThread opener([&] {
    Sleep(1000);
    w.OpenGate();
  });
  EXPECT_EQ(w.Start(), S_OK);
  opener.Join();
  ASSERT_EQ(Post(w, 9), S_OK);
  ASSERT_TRUE(w.allSeen.WaitFor());
  EXPECT_EQ(w.Seen(), (std::vector<int>{0, 9}));
}

TEST_F(OperationTest, ItemsLeftAtDestructionAreFreedUnprocessed) {
  std::atomic<int> destroyed{0};
  {
    Worker w;
    ASSERT_EQ(w.Start(), S_OK);
    ASSERT_EQ(Post(w, 0, &destroyed), S_OK);
    ASSERT_TRUE(w.blocked.WaitFor());
    ASSERT_EQ(Post(w, 1, &destroyed), S_OK);
    ASSERT_EQ(Post(w, 2, &destroyed), S_OK);
    EXPECT_EQ(w.Stop(0), S_FALSE);
    w.OpenGate();
    w.FinalStop();
    EXPECT_EQ(w.Seen(), (std::vector<int>{0}));
    EXPECT_EQ(destroyed.load(), 1);
  }
  EXPECT_EQ(destroyed.load(), 3);
}

TEST_F(OperationTest, QueueLoopWithoutItsEventsEndsAtOnce) {
  Worker w;
  EXPECT_EQ(w.ThreadProc(GetCurrentThreadId()), ORB_E_QUEUE_NO_EVENTS);
}

}  // namespace
}  // namespace orbpim
