/*
 * Drives a CListOfNotifyClass through synchronisations and checks both what reaches the sinks and
 * what the sender gets back. StartSync sets the item count, the clients and the progress client;
 * NotifyProgress and NotifyChange then feed events, and FinishNotifications ends the sync. Sinks
 * are called on other threads than the test's, so a test waits with WaitForCalls or WaitUntil
 * before it looks at what was recorded. Where a client has to be busy at a known moment, a pair of
 * events holds its sink inside a call.
 */
#include "store/notify_list.h"

#include <vector>

#include <gtest/gtest.h>

#include "orbpim/result_codes.h"
#include "platform/clock.h"
#include "runtime/testing/test_thread.h"
#include "store/testing/recording_sink.h"
#include "testing/wait.h"

namespace orbpim {
namespace {

using test_support::RealMs;
using test_support::RecordingSink;
using test_support::SinkCall;
using test_support::SinkMethod;
using test_support::TestEvent;
using test_support::TestThread;
using Sinks = std::vector<CListOfNotifyClass::SinkPtr>;

// Keeps the order in which the sink recorded the calls, so back() on the result is the latest call
// of that method.
std::vector<SinkCall> CallsOf(RecordingSink& sink, SinkMethod method) {
  std::vector<SinkCall> out;
  for (const SinkCall& c : sink.Calls()) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

// The clock speed is a process-wide setting, so TearDown puts it back to 1; otherwise tests that
// run later in the same process would inherit the speed of 50.
class NotifyListTest : public ::testing::Test {
 protected:
  void SetUp() override { PlatformSetClockSpeed(50); }
  void TearDown() override { PlatformSetClockSpeed(1); }
};

TEST_F(NotifyListTest, ProgressModelFollowsTheItemCount) {
  struct Case {
    DWORD items;
    bool normal;
    double step, slowStep, limit;
  };
  // The rows sit on both sides of each threshold: 10/11, 24/25, 99/100 and 499/500. From 11 items
  // up, a normal sync shares out a budget that together with the limit makes 90: 25 items get 40 /
  // 25 = 1.6 a step with limit 50, and 500 items get 80 / 500 = 0.16 with limit 10. With normal
  // false both steps are 1, but the limit still follows the count, as the rows for 3 and 40 show.
  const Case cases[] = {
      {0, true, 1.0, 2.0, 70.0},          {3, true, 1.0, 2.0, 70.0},
      {3, false, 1.0, 1.0, 70.0},         {10, true, 1.0, 2.0, 70.0},
      {11, true, 30.0 / 11, 1.0, 60.0},   {24, true, 30.0 / 24, 1.0, 60.0},
      {25, true, 40.0 / 25, 1.0, 50.0},   {40, false, 1.0, 1.0, 50.0},
      {99, true, 50.0 / 99, 1.0, 40.0},   {100, true, 60.0 / 100, 1.0, 30.0},
      {499, true, 70.0 / 499, 1.0, 20.0}, {500, true, 80.0 / 500, 1.0, 10.0},
      {600, true, 80.0 / 600, 1.0, 10.0},
  };
  CListOfNotifyClass list;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    // The same list is started again for each row, so this also checks that StartSync resets the
    // model, with progress back at 0.
    ASSERT_EQ(list.StartSync(c.items, c.normal, {}, nullptr), S_OK);
    CListOfNotifyClass::ProgressModel m = list.Progress();
    EXPECT_DOUBLE_EQ(m.step, c.step);
    EXPECT_DOUBLE_EQ(m.slowStep, c.slowStep);
    EXPECT_DOUBLE_EQ(m.limit, c.limit);
    EXPECT_EQ(m.progress, 0.0);
  }
}

TEST_F(NotifyListTest, ReportsAreThrottledButTheFinishGoesOutAtOnce) {
  // The two reports are timed on the clock the list reads: a try in which they did not come
  // within one report interval of each other (a loaded machine) shows nothing, and is made
  // again with a fresh list.
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 100) << "no two calls within one report interval";
    auto sink = RecordingSink::Make();
    CListOfNotifyClass list;
    ASSERT_EQ(list.StartSync(3, true, {sink}, sink.get()), S_OK);
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(list.NotifyProgress(kSyncStateProgress, 20), S_OK);
    // This report falls inside the interval opened by the one before, so it must not reach the
    // sink. The finish comes just as early and still has to get through, which makes two calls in
    // all.
    EXPECT_EQ(list.NotifyProgress(kSyncStateProgress, 30), S_OK);
    const bool within = GetTickCount64() - start < CListOfNotifyClass::kReportInterval;
    EXPECT_EQ(list.NotifyProgress(kSyncStateFinished, 0), S_OK);
    ASSERT_TRUE(sink->WaitForCalls(2));
    // A slow try may have let the report of 30 out as well, so the exact count and values below
    // hold for a try that stayed within the interval. The wait above accepts either outcome.
    if (!within) continue;
    std::vector<SinkCall> calls = sink->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].second, 21u) << "the first report, plus the client's state-change step";
    EXPECT_EQ(calls[1].first, kSyncStateFinished);
    EXPECT_EQ(calls[1].second, 100u);
    break;
  }
}

TEST_F(NotifyListTest, ProgressModelAdvancesPerState) {
  auto sink = RecordingSink::Make();
  CListOfNotifyClass list;
  ASSERT_EQ(list.StartSync(3, true, {sink}, sink.get()), S_OK);
  // A plain report takes a larger value, else creeps by one.
  list.NotifyProgress(kSyncStateProgress, 40);
  // The model starts at 0, so 40 is the larger value and is taken as it is.
  EXPECT_DOUBLE_EQ(list.Progress().progress, 40.0);
  list.NotifyProgress(kSyncStateProgress, 10);
  // 10 is below the current 40, so the value moves to 40 + 1 = 41 and does not go back.
  EXPECT_DOUBLE_EQ(list.Progress().progress, 41.0);
  // A step: `step`, plus 2 more when the report goes out below the limit.
  Sleep(1100);
  list.NotifyProgress(kSyncStateStepDone, 0);
  // With 3 items `step` is 1 and the limit 70: 41 + 1 + 2 = 44. The sleep before the call lets the
  // report interval run out; a throttled report would not earn the extra 2 and the result would be
  // 42.
  EXPECT_DOUBLE_EQ(list.Progress().progress, 44.0);
  // Slow phase: halves its step while 70 more of them would pass the limit.
  list.NotifyProgress(kSyncStateSlowPhase, 0);
  // The slow step starts at 2 for this item count. It is halved before it is added, so progress
  // goes from 44 to 45 and not to 46.
  EXPECT_DOUBLE_EQ(list.Progress().progress, 45.0);
  EXPECT_DOUBLE_EQ(list.Progress().slowStep, 1.0);
  list.NotifyProgress(kSyncStateProgress, 98);
  list.NotifyProgress(kSyncStateProgress, 0);
  list.NotifyProgress(kSyncStateProgress, 0);
  // 98 is taken directly, the first 0 creeps to 99, and the second 0 would make 100 but is held at
  // 99. The value 100 is left for the finished state.
  EXPECT_DOUBLE_EQ(list.Progress().progress, 99.0) << "capped below the finish";
  list.NotifyProgress(kSyncStateSlowPhase, 0);
  EXPECT_DOUBLE_EQ(list.Progress().slowStep, 1.0) << "nothing changes from 99 on";
  list.NotifyProgress(kSyncStateFinished, 0);
  EXPECT_DOUBLE_EQ(list.Progress().progress, 100.0);
}

TEST_F(NotifyListTest, SlowPhaseCreepsOnceTheLimitIsReached) {
  CListOfNotifyClass list;
  auto sink = RecordingSink::Make();
  ASSERT_EQ(list.StartSync(600, true, {sink}, sink.get()), S_OK);  // limit 10
  list.NotifyProgress(kSyncStateProgress, 12);
  list.NotifyProgress(kSyncStateSlowPhase, 0);
  // Progress 12 is already past the limit of 10, so the slow step drops from its starting value of
  // 1 to 0.02, and that small amount is what the same call adds.
  EXPECT_DOUBLE_EQ(list.Progress().slowStep, 0.02);
  EXPECT_DOUBLE_EQ(list.Progress().progress, 12.02);
}

TEST_F(NotifyListTest, EveryClientHearsChangesOnlyTheProgressClientHearsProgress) {
  auto first = RecordingSink::Make();
  auto second = RecordingSink::Make();
  CListOfNotifyClass list;
  ASSERT_EQ(list.StartSync(3, true, {first, second}, second.get()), S_OK);
  EXPECT_EQ(list.ClientCount(), 2u);
  ASSERT_EQ(list.NotifyProgress(kSyncStateProgress, 20), S_OK);
  // The last argument is the uid. With 0 the LUID text is passed on as given, so the sinks must
  // see "17".
  ASSERT_EQ(list.NotifyChange(kNotifyAdded, kNotifyFlagsItem, u"17", u"", u"Inbox", 0), S_OK);
  // A uid other than 0 wins over the text "ignored". The value is negative and too large for 32
  // bits, so a conversion that lost the sign or the upper half would show up in the text.
  ASSERT_EQ(list.NotifyChange(kNotifyFolderMoved, kNotifyFlagsFolder, u"ignored", u"A", u"B",
                              -1234567890123),
            S_OK);
  // The first sink gets the two changes, and the second gets the same two plus the progress
  // report, hence 2 and 3.
  ASSERT_TRUE(first->WaitForCalls(2));
  ASSERT_TRUE(second->WaitForCalls(3));
  for (RecordingSink* sink : {first.get(), second.get()}) {
    std::vector<SinkCall> added = CallsOf(*sink, SinkMethod::kAdded);
    std::vector<SinkCall> moved = CallsOf(*sink, SinkMethod::kMoved);
    ASSERT_EQ(added.size(), 1u);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(added[0].luid, u"17");
    EXPECT_EQ(added[0].folder, u"Inbox");
    EXPECT_EQ(added[0].first, kNotifyFlagsItem);
    EXPECT_EQ(moved[0].luid, u"-1234567890123") << "a uid replaces the LUID text";
    EXPECT_EQ(moved[0].sourceFolder, u"A");
    EXPECT_EQ(moved[0].folder, u"B");
    EXPECT_EQ(moved[0].first, kNotifyFlagsFolder);
  }
  EXPECT_TRUE(CallsOf(*first, SinkMethod::kSyncState).empty());
  EXPECT_EQ(CallsOf(*second, SinkMethod::kSyncState).size(), 1u);
  EXPECT_NE(first->Calls()[0].threadId, second->Calls()[0].threadId)
      << "each sink has its own thread";
}

TEST_F(NotifyListTest, WithoutProgressClientProgressIsAccepted) {
  auto sink = RecordingSink::Make();
  CListOfNotifyClass list;
  ASSERT_EQ(list.StartSync(3, true, {sink}, nullptr), S_OK);
  EXPECT_EQ(list.NotifyProgress(kSyncStateProgress, 50), S_OK);
  // This change acts as a marker. Events reach a sink in the order they were sent, so once it has
  // arrived, a progress report sent to this sink before it would have been recorded too.
  ASSERT_EQ(list.NotifyChange(kNotifyDeleted, 0, u"9", u"", u"", 0), S_OK);
  ASSERT_TRUE(sink->WaitForCalls(1));
  EXPECT_TRUE(CallsOf(*sink, SinkMethod::kSyncState).empty());
}

TEST_F(NotifyListTest, CancelByTheProgressSinkReachesTheSender) {
  auto sink = RecordingSink::Make();
  sink->respond = [](const SinkCall& c) {
    return c.method == SinkMethod::kSyncState ? ORB_E_CANCELLED : S_OK;
  };
  CListOfNotifyClass list;
  ASSERT_EQ(list.StartSync(3, true, {sink}, sink.get()), S_OK);
  // S_OK here says no more than that the report was accepted: the sink answers later on its own
  // thread, so its cancel can reach the sender through a later call at the earliest.
  ASSERT_EQ(list.NotifyProgress(kSyncStateProgress, 5), S_OK);
  ASSERT_TRUE(sink->WaitForCalls(1));
  HRESULT hr = S_OK;
  // The sink's call being recorded does not mean that the list has already taken in its answer, so
  // the test keeps reporting until the result changes. `hr` is captured by reference to keep the
  // answer that ended the wait.
  orbtest::WaitUntil([&] { return (hr = list.NotifyProgress(kSyncStateProgress, 6)) != S_OK; },
                     RealMs(20000));
  EXPECT_EQ(hr, ORB_E_CANCELLED);
  // None of the repeated reports may have reached the sink, however many the wait needed.
  EXPECT_EQ(sink->CallCount(), 1u);
  // The next synchronisation starts afresh.
  ASSERT_EQ(list.StartSync(3, true, {sink}, sink.get()), S_OK);
  EXPECT_EQ(list.ClientCount(), 1u);
}

TEST_F(NotifyListTest, WaitingClientIsToldUntilItCancels) {
  auto sink = RecordingSink::Make();
  // Atomic because the test thread sets it while the sink's answer function reads it on the
  // client's thread.
  std::atomic<bool> cancel{false};
  sink->respond = [&cancel](const SinkCall&) { return cancel ? ORB_E_CANCELLED : S_OK; };
  CListOfNotifyClass list;
  bool created = false;
  ASSERT_EQ(list.NotifyWaitingClient(sink.get(), created), S_OK);
  EXPECT_TRUE(created);
  // The second call for the same sink must use the client made by the first. The count of 1 below
  // would be 2 if another client had been added.
  ASSERT_EQ(list.NotifyWaitingClient(sink.get(), created), S_OK);
  ASSERT_TRUE(sink->WaitForCalls(2));
  for (const SinkCall& c : sink->Calls()) {
    EXPECT_EQ(c.first, kSyncStateProgress);
    EXPECT_EQ(c.second, 1u);
  }
  EXPECT_EQ(list.ClientCount(), 1u);

  cancel = true;
  // Still S_OK, because the client learns of the cancel from the sink's answer to this very call.
  ASSERT_EQ(list.NotifyWaitingClient(sink.get(), created), S_OK);
  ASSERT_TRUE(sink->WaitForCalls(3));
  // Once the client has cancelled and is idle it is removed; after that the caller keeps
  // hearing that it cancelled.
  orbtest::WaitUntil(
      [&] {
        if (list.ClientCount() == 0) return true;
        // Between the sink's cancel and the removal of its client, the caller must not be told
        // that the client is unknown.
        EXPECT_NE(list.NotifyWaitingClient(sink.get(), created), ORB_E_NOT_FOUND);
        return false;
      },
      RealMs(20000));
  EXPECT_EQ(list.ClientCount(), 0u);
  EXPECT_EQ(list.NotifyWaitingClient(sink.get(), created), ORB_E_CANCELLED);
  // The calls made while waiting added nothing to the three that were delivered, and the one
  // reference left is the test's own.
  EXPECT_EQ(sink->CallCount(), 3u);
  EXPECT_EQ(sink->Refs(), 1u);
}

TEST_F(NotifyListTest, FinishDoesNotWaitForASinkStuckInACall) {
  // Declared before the sinks and the list, so they are destroyed last: the answer function uses
  // them by reference on a client's thread.
  TestEvent inCall, letGo;
  auto stuck = RecordingSink::Make();
  stuck->respond = [&](const SinkCall&) {
    inCall.Set();
    letGo.WaitFor();
    return S_OK;
  };
  auto other = RecordingSink::Make();
  {
    CListOfNotifyClass list;
    ASSERT_EQ(list.StartSync(3, true, {stuck, other}, other.get()), S_OK);
    ASSERT_EQ(list.NotifyChange(kNotifyAdded, 0, u"1", u"", u"", 0), S_OK);
    ASSERT_TRUE(inCall.WaitFor());
    ASSERT_TRUE(other->WaitForCalls(1));

    TestEvent finished;
    // The finish runs on a thread of its own so that the test can watch it return while the stuck
    // sink is still inside its call. `finished` is set after FinishNotifications has returned.
    TestThread finisher([&] {
      EXPECT_EQ(list.FinishNotifications(), S_OK);
      finished.Set();
    });
    EXPECT_TRUE(finished.WaitFor()) << "the stuck sink must not hold up the end of the sync";
    finisher.Join();
    EXPECT_EQ(list.ClientCount(), 0u);
    EXPECT_EQ(list.NotifyProgress(kSyncStateProgress, 50), S_OK) << "no progress client left";
    // The other client has nothing more to deliver and must give its sink back now, before `letGo`
    // is set. A client that waited for the stuck one would keep its reference until the time runs
    // out.
    EXPECT_TRUE(orbtest::WaitUntil([&] { return other->Refs() == 1u; }, RealMs(10000)));
    letGo.Set();
  }
  // Checked right after the list's scope ends, with no wait, so it holds only if destroying the
  // list also sees the stuck client to its end. `letGo` is therefore set inside the scope.
  EXPECT_EQ(stuck->Refs(), 1u) << "released once its call returned";
  EXPECT_EQ(stuck->CallCount(), 1u);
}

TEST_F(NotifyListTest, FinishDeliversWhatWasQueuedBeforeIt) {
  // One sink is held inside its first call until the finish has returned, so that the rest
  // of its events are still queued then.
  TestEvent inCall, letGo;
  auto held = RecordingSink::Make();
  held->respond = [&](const SinkCall&) {
    // The recorder counts a call after this function returns, so the count is still 0 during the
    // first call, and the later calls pass straight through.
    if (held->CallCount() == 0) {
      inCall.Set();
      letGo.WaitFor();
    }
    return S_OK;
  };
  auto quick = RecordingSink::Make();
  {
    CListOfNotifyClass list;
    ASSERT_EQ(list.StartSync(3, true, {held, quick}, held.get()), S_OK);
    ASSERT_EQ(list.NotifyChange(kNotifyAdded, 0, u"1", u"", u"", 0), S_OK);
    ASSERT_EQ(list.NotifyChange(kNotifyDeleted, 0, u"2", u"", u"", 0), S_OK);
    ASSERT_EQ(list.NotifyProgress(kSyncStateProgress, 40), S_OK);
    ASSERT_TRUE(inCall.WaitFor());
    ASSERT_EQ(list.FinishNotifications(), S_OK);
    // The list no longer counts its clients although the held one still has two events to deliver,
    // so a client must be able to finish its queue without being in the list.
    EXPECT_EQ(list.ClientCount(), 0u);
    letGo.Set();
    // The held sink is also the progress client: an add, a delete and a progress report make
    // three. The quick sink gets just the two changes.
    ASSERT_TRUE(held->WaitForCalls(3));
    ASSERT_TRUE(quick->WaitForCalls(2));
    for (RecordingSink* sink : {held.get(), quick.get()}) {
      EXPECT_TRUE(orbtest::WaitUntil([&] { return sink->Refs() == 1u; }, RealMs(10000)))
          << "each client gives its sink back once it has delivered everything";
    }
  }
  const std::vector<SinkCall> calls = held->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].luid, u"1");
  EXPECT_EQ(calls[1].method, SinkMethod::kDeleted);
  EXPECT_EQ(calls[1].luid, u"2");
  EXPECT_EQ(calls[2].method, SinkMethod::kSyncState);
  EXPECT_EQ(quick->CallCount(), 2u);
}

TEST_F(NotifyListTest, NextSyncKeepsABusyClientOfAnAdvisedSinkAndDropsTheRest) {
  // The busy sink is held inside its first and its fourth call.
  TestEvent inFirst, letFirstGo, inFourth, letFourthGo;
  // Counts calls as they begin, from 0, so the fourth call is n == 3. It is atomic because both
  // the client's thread and the test's scope share it.
  std::atomic<int> calls{0};
  auto busy = RecordingSink::Make();
  busy->respond = [&](const SinkCall&) {
    const int n = calls++;
    if (n == 0) {
      inFirst.Set();
      letFirstGo.WaitFor();
    } else if (n == 3) {
      inFourth.Set();
      letFourthGo.WaitFor();
    }
    return S_OK;
  };
  auto idle = RecordingSink::Make();
  CListOfNotifyClass list;
  ASSERT_EQ(list.StartSync(3, true, {busy, idle}, nullptr), S_OK);
  ASSERT_EQ(list.NotifyChange(kNotifyAdded, 0, u"1", u"", u"", 0), S_OK);
  ASSERT_TRUE(inFirst.WaitFor());
  // Waiting for this call leaves the idle client with nothing to send, so the next StartSync drops
  // none of its events.
  ASSERT_TRUE(idle->WaitForCalls(1));

  // Both sinks are still advised: the busy client goes on, the idle one is replaced.
  ASSERT_EQ(list.StartSync(3, true, {busy, idle}, busy.get()), S_OK);
  EXPECT_EQ(list.ClientCount(), 2u);
  // Queued behind the call in which the busy sink is still held. It arrives as that sink's second
  // call, which shows that the client went on across the two syncs.
  ASSERT_EQ(list.NotifyChange(kNotifyAdded, 0, u"2", u"", u"", 0), S_OK);
  letFirstGo.Set();
  ASSERT_TRUE(busy->WaitForCalls(2));
  ASSERT_TRUE(idle->WaitForCalls(2));
  ASSERT_EQ(list.NotifyProgress(kSyncStateProgress, 30), S_OK);
  ASSERT_TRUE(busy->WaitForCalls(3)) << "the kept client became the progress client";

  // A busy client whose sink is no longer advised hears nothing of the next sync.
  ASSERT_EQ(list.NotifyChange(kNotifyAdded, 0, u"3", u"", u"", 0), S_OK);
  ASSERT_TRUE(inFourth.WaitFor());
  ASSERT_TRUE(idle->WaitForCalls(3));  // a new sync drops what an idle client has not sent
  ASSERT_EQ(list.StartSync(3, true, {idle}, nullptr), S_OK);
  // The busy client is still inside its fourth call but no longer counts, as its sink is missing
  // from the new list of sinks.
  EXPECT_EQ(list.ClientCount(), 1u);
  ASSERT_EQ(list.NotifyChange(kNotifyAdded, 0, u"4", u"", u"", 0), S_OK);
  letFourthGo.Set();
  ASSERT_TRUE(idle->WaitForCalls(4));
  ASSERT_EQ(list.FinishNotifications(), S_OK);
  ASSERT_TRUE(busy->WaitForCalls(4));
  // The change "4" would have been a fifth call, and then the last added LUID would be "4" and not
  // "3".
  EXPECT_EQ(busy->CallCount(), 4u);
  EXPECT_EQ(CallsOf(*busy, SinkMethod::kAdded).back().luid, u"3");
}

}  // namespace
}  // namespace orbpim
