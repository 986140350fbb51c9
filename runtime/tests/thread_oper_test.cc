#include "runtime/thread_oper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "runtime/auto_lock.h"
#include "runtime/testing/test_thread.h"

namespace orbpim {
namespace {

using test_support::RealMs;

// A plain thread that records what ran on it and waits for its quit event.
class Recording final : public CMOSAThreadOper {
 public:
  ~Recording() override { FinalStop(); }

  HRESULT OnThreadStart(DWORD id) override { return Note("start", id); }
  HRESULT OnThreadExit(DWORD id) override { return Note("exit", id); }
  HRESULT ThreadProc(DWORD id) override {
    Note("proc", id);
    if (stopFromInside) insideStop = Stop(kInsideStopTimeout);
    WaitForSingleObject(QuitEvent(), RealMs(10000));
    return S_OK;
  }

  std::vector<std::string> Calls() {
    CAutoLock lock(cs_);
    return calls_;
  }

  // Long enough (3 s real) that a Stop waiting for its own thread cannot go unnoticed.
  const DWORD kInsideStopTimeout = RealMs(3000);
  bool stopFromInside = false;
  HRESULT insideStop = E_FAIL;  // written on the thread, read after it ended

 private:
  HRESULT Note(const char* what, DWORD id) {
    CAutoLock lock(cs_);
    calls_.push_back(what);
    if (id != GetCurrentThreadId()) calls_.push_back("wrong id");
    return S_OK;
  }

  CCriticalSection cs_;
  std::vector<std::string> calls_;
};

class ThreadOperTest : public ::testing::Test {
 protected:
  void SetUp() override { PlatformSetClockSpeed(50); }
};

TEST_F(ThreadOperTest, RunsStartProcExitInOrderOnItsOwnThread) {
  Recording r;
  EXPECT_EQ(r.Stop(1000), S_OK) << "stopping an idle object";
  ASSERT_EQ(r.Start(), S_OK);
  EXPECT_NE(r.ThreadId(), 0u);
  EXPECT_NE(r.ThreadId(), GetCurrentThreadId());
  EXPECT_EQ(r.Stop(RealMs(10000)), S_OK);
  EXPECT_FALSE(r.HasThread());
  EXPECT_EQ(r.Calls(), (std::vector<std::string>{"start", "proc", "exit"}));
}

TEST_F(ThreadOperTest, StartStopsTheRunningThreadFirst) {
  Recording r;
  ASSERT_EQ(r.Start(), S_OK);
  ASSERT_EQ(r.Start(), S_OK);
  EXPECT_EQ(r.Stop(RealMs(10000)), S_OK);
  EXPECT_EQ(r.Calls(),
            (std::vector<std::string>{"start", "proc", "exit", "start", "proc", "exit"}));
}

TEST_F(ThreadOperTest, StopOnItsOwnThreadOnlyAsksTheThreadToEnd) {
  Recording r;
  r.stopFromInside = true;
  ULONGLONG before = GetTickCount64();
  ASSERT_EQ(r.Start(), S_OK);
  r.FinalStop();
  EXPECT_EQ(r.insideStop, S_FALSE);
  // Had the inner Stop waited for its own thread it would have taken its full time-out; the
  // quit event it set is what ended the thread.
  EXPECT_LT(GetTickCount64() - before, r.kInsideStopTimeout);
  EXPECT_FALSE(r.HasThread());
}

}  // namespace
}  // namespace orbpim
