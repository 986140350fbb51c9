// The access handler with stand-ins for everything it drives: recording back-ends and
// engine, a scripted capability service, scripted layer objects and a scripted user session.
// The caller's side and the sync worker run on the fast clock.
#include "access_handler.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access_stand_ins.h"
#include "fake_layer.h"
#include "orbpim/result_codes.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "runtime/testing/scripted_session_platform.h"
#include "runtime/testing/temp_folder.h"
#include "runtime/testing/test_thread.h"
#include "store/testing/recording_sink.h"
#include "connectivity/testing/fake_capability_service.h"
#include "testing/wait.h"

namespace orbpim {
namespace {

using orbpim_test::FakeCapabilityService;
using platform::ComPtr;
using test_support::BackendLog;
using test_support::FakeConnection;
using test_support::FakeDevice;
using test_support::FakeSession;
using test_support::MakeFake;
using test_support::RealMs;
using test_support::RecordingConnMLSync;
using test_support::RecordingEngine;
using test_support::RecordingFactory;
using test_support::RecordingSink;
using test_support::ScriptedSessionPlatform;
using test_support::ScriptedUser;
using test_support::TempFolder;
using test_support::TestEvent;
using test_support::TestThread;
using Entries = std::vector<std::string>;

// Lets a table or an expectation give the code as unsigned hex and still compare it with the
// signed HRESULT that the calls return.
constexpr HRESULT Code(std::uint32_t v) { return MakeHResult(v); }
// The capability service, SetDevice and the expected log entries have to agree on this identifier,
// so a change here also means changing the entries that spell it out.
constexpr char16_t kDevice[] = u"354000000000020";
constexpr std::uint32_t kAlice = 1000;

// What a phone of a device level answers to the capability questions.
struct PhoneScript {
  // The defaults describe a level 20 phone without service controllers, which the tests expect to
  // be served over SyncML. The ConML tests raise `mosa` to 2.2 or 2.3 and set `serviceControllers`
  // as well.
  std::u16string model = u"T72";
  std::u16string manufacturer = u"Tandemly";
  std::u16string mosa = u"2.0";             // "MOSA" version: the device level times ten
  std::u16string serviceControllers;        // empty: none
  std::u16string software = u"020.004";
  std::u16string mms;                       // "Multimedia Messages" version; empty: none
};

bool Contains(const Entries& entries, const std::string& entry) {
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

// The entries that start with one of `prefixes`, in order.
Entries Only(const Entries& entries, std::initializer_list<const char*> prefixes) {
  Entries out;
  for (const std::string& e : entries) {
    for (const char* p : prefixes) {
      // Matches at the start of the entry and nowhere else, so "SyncML.Init" does not pick up
      // "ConnML.Init", and "ConnML." with its dot leaves "ConnMLSync.Run" out.
      if (e.rfind(p, 0) == 0) {
        out.push_back(e);
        // Without the break an entry that fits two prefixes would be listed twice and upset the
        // exact comparisons.
        break;
      }
    }
  }
  return out;
}

class AccessHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sleep, GetTickCount64 and the waits under test follow this clock. At 100, the 96000 ms that
    // a second caller waits pass in about one real second. RealMs marks the limits that are meant
    // in real time.
    PlatformSetClockSpeed(100);
    ASSERT_EQ(PlatformRegistrySetDirectory((temp_.Path() / "registry").c_str()), ERROR_SUCCESS);
    platform_ = std::make_unique<ScriptedSessionPlatform>(
        ScriptedUser{0, 0, u"service", temp_.U16("service/data"), {}});
    platform_->AddUser({kAlice, 100, u"alice", temp_.U16("alice/data"), {}});
    std::filesystem::create_directories(temp_.Path() / "common");
    platform_->SetCommonFolder(temp_.U16("common"));
    platform_->SetSessions(std::vector<TerminalSession>{{1, true}});
    // This process belongs to alice and runs in the active session 1. Its number is the 100 at the
    // end of the expected "SyncML.Initialise" and "ConnML.Init" entries.
    platform_->SetProcesses({{100, 1, u"explorer.exe", kAlice}});
    userSession_ = std::make_unique<CUserSession>(*platform_);

    log_ = std::make_shared<BackendLog>();
    factory_ = std::make_shared<RecordingFactory>(log_);
    engine_ = std::make_shared<RecordingEngine>(log_);
    connML_ = std::make_shared<RecordingConnMLSync>(log_);
    capability_.Attach(new FakeCapabilityService(kDevice));

    // The command is completed inside the call itself. A test makes it fail with
    // SetResult("Session.Command", ...): the failure then arrives through the completion, while
    // the call that issued the command still returns S_OK.
    layerSession_->onCommand = [this](const test_support::FakeCommand& c) {
      log_->Add("Session.Command(" + std::to_string(c.operation) + ")");
      layerSession_->Complete(c.operation, 3, log_->ResultOf("Session.Command"));
      return S_OK;
    };
    device_->onOpen = [this](const std::u16string&, DWORD media, DWORD flags) -> HRESULT {
      log_->Add("Device.Open(" + std::to_string(media) + "," + std::to_string(flags) + ")");
      // The open is logged before the hook runs, so a blocked or refused open shows in the log
      // too. A failing hook returns before Connect, and the access handler then has no connection.
      if (openHook_) {
        HRESULT hooked = openHook_();
        if (FAILED(hooked)) return hooked;
      }
      // The layer connects the access handler before the open returns.
      if (ComPtr<ISLConnection2> layer = Layer()) layer->Connect(1, connection_->Unknown(), nullptr);
      // Returned after Connect, so a test can have an open that did connect answer with another
      // success code such as S_FALSE.
      return openResult_.load();
    };
  }

  // Drops the layer's reference and then the client's while the log, the engine and the fakes
  // still exist. A test that has already detached loses nothing, since Detach does nothing the
  // second time.
  void TearDown() override {
    Detach();
    api_.reset();
    PlatformRegistrySetDirectory(nullptr);
  }

  // Has to run before the phone is announced, as Make does. An empty version is skipped, not
  // cleared: a value set by an earlier call in the same test stays in the capability service.
  void Script(const PhoneScript& p) {
    capability_->SetValue(u"Manufacturer", nullptr, p.manufacturer);
    capability_->SetValue(u"Model", nullptr, p.model);
    capability_->SetValue(u"SW", u"Version", p.software);
    capability_->SetVersions(u"MOSA", {p.mosa});
    if (!p.serviceControllers.empty())
      capability_->SetVersions(u"Service Controllers", {p.serviceControllers});
    if (!p.mms.empty()) capability_->SetVersions(u"Multimedia Messages", {p.mms});
  }

  AccessServices Services() {
    AccessServices s;
    s.backends = factory_;
    s.engine = engine_;
    s.connML = connML_;
    // The lambda captures a counted reference of its own instead of `this`, so the service lives
    // as long as the access handler keeps the function.
    ComPtr<FakeCapabilityService> service = capability_;
    s.deviceConfiguration.createService = [service](IDeviceCapabilityService** out) {
      // The caller gets a reference that it will release, so one has to be added for it here.
      service->AddRef();
      *out = service.get();
      return S_OK;
    };
    // Each call makes a new FakeRequest and passes its reference on. SyncMLRunAndItsQuickRepeat
    // depends on that type when it casts a command's request back to read the body.
    s.requestObjects = [](IUnknown** out) {
      *out = MakeFake<test_support::FakeRequest>().Detach()->Unknown();
      return S_OK;
    };
    // A plain pointer: the fixture must keep the session alive. It does, because `userSession_` is
    // declared before `api_` and `layerRef_` and is therefore destroyed after them.
    s.userSession = userSession_.get();
    s.configuration = AccessConfiguration::BuiltIn();
    return s;
  }

  // Makes the access handler and announces the phone to it, as the layer does.
  void Make(const PhoneScript& phone = {}) { Make(phone, Services()); }
  // The capability answers are scripted first and the phone is announced last, once `layerRef_` is
  // set, because onOpen needs that reference to connect. Tests that loop over cases call Detach
  // and reset `api_` before the next Make.
  void Make(const PhoneScript& phone, AccessServices services) {
    Script(phone);
    ASSERT_EQ(COrbPIMAccessHandler::Create(std::move(services), IID_IOrbPIMAccessHandler,
                                           api_.put_void()),
              S_OK);
    handler_ = static_cast<COrbPIMAccessHandler*>(api_.get());
    {
      // onOpen reads `layerRef_` from the sync worker's thread, so each access to it takes this
      // lock.
      CAutoLock hold(layerLock_);
      layerRef_ = ComPtr<ISLConnection2>(handler_->SLConnection());
    }
    ASSERT_EQ(handler_->SetDevice(platform::Bstr(kDevice).get(), device_->Unknown()), S_OK);
  }

  // The phone goes away: the layer disconnects and lets the access handler go.
  void Detach() {
    // The reference is moved out under the lock, but Disconnect and the release run without it. A
    // worker that is inside onOpen can therefore still get through Layer() and finds no reference
    // there.
    ComPtr<ISLConnection2> layer;
    {
      CAutoLock hold(layerLock_);
      layer = std::move(layerRef_);
    }
    if (layer) layer->Disconnect(0);
  }
  // Returns a counted copy, which keeps the access handler alive through the caller's Connect even
  // if Detach runs in the meantime.
  ComPtr<ISLConnection2> Layer() {
    CAutoLock hold(layerLock_);
    return layerRef_;
  }

  // Asking for the handler also creates it, and PIMSynchronize refuses a store that has none with
  // 0x80100010. That is why many tests call this before Sync and ignore what it returns.
  ComPtr<IOrbPIMDataStoreHandler> Store(DWORD id) {
    ComPtr<IUnknown> unk;
    EXPECT_EQ(api_->PIMGetDataStoreHandler(id, 0, unk.put()), S_OK);
    return unk.As<IOrbPIMDataStoreHandler>();
  }

  // Advises `sink` on the store's handler; its cookie.
  DWORD Advise(DWORD store, const ComPtr<RecordingSink>& sink) {
    // Goes through Store, so a test that advises a sink needs no separate Store call before it
    // synchronises.
    ComPtr<IConnectionPointContainer> cpc = Store(store).As<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> cp;
    EXPECT_EQ(cpc->FindConnectionPoint(IID_IOrbPIMDataStoreHandlerNotify, cp.put()), S_OK);
    DWORD cookie = 0;
    EXPECT_EQ(cp->Advise(sink.get(), &cookie), S_OK);
    return cookie;
  }

  // The order of the arguments differs from PIMSynchronize: Sync(0x1, cookie, 4, 0x30002) becomes
  // PIMSynchronize(0x1, 0x30002, 4, cookie, ...). The zeroed VARIANT is VT_EMPTY and stands for a
  // request without items.
  HRESULT Sync(DWORD store, DWORD cookie = 0, DWORD media = 1, DWORD options = 0) {
    VARIANT none{};
    return api_->PIMSynchronize(store, options, media, cookie, &none);
  }

  // A VT_ARRAY | VT_UNKNOWN of `n` objects (any object will do for the recording stores).
  platform::Variant Items(ULONG n) {
    platform::Variant v;
    SAFEARRAY* array = SafeArrayCreateVector(VT_UNKNOWN, 0, n);
    for (LONG i = 0; i < static_cast<LONG>(n); ++i) {
      // SafeArrayPutElement takes a reference of its own on an interface element, so the object
      // outlives this local pointer.
      ComPtr<test_support::FakeRequest> item = MakeFake<test_support::FakeRequest>();
      SafeArrayPutElement(array, &i, item->Unknown());
    }
    v.get()->vt = VT_ARRAY | VT_UNKNOWN;
    v.get()->parray = array;
    return v;
  }

  TempFolder temp_;
  std::unique_ptr<ScriptedSessionPlatform> platform_;
  std::unique_ptr<CUserSession> userSession_;
  std::shared_ptr<BackendLog> log_;
  std::shared_ptr<RecordingFactory> factory_;
  std::shared_ptr<RecordingEngine> engine_;
  std::shared_ptr<RecordingConnMLSync> connML_;
  ComPtr<FakeCapabilityService> capability_;
  ComPtr<FakeSession> layerSession_ = MakeFake<FakeSession>();
  // Built from `layerSession_`, so it has to stay declared after it: members are initialised in
  // the order of their declaration.
  ComPtr<FakeConnection> connection_ = MakeFake<FakeConnection>(layerSession_);
  ComPtr<FakeDevice> device_ = MakeFake<FakeDevice>();
  std::atomic<HRESULT> openResult_{S_OK};
  // Not guarded by a lock. Tests set it before the Sync that makes the worker open the device and
  // must not change it while a worker may be running.
  std::function<HRESULT()> openHook_;  // runs inside each open, before it connects
  ComPtr<IOrbPIMAccessHandler> api_;
  // Borrowed, without a reference: it points into the object that `api_` and `layerRef_` hold and
  // dangles once both are gone.
  COrbPIMAccessHandler* handler_ = nullptr;
  CCriticalSection layerLock_;
  ComPtr<ISLConnection2> layerRef_;  // the layer's reference while the phone is attached
};

TEST_F(AccessHandlerTest, SupportedStoresFollowTheModel) {
  struct Case {
    const char* what;
    std::u16string model;
    std::u16string manufacturer;
    std::uint32_t stores;
  };
  // The results are bit sets. Compared with the unreadable model's 0x2001F, the restricted model
  // loses 0x4 and 0x10, which gives 0x2000B, while an ordinary model gains 0x20 and 0x80, which
  // gives 0x200BF. Restriction needs both model and maker to match.
  const Case cases[] = {
      {"model not readable", u"", u"Kelto", 0x2001F},
      {"restricted model of Kelto", u"KT-520", u"Kelto", 0x2000B},
      {"restricted model of another maker", u"KT-520", u"Tandemly", 0x200BF},
      {"another model of Kelto", u"T72", u"Kelto", 0x200BF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PhoneScript phone;
    phone.model = c.model;
    phone.manufacturer = c.manufacturer;
    Make(phone);
    DWORD stores = 0;
    EXPECT_EQ(api_->PIMGetSupportedDataStores(0, &stores), S_OK);
    EXPECT_EQ(stores, c.stores);
    EXPECT_EQ(api_->PIMGetSupportedDataStores(0, nullptr), Code(0x80100012));
    Detach();
    api_.reset();
  }
}

TEST_F(AccessHandlerTest, RestrictedModelsAndTheBlockedVersionAreConfigured) {
  // The registry directory is this test's own and has no such key yet, so this read shows the
  // built-in values.
  AccessConfiguration builtIn = AccessConfiguration::FromRegistry();
  EXPECT_EQ(builtIn.restrictedModels.size(), 7u);
  EXPECT_FALSE(builtIn.blockedCalendarVersion.empty());
  platform::RegKey key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tandemly\\API\\", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
            ERROR_SUCCESS);
  const std::u16string models = u"AB-1; CD-2";
  const std::u16string version = u"9.9";
  // The length is in bytes and leaves out the terminating zero: 10 characters make 20 bytes. The
  // reader therefore has to cope with a REG_SZ value that is not terminated.
  ASSERT_EQ(RegSetValueExW(key.get(), u"RestrictedModels", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(models.data()),
                           static_cast<DWORD>(models.size() * 2)),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key.get(), u"BlockedCalendarVersion", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(version.data()),
                           static_cast<DWORD>(version.size() * 2)),
            ERROR_SUCCESS);
  // The configured list replaces the built-in seven models instead of adding to them, and the
  // blank after the semicolon is not part of the second name.
  AccessConfiguration configured = AccessConfiguration::FromRegistry();
  EXPECT_EQ(configured.restrictedModels, (std::vector<std::u16string>{u"AB-1", u"CD-2"}));
  EXPECT_EQ(configured.blockedCalendarVersion, u"9.9");
}

TEST_F(AccessHandlerTest, HandlersAreKeptPerStoreDeviceAndFolder) {
  Make();
  // Starts as a non-null value so that the loop can tell a cleared out parameter from an untouched
  // one.
  IUnknown* none = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(api_->PIMGetDataStoreHandler(0x1, 0, nullptr), Code(0x80100012));
  // 0x3 is 0x1 and 0x2 together: each is a store by itself, but a request must name exactly one.
  for (DWORD bad : {0x100u, 0x3u, 0u}) {
    EXPECT_EQ(api_->PIMGetDataStoreHandler(bad, 0, &none), Code(0x80100013)) << bad;
    EXPECT_EQ(none, nullptr);
  }

  ComPtr<IUnknown> first, again, other;
  ASSERT_EQ(api_->PIMGetDataStoreHandler(0x1, 0, first.put()), S_OK);
  ASSERT_EQ(api_->PIMGetDataStoreHandler(0x1, 0, again.put()), S_OK);
  EXPECT_EQ(first.get(), again.get());
  // Stores that are never reported are served all the same.
  for (DWORD store : {0x40u, 0x400u}) {
    // Neither 0x40 nor 0x400 is in any of the sets that SupportedStoresFollowTheModel expects.
    ASSERT_EQ(api_->PIMGetDataStoreHandler(store, 0, other.put()), S_OK) << store;
    EXPECT_NE(other.get(), first.get());
  }
  EXPECT_TRUE(Contains(log_->Entries(), "SyncML.Initialise(1,354000000000020,T72,Tandemly,20,100)"))
      << "the handler is initialised with the device values and the user's process";

  // The client's references go; the access handler keeps the handler alive.
  first.reset();
  again.reset();
  other.reset();
  EXPECT_FALSE(Contains(log_->Entries(), "~SyncML"));
  // Holding this handler keeps its address in use, so the pointer comparison with the other
  // phone's handler below cannot be misled by reused memory.
  ASSERT_EQ(api_->PIMGetDataStoreHandler(0x1, 0, again.put()), S_OK);

  // Another phone gets its own handler.
  ASSERT_EQ(handler_->SetDevice(platform::Bstr(u"354000000000099").get(), device_->Unknown()),
            S_OK);
  ASSERT_EQ(api_->PIMGetDataStoreHandler(0x1, 0, other.put()), S_OK);
  EXPECT_NE(other.get(), again.get());
  // Without a phone: refused.
  EXPECT_EQ(handler_->SetDevice(nullptr, device_->Unknown()), Code(0x80100013));
  // The refused SetDevice has also dropped the phone set before it. Had the earlier identifier
  // been kept, this call would succeed.
  EXPECT_EQ(api_->PIMGetDataStoreHandler(0x1, 0, other.put()), Code(0x80100013));
}

TEST_F(AccessHandlerTest, AHandlerThatCannotBeInitialisedIsNotHandedOut) {
  factory_->failAll = true;
  Make();
  ComPtr<IUnknown> unk;
  EXPECT_EQ(api_->PIMGetDataStoreHandler(0x1, 0, unk.put()), Code(0x80100015));
  EXPECT_FALSE(unk);
  factory_->failAll = false;
  // A handler that failed to initialise is not kept in the access handler's store list either: the
  // next request makes a new one.
  EXPECT_EQ(api_->PIMGetDataStoreHandler(0x1, 0, unk.put()), S_OK);
}

TEST_F(AccessHandlerTest, SynchronizeRejectsBadArguments) {
  Make();
  // Gives store 0x1 a handler, so the cases that use it fail because of their other arguments.
  // Store 0x4 is left without one for the last case.
  Store(0x1);
  VARIANT none{};
  VARIANT text{};
  text.vt = VT_BSTR;
  VARIANT payload{};
  // The address serves as any non-null value; what matters is that the variant says it is empty
  // and is not.
  payload.byref = &payload;  // VT_EMPTY with something in it
  platform::Variant empty;
  empty.get()->vt = VT_ARRAY | VT_UNKNOWN;
  empty.get()->parray = SafeArrayCreateVector(VT_UNKNOWN, 0, 0);
  platform::Variant texts;  // says IUnknown, holds texts
  texts.get()->vt = VT_ARRAY | VT_UNKNOWN;
  // The array's own element type is VT_BSTR. Believing the outer VT_UNKNOWN would mean calling
  // interface methods on text pointers, so the check has to look at the array itself.
  texts.get()->parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
  struct Case {
    const char* what;
    DWORD store;
    DWORD media;
    VARIANT* items;
    std::uint32_t result;
  };
  const Case cases[] = {
      {"media 3", 0x1, 3, &none, 0x80100013},
      {"media 0", 0x1, 0, &none, 0x80100013},
      {"no item argument", 0x1, 1, nullptr, 0x80100012},
      {"an empty item array", 0x1, 1, empty.get(), 0x80100012},
      {"a text instead of items", 0x1, 1, &text, 0x80100012},
      {"an array of texts that claims to hold items", 0x1, 1, texts.get(), 0x80100012},
      {"VT_EMPTY with a payload", 0x1, 1, &payload, 0x80100012},
      {"no such store", 0x100, 1, &none, 0x80100013},
      {"a store without a handler", 0x4, 1, &none, 0x80100010},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(api_->PIMSynchronize(c.store, 0, c.media, 0, c.items)),
              c.result)
        << c.what;
  }
  EXPECT_TRUE(Only(log_->Entries(), {"Engine", "Device"}).empty()) << "nothing ran";
}

TEST_F(AccessHandlerTest, SyncMLRunAndItsQuickRepeat) {
  Make();
  ComPtr<RecordingSink> sink = RecordingSink::Make();
  const DWORD cookie = Advise(0x1, sink);
  engine_->onRun = [](SyncPackageNotify& transport) {
    const BYTE package[3] = {1, 2, 3};
    return transport.SendPackage(3, package, 1);
  };
  // Media 4 reaches the layer as "Device.Open(1,1)". In other tests media 1 gives
  // "Device.Open(0,257)" and 0x10 gives "Device.Open(3,1)".
  EXPECT_EQ(Sync(0x1, cookie, 4), S_OK);
  // The order is part of the check: the engine listens before the store prepares, the device is
  // opened after that, and the store finishes before the engine is taken down. Command 288 is
  // 0x120, the package that onRun sends.
  EXPECT_EQ(Only(log_->Entries(), {"SyncML.Prep", "SyncML.Finish", "Engine", "Device", "Session"}),
            (Entries{"Engine.Initialize", "Engine.CreateSession(354000000000020,T72,Tandemly,20)",
                     "Engine.StartListening(5)", "SyncML.PrepareSynchronisation(5,0,0)",
                     "Device.Open(1,1)", "Engine.Run(5,77)", "Session.Command(288)",
                     "SyncML.FinishSync()", "Engine.EndRun(77)", "Engine.Release(5)",
                     "Engine.Shutdown"}));
  // The package went with the content type the preparation named.
  std::vector<test_support::FakeCommand> commands = layerSession_->Commands();
  ASSERT_EQ(commands.size(), 1u);
  auto* request = static_cast<test_support::FakeRequest*>(
      static_cast<IConmlRequest*>(commands[0].request.get()));
  EXPECT_EQ(request->ContentType(), u"application/vnd.syncml+xml");
  EXPECT_EQ(request->Body(), (std::vector<BYTE>{1, 2, 3}));
  // A level-20 phone's device session ends after the run.
  EXPECT_EQ(device_->ends.load(), 1);
  EXPECT_TRUE(sink->WaitForCalls(1)) << "progress reached the sink";

  // The same store with the same options again within 5000 ms, without items: nothing runs.
  log_->Clear();
  EXPECT_EQ(Sync(0x1, cookie, 4), S_OK);
  EXPECT_TRUE(Only(log_->Entries(), {"Engine", "Device"}).empty());
  // With items, or other options, it runs again; the low word of the options goes to the
  // store.
  platform::Variant items = Items(3);
  EXPECT_EQ(api_->PIMSynchronize(0x1, 0, 4, cookie, items.get()), S_OK);
  EXPECT_TRUE(Contains(log_->Entries(), "Engine.Run(5,77)"));
  log_->Clear();
  // 0x30002 has the high word 3 and the low word 2, and the 2 is the last number of the expected
  // preparation. The options differ from the previous run's 0, so the quick repeat does not apply.
  EXPECT_EQ(Sync(0x1, cookie, 4, 0x30002), S_OK);
  EXPECT_TRUE(Contains(log_->Entries(), "SyncML.PrepareSynchronisation(5,0,2)"));
  EXPECT_TRUE(Contains(log_->Entries(), "Engine.Run(5,77)"));
  EXPECT_EQ(items.vt(), VT_ARRAY | VT_UNKNOWN) << "the caller's VARIANT is not replaced";
}

TEST_F(AccessHandlerTest, AFailedRunIsReturnedAndNotRepeatedQuickly) {
  Make();
  Store(0x1);
  log_->SetResult("Engine.Run", Code(0x80700502));
  EXPECT_EQ(Sync(0x1), Code(0x80700502));
  log_->Clear();
  log_->SetResult("Engine.Run", S_OK);
  // Same store, same options, no items and no delay: after a success this request would be
  // answered without a run.
  EXPECT_EQ(Sync(0x1), S_OK);
  EXPECT_TRUE(Contains(log_->Entries(), "Engine.Run(5,77)")) << "a failure is no reason to skip";
}

TEST_F(AccessHandlerTest, ACancelWhileWaitingToStartStopsTheWorkerBeforeTheEngine) {
  Make();
  ComPtr<RecordingSink> sink = RecordingSink::Make();
  // The sink answers every notice with the cancel code, and Sync returns that same code to its
  // caller.
  sink->respond = [](const test_support::SinkCall&) { return Code(0x80100020); };
  const DWORD cookie = Advise(0x1, sink);
  TestEvent callerReturned;
  // Holds the worker inside the open until the caller has gone. The open then succeeds, so it is
  // the cancel and not a failed open that keeps the engine from running.
  openHook_ = [&] {
    callerReturned.WaitFor();
    return S_OK;
  };
  EXPECT_EQ(Sync(0x1, cookie), Code(0x80100020));
  callerReturned.Set();
  ASSERT_TRUE(orbtest::WaitUntil([&] { return Contains(log_->Entries(), "Engine.Shutdown"); },
                                 RealMs(10000)));
  // Checked after the shutdown entry has appeared; any earlier, a missing run could just mean that
  // the worker had not got there yet.
  EXPECT_FALSE(Contains(log_->Entries(), "Engine.Run(5,77)"));
  EXPECT_TRUE(Contains(log_->Entries(), "SyncML.FinishSync()"));
}

TEST_F(AccessHandlerTest, ASecondCallerWaitsAndThenGivesUp) {
  Make();
  Store(0x1);
  Store(0x4);
  // Runs before onRun is set, or it would block as well. The repeat below has to come before the
  // long wait, because 96000 ms later the 5000 ms of the quick repeat would be over.
  EXPECT_EQ(Sync(0x4), S_OK);  // store 4 is freshly synchronised
  TestEvent release, running;
  engine_->onRun = [&](SyncPackageNotify&) {
    running.Set();
    release.WaitFor();
    return S_OK;
  };
  std::atomic<HRESULT> firstResult{E_FAIL};
  TestThread first([&] { firstResult = Sync(0x1); });
  ASSERT_TRUE(running.WaitFor());

  // While it runs the layer hears that the phone is busy.
  EXPECT_EQ(handler_->QueryBusy(2, 0), Code(0x80043214));
  // A caller for the store that has just been synchronised is answered at once.
  EXPECT_EQ(Sync(0x4), S_OK);
  // Any other caller waits 24 times 4000 ms, telling its sink that it waits.
  ComPtr<RecordingSink> waiting = RecordingSink::Make();
  const DWORD cookie = Advise(0x1, waiting);
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(Sync(0x1, cookie), Code(0x80200005));
  EXPECT_GE(GetTickCount64() - start, 24 * 4000ull);
  EXPECT_TRUE(waiting->WaitForCalls(1));
  EXPECT_EQ(waiting->Calls().front().first, 1u) << "the waiting notice";

  // QueryBusy in mode 2 waits for the synchronisation to end.
  TestThread releaser([&] {
    // Gives the main thread time to be waiting in QueryBusy when the run ends. Otherwise the call
    // might find the phone idle and prove nothing.
    Sleep(2000);
    release.Set();
  });
  EXPECT_EQ(handler_->QueryBusy(2, 2), S_OK);
  first.Join();
  EXPECT_EQ(firstResult.load(), S_OK);
}

// A worker that does not get going: the caller gives up after 120 waits of 2500 ms, and the
// next caller finds the worker still busy and gives up after 300 waits of 3000 ms.
TEST_F(AccessHandlerTest, CallersGiveUpOnAWorkerThatDoesNotStart) {
  // The two waits add up to 300000 + 900000 ms, which is 20 minutes on the simulated clock and
  // about 0.3 real seconds at this speed.
  PlatformSetClockSpeed(4000);
  Make();
  ComPtr<RecordingSink> sink = RecordingSink::Make();
  const DWORD cookie = Advise(0x1, sink);
  TestEvent letGo;
  openHook_ = [&] {
    letGo.WaitFor();
    return S_OK;
  };
  ULONGLONG start = GetTickCount64();
  EXPECT_EQ(Sync(0x1, cookie), Code(0x80200008));
  EXPECT_GE(GetTickCount64() - start, 120 * 2500ull);
  start = GetTickCount64();
  // The code differs from the first call's: that one had started a worker which did not get going,
  // while this one does not get the worker at all.
  EXPECT_EQ(Sync(0x1, cookie), Code(0x80200005));
  EXPECT_GE(GetTickCount64() - start, 300 * 3000ull);
  letGo.Set();
  // The first request saw the cancel event the caller set when it gave up.
  ASSERT_TRUE(orbtest::WaitUntil([&] { return Contains(log_->Entries(), "Engine.Shutdown"); },
                                 RealMs(10000)));
  EXPECT_FALSE(Contains(log_->Entries(), "Engine.Run(5,77)"));
}

TEST_F(AccessHandlerTest, ReleaseDuringASynchronisationStopsTheWorker) {
  Make();
  ComPtr<RecordingSink> sink = RecordingSink::Make();
  sink->respond = [](const test_support::SinkCall&) { return Code(0x80100020); };
  const DWORD cookie = Advise(0x1, sink);
  TestEvent gone;
  // Failing here makes onOpen return before it connects, as when the phone disappears during the
  // open.
  openHook_ = [&]() -> HRESULT {
    gone.WaitFor();
    return connectivity::CONN_E_DISCONNECTED;
  };
  EXPECT_EQ(Sync(0x1, cookie), Code(0x80100020));
  // From here on `layerRef_` holds the last counted reference of the fixture, so the Detach below
  // is what lets the access handler go.
  api_.reset();  // the client lets go while the worker still opens the device

  // The phone goes away: the layer's last reference goes on a thread of its own.
  std::atomic<ULONGLONG> released{0};
  TestThread layer([&] {
    Detach();
    released = GetTickCount64();
  });
  const ULONGLONG stop = GetTickCount64();
  // Lets the layer's thread get into Detach while the worker is still held in the open.
  Sleep(1000);
  gone.Set();
  ASSERT_TRUE(layer.Join());
  // The time is stamped after Detach has returned, so the limit covers both Disconnect and the
  // release of the reference.
  EXPECT_LT(released.load() - stop, 60000u);
  EXPECT_TRUE(Contains(log_->Entries(), "~SyncML")) << "the handlers went with it";
  EXPECT_FALSE(Contains(log_->Entries(), "Engine.Run(5,77)"));
}

TEST_F(AccessHandlerTest, ConnMLRunsFallBackToSyncMLWhenThePhoneCannotUseIt) {
  PhoneScript phone;
  phone.mosa = u"2.2";
  phone.serviceControllers = u"1.50";
  phone.mms = u"1001.9";
  Make(phone);
  Store(0x1);
  EXPECT_EQ(Sync(0x1), S_OK);
  // "Engine.Run" is among the prefixes although none is expected, so a run that slipped over to
  // SyncML would fail the comparison.
  EXPECT_EQ(Only(log_->Entries(), {"ConnML.", "ConnMLSync", "Device", "Engine.Run"}),
            (Entries{"ConnML.Init(1,354000000000020,22,100)", "ConnML.QueueChanges(0,0)", "Device.Open(0,257)", "ConnMLSync.Run(22,0)",
                     "ConnML.FinishSync()"}));
  // The MMS store uses the phone's newer store from version 1001.9 on.
  Store(0x10);
  log_->Clear();
  EXPECT_EQ(Sync(0x10), S_OK);
  EXPECT_TRUE(Contains(log_->Entries(), "ConnMLSync.Run(22,1)"));

  // A phone that cannot be used over ConML: the same request goes over SyncML.
  log_->Clear();
  log_->SetResult("ConnMLSync.Run", Code(0x80700508));
  Store(0x4);
  EXPECT_EQ(Sync(0x4), S_OK);
  // The failed ConML run is not reported. The ConML handler is destroyed, a SyncML handler for
  // store 4 takes its place and the engine runs within the same request. The new handler is
  // initialised with 0 where PIMGetDataStoreHandler passed the process 100.
  EXPECT_EQ(Only(log_->Entries(), {"ConnMLSync", "~ConnML", "SyncML.Init", "Engine.Run"}),
            (Entries{"ConnMLSync.Run(22,0)", "~ConnML",
                     "SyncML.Initialise(4,354000000000020,T72,Tandemly,22,0)",
                     "Engine.Run(5,77)"}));
}

TEST_F(AccessHandlerTest, TheFilesStoreRunsTheFileSynchronisation) {
  PhoneScript phone;
  phone.mosa = u"2.2";
  phone.serviceControllers = u"1.50";
  Make(phone);
  Store(0x20000);
  // The high word of 0x70001 is the 7 in "ConnMLSync.Files(3,7)", and the 3 is the media that the
  // device was opened with.
  EXPECT_EQ(Sync(0x20000, 0, 0x10, 0x70001), S_OK);
  EXPECT_EQ(Only(log_->Entries(), {"Files", "ConnMLSync", "Device"}),
            (Entries{"Device.Open(3,1)", "Files.Initialize(354000000000020)",
                     "ConnMLSync.Files(3,7)"}));
}

TEST_F(AccessHandlerTest, TheBlockedCalendarVersionIsNotSynchronised) {
  PhoneScript phone;
  phone.mosa = u"2.3";
  phone.serviceControllers = u"2.10";
  phone.software = u"023.007";
  Make(phone);
  Store(0x2);
  EXPECT_EQ(Sync(0x2), Code(0x80700515));
  // The refusal comes before the device is opened. This has to be checked before the next Sync,
  // which does leave such entries.
  EXPECT_TRUE(Only(log_->Entries(), {"Device", "ConnMLSync", "Engine"}).empty());
  Store(0x1);
  EXPECT_EQ(Sync(0x1), S_OK) << "other stores are";
}

TEST_F(AccessHandlerTest, ALevel16PhoneKeepsItsSessionBetweenRuns) {
  PhoneScript phone;
  phone.mosa = u"1.6";
  Make(phone);
  Store(0x1);
  // S_FALSE is a success code: an open that returns it has to count as opened, which a comparison
  // with S_OK would miss.
  openResult_ = S_FALSE;
  EXPECT_EQ(Sync(0x1), S_OK);
  // The hold keeps the session; the next run probes it instead of opening again.
  log_->Clear();
  // Passing an item keeps the following requests from being answered as quick repeats, so each of
  // them really runs.
  platform::Variant items = Items(1);
  EXPECT_EQ(api_->PIMSynchronize(0x1, 0, 1, 0, items.get()), S_OK);
  // Command 256 is the probe before the run and 241 follows the run. No "Device.Open" entry in
  // between means that the held session was used.
  EXPECT_EQ(Only(log_->Entries(), {"Device", "Session", "Engine.Run"}),
            (Entries{"Session.Command(256)", "Engine.Run(5,77)", "Session.Command(241)"}));
  EXPECT_EQ(device_->ends.load(), 0);
  // Nobody comes back within 60000 ms: the session ends.
  ASSERT_TRUE(orbtest::WaitUntil([&] { return device_->ends.load() == 1; }, RealMs(10000)));

  // A probe that fails ends the session, and the run opens it again.
  log_->Clear();
  // The session has ended by now, so this run opens and holds a new one, which gives the failing
  // probe below something to probe.
  EXPECT_EQ(api_->PIMSynchronize(0x1, 0, 1, 0, items.get()), S_OK);
  log_->Clear();
  log_->SetResult("Session.Command", Code(0x80043407));
  EXPECT_EQ(api_->PIMSynchronize(0x1, 0, 1, 0, items.get()), S_OK);
  EXPECT_EQ(Only(log_->Entries(), {"Device", "Session", "Engine.Run"}),
            (Entries{"Session.Command(256)", "Device.Open(0,257)", "Engine.Run(5,77)",
                     "Session.Command(241)"}));
}

TEST_F(AccessHandlerTest, TheDeviceOpenIsRetried) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> opens;  // the layer's answers in turn (the last repeats)
    int expectedOpens;
    std::uint32_t result;
  };
  // Three opens are the limit: the first case uses them up and reports 0x80200008. In the second
  // case the second answer, 0x80043407, stops the attempts at once and the caller gets 0x80100010.
  const Case cases[] = {
      {"unknown device each time", {0x8004351D}, 3, 0x80200008},
      {"a failure that is not retried", {0x8004351D, 0x80043407}, 2, 0x80100010},
      {"the second open works", {0x8004340F, 0}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make();
    Store(0x1);
    std::atomic<int> opened{0};
    // The fake device is shared by all the cases, so its count starts again for each.
    device_->opens = 0;
    openHook_ = [&]() -> HRESULT {
      const int n = opened++;
      // Repeats the last answer once the list runs out: with one answer and n = 2, the index is
      // min(2, 0) = 0.
      return MakeHResult(c.opens[std::min<std::size_t>(n, c.opens.size() - 1)]);
    };
    EXPECT_EQ(static_cast<std::uint32_t>(Sync(0x1)), c.result);
    EXPECT_EQ(device_->opens.load(), c.expectedOpens);
    Detach();
    api_.reset();
    // The hook refers to this pass's `opened` and `c`, so it is cleared before they go, and after
    // the access handler that could call it has been let go.
    openHook_ = nullptr;
  }
}

TEST_F(AccessHandlerTest, AnEngineThatCannotStartEndsTheWorker) {
  Make();
  Store(0x1);
  log_->SetResult("Engine.Initialize", Code(0x80004005));
  EXPECT_EQ(Sync(0x1), Code(0x80100010));
  // Takes the fault away again, so the second failure cannot come from the engine. The empty log
  // then shows that the engine was not even tried.
  log_->SetResult("Engine.Initialize", S_OK);
  log_->Clear();
  EXPECT_EQ(Sync(0x1), Code(0x80100010)) << "the worker does not come back";
  EXPECT_TRUE(log_->Entries().empty());
}

TEST(SyncMLCoolDown, Table) {
  struct Case {
    bool keep;
    DWORD level;
    DWORD items;
    DWORD store;
    DWORD ms;
  };
  // Below level 15, items add to the base of 4300 ms: 2000 from 1 item, 5000 from 11 and 10000
  // from 101, so 10 gives 6300 and 11 gives 9300. Level 22 and store 0x8 ignore the count. Keeping
  // the session adds 1000 ms at level 20 but shortens the wait to 400 ms at levels 15 and 16.
  const Case cases[] = {
      {true, 16, 0, 0x1, 400},    {true, 15, 0, 0x1, 400},    {false, 16, 0, 0x1, 2700},
      {false, 15, 0, 0x1, 6000},  {false, 1, 0, 0x1, 4300},   {false, 1, 1, 0x1, 6300},
      {false, 1, 10, 0x1, 6300},  {false, 1, 11, 0x1, 9300},  {false, 1, 100, 0x1, 9300},
      {false, 1, 101, 0x1, 14300}, {true, 20, 0, 0x1, 3700},  {false, 20, 0, 0x1, 2700},
      {true, 1, 0, 0x1, 4300},    {false, 22, 500, 0x1, 2700}, {false, 1, 200, 0x8, 800},
      {true, 20, 0, 0x8, 1800},   {true, 16, 0, 0x8, 800},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SyncMLCoolDown(c.keep, c.level, c.items, c.store), c.ms)
        << c.keep << " " << c.level << " " << c.items << " " << c.store;
  }
}

}  // namespace
}  // namespace orbpim
