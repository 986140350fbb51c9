/*
 * Tests the wait object and the scope guards around locks, mostly by holding a lock on the test
 * thread and probing it from a second thread. The second thread is needed because these locks are
 * recursive: a probe by the owner would succeed and prove nothing. Probe threads are joined before
 * their results are read, so plain local variables can carry the results back.
 */
#include "runtime/wait_object.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "orbpim/result_codes.h"
#include "platform/clock.h"
#include "runtime/auto_lock.h"
#include "runtime/testing/test_thread.h"

namespace orbpim {
namespace {

using test_support::RealMs;
using test_support::TestEvent;
using test_support::TestThread;

class WaitObjectTest : public ::testing::Test {
 protected:
  void SetUp() override { PlatformSetClockSpeed(50); }

  // What Acquire(timeout) gives on another thread (which releases again what it obtained).
  static HRESULT AcquireElsewhere(CMOSAWaitObject& w, DWORD timeout) {
    // Starts as a failure, so a thread body that never ran cannot pass for a successful acquire.
    HRESULT hr = E_FAIL;
    TestThread t([&] {
      hr = w.Acquire(timeout);
      if (SUCCEEDED(hr)) w.Release();
    });
    t.Join();
    return hr;
  }
};

TEST_F(WaitObjectTest, OwnerAcquiresRecursivelyAndReleasesOncePerAcquire) {
  CMOSAWaitObject w;
  ASSERT_EQ(w.Create(nullptr), S_OK);
  ASSERT_EQ(w.Acquire(0), S_OK);
  ASSERT_EQ(w.Acquire(0), S_OK);

  // Two acquires need two releases: this one takes the count from 2 to 1, so the thread still owns
  // the mutex and others time out.
  EXPECT_EQ(w.Release(), S_OK);
  EXPECT_TRUE(w.IsOwnedByCurrentThread());
  EXPECT_EQ(AcquireElsewhere(w, 0), ORB_E_TIMEOUT);

  EXPECT_EQ(w.Release(), S_OK);
  EXPECT_FALSE(w.IsOwnedByCurrentThread());
  EXPECT_EQ(AcquireElsewhere(w, 0), S_OK);

  EXPECT_EQ(w.Release(), ORB_E_SYSTEM_CALL);
}

TEST_F(WaitObjectTest, SecondThreadTimesOutAfterItsTimeout) {
  CMOSAWaitObject w;
  ASSERT_EQ(w.Create(nullptr), S_OK);
  ASSERT_EQ(w.Acquire(INFINITE), S_OK);
  ULONGLONG before = GetTickCount64();
  EXPECT_EQ(AcquireElsewhere(w, 2000), ORB_E_TIMEOUT);
  // The bound is 100 ms below the requested 2000, so a slightly short measurement does not fail
  // the test.
  EXPECT_GE(GetTickCount64() - before, 1900u);
  EXPECT_EQ(w.Release(), S_OK);
}

TEST_F(WaitObjectTest, ReleaseByAThreadThatDoesNotHoldItFails) {
  CMOSAWaitObject w;
  ASSERT_EQ(w.Create(nullptr), S_OK);
  ASSERT_EQ(w.Acquire(0), S_OK);
  HRESULT hr = E_FAIL;
  TestThread([&] { hr = w.Release(); }).Join();
  EXPECT_EQ(hr, ORB_E_SYSTEM_CALL);
  // The refused release must leave the owner's hold as it was.
  EXPECT_TRUE(w.IsOwnedByCurrentThread());
  EXPECT_EQ(w.Release(), S_OK);
}

TEST_F(WaitObjectTest, EveryCallWithoutAMutexIsNotReady) {
  CMOSAWaitObject w;
  EXPECT_EQ(w.Acquire(0), ORB_E_NOT_READY);
  EXPECT_EQ(w.Release(), ORB_E_NOT_READY);
  EXPECT_EQ(w.Close(), ORB_E_NOT_READY);
  ASSERT_EQ(w.Create(nullptr), S_OK);
  EXPECT_EQ(w.Close(), S_OK);
  EXPECT_EQ(w.Acquire(0), ORB_E_NOT_READY);
}

TEST_F(WaitObjectTest, MutexAbandonedByAnEndedThreadFailsEveryLaterAcquire) {
  CMOSAWaitObject w;
  ASSERT_EQ(w.Create(nullptr), S_OK);
  HRESULT held = E_FAIL;
  TestThread([&] { held = w.Acquire(0); }).Join();  // ends without Release
  ASSERT_EQ(held, S_OK);

  EXPECT_EQ(w.Acquire(1000), ORB_E_SYSTEM_CALL);
  EXPECT_FALSE(w.IsOwnedByCurrentThread());
  // Win32 reports an abandoned mutex to one waiter and makes that waiter the owner, so a second
  // try is needed to show that the object keeps failing.
  EXPECT_EQ(w.Acquire(1000), ORB_E_SYSTEM_CALL);
  EXPECT_EQ(AcquireElsewhere(w, 1000), ORB_E_SYSTEM_CALL);

  ASSERT_EQ(w.Create(nullptr), S_OK);  // a fresh mutex works again
  EXPECT_EQ(w.Acquire(0), S_OK);
  EXPECT_EQ(w.Release(), S_OK);
}

TEST_F(WaitObjectTest, ObjectsOfOneNameShareTheirMutex) {
  // Named mutexes are shared with other processes too: a name of this run only.
  std::random_device rd;
  std::u16string name = u"orb-wait-object-test-";
  // The digits and the dash are ASCII, so widening them one by one is enough: 17 and 4 would
  // append 17-4.
  for (char c : std::to_string(rd()) + "-" + std::to_string(rd())) name += char16_t(c);

  CMOSAWaitObject a, b;
  ASSERT_EQ(a.Create(name.c_str()), S_OK);
  ASSERT_EQ(b.Create(name.c_str()), S_OK);
  ASSERT_EQ(a.Acquire(0), S_OK);
  // b has acquired nothing itself, so the time-out shows that the hold taken through a counts for
  // b too.
  EXPECT_EQ(AcquireElsewhere(b, 100), ORB_E_TIMEOUT);
  ASSERT_EQ(a.Release(), S_OK);
  EXPECT_EQ(AcquireElsewhere(b, 100), S_OK);
}

TEST_F(WaitObjectTest, AutoWaitReleasesOnlyWhatItsWaitObtained) {
  CMOSAWaitObject w;
  ASSERT_EQ(w.Create(nullptr), S_OK);
  ASSERT_EQ(w.Acquire(0), S_OK);  // an outer hold of this thread
  { CMOSAAutoWait never_waited(&w); }
  EXPECT_TRUE(w.IsOwnedByCurrentThread()) << "an auto-wait that never waited gave back a hold";
  {
    CMOSAAutoWait inner(&w);
    // The count goes from 1 to 2 here and back to 1 at the end of the block, which leaves the
    // outer hold in place.
    EXPECT_EQ(inner.Wait(0), S_OK);  // recursive
  }
  EXPECT_TRUE(w.IsOwnedByCurrentThread());
  ASSERT_EQ(w.Release(), S_OK);
  EXPECT_FALSE(w.IsOwnedByCurrentThread());
}

TEST_F(WaitObjectTest, AutoWaitHandsItsHoldOnByMove) {
  CMOSAWaitObject w;
  ASSERT_EQ(w.Create(nullptr), S_OK);
  // Declared outside the block so that it outlives first, whose destructor must release nothing
  // after the move.
  CMOSAAutoWait second(nullptr);
  {
    CMOSAAutoWait first(&w);
    ASSERT_EQ(first.Wait(0), S_OK);
    second = std::move(first);
    EXPECT_FALSE(first.Holds());
  }
  EXPECT_TRUE(w.IsOwnedByCurrentThread());
  {
    CMOSAAutoWait last(std::move(second));
    EXPECT_TRUE(last.Holds());
  }
  EXPECT_FALSE(w.IsOwnedByCurrentThread());
  EXPECT_EQ(AcquireElsewhere(w, 0), S_OK);
}

TEST_F(WaitObjectTest, AutoWaitThatFailsForgetsItsObject) {
  CMOSAWaitObject w;
  ASSERT_EQ(w.Create(nullptr), S_OK);
  TestEvent held, done;
  TestThread owner([&] {
    w.Acquire(0);
    held.Set();
    done.WaitFor();
    w.Release();
  });
  // Without this wait the test thread could reach the mutex before the owner does, and Wait(0)
  // would succeed.
  ASSERT_TRUE(held.WaitFor());
  {
    CMOSAAutoWait a(&w);
    EXPECT_EQ(a.Wait(0), ORB_E_TIMEOUT);
    EXPECT_FALSE(a.Holds());
    EXPECT_EQ(a.Wait(0), ORB_E_SYSTEM_CALL);  // nothing left to wait for
  }
  // Set comes before Join because the owner releases and ends only after its wait for this event
  // is over.
  done.Set();
  owner.Join();

  CMOSAAutoWait none(nullptr);
  EXPECT_EQ(none.Wait(0), ORB_E_SYSTEM_CALL);
}

TEST_F(WaitObjectTest, AutoLockUnlockLeavesOnceAndEarly) {
  CCriticalSection cs;
  auto free_elsewhere = [&] {
    bool entered = false;
    TestThread([&] {
      entered = TryEnterCriticalSection(cs.get()) != FALSE_;
      if (entered) LeaveCriticalSection(cs.get());
    }).Join();
    return entered;
  };
  {
    CAutoLock outer(cs);
    {
      CAutoLock inner(cs);
      inner.Unlock();
      EXPECT_FALSE(free_elsewhere()) << "Unlock left the outer hold";
    }  // destructor after Unlock must leave nothing
    EXPECT_FALSE(free_elsewhere());
    // Takes the last hold from 1 to 0 before the scope ends, so the destructor has nothing left to
    // leave.
    outer.Unlock();
    EXPECT_TRUE(free_elsewhere());
  }
  EXPECT_TRUE(free_elsewhere());
  CAutoLock null_lock(nullptr);
  null_lock.Unlock();
}

}  // namespace
}  // namespace orbpim
