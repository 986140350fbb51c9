/*
 * Tests a data store handler against recording fakes instead of a phone. The fakes write their
 * opens, calls and destructions to a shared log, so a test first sets the results the log should
 * hand out, then drives the handler, then compares the log entries in order. The first half covers
 * which back-end Initialize picks, how calls are forwarded to it and when it is destroyed. The
 * second half covers the COM connection point: sinks are advised there, AnnounceSync turns them
 * into notification clients, and NotifyList() delivers changes and progress to them.
 */
#include "store/data_store_handler.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/store_ids.h"
#include "orbpim/result_codes.h"
#include "platform/clock.h"
#include "platform/owners.h"
#include "runtime/testing/test_thread.h"
#include "store/testing/recording_backend.h"
#include "store/testing/recording_sink.h"

namespace orbpim {
namespace {

using platform::ComPtr;
using test_support::BackendLog;
using test_support::RecordingFactory;
using test_support::RecordingSink;
using test_support::SinkCall;
using test_support::SinkMethod;
using test_support::TestEvent;
using test_support::TestThread;
using Entries = std::vector<std::string>;

// Counts cancel signals, which lets a test see from outside whether the handler still holds its
// access handler.
struct FakeAccessHandler final : IStoreHandlerOwner {
  void SetCancelEvent() override { ++cancels; }
  std::atomic<int> cancels{0};
};

// A handler object with its interface reference.
struct Handler {
  ComPtr<IOrbPIMDataStoreHandler> iface;
  // Borrowed: iface holds the reference, so obj must not be used after iface is reset.
  COrbPIMDataStoreHandler* obj = nullptr;
};

// Creates the object through the COM route and then casts back to the class for the methods the
// interface lacks. The cast is valid because the line above names that very class. The check is
// EXPECT because ASSERT cannot be used in a function that returns a value.
Handler MakeHandler() {
  Handler h;
  EXPECT_EQ(CreateComInstance<COrbPIMDataStoreHandler>(nullptr, IID_IOrbPIMDataStoreHandler,
                                                       h.iface.put_void()),
            S_OK);
  h.obj = static_cast<COrbPIMDataStoreHandler*>(h.iface.get());
  return h;
}

class DataStoreHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set through a free function, not a member, so the value would carry over to later tests if
    // TearDown did not put back 1.
    PlatformSetClockSpeed(50);
    handler_ = MakeHandler();
    factory_ = std::make_shared<RecordingFactory>(log_);
    handler_.obj->SetBackendFactory(factory_);
  }
  void TearDown() override {
    // Releases the handler before the clock speed changes back, while the log and access handler
    // it works with still exist.
    handler_ = {};
    PlatformSetClockSpeed(1);
  }

  // The arguments are chosen to be recognisable in the log: the closing 7 is the last number in
  // "ConnML.Init(1,dev,22,7)".
  HRESULT Init(DWORD store, DWORD level, double version) {
    return handler_.obj->Initialize(store, u"dev", &access_, u"M", u"K", level, version, 7);
  }
  // Level 22 with version 1.5 is served by ConnML, provided its open succeeds.
  HRESULT InitConnML() { return Init(kStoreContacts, 22, 1.5); }
  // Same level, but 1.4 is too low for ConnML, so SyncML is opened.
  HRESULT InitSyncML() { return Init(kStoreContacts, 22, 1.4); }

  std::shared_ptr<BackendLog> log_ = std::make_shared<BackendLog>();
  std::shared_ptr<RecordingFactory> factory_;
  FakeAccessHandler access_;
  Handler handler_;
};

// Every client method of a handler, called with arguments that show up in the back-end log.
struct ClientCall {
  const char* name;
  std::function<HRESULT(IOrbPIMDataStoreHandler&)> call;
  // Must be kept in step with the arguments in call. The part before the bracket is also the key
  // under which a test sets the method's result.
  const char* logged;  // the entry after the back-end's name
  // If true, a handler served by SyncML answers ORB_E_UNEXPECTED itself and logs nothing.
  bool connMLOnly;
};

// Built on first use and shared by the tests that loop over it. The lambdas capture nothing, so
// they can run on any handler in any order.
const std::vector<ClientCall>& ClientCalls() {
  static const std::vector<ClientCall> calls = {
      {"GetFolderList",
       [](IOrbPIMDataStoreHandler& h) {
         platform::Variant v;
         return h.GetFolderList(3, v.put());
       },
       "GetFolderList(3)", false},
      {"GetLUIDList",
       [](IOrbPIMDataStoreHandler& h) {
         platform::Bstr folder(u"Inbox");
         platform::Variant v;
         return h.GetLUIDList(1, folder.get(), v.put());
       },
       "GetLUIDList(1,Inbox)", false},
      {"GetDataItem",
       [](IOrbPIMDataStoreHandler& h) {
         platform::Bstr luid(u"42");
         IUnknown* item = nullptr;
         return h.GetDataItem(4, luid.get(), &item);
       },
       "GetDataItem(4,42)", false},
      {"GetData",
       [](IOrbPIMDataStoreHandler& h) {
         platform::Bstr luid(u"43"), folder;
         DWORD status = 0;
         platform::Variant v;
         return h.GetData(luid.get(), folder.put(), &status, v.put());
       },
       "GetData(43)", false},
      {"GetDevInfo",
       [](IOrbPIMDataStoreHandler& h) {
         platform::Bstr info;
         return h.GetDevInfo(0, info.put());
       },
       "GetDevInfo(0)", false},
      {"SetSlowSyncRequest", [](IOrbPIMDataStoreHandler& h) { return h.SetSlowSyncRequest(9); },
       "SetSlowSyncRequest()", false},
      {"DeleteItem",
       [](IOrbPIMDataStoreHandler& h) {
         platform::Bstr name(u"a.mp3");
         return h.DeleteItem(2, name.get(), -5);
       },
       "DeleteItem(2,a.mp3,-5)", true},
      {"AddItem",
       [](IOrbPIMDataStoreHandler& h) {
         platform::Bstr name(u"b.jpg"), value(u"v");
         LONGLONG uid = 0, folder = 0;
         DWORD needed = 0;
         platform::Variant data, meta;
         // The log shows the inputs only in part: FILETIME{8, 0} appears as 8, while the data
         // variant and the output arguments do not appear at all.
         return h.AddItem(1, name.get(), 100, FILETIME{8, 0}, data.get(), value.get(), &uid,
                          &folder, &needed, meta.put());
       },
       "AddItem(1,b.jpg,100,8,v)", true},
  };
  return calls;
}

TEST_F(DataStoreHandlerTest, WithoutBackEndEveryMethodAnswersUninitialised) {
  Handler bare = MakeHandler();  // as a client gets it from the class factory: no factory
  for (const ClientCall& c : ClientCalls()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(*bare.iface), ORB_E_UNEXPECTED);
  }
  EXPECT_EQ(bare.obj->Initialize(kStoreContacts, u"dev", &access_, u"M", u"K", 22, 1.5, 0),
            ORB_E_ALLOCATION)
      << "no factory, no back-end";
  // A non-null dummy that is never dereferenced; it makes the null check below prove that the
  // failing call cleared the output.
  IFileSystemHandler* files = reinterpret_cast<IFileSystemHandler*>(1);
  EXPECT_EQ(bare.obj->GetFileSystemHandler(u"dev", &files), ORB_E_ALLOCATION);
  EXPECT_EQ(files, nullptr);
  SyncMLRunValues run;
  // Unlike the client methods above, the sync operations treat a missing back-end as nothing to do
  // and succeed, even with null items.
  EXPECT_EQ(bare.obj->PrepareSync(nullptr, 0, run, 0), S_OK);
  EXPECT_EQ(bare.obj->FinishSync(), S_OK);
  EXPECT_EQ(bare.obj->RepeatCompletion(), S_OK);
  EXPECT_EQ(bare.obj->GetConnMLCmdNotify(), nullptr);
  EXPECT_EQ(bare.obj->IsServedByConnML(), 0u);
  bare.obj->SignalCancel();
  EXPECT_EQ(access_.cancels, 0) << "a failed Initialize keeps no access handler";
}

TEST_F(DataStoreHandlerTest, InitializeChoosesTheBackEnd) {
  struct Case {
    const char* name;
    DWORD store, level;
    double version;
    // What each fake's open call will return. A value for a back-end that is not tried has no
    // effect, and its absence from the log shows that it was not tried.
    HRESULT connMLInit, syncMLInit;
    HRESULT result;
    DWORD servedBy;
    Entries log;
  };
  const HRESULT kFail = ORB_E_PROFILE_UNREADABLE;
  const std::string conml = "ConnML.Init(1,dev,22,7)";
  const std::string syncml = "SyncML.Initialise(1,dev,M,K,22,7)";
  // The rows pin the edges of the choice: levels 21 to 29 get ConnML and 20 and 30 do not; version
  // 1.45 is enough and 1.4 is not. The files store gets ConnML even at level 1 and version 0.
  const Case cases[] = {
      {"ConML level and version", kStoreContacts, 22, 1.5, S_OK, S_OK, S_OK, kServedByConnML,
       {conml}},
      {"version too low", kStoreContacts, 22, 1.4, S_OK, S_OK, S_OK, 0, {syncml}},
      {"lowest ConML level and version", kStoreContacts, 21, 1.45, S_OK, S_OK, S_OK,
       kServedByConnML, {"ConnML.Init(1,dev,21,7)"}},
      {"highest ConML level", kStoreContacts, 29, 3.0, S_OK, S_OK, S_OK, kServedByConnML,
       {"ConnML.Init(1,dev,29,7)"}},
      {"level below", kStoreContacts, 20, 1.5, S_OK, S_OK, S_OK, 0,
       {"SyncML.Initialise(1,dev,M,K,20,7)"}},
      {"level above", kStoreContacts, 30, 1.5, S_OK, S_OK, S_OK, 0,
       {"SyncML.Initialise(1,dev,M,K,30,7)"}},
      {"ConML fails to open: SyncML, not reported", kStoreContacts, 22, 1.5, kFail, S_OK, S_OK,
       0, {conml, "~ConnML", syncml}},
      {"SyncML fails to open", kStoreContacts, 22, 1.4, S_OK, kFail, kFail, 0,
       {syncml, "~SyncML"}},
      {"files store on any phone", kStoreFilesAndMedia, 1, 0, S_OK, S_OK, S_OK, kServedByConnML,
       {"ConnML.Init(131072,dev,1,7)"}},
      {"files store fails to open: reported, kept", kStoreFilesAndMedia, 1, 0, kFail, S_OK,
       kFail, 0, {"ConnML.Init(131072,dev,1,7)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log for each row, so neither entries nor preset results leak from one case into the
    // next.
    log_ = std::make_shared<BackendLog>();
    log_->SetResult("ConnML.Init", c.connMLInit);
    log_->SetResult("SyncML.Initialise", c.syncMLInit);
    Handler h = MakeHandler();
    h.obj->SetBackendFactory(std::make_shared<RecordingFactory>(log_));
    FakeAccessHandler access;
    EXPECT_EQ(h.obj->Initialize(c.store, u"dev", &access, u"M", u"K", c.level, c.version, 7),
              c.result);
    EXPECT_EQ(h.obj->IsServedByConnML(), c.servedBy);
    EXPECT_EQ(log_->Entries(), c.log);
    h.obj->SignalCancel();
    // The signal must arrive exactly once after a successful Initialize and not at all after a
    // failed one.
    EXPECT_EQ(access.cancels, SUCCEEDED(c.result) ? 1 : 0);
  }
}

TEST_F(DataStoreHandlerTest, InitializeAgainSwitchesBackEndsWithTheDeviceValues) {
  ASSERT_EQ(InitConnML(), S_OK);
  // The same values again must leave the open back-end alone, hence a single Init entry for two
  // calls.
  ASSERT_EQ(InitConnML(), S_OK);
  EXPECT_EQ(log_->Entries(), (Entries{"ConnML.Init(1,dev,22,7)"})) << "kept, not reopened";
  log_->Clear();
  // A ConML run that found ConML unusable drops the service version to 0.
  ASSERT_EQ(Init(kStoreContacts, 22, 0), S_OK);
  EXPECT_EQ(handler_.obj->IsServedByConnML(), 0u);
  // Going to SyncML, ConnML is destroyed before the new back-end opens.
  EXPECT_EQ(log_->Entries(), (Entries{"~ConnML", "SyncML.Initialise(1,dev,M,K,22,7)"}));
  log_->Clear();
  ASSERT_EQ(InitConnML(), S_OK);
  // In this direction the order is reversed: ConnML is opened first and SyncML is dropped only
  // afterwards.
  EXPECT_EQ(log_->Entries(), (Entries{"ConnML.Init(1,dev,22,7)", "~SyncML"}));
}

TEST_F(DataStoreHandlerTest, ClientCallsReachTheServingBackEndUnchanged) {
  // Differs from ORB_E_UNEXPECTED, which the handler returns on its own account, so the checks can
  // tell a forwarded result from a refusal.
  const HRESULT kAnswer = ORB_E_ITEM_NOT_ON_PHONE;
  for (bool connML : {true, false}) {
    SCOPED_TRACE(connML ? "ConML" : "SyncML");
    log_ = std::make_shared<BackendLog>();
    Handler h = MakeHandler();
    h.obj->SetBackendFactory(std::make_shared<RecordingFactory>(log_));
    ASSERT_EQ(h.obj->Initialize(kStoreContacts, u"dev", &access_, u"M", u"K", 22,
                                connML ? 1.5 : 1.0, 0),
              S_OK);
    const std::string prefix = connML ? "ConnML." : "SyncML.";
    for (const ClientCall& c : ClientCalls()) {
      SCOPED_TRACE(c.name);
      log_->Clear();
      std::string method = c.logged;
      // Turns "DeleteItem(2,a.mp3,-5)" into "DeleteItem", which with the prefix gives the result
      // key "ConnML.DeleteItem".
      method = method.substr(0, method.find('('));
      log_->SetResult(prefix + method, kAnswer);
      if (c.connMLOnly && !connML) {
        EXPECT_EQ(c.call(*h.iface), ORB_E_UNEXPECTED);
        EXPECT_TRUE(log_->Entries().empty()) << "the SyncML back-end is not asked";
      } else {
        EXPECT_EQ(c.call(*h.iface), kAnswer) << "the back-end's result comes back unchanged";
        EXPECT_EQ(log_->Entries(), (Entries{prefix + c.logged}));
      }
    }
  }
}

TEST_F(DataStoreHandlerTest, SyncOperationsGoToTheServingBackEnd) {
  platform::Variant items = platform::Variant::FromInt32(1);
  SyncMLRunValues run;

  ASSERT_EQ(InitSyncML(), S_OK);
  log_->Clear();
  EXPECT_EQ(handler_.obj->PrepareSync(items.get(), 55, run, 2), S_OK);
  // PrepareSync fills in the run values on the SyncML path; the 77 is not among the arguments
  // passed above.
  EXPECT_EQ(run.datastoreSession, 77u);
  EXPECT_EQ(run.contentType, u"application/vnd.syncml+xml");
  // With SyncML this succeeds without reaching the back-end, which is why the log below has no
  // entry for it.
  EXPECT_EQ(handler_.obj->RepeatCompletion(), S_OK);
  log_->SetResult("SyncML.FinishSync", ORB_E_PHONE_REJECTED);
  EXPECT_EQ(handler_.obj->FinishSync(), ORB_E_PHONE_REJECTED);
  EXPECT_EQ(handler_.obj->GetConnMLCmdNotify(), nullptr);
  // In "(55,3,2)" the 3 is not the value of items, which is 1; it equals VT_I4, the variant type
  // of a 32-bit integer.
  EXPECT_EQ(log_->Entries(), (Entries{"SyncML.PrepareSynchronisation(55,3,2)",
                                      "SyncML.FinishSync()"}));

  ASSERT_EQ(InitConnML(), S_OK);
  log_->Clear();
  EXPECT_EQ(handler_.obj->PrepareSync(items.get(), 55, run, 2), S_OK);
  EXPECT_EQ(handler_.obj->RepeatCompletion(), S_OK);
  // The failure set earlier is keyed to "SyncML.FinishSync", so it does not affect ConnML here.
  EXPECT_EQ(handler_.obj->FinishSync(), S_OK);
  EXPECT_NE(handler_.obj->GetConnMLCmdNotify(), nullptr);
  // The 55 is missing on this path: ConnML is given only the items and the last argument.
  EXPECT_EQ(log_->Entries(), (Entries{"ConnML.QueueChanges(3,2)", "ConnML.RepeatCompletion()",
                                      "ConnML.FinishSync()"}));
}

TEST_F(DataStoreHandlerTest, FileSystemHandlerIsMadeOnceAndDroppedWhenItFailsToOpen) {
  ASSERT_EQ(Init(kStoreFilesAndMedia, 22, 1.5), S_OK);
  log_->Clear();
  log_->SetResult("Files.Initialize", ORB_E_NO_CONNECTION);
  IFileSystemHandler* files = nullptr;
  EXPECT_EQ(handler_.obj->GetFileSystemHandler(u"dev", &files), ORB_E_NO_CONNECTION);
  EXPECT_EQ(files, nullptr);
  // The failed object was dropped, so the next call has to create and open a new one, now with
  // success.
  log_->SetResult("Files.Initialize", S_OK);
  IFileSystemHandler* again = nullptr;
  ASSERT_EQ(handler_.obj->GetFileSystemHandler(u"dev", &files), S_OK);
  // Once a handler exists the device argument no longer matters: "other" returns the same pointer
  // and logs no second open.
  ASSERT_EQ(handler_.obj->GetFileSystemHandler(u"other", &again), S_OK);
  EXPECT_EQ(files, again);
  EXPECT_EQ(log_->Entries(),
            (Entries{"Files.Initialize(dev)", "~Files", "Files.Initialize(dev)"}));
}

TEST_F(DataStoreHandlerTest, ABackEndReplacedDuringAClientCallLivesUntilTheCallReturns) {
  ASSERT_EQ(InitConnML(), S_OK);
  TestEvent inside, letGo;
  // Runs inside the fake's GetFolderList on the client thread and holds the call open there until
  // the test lets go.
  log_->insideConnMLFolderList = [&] {
    inside.Set();
    letGo.WaitFor();
  };
  TestThread client([&] {
    platform::Variant v;
    EXPECT_EQ(handler_.iface->GetFolderList(0, v.put()), S_OK);
  });
  ASSERT_TRUE(inside.WaitFor());
  // Must return while the client is still inside ConnML; if Initialize waited for running calls,
  // neither thread could go on, since letGo is set only further down.
  ASSERT_EQ(InitSyncML(), S_OK);
  // One copy is taken so that begin and end below belong to the same vector.
  Entries during = log_->Entries();
  EXPECT_EQ(std::count(during.begin(), during.end(), "~ConnML"), 0);
  letGo.Set();
  client.Join();
  // The running call held the last reference, so the destruction is logged only after it ends,
  // behind the SyncML open.
  EXPECT_EQ(log_->Entries().back(), "~ConnML");
}

TEST_F(DataStoreHandlerTest, SignalCancelReachesTheAccessHandlerUntilItLetsGo) {
  ASSERT_EQ(InitSyncML(), S_OK);
  handler_.obj->SignalCancel();
  EXPECT_EQ(access_.cancels, 1);
  // After this the handler must not touch the owner again; the next signal is dropped and the
  // count stays at 1.
  handler_.obj->ClearAccessHandler();
  handler_.obj->SignalCancel();
  EXPECT_EQ(access_.cancels, 1);
}

// ---- Connection point and notifications

ComPtr<IConnectionPoint> PointOf(IOrbPIMDataStoreHandler& h) {
  ComPtr<IConnectionPointContainer> cpc;
  EXPECT_EQ(h.QueryInterface(IID_IConnectionPointContainer, cpc.put_void()), S_OK);
  ComPtr<IConnectionPoint> cp;
  EXPECT_EQ(cpc->FindConnectionPoint(IID_IOrbPIMDataStoreHandlerNotify, cp.put()), S_OK);
  return cp;
}

// An object that is not a sink.
struct NotASink final : IUnknown {
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    // Refusing everything but IUnknown is what makes Advise fail with CONNECT_E_CANNOTCONNECT.
    if (riid != IID_IUnknown) return E_NOINTERFACE;
    *ppv = this;
    return S_OK;
  }
  // Fixed counts, because the object lives on the test's stack and must not delete itself on
  // Release.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
};

TEST_F(DataStoreHandlerTest, ConnectionPointGivesSmallCookiesAndReusesFreedSlots) {
  ComPtr<IConnectionPoint> cp = PointOf(*handler_.iface);
  ASSERT_TRUE(cp);
  std::vector<ComPtr<RecordingSink>> sinks;
  for (int i = 0; i < 6; ++i) sinks.push_back(RecordingSink::Make());
  DWORD cookie = 99;
  ASSERT_EQ(cp->Advise(sinks[0].get(), &cookie), S_OK);
  EXPECT_EQ(cookie, 1u);
  ASSERT_EQ(cp->Advise(sinks[1].get(), &cookie), S_OK);
  EXPECT_EQ(cookie, 2u);
  ASSERT_EQ(cp->Unadvise(1), S_OK);
  // Only the test's own reference is left, so Unadvise gave back what Advise had taken.
  EXPECT_EQ(sinks[0]->Refs(), 1u);
  ASSERT_EQ(cp->Advise(sinks[2].get(), &cookie), S_OK);
  EXPECT_EQ(cookie, 1u) << "the freed slot is given out again";
  // Past the first four slots the array grows.
  for (DWORD expected : {3u, 4u, 5u}) {
    ASSERT_EQ(cp->Advise(sinks[expected].get(), &cookie), S_OK);
    EXPECT_EQ(cookie, expected);
  }
  EXPECT_EQ(handler_.obj->SinkByCookie(5).get(), sinks[5].get());
  // 6 is one past the last cookie given out and 0 is never a cookie; both give an empty pointer.
  EXPECT_FALSE(handler_.obj->SinkByCookie(6));
  EXPECT_FALSE(handler_.obj->SinkByCookie(0));

  ComPtr<IEnumConnections> e;
  ASSERT_EQ(cp->EnumConnections(e.put()), S_OK);
  CONNECTDATA data[8];
  ULONG fetched = 0;
  // S_FALSE means fewer than the eight requested were delivered, not that the call failed.
  EXPECT_EQ(e->Next(8, data, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 5u);
  const DWORD cookies[] = {1, 2, 3, 4, 5};
  for (ULONG i = 0; i < fetched; ++i) {
    EXPECT_EQ(data[i].dwCookie, cookies[i]);
    // Next hands over a reference with each entry, which the caller has to release.
    data[i].pUnk->Release();
  }
}

TEST_F(DataStoreHandlerTest, ConnectionPointRefusals) {
  ComPtr<IConnectionPoint> cp = PointOf(*handler_.iface);
  ASSERT_TRUE(cp);
  DWORD cookie = 99;
  NotASink notASink;
  EXPECT_EQ(cp->Advise(&notASink, &cookie), CONNECT_E_CANNOTCONNECT);
  // A refused Advise overwrites the old 99 with 0, so the caller is not left with a stale cookie.
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(cp->Advise(nullptr, &cookie), E_POINTER);
  auto sink = RecordingSink::Make();
  EXPECT_EQ(cp->Advise(sink.get(), nullptr), E_POINTER);
  // No sink is connected at this point, so even 1, normally the first cookie, is unknown.
  for (DWORD bad : {0u, 1u, 9u}) EXPECT_EQ(cp->Unadvise(bad), CONNECT_E_NOCONNECTION);

  IID iid{};
  ASSERT_EQ(cp->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, IID_IOrbPIMDataStoreHandlerNotify);
  ComPtr<IConnectionPointContainer> viaPoint, viaHandler;
  ASSERT_EQ(cp->GetConnectionPointContainer(viaPoint.put()), S_OK);
  ASSERT_EQ(handler_.iface.As(&viaHandler), S_OK);
  // Both routes must lead to the same container pointer, not to a second object.
  EXPECT_EQ(viaPoint.get(), viaHandler.get());

  IConnectionPoint* other = reinterpret_cast<IConnectionPoint*>(1);
  // The handler implements this interface but does not send events through it, so it has no
  // connection point.
  EXPECT_EQ(viaHandler->FindConnectionPoint(IID_IOrbPIMDataStoreHandler, &other),
            CONNECT_E_NOCONNECTION);
  EXPECT_EQ(other, nullptr);
  ComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(viaHandler->EnumConnectionPoints(points.put()), S_OK);
  IConnectionPoint* listed[2] = {};
  ULONG fetched = 0;
  EXPECT_EQ(points->Next(2, listed, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(listed[0], cp.get());
  listed[0]->Release();
}

TEST_F(DataStoreHandlerTest, AnnounceSyncPicksTheProgressSinkByCookie) {
  ASSERT_EQ(InitSyncML(), S_OK);
  ComPtr<IConnectionPoint> cp = PointOf(*handler_.iface);
  auto first = RecordingSink::Make();
  auto second = RecordingSink::Make();
  DWORD c1 = 0, c2 = 0;
  ASSERT_EQ(cp->Advise(first.get(), &c1), S_OK);
  ASSERT_EQ(cp->Advise(second.get(), &c2), S_OK);
  CListOfNotifyClass& list = handler_.obj->NotifyList();

  // Cookie 0: every sink gets a client, none of them the progress.
  ASSERT_EQ(handler_.obj->AnnounceSync(3, 0), S_OK);
  EXPECT_EQ(list.ClientCount(), 2u);
  // Having no progress sink is not an error; the call succeeds and nobody is told.
  EXPECT_EQ(list.NotifyProgress(kSyncStateProgress, 20), S_OK);
  ASSERT_EQ(list.NotifyChange(kNotifyAdded, 0, u"1", u"", u"", 0), S_OK);
  ASSERT_TRUE(first->WaitForCalls(1));
  ASSERT_TRUE(second->WaitForCalls(1));
  // Closes the first run before the next AnnounceSync builds the clients again.
  ASSERT_EQ(list.FinishNotifications(), S_OK);

  ASSERT_EQ(handler_.obj->AnnounceSync(3, c2), S_OK);
  ASSERT_EQ(list.NotifyProgress(kSyncStateProgress, 20), S_OK);
  // The count runs from the sink's creation: one added item from the first run plus this progress
  // call makes two.
  ASSERT_TRUE(second->WaitForCalls(2));
  ASSERT_EQ(list.FinishNotifications(), S_OK);
  // The first sink may have seen the added item only; progress from either run would show up here
  // as another method.
  for (const SinkCall& c : first->Calls()) EXPECT_EQ(c.method, SinkMethod::kAdded);
  EXPECT_EQ(second->Calls().back().method, SinkMethod::kSyncState);
}

TEST_F(DataStoreHandlerTest, AnnounceSyncTakesTheSyncTypeFromTheBackEnd) {
  struct Case {
    bool initialised;
    DWORD syncType;
    double slowStep;
  };
  const Case cases[] = {
      {true, kSyncTypeNormal, 2.0},
      {true, kSyncTypeSlow, 1.0},
      {false, kSyncTypeNormal, 1.0},  // no back-end counts as slow
  };
  for (const Case& c : cases) {
    Handler h = MakeHandler();
    h.obj->SetBackendFactory(factory_);
    // The fake back-end takes its sync type from the log, so it is set before the handler is
    // initialised and announced.
    log_->syncType = c.syncType;
    if (c.initialised) {
      ASSERT_EQ(h.obj->Initialize(kStoreNotes, u"dev", &access_, u"M", u"K", 22, 1.5, 0), S_OK);
    }
    ASSERT_EQ(h.obj->AnnounceSync(3, 0), S_OK);
    // A normal sync gives 2.0 and a slow one 1.0. The last row sets the normal type but opens no
    // back-end, and still gets 1.0.
    EXPECT_DOUBLE_EQ(h.obj->NotifyList().Progress().slowStep, c.slowStep);
  }
}

TEST_F(DataStoreHandlerTest, SinkAdvisedDuringASyncWaitsForTheNextOne) {
  ASSERT_EQ(InitSyncML(), S_OK);
  ComPtr<IConnectionPoint> cp = PointOf(*handler_.iface);
  auto early = RecordingSink::Make();
  auto late = RecordingSink::Make();
  DWORD cookie = 0;
  ASSERT_EQ(cp->Advise(early.get(), &cookie), S_OK);
  // The set of receiving sinks is fixed here, so the Advise that follows is too late for this run.
  ASSERT_EQ(handler_.obj->AnnounceSync(0, cookie), S_OK);
  ASSERT_EQ(cp->Advise(late.get(), &cookie), S_OK);
  CListOfNotifyClass& list = handler_.obj->NotifyList();
  ASSERT_EQ(list.NotifyChange(kNotifyReplaced, 0, u"1", u"", u"", 0), S_OK);
  ASSERT_TRUE(early->WaitForCalls(1));
  ASSERT_EQ(list.FinishNotifications(), S_OK);
  EXPECT_EQ(late->CallCount(), 0u);

  ASSERT_EQ(handler_.obj->AnnounceSync(0, 0), S_OK);
  ASSERT_EQ(list.NotifyChange(kNotifyReplaced, 0, u"2", u"", u"", 0), S_OK);
  ASSERT_TRUE(late->WaitForCalls(1));
  // The first call the late sink sees carries "2", so item "1" from the earlier run was not kept
  // for it.
  EXPECT_EQ(late->Calls()[0].luid, u"2");
}

TEST_F(DataStoreHandlerTest, ReleasingTheHandlerReleasesItsSinksAndBackEnds) {
  ASSERT_EQ(InitConnML(), S_OK);
  auto sink = RecordingSink::Make();
  {
    // Scoped so that the test's reference to the connection point is gone before the handler is
    // released.
    ComPtr<IConnectionPoint> cp = PointOf(*handler_.iface);
    DWORD cookie = 0;
    ASSERT_EQ(cp->Advise(sink.get(), &cookie), S_OK);
    // The run is deliberately left open: release has to cope with live notification clients as
    // well as advised sinks.
    ASSERT_EQ(handler_.obj->AnnounceSync(0, cookie), S_OK);
  }
  EXPECT_GT(sink->Refs(), 1u);
  handler_ = {};
  // Checked straight after the release without waiting, so the handler must have let go of the
  // sink by the time its last reference is dropped.
  EXPECT_EQ(sink->Refs(), 1u);
  EXPECT_EQ(log_->Entries().back(), "~ConnML");
}

}  // namespace
}  // namespace orbpim
