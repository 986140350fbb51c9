/*
 * Drives the real sync engine library through CSyncEngine: loading it, finding its functions by
 * ordinal, and taking its handles from creation to release. The engine needs its calls in the
 * order Load, Initialize, CreateSession, OpenDatastore, the queue calls and then Run, with a
 * command listener registered on the session by that time. EndRun or Release ends a handle, and
 * Shutdown ends the sessions still open. The recording sinks listen on a session and keep what the
 * engine reports, so a test can compare it with what the calls returned.
 */
#include "syncml/sync_engine.h"

#include <gtest/gtest.h>

#include "orbpim/result_codes.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "syncengine/testing/test_sinks.h"

namespace orbpim {
namespace {

using syncengine_test::RecordingCommands;
using syncengine_test::RecordingPackages;

// What the SyncML store hands the engine as a change's reference: the engine's item id
// comes first.
struct PendingChange {
  // Has to stay the first member: the tests pass the address of a whole PendingChange as the
  // reference and read the engine's id back from here.
  DWORD engineItemId = 0;
  DWORD command = 0;
};

TEST(SyncEngineLoadTest, TheTableOffersTheSameFunctionsAsTheNames) {
  platform::Module module(LoadLibraryW(CSyncEngine::kLibraryName));
  ASSERT_TRUE(module);
  const auto* table = static_cast<const syncengine::OrdinalTable*>(
      GetProcAddress(module.get(), syncengine::kOrdinalTableName));
  ASSERT_NE(table, nullptr);
  // Checked before entries is indexed, with ordinals up to 23.
  ASSERT_EQ(table->count, syncengine::kOrdinalCount);
  struct Row {
    DWORD ordinal;
    const char* name;
  } rows[] = {{10, "SyncEngineInitialize"},  {11, "SyncEngineShutdown"},
              {13, "SyncEngineCreateSession"}, {14, "SyncEngineRelease"},
              {15, "SyncEngineRun"},          {16, "SyncEngineOpenDatastore"},
              {17, "SyncEngineEndRun"},       {18, "SyncEngineQueueAdd"},
              {20, "SyncEngineQueueDelete"},  {21, "SyncEngineQueueReplace"},
              {22, "SyncEngineWithdraw"},     {23, "SyncEngineQueueMove"}};
  for (const Row& r : rows)
    EXPECT_EQ(reinterpret_cast<void*>(table->entries[r.ordinal]),
              GetProcAddress(module.get(), r.name))
        << r.name;
  // Gaps in the numbering hold null, so a wrong ordinal finds nothing instead of a neighbour's
  // function.
  for (DWORD unused : {0u, 9u, 12u, 19u}) EXPECT_EQ(table->entries[unused], nullptr);
}

TEST(SyncEngineLoadTest, CallsBeforeALoadOrAfterAFailedOneFail) {
  CSyncEngine engine;
  EXPECT_EQ(engine.Load(u"libNoSuchEngine.so"), ORB_E_UNEXPECTED);
  EXPECT_FALSE(engine.IsLoaded());
  EXPECT_EQ(engine.Initialize(), ORB_E_UNEXPECTED);
  // Any number other than 0 will do as a handle. No library is loaded, so Release and Shutdown
  // below have to return without reaching an engine.
  DWORD session = 7;
  EXPECT_EQ(engine.CreateSession(u"d", u"m", u"k", 1, &session), ORB_E_UNEXPECTED);
  engine.Release(session);  // does nothing
  engine.Shutdown();
}

class SyncEngineTest : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body but not TearDown, so Shutdown may meet an engine
  // that was never loaded. The test above covers that case.
  void SetUp() override {
    ASSERT_EQ(engine_.Load(), S_OK);
    ASSERT_EQ(engine_.Initialize(), S_OK);
  }
  void TearDown() override { engine_.Shutdown(); }

  CSyncEngine engine_;
  RecordingPackages packages_;
  RecordingCommands commands_;
};

TEST_F(SyncEngineTest, OneSessionThroughTheOrdinals) {
  DWORD session = 0;
  ASSERT_EQ(engine_.CreateSession(u"356789012345678", u"TX-210", u"Kelto", 23, &session), S_OK);
  // A number that belongs to no session is answered with a negative result, a live session with 0.
  EXPECT_LT(packages_.StartListeningPackageNotify(session + 1000), 0);
  EXPECT_EQ(packages_.StartListeningPackageNotify(session), 0);

  DWORD datastore = 0;
  ASSERT_EQ(engine_.OpenDatastore(session, 2, u"Deskmate Data Sync", u"Contacts", u"Contacts",
                                  u"text/x-vcard", u"Contacts", &datastore),
            S_OK);
  const BYTE card[] = "BEGIN:VCARD\r\nEND:VCARD\r\n";
  PendingChange add, replace, move, remove;
  // sizeof counts the literal's closing zero, hence the - 1: 24 bytes of card are queued.
  ASSERT_EQ(engine_.QueueAdd(datastore, u"16404", nullptr, u"text/x-vcard", nullptr, nullptr, card,
                             sizeof card - 1, &add),
            S_OK);
  ASSERT_EQ(engine_.QueueReplace(datastore, u"12", u"", u"text/x-vcard", nullptr, card,
                                 sizeof card - 1, &replace),
            S_OK);
  ASSERT_EQ(engine_.QueueMove(datastore, u"13", u"4098", u"text/x-vcard", nullptr, &move), S_OK);
  ASSERT_EQ(engine_.QueueDelete(datastore, u"14", u"text/x-vcard", &remove), S_OK);
  EXPECT_NE(add.engineItemId, 0u);
  EXPECT_NE(add.engineItemId, replace.engineItemId);
  EXPECT_NE(move.engineItemId, remove.engineItemId);
  // Takes the id the engine wrote into the change, not the item's LUID.
  engine_.Withdraw(datastore, move.engineItemId);

  // The package listener registered above is not enough; Run wants a command listener too.
  EXPECT_EQ(engine_.Run(session, datastore, 200, 3, u"a", u"a", u"/tmp/Contacts.xml"),
            SYNCENGINE_E_NO_LISTENER);
  EXPECT_EQ(commands_.StartListeningCmdNotify(session), 0);
  // The phone answers nothing here: the run fails after the engine's first message, and
  // says so to the store on the engine's thread.
  const HRESULT ran = engine_.Run(session, datastore, 200, 3, u"a", u"a", u"/tmp/Contacts.xml");
  EXPECT_TRUE(FAILED(ran));
  EXPECT_EQ(commands_.EndResults(), std::vector<HRESULT>{ran});
  // An empty list would let the loop below pass without a single check.
  ASSERT_FALSE(commands_.Threads().empty());
  for (DWORD thread : commands_.Threads()) EXPECT_NE(thread, GetCurrentThreadId());

  engine_.EndRun(datastore);
  // EndRun has used up the datastore handle, so the engine no longer accepts changes for it.
  EXPECT_EQ(engine_.QueueDelete(datastore, u"14", u"text/x-vcard", &remove),
            SYNCENGINE_E_UNKNOWN_HANDLE);
  engine_.Release(session);
  EXPECT_LT(commands_.StartListeningCmdNotify(session), 0);
}

TEST_F(SyncEngineTest, ReleasingADatastoreSessionAfterAFailedPreparation) {
  DWORD session = 0, datastore = 0;
  ASSERT_EQ(engine_.CreateSession(u"dev", nullptr, nullptr, 1, &session), S_OK);
  ASSERT_EQ(engine_.OpenDatastore(session, 1, u"MOSA_Data_Sync", u"Notes", u"Notes",
                                  u"text/plain", u"Notes", &datastore),
            S_OK);
  // Releases the datastore session alone. The engine session above it must stay usable, which the
  // listener calls and the second OpenDatastore prove.
  engine_.Release(datastore);
  PendingChange change;
  EXPECT_EQ(engine_.QueueDelete(datastore, u"1", u"text/plain", &change),
            SYNCENGINE_E_UNKNOWN_HANDLE);
  ASSERT_EQ(packages_.StartListeningPackageNotify(session), 0) << "the engine session lives on";
  ASSERT_EQ(commands_.StartListeningCmdNotify(session), 0);
  // Takes the listener away again, so that the Run below has none.
  commands_.StopListeningCmdNotify();
  DWORD again = 0;
  ASSERT_EQ(engine_.OpenDatastore(session, 1, u"MOSA_Data_Sync", u"Notes", u"Notes",
                                  u"text/plain", u"Notes", &again),
            S_OK);
  // The engine reports the missing listener and not an unknown handle, so it did find the new
  // datastore session.
  EXPECT_EQ(engine_.Run(session, again, 201, 0, nullptr, nullptr, nullptr),
            SYNCENGINE_E_NO_LISTENER);
  engine_.Release(session);
}

TEST_F(SyncEngineTest, TheLastShutdownEndsEverySession) {
  DWORD session = 0;
  ASSERT_EQ(engine_.CreateSession(u"dev", nullptr, nullptr, 1, &session), S_OK);
  engine_.Shutdown();
  // Nothing released this session, so it was the shutdown that ended it.
  EXPECT_LT(packages_.StartListeningPackageNotify(session), 0);
  DWORD other = 0;
  EXPECT_EQ(engine_.CreateSession(u"dev", nullptr, nullptr, 1, &other),
            SYNCENGINE_E_NOT_INITIALIZED);
  ASSERT_EQ(engine_.Initialize(), S_OK);  // balanced by TearDown
}

}  // namespace
}  // namespace orbpim
