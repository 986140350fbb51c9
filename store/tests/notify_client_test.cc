/*
 * Posts records to a CNotifyClient and checks what its own thread passes to a recording sink, and
 * when. Most tests give the client a sink, start it, post, wait for the calls and then compare
 * them. Progress values are adjusted on the way and raised again while no record comes, so some
 * tests speed up the platform clock to shorten those waits.
 */
#include "store/notify_client.h"

#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "orbpim/result_codes.h"
#include "platform/clock.h"
#include "runtime/testing/test_thread.h"
#include "store/testing/recording_sink.h"

namespace orbpim {
namespace {

using test_support::RecordingSink;
using test_support::SinkCall;
using test_support::SinkMethod;
using test_support::TestEvent;

// A client that tells the test when its thread has ended.
class ObservedClient final : public CNotifyClient {
 public:
  // The client's thread calls OnThreadExit, which uses ended. Stopping it here, while this class's
  // part still exists, keeps that call valid; by the time the base destructor runs, ended is
  // already destroyed.
  ~ObservedClient() override { FinalStop(); }
  HRESULT OnThreadExit(DWORD) override {
    ended.Set();
    return S_OK;
  }
  TestEvent ended;
};

std::unique_ptr<OrbPIM_ITEM_NOTIFY> Progress(DWORD state, DWORD value) {
  auto rec = std::make_unique<OrbPIM_ITEM_NOTIFY>();
  rec->kind = kNotifyProgress;
  rec->status = state;
  rec->value = value;
  return rec;
}

// Post takes the pointer by reference and so can't accept a temporary. The parameter gives the
// record a name, and frees it on return if Post has not taken it over.
HRESULT PostTo(CNotifyClient& client, std::unique_ptr<OrbPIM_ITEM_NOTIFY> rec) {
  return client.Post(rec);
}

std::vector<DWORD> SentValues(const std::vector<SinkCall>& calls) {
  std::vector<DWORD> values;
  for (const SinkCall& c : calls) {
    EXPECT_EQ(c.method, SinkMethod::kSyncState);
    values.push_back(c.second);
  }
  return values;
}

class NotifyClientTest : public ::testing::Test {
 protected:
  // The clock speed outlives a single test, so one that raised it would otherwise pass it on to
  // the next.
  void TearDown() override { PlatformSetClockSpeed(1); }
};

// Records posted faster than the idle time-out (real time here, so no idle raise can slip
// in between them).
TEST_F(NotifyClientTest, ProgressNeverGoesBackwardsAndAStateChangeShowsMovement) {
  PlatformSetClockSpeed(1);
  struct Case {
    const char* name;
    std::vector<std::pair<DWORD, DWORD>> records;  // state, value
    std::vector<DWORD> shown;
  };
  // A state change adds one below 90, and the first record counts as one. Posting 10, 5, 12 in
  // state 1 shows 11 (10 + 1), 11 (5 is lower) and 12. In the second case the change to state 3
  // lifts 11 to 12, and repeating state 3 adds nothing.
  const Case cases[] = {
      {"lower value keeps the last one", {{1, 10}, {1, 5}, {1, 12}}, {11, 11, 12}},
      {"each state change gains one", {{1, 10}, {3, 10}, {3, 10}}, {11, 12, 12}},
      {"no gain from 90 on", {{1, 95}, {3, 95}}, {95, 95}},
      {"the finish carries its value", {{3, 40}, {4, 100}}, {41, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = RecordingSink::Make();
    CNotifyClient client;
    client.SetSink(sink.get());
    ASSERT_EQ(client.Start(), S_OK);
    for (auto [state, value] : c.records) ASSERT_EQ(PostTo(client, Progress(state, value)), S_OK);
    ASSERT_TRUE(sink->WaitForCalls(c.records.size()));
    std::vector<SinkCall> calls = sink->Calls();
    EXPECT_EQ(SentValues(calls), c.shown);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].first, c.records[i].first) << "the state goes out unchanged";
      EXPECT_EQ(calls[i].third, 0u);
      EXPECT_NE(calls[i].threadId, GetCurrentThreadId()) << "never on the sender's thread";
      EXPECT_EQ(calls[i].threadId, calls[0].threadId) << "always on the client's own thread";
    }
  }
}

TEST_F(NotifyClientTest, IdleRaiseSlowsDownStepByStepAndStopsAt96) {
  PlatformSetClockSpeed(500);
  auto sink = RecordingSink::Make();
  CNotifyClient client;
  sink->observe = [&client] { return client.IdleTimeout(); };
  client.SetSink(sink.get());
  ASSERT_EQ(client.Start(), S_OK);
  ASSERT_EQ(PostTo(client, Progress(kSyncStateStepDone, 50)), S_OK);
  // 51 from the record, 52..96 from the idle raise, then 96 twice more.
  constexpr std::size_t kCalls = 1 + 45 + 2;
  ASSERT_TRUE(sink->WaitForCalls(kCalls));
  client.Stop(1000);
  std::vector<SinkCall> calls = sink->Calls();
  // More raises may have come in between the wait and Stop; just the first 48 calls are compared.
  calls.resize(kCalls);

  DWORD previousTimeout = CNotifyClient::kIdleStep;  // set after the record's call
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Call 0 is the record itself: 50 plus one for the first state. Call 1 is the first raise, to
    // 52; call 45 reaches 96, and calls 46 and 47 stay there.
    const DWORD expected = i == 0 ? 51 : std::min<DWORD>(51 + static_cast<DWORD>(i), 96);
    SCOPED_TRACE(expected);
    EXPECT_EQ(calls[i].second, expected);
    EXPECT_EQ(calls[i].first, kSyncStateStepDone) << "the idle raise repeats the last state";
    if (i == 0) continue;
    // The wait before the next raise, chosen before this call.
    const DWORD timeout = expected <= 71 ? 4000 : expected <= 81 ? 7000 : expected <= 93 ? 8000 : 15000;
    EXPECT_EQ(calls[i].observed, timeout);
    // Waits never end early (they may end late on a busy machine).
    EXPECT_GE(calls[i].tick - calls[i - 1].tick, previousTimeout * 9 / 10);
    previousTimeout = calls[i].observed;
  }
}

TEST_F(NotifyClientTest, IdleRaiseClimbsByThreeBelowNine) {
  PlatformSetClockSpeed(500);
  auto sink = RecordingSink::Make();
  CNotifyClient client;
  client.SetSink(sink.get());
  ASSERT_EQ(client.Start(), S_OK);
  ASSERT_EQ(PostTo(client, Progress(kSyncStateProgress, 2)), S_OK);
  ASSERT_TRUE(sink->WaitForCalls(4));
  client.Stop(1000);
  std::vector<DWORD> values = SentValues(sink->Calls());
  values.resize(4);
  // 2 becomes 3 through the first state's gain; the raises then add three up to 9, and one from
  // there on.
  EXPECT_EQ(values, (std::vector<DWORD>{3, 6, 9, 10}));
}

// Each way of giving a sink up: no further calls, the sink reference is returned and the
// client's thread ends by itself.
TEST_F(NotifyClientTest, GivenUpSinkGetsNoMoreCallsAndTheThreadEnds) {
  PlatformSetClockSpeed(50);
  struct Case {
    const char* name;
    std::unique_ptr<OrbPIM_ITEM_NOTIFY> (*first)();
    HRESULT answer;
    bool stopped;
  };
  // Three cases end through the sink's answer, the last through the finished state although the
  // sink says S_OK. Just ORB_E_CANCELLED leaves the client marked as stopped.
  const Case cases[] = {
      {"client cancels", [] { return Progress(kSyncStateProgress, 10); }, ORB_E_CANCELLED, true},
      {"progress fails", [] { return Progress(kSyncStateProgress, 10); }, E_FAIL, false},
      {"item event fails",
       [] {
         auto rec = std::make_unique<OrbPIM_ITEM_NOTIFY>();
         rec->kind = kNotifyAdded;
         rec->luid = u"1";
         return rec;
       },
       E_FAIL, false},
      {"finished at a low value", [] { return Progress(kSyncStateFinished, 50); }, S_OK, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = RecordingSink::Make();
    const HRESULT answer = c.answer;
    sink->respond = [answer](const SinkCall&) { return answer; };
    ObservedClient client;
    client.SetSink(sink.get());
    ASSERT_EQ(client.Start(), S_OK);
    ASSERT_EQ(PostTo(client, c.first()), S_OK);
    // Waiting for the thread's end first means the checks below see its final state; the one
    // reference still counted is the test's own.
    ASSERT_TRUE(client.ended.WaitFor());
    EXPECT_EQ(sink->CallCount(), 1u);
    EXPECT_EQ(sink->Refs(), 1u) << "the client gave its reference back";
    EXPECT_FALSE(client.HasSink());
    EXPECT_EQ(client.IsStopped(), c.stopped);
    EXPECT_EQ(client.IdleTimeout(), INFINITE);
    if (c.stopped) {
      EXPECT_EQ(client.LastPercent(), 0u);
    }
  }
}

TEST_F(NotifyClientTest, EachKindReachesItsMethod) {
  struct Case {
    DWORD kind;
    SinkMethod method;
    DWORD flags;
  };
  const Case cases[] = {
      {kNotifyAdded, SinkMethod::kAdded, kNotifyFlagsItem},
      {kNotifyDeleted, SinkMethod::kDeleted, kNotifyFlagsItem},
      {kNotifyReplaced, SinkMethod::kReplaced, kNotifyFlagsItem},
      {kNotifyMoved, SinkMethod::kMoved, kNotifyFlagsItem},
      {kNotifyFolderAdded, SinkMethod::kAdded, kNotifyFlagsFolder},
      {kNotifyFolderDeleted, SinkMethod::kDeleted, kNotifyFlagsFolder},
      {kNotifyFolderReplaced, SinkMethod::kReplaced, kNotifyFlagsFolder},
      {kNotifyFolderMoved, SinkMethod::kMoved, kNotifyFlagsFolder},
  };
  auto sink = RecordingSink::Make();
  CNotifyClient client;
  client.SetSink(sink.get());
  ASSERT_EQ(client.Start(), S_OK);
  for (const Case& c : cases) {
    // A kind nobody knows is dropped; the records keep their order, so its absence shows.
    auto unknown = std::make_unique<OrbPIM_ITEM_NOTIFY>();
    unknown->kind = 0x100;
    ASSERT_EQ(client.Post(unknown), S_OK);
    auto rec = std::make_unique<OrbPIM_ITEM_NOTIFY>();
    rec->kind = c.kind;
    rec->status = c.flags;
    // The position in the table gives each record its own luid, La to Lh. Comparing them in order
    // afterwards shows that no record was lost, doubled or swapped.
    rec->luid = u"L" + std::u16string(1, static_cast<char16_t>(u'a' + (&c - cases)));
    // Set for every kind, so the later check can tell that just the moves hand it on to the sink.
    rec->sourceFolder = u"From";
    rec->folder = u"Inbox\\To";
    ASSERT_EQ(client.Post(rec), S_OK);
  }
  ASSERT_TRUE(sink->WaitForCalls(std::size(cases)));
  std::vector<SinkCall> calls = sink->Calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(cases[i].kind);
    EXPECT_EQ(calls[i].method, cases[i].method);
    EXPECT_EQ(calls[i].first, cases[i].flags);
    EXPECT_EQ(calls[i].luid, u"L" + std::u16string(1, static_cast<char16_t>(u'a' + i)));
    EXPECT_EQ(calls[i].folder, u"Inbox\\To");
    EXPECT_EQ(calls[i].sourceFolder, cases[i].method == SinkMethod::kMoved ? u"From" : u"");
    EXPECT_EQ(calls[i].dataType, VT_EMPTY);
  }
}

TEST_F(NotifyClientTest, ClientWithoutSinkDropsRecordsAndEnds) {
  ObservedClient client;
  ASSERT_EQ(client.Start(), S_OK);
  // Post succeeds even with no sink; the record is dropped later, on the client's thread, which
  // then ends.
  ASSERT_EQ(PostTo(client, Progress(kSyncStateProgress, 10)), S_OK);
  EXPECT_TRUE(client.ended.WaitFor());
}

}  // namespace
}  // namespace orbpim
