/*
 * Tests the Win32-style synchronisation layer: events, mutexes, critical sections, threads, waits,
 * interlocked helpers and the per-thread last error. The fixture runs the clock at 50 times real
 * speed, so time-outs are given in clock milliseconds and cost little real time. A typical test
 * creates objects through small helpers that return owning handles, brings a second thread to a
 * known state through an event or a short sleep, then checks the wait result and what the wait
 * took from the object. Zero-time-out waits serve as probes of state, but a successful probe
 * itself takes an auto-reset event or a mutex level, so the order of the checks matters.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "testing/wait.h"

namespace {

// Clock milliseconds at the speed the tests run (50): long enough never to run out unless
// something is wrong (10 s real), and short for waits that are meant to time out (10 ms).
constexpr DWORD kPatient = 500000;
constexpr DWORD kBrief = 500;

using Handle = platform::UniqueHandle;

// Makes an unnamed event, so tests cannot meet each other's objects by name. With `manual` false a
// successful wait resets it. The returned handle owns the event and closes it at the end of the
// scope.
Handle NewEvent(bool manual, bool set = false) {
  return Handle(CreateEventW(nullptr, manual, set, nullptr));
}
// With `owned` true the calling thread starts out holding one level, which it must release itself.
Handle NewMutex(bool owned = false) { return Handle(CreateMutexW(nullptr, owned, nullptr)); }

// Runs `fn` on a std::thread and joins it.
void OnOtherThread(const std::function<void()>& fn) { std::thread(fn).join(); }

// Speeds up the clock for the test body and puts it back to 1 afterwards, so tests outside this
// fixture run at normal speed.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override { PlatformSetClockSpeed(50); }
  void TearDown() override { PlatformSetClockSpeed(1); }
};

TEST_F(SyncTest, ManualResetEventReleasesEveryWaiterAndStaysSet) {
  Handle ev = NewEvent(true);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (WaitForSingleObject(ev.get(), kPatient) == WAIT_OBJECT_0) ++released;
    });
  }
  // Gives the waiters time to block before the set. A waiter that comes late still passes, because
  // the event stays set.
  Sleep(kBrief);
  ULONGLONG setAt = GetTickCount64();
  ASSERT_EQ(SetEvent(ev.get()), TRUE_);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released, 4);
  // Woken by the set, not by a last look when their time-out ran out.
  EXPECT_LT(GetTickCount64() - setAt, kPatient / 2);
  EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_OBJECT_0);
  // A manual-reset event is cleared by this call and not by the waits above; the next probe then
  // times out.
  ASSERT_EQ(ResetEvent(ev.get()), TRUE_);
  EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_TIMEOUT);
}

TEST_F(SyncTest, AutoResetEventReleasesExactlyOneWaiterPerSet) {
  constexpr int kWaiters = 4;
  Handle ev = NewEvent(false);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      if (WaitForSingleObject(ev.get(), kPatient) == WAIT_OBJECT_0) ++released;
    });
  }
  Sleep(5 * kBrief);  // lets the waiters block, so one set could reach them all
  for (int round = 1; round <= kWaiters; ++round) {
    ASSERT_EQ(SetEvent(ev.get()), TRUE_);
    // Reaching `round` proves that one waiter woke. The sleep after it gives a wrongly woken
    // second waiter time to count itself, so in round 2 the counter must go from 1 to 2 and still
    // be 2 afterwards.
    ASSERT_TRUE(orbtest::WaitUntil([&] { return released >= round; }, kPatient))
        << "round " << round;
    Sleep(kBrief);
    EXPECT_EQ(released, round);
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_TIMEOUT);  // taken, so reset
  }
  for (auto& t : waiters) t.join();
}

TEST_F(SyncTest, WaitAnyTakesOnlyTheLowestSignalledObject) {
  Handle ev[4] = {NewEvent(false), NewEvent(false), NewEvent(false), NewEvent(false)};
  HANDLE hs[4] = {ev[0].get(), ev[1].get(), ev[2].get(), ev[3].get()};
  // Set in the opposite order to the array, so the result shows that the index decides and not
  // which event was set first.
  SetEvent(hs[3]);
  SetEvent(hs[1]);
  EXPECT_EQ(WaitForMultipleObjects(4, hs, FALSE_, 0), WAIT_OBJECT_0 + 1);
  // Index 3 is still signalled, which shows that the first wait reset index 1 alone. After this
  // wait both are used up and the third call times out.
  EXPECT_EQ(WaitForMultipleObjects(4, hs, FALSE_, 0), WAIT_OBJECT_0 + 3);
  EXPECT_EQ(WaitForMultipleObjects(4, hs, FALSE_, kBrief), WAIT_TIMEOUT);
}

TEST_F(SyncTest, WaitAnyLeavesAMutexAloneWhenALaterObjectWins) {
  Handle m = NewMutex();
  Handle manual = NewEvent(true, true);
  HANDLE hs[2] = {m.get(), manual.get()};
  Handle held = NewEvent(true), done = NewEvent(true);
  // The mutex has to be held by another thread: a mutex is recursive, so a wait by its owner would
  // succeed at once. `held` tells the test that ownership is taken, and `done` lets the owner go.
  std::thread owner([&] {
    WaitForSingleObject(m.get(), 0);
    SetEvent(held.get());
    WaitForSingleObject(done.get(), kPatient);
    ReleaseMutex(m.get());
  });
  ASSERT_EQ(WaitForSingleObject(held.get(), kPatient), WAIT_OBJECT_0);
  // Index 0 is owned elsewhere and cannot be taken, so the scan goes on to the set event at index
  // 1.
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE_, 0), WAIT_OBJECT_0 + 1);
  SetEvent(done.get());
  owner.join();
  // Now the mutex is free and wins as the lower index; the event stays set.
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE_, 0), WAIT_OBJECT_0);
  EXPECT_EQ(ReleaseMutex(m.get()), TRUE_);
  // The second release fails because just one level was taken. Had the earlier wait, which the
  // event won, also taken the mutex, this call would succeed.
  EXPECT_EQ(ReleaseMutex(m.get()), FALSE_);
  EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_OBJECT_0);
}

TEST_F(SyncTest, WaitAllTakesNothingUntilEveryObjectIsSignalled) {
  // Both are auto-reset and `a` starts set, so a wait that took objects one at a time would lose
  // `a` when it found `b` unset.
  Handle a = NewEvent(false, true), b = NewEvent(false);
  HANDLE hs[2] = {a.get(), b.get()};
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE_, kBrief), WAIT_TIMEOUT);
  SetEvent(b.get());
  // `a` must still be set from before: the failed wait did not take it.
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE_, 0), WAIT_OBJECT_0);
  // Wait-any finds nothing, so the successful wait-all reset both events together.
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE_, 0), WAIT_TIMEOUT);
}

TEST_F(SyncTest, WaitAllGetsAMutexOnceItsOwnerReleasesIt) {
  Handle m = NewMutex();
  Handle ev = NewEvent(false, true);
  HANDLE hs[2] = {ev.get(), m.get()};
  Handle held = NewEvent(true), release = NewEvent(true);
  // Holds the mutex from a second thread until `release` is set, so the first wait-all sees one
  // object ready and one not.
  std::thread owner([&] {
    WaitForSingleObject(m.get(), 0);
    SetEvent(held.get());
    WaitForSingleObject(release.get(), kPatient);
    ReleaseMutex(m.get());
  });
  ASSERT_EQ(WaitForSingleObject(held.get(), kPatient), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE_, kBrief), WAIT_TIMEOUT);
  SetEvent(release.get());
  // May block until the owner has released. It can succeed only if the timed-out wait before it
  // left `ev` set, since nothing sets that event again.
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE_, kPatient), WAIT_OBJECT_0);
  owner.join();
  EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_TIMEOUT);
  // Success shows that wait-all made this thread the mutex's owner.
  EXPECT_EQ(ReleaseMutex(m.get()), TRUE_);
}

TEST_F(SyncTest, BadWaitArgumentsFail) {
  Handle ev = NewEvent(true, true);
  // Kept as a raw handle because the test closes it by hand and uses the dead value later. The
  // test opens no further handle after the close, so that value is not given to a new object
  // meanwhile.
  HANDLE closed = CreateEventW(nullptr, TRUE_, TRUE_, nullptr);
  CloseHandle(closed);
  // The event is set and manual-reset, so a call that accepted these arguments would return
  // success and not a time-out.
  HANDLE same[2] = {ev.get(), ev.get()};
  // One handle more than a single wait accepts.
  std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, ev.get());
  const struct {
    const char* what;
    std::function<DWORD()> wait;
    DWORD error;
  } cases[] = {
      {"null handle", [] { return WaitForSingleObject(nullptr, 0); }, ERROR_INVALID_HANDLE},
      {"closed handle", [&] { return WaitForSingleObject(closed, 0); }, ERROR_INVALID_HANDLE},
      {"made-up handle", [] { return WaitForSingleObject(reinterpret_cast<HANDLE>(0x7777770), 0); },
       ERROR_INVALID_HANDLE},
      {"no handles", [&] { return WaitForMultipleObjects(0, same, FALSE_, 0); },
       ERROR_INVALID_PARAMETER},
      {"too many", [&] { return WaitForMultipleObjects(many.size(), many.data(), FALSE_, 0); },
       ERROR_INVALID_PARAMETER},
      {"wait-all twice on one object", [&] { return WaitForMultipleObjects(2, same, TRUE_, 0); },
       ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    // Clears the code left by the previous case, which could otherwise make this one pass.
    SetLastError(0);
    EXPECT_EQ(c.wait(), WAIT_FAILED) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // Wait-any may name one object twice.
  EXPECT_EQ(WaitForMultipleObjects(2, same, FALSE_, 0), WAIT_OBJECT_0);
  EXPECT_EQ(CloseHandle(closed), FALSE_);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(SyncTest, FunctionsRefuseHandlesOfTheWrongKind) {
  Handle ev = NewEvent(true), m = NewMutex();
  DWORD code = 0;
  // Starts from a clean code, so the check after the first call sees what SetEvent itself stored.
  SetLastError(0);
  EXPECT_EQ(SetEvent(m.get()), FALSE_);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(ResetEvent(m.get()), FALSE_);
  EXPECT_EQ(ReleaseMutex(ev.get()), FALSE_);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GetExitCodeThread(ev.get(), &code), FALSE_);
}

TEST_F(SyncTest, TimeOutsRunOnTheClock) {
  // None of these events is set during the test, so wait-any and wait-all can both end only by
  // time-out.
  Handle ev[3] = {NewEvent(true), NewEvent(true), NewEvent(true)};
  HANDLE hs[3] = {ev[0].get(), ev[1].get(), ev[2].get()};
  const struct {
    const char* what;
    std::function<DWORD()> wait;
  } cases[] = {
      {"single", [&] { return WaitForSingleObject(hs[0], 10000); }},
      {"any", [&] { return WaitForMultipleObjects(3, hs, FALSE_, 10000); }},
      {"all", [&] { return WaitForMultipleObjects(3, hs, TRUE_, 10000); }},
      {"sleep",
       [] {
         // Sleep returns nothing, so the lambda supplies the result that the shared loop expects.
         Sleep(10000);
         return WAIT_TIMEOUT;
       }},
  };
  for (const auto& c : cases) {
    auto realStart = std::chrono::steady_clock::now();
    ULONGLONG tickStart = GetTickCount64();
    EXPECT_EQ(c.wait(), WAIT_TIMEOUT) << c.what;
    // Accepts one tick less than the 10000 asked for, so rounding at either end does not fail the
    // test.
    EXPECT_GE(GetTickCount64() - tickStart, 9999u) << c.what;
    // 200 ms at speed 50; 10 s would mean the wait ignored the clock's speed.
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(5)) << c.what;
  }
}

// Shared between a test and the thread it starts. The gate is borrowed from the test, and `seenId`
// may be read once the thread handle is signalled.
struct ThreadProbe {
  HANDLE gate;
  DWORD seenId = 0;
};

// Stays alive until the gate is set, which gives the test a stretch in which the thread is surely
// running. The probe lives on the test's stack, so the test must wait for this thread before it
// returns.
DWORD ProbeThread(void* param) {
  auto* probe = static_cast<ThreadProbe*>(param);
  probe->seenId = GetCurrentThreadId();
  WaitForSingleObject(probe->gate, kPatient);
  return 42;
}

TEST_F(SyncTest, ThreadHandleIsSignalledWithTheExitCodeWhenTheFunctionReturns) {
  Handle gate = NewEvent(true);
  ThreadProbe probe{gate.get()};
  DWORD id = 0;
  Handle thread(CreateThread(nullptr, 0, ProbeThread, &probe, 0, &id));
  ASSERT_NE(thread, nullptr);
  DWORD code = 0;
  // The thread is still held at the gate, so the call succeeds but reports STILL_ACTIVE in place
  // of a real exit code.
  ASSERT_EQ(GetExitCodeThread(thread.get(), &code), TRUE_);
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(thread.get(), kBrief), WAIT_TIMEOUT);
  SetEvent(gate.get());
  // Must come before the exit code and `seenId` are read: the signalled handle is what shows that
  // the thread has finished writing them.
  ASSERT_EQ(WaitForSingleObject(thread.get(), kPatient), WAIT_OBJECT_0);
  ASSERT_EQ(GetExitCodeThread(thread.get(), &code), TRUE_);
  EXPECT_EQ(code, 42u);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(probe.seenId, id);
  EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_OBJECT_0);  // stays signalled
}

// Takes the event handle itself as its parameter. The sleep leaves the creator time to close the
// thread handle before the event is set.
DWORD SetEventThread(void* param) {
  Sleep(kBrief);
  SetEvent(static_cast<HANDLE>(param));
  return 0;
}

TEST_F(SyncTest, ThreadRunsOnAfterItsHandleIsClosed) {
  Handle done = NewEvent(true);
  HANDLE thread = CreateThread(nullptr, 64 * 1024, SetEventThread, done.get(), 0, nullptr);
  ASSERT_NE(thread, nullptr);
  // Closing the handle gives up the creator's reference and does not stop the thread; the event it
  // sets later is the proof.
  EXPECT_EQ(CloseHandle(thread), TRUE_);
  EXPECT_EQ(WaitForSingleObject(done.get(), kPatient), WAIT_OBJECT_0);
}

TEST_F(SyncTest, CreateThreadRefusesBadArguments) {
  SetLastError(0);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(CreateThread(nullptr, 0, SetEventThread, nullptr, 4 /*suspended*/, nullptr), nullptr);
}

// Ends while holding two levels, so the tests can see whether both are dropped when the thread
// dies.
DWORD TakeMutexTwiceAndEnd(void* param) {
  WaitForSingleObject(param, 0);
  WaitForSingleObject(param, 0);
  return 0;
}

TEST_F(SyncTest, MutexOfAnEndedThreadIsAbandonedToTheNextWaiter) {
  // Covers threads started through this API and plain std::threads, since abandonment has to work
  // however the owner was started.
  const struct {
    const char* how;
    std::function<void(HANDLE)> runAndEnd;  // returns once the thread has ended
  } cases[] = {
      {"CreateThread",
       [](HANDLE m) {
         Handle t(CreateThread(nullptr, 0, TakeMutexTwiceAndEnd, m, 0, nullptr));
         ASSERT_NE(t, nullptr);
         ASSERT_EQ(WaitForSingleObject(t.get(), kPatient), WAIT_OBJECT_0);
       }},
      {"std::thread", [](HANDLE m) { OnOtherThread([m] { TakeMutexTwiceAndEnd(m); }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Handle m = NewMutex();
    Handle unset = NewEvent(true);
    c.runAndEnd(m.get());
    // The mutex sits at index 1 behind an unset event, so the result must carry the index:
    // WAIT_ABANDONED_0 + 1.
    HANDLE hs[2] = {unset.get(), m.get()};
    // Already abandoned when the thread is seen to have ended, so no waiting is needed.
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE_, 0), WAIT_ABANDONED_0 + 1);
    // The waiter owns it now, once, and later waiters find a plain mutex.
    EXPECT_EQ(ReleaseMutex(m.get()), TRUE_);
    // Fails because the dead thread's two levels were not handed on; the new owner holds one.
    EXPECT_EQ(ReleaseMutex(m.get()), FALSE_);
    // Must get WAIT_OBJECT_0: the abandoned state was reported once, to the first waiter, and is
    // gone.
    OnOtherThread([&] {
      EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_OBJECT_0);
      ReleaseMutex(m.get());
    });
  }
}

TEST_F(SyncTest, MutexIsRecursiveAndOnlyItsOwnerReleasesIt) {
  // Created already owned, which is the first level; the wait below adds the second.
  Handle m = NewMutex(true);
  ASSERT_EQ(WaitForSingleObject(m.get(), 0), WAIT_OBJECT_0);  // second level
  // Ownership belongs to a thread, so refusal can be tested only from another one.
  OnOtherThread([&] {
    SetLastError(0);
    EXPECT_EQ(ReleaseMutex(m.get()), FALSE_);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    EXPECT_EQ(WaitForSingleObject(m.get(), kBrief), WAIT_TIMEOUT);
  });
  // Goes from two levels to one, so the mutex is still closed to others; the release after the
  // next check frees it.
  EXPECT_EQ(ReleaseMutex(m.get()), TRUE_);
  OnOtherThread(
      [&] { EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_TIMEOUT); });  // one level left
  EXPECT_EQ(ReleaseMutex(m.get()), TRUE_);
  SetLastError(0);
  EXPECT_EQ(ReleaseMutex(m.get()), FALSE_);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  OnOtherThread([&] {
    EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(ReleaseMutex(m.get()), TRUE_);
  });
}

TEST_F(SyncTest, MutexAndCriticalSectionExcludeEachOther) {
  constexpr int kThreads = 4, kRounds = 300;
  Handle m = NewMutex();
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  long underMutex = 0, underSection = 0;  // plain data: a race shows as a lost update or in TSan
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        // ASSERT leaves just this thread's lambda. The lost rounds then show up in the totals
        // checked after the joins.
        ASSERT_EQ(WaitForSingleObject(m.get(), kPatient), WAIT_OBJECT_0);
        ++underMutex;
        ReleaseMutex(m.get());
        // Entered twice and left twice in each round, so recursion is also tried under contention.
        // Other threads can get in only after the second leave.
        EnterCriticalSection(&cs);
        EnterCriticalSection(&cs);
        ++underSection;
        LeaveCriticalSection(&cs);
        LeaveCriticalSection(&cs);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Comes after the joins, because no thread may be using the section when it is deleted.
  DeleteCriticalSection(&cs);
  EXPECT_EQ(underMutex, kThreads * kRounds);
  EXPECT_EQ(underSection, kThreads * kRounds);
}

TEST_F(SyncTest, CriticalSectionIsRecursiveForItsOwner) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  // A try by the owner succeeds and adds a level, so the count is 2 after one enter and one try.
  EXPECT_EQ(TryEnterCriticalSection(&cs), TRUE_);
  EXPECT_EQ(cs.ownerThreadId, GetCurrentThreadId());
  EXPECT_EQ(cs.recursionCount, 2);
  LeaveCriticalSection(&cs);
  OnOtherThread([&] {
    EXPECT_EQ(TryEnterCriticalSection(&cs), FALSE_);
    LeaveCriticalSection(&cs);  // not the owner: ignored
  });
  // Drops the last level, so the try from another thread below must now succeed.
  LeaveCriticalSection(&cs);
  OnOtherThread([&] {
    ASSERT_EQ(TryEnterCriticalSection(&cs), TRUE_);
    LeaveCriticalSection(&cs);
  });
  DeleteCriticalSection(&cs);
}

TEST_F(SyncTest, NamedEventIsOneObjectPerName) {
  const char16_t* name = u"Local\\orb-sync-test-event";
  // Plants an old error. Reading 0 after the create shows that making a new object clears it,
  // which lets callers tell new from ERROR_ALREADY_EXISTS.
  SetLastError(ERROR_ACCESS_DENIED);
  Handle first(CreateEventW(nullptr, FALSE_, FALSE_, name));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  // A second create gets the same object; its own arguments no longer matter.
  Handle second(CreateEventW(nullptr, TRUE_, TRUE_, name));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_NE(first.get(), second.get());
  // The second create asked for a set event, yet the object is unset, as the first create made it.
  EXPECT_EQ(WaitForSingleObject(second.get(), 0), WAIT_TIMEOUT);
  SetEvent(first.get());
  Handle opened(OpenEventW(0, FALSE_, name));
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(WaitForSingleObject(opened.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(second.get(), 0), WAIT_TIMEOUT);  // auto-reset, taken once

  SetLastError(0);
  // Events and mutexes share one set of names, so a mutex cannot be created under a name that an
  // event holds.
  EXPECT_EQ(CreateMutexW(nullptr, FALSE_, name), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(OpenMutexW(0, FALSE_, name), nullptr);

  // All three handles must go, since the object and its name last as long as one of them is open.
  first.reset();
  second.reset();
  opened.reset();
  // With the last handle gone the name is free again.
  SetLastError(0);
  EXPECT_EQ(OpenEventW(0, FALSE_, name), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  Handle again(CreateEventW(nullptr, TRUE_, FALSE_, name));
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(OpenEventW(0, FALSE_, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(SyncTest, WaitKeepsItsObjectAfterTheHandleIsClosed) {
  const char16_t* name = u"orb-sync-test-closed-while-waiting";
  // The waiter may, rarely, not have begun waiting when the handle is closed; then its
  // wait fails at once and the round proves nothing, so a few rounds are allowed.
  bool proved = false;
  for (int round = 0; round < 5 && !proved; ++round) {
    HANDLE waited = CreateEventW(nullptr, TRUE_, FALSE_, name);
    // A second handle to the same event, so it can still be set after `waited` is closed.
    Handle other(OpenEventW(0, FALSE_, name));
    DWORD result = 0;
    std::thread waiter([&] { result = WaitForSingleObject(waited, kPatient); });
    Sleep(5 * kBrief);
    CloseHandle(waited);
    SetEvent(other.get());
    // Makes `result` ready to read, as the waiter writes it without a lock.
    waiter.join();
    if (result == WAIT_FAILED) continue;
    EXPECT_EQ(result, WAIT_OBJECT_0);
    proved = true;
  }
  EXPECT_TRUE(proved);
}

TEST_F(SyncTest, ThreadIdsAreNonZeroAndUniqueAmongLivingThreads) {
  constexpr int kThreads = 8;
  // Sized before the threads start: each writes its own slot, so no lock is needed and the vector
  // does not move.
  std::vector<DWORD> ids(kThreads);
  std::latch allKnown(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ids[i] = GetCurrentThreadId();
      EXPECT_EQ(GetCurrentThreadId(), ids[i]);
      // Holds each thread until the last has stored its id. Without this an ended thread's id
      // could be given out again, and a duplicate would prove nothing.
      allKnown.arrive_and_wait();  // all alive at once
    });
  }
  for (auto& t : threads) t.join();
  // Adds the test's own thread, so nine ids must differ.
  ids.push_back(GetCurrentThreadId());
  std::set<DWORD> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size());
  EXPECT_EQ(distinct.count(0), 0u);
}

TEST_F(SyncTest, LastErrorBelongsToEachThread) {
  SetLastError(ERROR_NOT_OWNER);
  // A new thread starts at 0 and not with its creator's code, and what it stores does not reach
  // the creator.
  OnOtherThread([] {
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  });
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
}

TEST_F(SyncTest, InterlockedHelpersReturnWhatCallersCompareAgainst) {
  volatile LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);            // the old value
  // The arguments are target, new value, expected value. The old value comes back in both cases,
  // so a caller knows the swap happened when the result equals what it expected.
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 7), 9);  // no match: unchanged
  EXPECT_EQ(v, 9);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);  // match: swapped
  EXPECT_EQ(v, 1);

  // Four threads add 1000 each; an increment that was not atomic would tend to end below 4000.
  volatile LONG count = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < 1000; ++r) InterlockedIncrement(&count);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, 4000);
}

// The last-error text belongs to its code, in either of its forms, and to its thread.
TEST(LastErrorText, BelongsToItsCodeAndThread) {
  platform::SetLastErrorText(ERROR_BADDB, "the hive /r/HKEY_CLASSES_ROOT.json is damaged");
  EXPECT_EQ(platform::LastErrorText(ERROR_BADDB), "the hive /r/HKEY_CLASSES_ROOT.json is damaged");
  // A Win32 code and the HRESULT made from it find the same text, so callers may pass whichever
  // form they hold.
  EXPECT_EQ(platform::LastErrorText(HRESULT_FROM_WIN32(ERROR_BADDB)),
            platform::LastErrorText(ERROR_BADDB));
  EXPECT_EQ(platform::LastErrorText(ERROR_ACCESS_DENIED), "");
  EXPECT_EQ(platform::LastErrorText(S_OK), "");

  char16_t small[8];
  // The buffer holds 8 units, so 7 characters and a NUL are written. The return value is the size
  // needed, 45 characters plus the NUL, and so tells the caller that the text was cut.
  const DWORD needed = PlatformGetLastErrorText(HRESULT_FROM_WIN32(ERROR_BADDB), small, 8);
  EXPECT_EQ(needed, 46u);  // the whole text with its NUL
  EXPECT_EQ(std::u16string(small), u"the hiv");
  // A null buffer of size 0 asks for the size alone.
  EXPECT_EQ(PlatformGetLastErrorText(ERROR_BADDB, nullptr, 0), needed);
  EXPECT_EQ(PlatformGetLastErrorText(ERROR_TIMEOUT, small, 8), 0u);

  std::thread([] { EXPECT_EQ(platform::LastErrorText(ERROR_BADDB), ""); }).join();
  // A thread keeps one text at a time: storing this one drops the text for ERROR_BADDB, and
  // storing null below leaves none.
  PlatformSetLastErrorText(E_INVALIDARG, u"line 3: expected '{'");
  EXPECT_EQ(platform::LastErrorText(ERROR_BADDB), "");
  EXPECT_EQ(platform::LastErrorText(E_INVALIDARG), "line 3: expected '{'");
  PlatformSetLastErrorText(E_INVALIDARG, nullptr);
  EXPECT_EQ(platform::LastErrorText(E_INVALIDARG), "");
}

}  // namespace
