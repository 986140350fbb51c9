/*
 * Checks the engine's handles, argument checks, change queue and runs, mostly without any SyncML.
 * The fixture's factory gives the engine a protocol that calls script_, so each test decides what
 * happens inside a run. A test opens a session and a datastore, registers both recording sinks,
 * may queue changes, and then calls Run. The script works on the engine's thread through
 * SyncRunContext, and the test compares what the sinks recorded once Run has returned. The last
 * test uses the library's own protocol factory instead of a script.
 */
#include "engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/owners.h"
#include "platform/sync.h"
#include "syncengine/syncml_errors.h"
#include "syncengine/testing/test_sinks.h"

namespace syncengine {
namespace {

using syncengine_test::RecordingCommands;
using syncengine_test::RecordingPackages;

// A protocol that runs what the test gives it.
class ScriptedProtocol final : public SyncSessionProtocol {
 public:
  explicit ScriptedProtocol(std::function<HRESULT(SyncRunContext&)> script)
      : script_(std::move(script)) {}
  HRESULT Run(SyncRunContext& context) override { return script_(context); }

 private:
  std::function<HRESULT(SyncRunContext&)> script_;
};

// The store's record of a change: the engine writes its item id into the first field.
struct PendingRecord {
  // Must stay the first field, because Queue gets the record's address and writes the id at its
  // start.
  DWORD engineItemId = 0;
  DWORD command = 0;
};

// Shuts the engine down in TearDown, while the sinks it may still point to are alive. Members are
// destroyed in reverse order, so packages_ and commands_ go before engine_.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest()
      : engine_([this] {
          // script_ is looked up when the protocol runs, not when it is made. A test can therefore
          // set it after the fixture is built and change it between two runs; an empty one counts
          // as a run that succeeds.
          return std::make_unique<ScriptedProtocol>(
              [this](SyncRunContext& c) { return script_ ? script_(c) : S_OK; });
        }) {}

  // Leaves each test with one initialisation, which TearDown gives back. A test that calls
  // Shutdown itself has to keep that count in mind.
  void SetUp() override { ASSERT_EQ(engine_.Initialize(kSyncEngineVersion, 0), S_OK); }
  void TearDown() override { engine_.Shutdown(); }

  // Uses EXPECT because gtest's ASSERT macros only work in functions returning void. The level 23
  // given here is what the run later shows as deviceLevel.
  DWORD NewSession() {
    DWORD s = 0;
    EXPECT_EQ(engine_.CreateSession(u"356789012345678", u"TX-210", u"Kelto", 23, &s), S_OK);
    return s;
  }
  DWORD NewDatastore(DWORD session) {
    DWORD d = 0;
    EXPECT_EQ(engine_.OpenDatastore(session, 4, u"Deskmate Data Sync", u"Contacts", u"Contacts",
                                    u"text/x-vcard", u"Contacts", &d),
              S_OK);
    return d;
  }
  // Returns the result instead of checking it, since several tests expect a refusal. The data are
  // the five bytes of BEGIN, and there is no parent.
  HRESULT QueueAdd(DWORD datastore, const char16_t* luid, PendingRecord* record,
                   const char16_t* moreData = nullptr) {
    static const BYTE kData[] = {'B', 'E', 'G', 'I', 'N'};
    return engine_.Queue(datastore, ChangeKind::kAdd, luid, nullptr, u"text/x-vcard", moreData,
                         nullptr, kData, sizeof kData, record);
  }
  // Run is refused until both callback classes are registered, and the overload is chosen by the
  // sink's type.
  void Listen(DWORD session) {
    ASSERT_EQ(engine_.StartListening(session, &packages_), S_OK);
    ASSERT_EQ(engine_.StartListening(session, &commands_), S_OK);
  }
  // Blocks until the session has ended, so the caller may read the sinks straight afterwards and
  // scripts may capture the test's locals by reference.
  HRESULT Run(DWORD session, DWORD datastore) {
    return engine_.Run(session, datastore, 200, 1, u"anchor-1", u"anchor-1", u"/tmp/c.xml");
  }

  std::function<HRESULT(SyncRunContext&)> script_;
  SyncEngine engine_;
  RecordingPackages packages_;
  RecordingCommands commands_;
};

TEST_F(EngineTest, InitialisationIsCountedAndTheLastShutdownReleasesEverySession) {
  // The second initialisation, after the one in SetUp. The first Shutdown takes the count from 2
  // to 1 and the session stays usable; the next takes it to 0 and the engine refuses new sessions.
  ASSERT_EQ(engine_.Initialize(kSyncEngineVersion, 0), S_OK);
  DWORD s = NewSession();
  engine_.Shutdown();
  EXPECT_EQ(engine_.StartListening(s, &commands_), S_OK) << "one initialisation still holds";
  engine_.Shutdown();
  DWORD again = 0;
  EXPECT_EQ(engine_.CreateSession(u"d", nullptr, nullptr, 1, &again), SYNCENGINE_E_NOT_INITIALIZED);
  EXPECT_EQ(again, 0u);
  // Starts the engine afresh, which also gives TearDown's Shutdown something to balance. The old
  // session handle must not come back to life with it.
  ASSERT_EQ(engine_.Initialize(kSyncEngineVersion, 0), S_OK);
  EXPECT_EQ(engine_.StartListening(s, &commands_), SYNCENGINE_E_UNKNOWN_HANDLE);
}

// SetUp has already initialised the engine, so this also shows that the arguments are checked
// while an initialisation holds, not just on the first call.
TEST_F(EngineTest, InitialiseRefusesAnotherVersionOrFlags) {
  EXPECT_EQ(engine_.Initialize(9, 0), E_INVALIDARG);
  EXPECT_EQ(engine_.Initialize(kSyncEngineVersion, 1), E_INVALIDARG);
}

TEST_F(EngineTest, HandlesAreDistinctAndReleasingAnEngineSessionEndsItsDatastores) {
  DWORD s1 = NewSession(), s2 = NewSession();
  DWORD d1 = NewDatastore(s1);
  EXPECT_NE(s1, 0u);
  EXPECT_NE(d1, 0u);
  EXPECT_NE(s1, s2);
  // Sessions and datastores are expected to draw on one set of numbers, so a datastore handle
  // cannot be mistaken for a session's.
  EXPECT_NE(d1, s1);
  EXPECT_NE(d1, s2);

  engine_.Release(s1);
  PendingRecord record;
  // The datastore went with its session although nobody ended it directly, while s2 is untouched,
  // as the last check shows.
  EXPECT_EQ(QueueAdd(d1, u"1", &record), SYNCENGINE_E_UNKNOWN_HANDLE);
  EXPECT_EQ(engine_.StartListening(s1, &packages_), SYNCENGINE_E_UNKNOWN_HANDLE);
  engine_.Release(s1);  // a stale handle is ignored
  engine_.Release(0);
  EXPECT_EQ(engine_.StartListening(s2, &packages_), S_OK);
}

// Versions 1, 2 and 4 are accepted and 3 is refused. An empty string is refused like a null one,
// but the fifth argument is null in each row and may be left out.
TEST_F(EngineTest, OpenDatastoreChecksItsArguments) {
  DWORD s = NewSession();
  struct Case {
    LONG version;
    const char16_t* serverId;
    const char16_t* database;
    const char16_t* contentType;
    const char16_t* sourceRef;
    HRESULT expected;
  } cases[] = {
      {1, u"srv", u"db", u"text/plain", u"Notes", S_OK},
      {2, u"srv", u"db", u"text/plain", u"Notes", S_OK},
      {4, u"srv", u"db", u"text/plain", u"Notes", S_OK},
      {3, u"srv", u"db", u"text/plain", u"Notes", E_INVALIDARG},
      {4, u"", u"db", u"text/plain", u"Notes", E_INVALIDARG},
      {4, u"srv", nullptr, u"text/plain", u"Notes", E_INVALIDARG},
      {4, u"srv", u"db", u"", u"Notes", E_INVALIDARG},
      {4, u"srv", u"db", u"text/plain", nullptr, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    // Starts as a non-zero value so that a refusal has to clear it. Had the engine left 0xDEAD
    // there, the check that d is non-zero only on success would fail.
    DWORD d = 0xDEAD;
    EXPECT_EQ(engine_.OpenDatastore(s, c.version, c.serverId, c.database, nullptr, c.contentType,
                                    c.sourceRef, &d),
              c.expected)
        << "version " << c.version;
    EXPECT_EQ(d != 0, SUCCEEDED(c.expected));
  }
  DWORD d = 0;
  // A number far above the one handle issued here, so it belongs to no session.
  EXPECT_EQ(engine_.OpenDatastore(s + 1000, 4, u"s", u"d", nullptr, u"t", u"r", &d),
            SYNCENGINE_E_UNKNOWN_HANDLE);
  EXPECT_EQ(engine_.OpenDatastore(s, 4, u"s", u"d", nullptr, u"t", u"r", nullptr), E_POINTER);
}

TEST_F(EngineTest, QueueCallsWriteDistinctItemIdsIntoTheReference) {
  DWORD d = NewDatastore(NewSession());
  PendingRecord a, b, c, m;
  ASSERT_EQ(QueueAdd(d, u"1001", &a), S_OK);
  ASSERT_EQ(engine_.Queue(d, ChangeKind::kDelete, u"7", nullptr, u"text/x-vcard", nullptr,
                          nullptr, nullptr, 0, &b),
            S_OK);
  ASSERT_EQ(engine_.Queue(d, ChangeKind::kReplace, u"8", u"0", u"text/x-vcard", nullptr,
                          u"read", reinterpret_cast<const BYTE*>("x"), 1, &c),
            S_OK);
  // A move names its new parent and carries no data, so null data with length 0 is accepted.
  ASSERT_EQ(engine_.Queue(d, ChangeKind::kMove, u"9", u"4098", u"text/x-vMessage", nullptr,
                          nullptr, nullptr, 0, &m),
            S_OK);
  std::vector<DWORD> ids{a.engineItemId, b.engineItemId, c.engineItemId, m.engineItemId};
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_NE(ids[i], 0u);
    // Compares each id with those before it, which makes six pairs for the four changes.
    for (size_t j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]);
  }
  EXPECT_EQ(a.command, 0u) << "only the first field is the engine's";
}

// Each row breaks one rule, save the one that expects S_OK. Null data are refused only with a
// non-zero length, the wait marker is the one moreData text accepted and only for an add, and a
// move must name a parent.
TEST_F(EngineTest, QueueCallsRefuseBadArguments) {
  DWORD d = NewDatastore(NewSession());
  PendingRecord r;
  const BYTE data[] = {1};
  struct Case {
    ChangeKind kind;
    const char16_t* luid;
    const char16_t* parent;
    const char16_t* mime;
    const char16_t* moreData;
    const BYTE* data;
    DWORD length;
    PendingRecord* reference;
    HRESULT expected;
  } cases[] = {
      {ChangeKind::kAdd, u"1", nullptr, u"text/plain", nullptr, data, 1, nullptr, E_POINTER},
      {ChangeKind::kAdd, u"1", nullptr, u"text/plain", nullptr, nullptr, 4, &r, E_POINTER},
      {ChangeKind::kAdd, u"", nullptr, u"text/plain", nullptr, data, 1, &r, E_INVALIDARG},
      {ChangeKind::kAdd, u"1", nullptr, nullptr, nullptr, data, 1, &r, E_INVALIDARG},
      {ChangeKind::kAdd, u"1", nullptr, u"text/plain", u"MORE", data, 1, &r, E_INVALIDARG},
      {ChangeKind::kAdd, u"1", u"0", u"text/plain", kSyncEngineWaitMoreData, data, 1, &r, S_OK},
      {ChangeKind::kReplace, u"1", u"0", u"text/plain", kSyncEngineWaitMoreData, data, 1, &r,
       E_INVALIDARG},
      {ChangeKind::kMove, u"1", nullptr, u"text/plain", nullptr, nullptr, 0, &r, E_INVALIDARG},
      {ChangeKind::kDelete, nullptr, nullptr, u"text/plain", nullptr, nullptr, 0, &r,
       E_INVALIDARG},
  };
  int row = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(engine_.Queue(d, c.kind, c.luid, c.parent, c.mime, c.moreData, nullptr, c.data,
                            c.length, c.reference),
              c.expected)
        << "row " << row;
    ++row;
  }
  // Ends the datastore's life, not just a run: its handle is unknown from here on, even for
  // arguments that were accepted above.
  engine_.EndRun(d);
  EXPECT_EQ(QueueAdd(d, u"1", &r), SYNCENGINE_E_UNKNOWN_HANDLE);
}

TEST_F(EngineTest, RunCallsTheStoreOnItsOwnThreadAndEndsTheSessionLast) {
  DWORD s = NewSession();
  DWORD d = NewDatastore(s);
  Listen(s);
  DWORD protocolThread = 0;
  script_ = [&](SyncRunContext& c) {
    protocolThread = GetCurrentThreadId();
    EXPECT_EQ(c.Session().deviceLevel, 23u);
    EXPECT_EQ(c.Datastore().sourceRef, u"Contacts");
    EXPECT_EQ(c.Arguments().lastAnchor, u"anchor-1");
    BSTR doc = nullptr;
    EXPECT_EQ(c.Commands().GetDevInfo(&doc), S_OK);
    // The string from GetDevInfo belongs to the caller, here the script.
    SysFreeString(doc);
    const BYTE package[] = {0xA, 0xB};
    return c.Packages().SendPackage(sizeof package, package, 1);
  };
  EXPECT_EQ(Run(s, d), S_OK);
  EXPECT_NE(protocolThread, 0u);
  EXPECT_NE(protocolThread, GetCurrentThreadId());
  std::vector<DWORD> threads = commands_.Threads();
  // Two callbacks in all: the script's GetDevInfo and the OnEndSession that the engine adds after
  // the script has returned.
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0], protocolThread);
  EXPECT_EQ(threads[1], protocolThread) << "OnEndSession on the run's thread too";
  EXPECT_EQ(commands_.EndResults(), std::vector<HRESULT>{S_OK});
  ASSERT_EQ(packages_.sent.size(), 1u);
  EXPECT_EQ(packages_.lastFinal, 1u);
}

TEST_F(EngineTest, RunDeliversTheProtocolsFailureOrExceptionToTheStore) {
  DWORD s = NewSession();
  DWORD d = NewDatastore(s);
  Listen(s);
  script_ = [&](SyncRunContext&) -> HRESULT { return MakeHResult(0x80100022); };
  EXPECT_EQ(Run(s, d), MakeHResult(0x80100022));
  // An int is not a std::exception, so the engine has to catch whatever is thrown. It must not
  // leave the engine's thread, where it would end the process.
  script_ = [&](SyncRunContext&) -> HRESULT { throw 42; };
  // The second run uses the same handles, so a failed run leaves the session and its datastore
  // usable.
  EXPECT_EQ(Run(s, d), E_UNEXPECTED);
  EXPECT_EQ(commands_.EndResults(), (std::vector<HRESULT>{MakeHResult(0x80100022), E_UNEXPECTED}));
}

TEST_F(EngineTest, ChangesQueuedBeforeAndDuringTheRunReachTheProtocolWithoutWithdrawnOnes) {
  DWORD s = NewSession();
  DWORD d = NewDatastore(s);
  Listen(s);
  // These must outlive the run, as the engine writes ids into them. The child's is filled in from
  // inside the callback.
  PendingRecord first, withdrawn, folder, child;
  ASSERT_EQ(QueueAdd(d, u"1001", &first), S_OK);
  ASSERT_EQ(QueueAdd(d, u"1002", &withdrawn), S_OK);
  ASSERT_EQ(QueueAdd(d, u"1003", &folder, kSyncEngineWaitMoreData), S_OK);
  // Withdrawn while still queued, so the protocol never gets it: the first take returns 1001 and
  // 1003 only.
  engine_.Withdraw(d, withdrawn.engineItemId);
  engine_.Withdraw(d, 0xFFFF);  // never issued: ignored

  // When the phone maps the folder, the store hands over the child held back for it, and a
  // cancel withdraws the first change: both from inside the callback, on the engine's thread.
  commands_.onMapItem = [&](DWORD itemId) -> HRESULT {
    EXPECT_EQ(itemId, folder.engineItemId);
    HRESULT hr = QueueAdd(d, u"1004", &child);
    // This change has already been handed to the protocol, so it can no longer be dropped from the
    // queue. The protocol learns of the withdrawal by asking IsWithdrawn.
    engine_.Withdraw(d, first.engineItemId);
    return hr;
  };
  std::vector<QueuedChange> before, during;
  bool firstWithdrawn = false;
  script_ = [&](SyncRunContext& c) {
    before = c.TakeQueuedChanges();
    platform::Bstr phone(u"77"), pc(u"1003");
    HRESULT hr = c.Commands().OnMapItem(before.back().itemId, phone.get(), pc.get());
    // A take empties the queue, so the second one returns just the 1004 added by the callback and
    // not the earlier changes again.
    during = c.TakeQueuedChanges();
    firstWithdrawn = c.IsWithdrawn(before.front().itemId);
    return hr;
  };
  EXPECT_EQ(Run(s, d), S_OK);

  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].luid, u"1001");
  EXPECT_EQ(before[0].data, (std::vector<BYTE>{'B', 'E', 'G', 'I', 'N'}));
  EXPECT_FALSE(before[0].waitMoreData);
  EXPECT_EQ(before[1].luid, u"1003");
  EXPECT_TRUE(before[1].waitMoreData);
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].luid, u"1004");
  EXPECT_EQ(during[0].itemId, child.engineItemId);
  EXPECT_TRUE(firstWithdrawn);
}

TEST_F(EngineTest, RunNeedsBothListenersAndMatchingHandles) {
  DWORD s = NewSession();
  DWORD other = NewSession();
  DWORD d = NewDatastore(s);
  // A valid handle, but of the other session. Run must refuse the pair as unknown even though each
  // half exists.
  DWORD foreign = NewDatastore(other);
  EXPECT_EQ(Run(s, d), SYNCENGINE_E_NO_LISTENER);
  ASSERT_EQ(engine_.StartListening(s, &commands_), S_OK);
  EXPECT_EQ(Run(s, d), SYNCENGINE_E_NO_LISTENER);
  ASSERT_EQ(engine_.StartListening(s, &packages_), S_OK);
  EXPECT_EQ(Run(s, foreign), SYNCENGINE_E_UNKNOWN_HANDLE);
  // Takes only the sink, not a session. Afterwards the run is refused again, as it was before the
  // sink was registered.
  engine_.StopListening(&commands_);
  EXPECT_EQ(Run(s, d), SYNCENGINE_E_NO_LISTENER);
  EXPECT_TRUE(commands_.EndResults().empty()) << "no callback before the run has started";
}

TEST_F(EngineTest, ReleasingTheSessionFromInsideTheRunLetsTheRunFinish) {
  DWORD s = NewSession();
  DWORD d = NewDatastore(s);
  Listen(s);
  PendingRecord late;
  HRESULT lateQueue = S_OK;
  script_ = [&](SyncRunContext& c) {
    // Releases the handle while its own run is in progress. The context must stay valid until the
    // script returns, and the session's end is still reported to the store.
    engine_.Release(s);
    lateQueue = QueueAdd(d, u"1", &late);
    EXPECT_TRUE(c.TakeQueuedChanges().empty());
    return S_OK;
  };
  EXPECT_EQ(Run(s, d), S_OK);
  EXPECT_EQ(lateQueue, SYNCENGINE_E_UNKNOWN_HANDLE);
  EXPECT_EQ(commands_.EndResults(), std::vector<HRESULT>{S_OK});
  // The run that was under way could finish, but the released handle cannot start another.
  EXPECT_EQ(Run(s, d), SYNCENGINE_E_UNKNOWN_HANDLE);
}

TEST_F(EngineTest, OneRunPerEngineSessionWhileOtherSessionsRunAlongside) {
  DWORD s = NewSession(), t = NewSession();
  DWORD d = NewDatastore(s), e = NewDatastore(t);
  Listen(s);
  RecordingPackages packagesT;
  RecordingCommands commandsT;
  ASSERT_EQ(engine_.StartListening(t, &packagesT), S_OK);
  ASSERT_EQ(engine_.StartListening(t, &commandsT), S_OK);

  // Manual-reset events that start unsignalled, so a signal set before the other side waits is not
  // lost.
  HANDLE started = CreateEventW(nullptr, TRUE_, FALSE_, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE_, FALSE_, nullptr);
  // Bounded in real time so a broken engine fails the test instead of hanging it.
  const DWORD bound = static_cast<DWORD>(10000 * PlatformGetClockSpeed());
  script_ = [&](SyncRunContext& c) -> HRESULT {
    // Both sessions share script_, so the sink's address tells them apart: the first session waits
    // for release and the second returns at once.
    if (&c.Commands() == &commands_) {
      SetEvent(started);
      return WaitForSingleObject(release, bound) == WAIT_OBJECT_0 ? S_OK : E_ABORT;
    }
    return S_FALSE;
  };
  HRESULT first = E_FAIL;
  // Run blocks its caller, so the first run needs a thread of its own while the test tries the
  // others.
  std::thread runner([&] { first = Run(s, d); });
  // Without this wait the next Run could come before the first has begun, and the busy answer
  // would depend on timing.
  ASSERT_EQ(WaitForSingleObject(started, bound), WAIT_OBJECT_0);
  EXPECT_EQ(Run(s, d), SYNCENGINE_E_BUSY);
  // S_FALSE is a success code other than S_OK, so it also shows that the protocol's result comes
  // back unchanged.
  EXPECT_EQ(Run(t, e), S_FALSE);
  SetEvent(release);
  runner.join();
  // Written by the runner thread, so it may be read only after the join.
  EXPECT_EQ(first, S_OK);
  EXPECT_EQ(commands_.EndResults(), std::vector<HRESULT>{S_OK});
  CloseHandle(started);
  CloseHandle(release);
}

// The library's protocol speaks SyncML: as the client of a 1.1 phone it opens the session
// with its first message, and a phone that answers nothing ends the run as a truncation.
TEST(DefaultProtocolTest, RunOpensTheSessionAndEndsOnASilentPhone) {
  SyncEngine engine(DefaultProtocolFactory());
  ASSERT_EQ(engine.Initialize(kSyncEngineVersion, 0), S_OK);
  DWORD s = 0, d = 0;
  ASSERT_EQ(engine.CreateSession(u"dev", u"m", u"k", 1, &s), S_OK);
  ASSERT_EQ(engine.OpenDatastore(s, 2, u"srv", u"Notes", u"Notes", u"text/plain", u"Notes", &d),
            S_OK);
  RecordingPackages packages;
  RecordingCommands commands;
  ASSERT_EQ(engine.StartListening(s, &packages), S_OK);
  ASSERT_EQ(engine.StartListening(s, &commands), S_OK);
  // The recording sink answers the first receive with success and no bytes, which the protocol
  // reports as truncated. One package was sent before that.
  EXPECT_EQ(engine.Run(s, d, 201, 0, nullptr, nullptr, nullptr), SYNCML_E_TRUNCATED);
  EXPECT_EQ(commands.EndResults(), std::vector<HRESULT>{SYNCML_E_TRUNCATED});
  EXPECT_EQ(packages.sent.size(), 1u);
  engine.Shutdown();
}

}  // namespace
}  // namespace syncengine
