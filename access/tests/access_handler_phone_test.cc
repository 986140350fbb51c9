// The access handler against the connectivity layer and the simulated phone: the phone in
// this process, and the same phone in a process of its own reached over the socket. The
// layer's classes are registered in a registry of the test's own, so the access handler
// reaches the capability service and the request object as it does when shipped. Back-ends
// and the engine are the recording stand-ins; the phone's faults are injected per test.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access_handler.h"
#include "access_stand_ins.h"
#include "conml/conml_handler.h"
#include "conml/testing/session_doubles.h"
#include "connectivity/layer.h"
#include "connectivity/remote_phone_link.h"
#include "orbpim/result_codes.h"
#include "phone/sim_phone.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "runtime/testing/scripted_session_platform.h"
#include "runtime/testing/temp_folder.h"
#include "runtime/testing/test_thread.h"
#include "testing/phone_server_process.h"
#include "testing/wait.h"

namespace orbpim {
namespace {

using platform::ComPtr;
using test_support::BackendLog;
using test_support::RealMs;
using test_support::RecordingConnMLSync;
using test_support::RecordingEngine;
using test_support::RecordingFactory;
using test_support::ScriptedSessionPlatform;
using test_support::ScriptedUser;
using test_support::TempFolder;
using test_support::TestEvent;
using test_support::TestThread;

constexpr HRESULT Code(std::uint32_t v) { return MakeHResult(v); }
constexpr double kClockSpeed = 20;

enum class Where { InProcess, OwnProcess };

std::string Name(const ::testing::TestParamInfo<Where>& info) {
  return info.param == Where::InProcess ? "InProcess" : "OverTheSocket";
}

// The SyncML side of a phone in this process: every package is taken, every receive
// answered with three bytes.
class PackageHandler final : public phone::RequestHandler {
 public:
  std::optional<connectivity::PhoneAnswer> Handle(const connectivity::PhoneRequest& request,
                                                  phone::PhoneContext&) override {
    if (request.operation == connectivity::kOpSendPackage) return connectivity::PhoneAnswer{};
    if (request.operation != connectivity::kOpReceivePackage) return std::nullopt;
    connectivity::PhoneAnswer answer;
    answer.bytes = {0x6B, 0x6F, 0x21};
    return answer;
  }
};

// A store callback that takes what a partial read collected and asks for no more.
class HeadReader final : public ConnMLTransferNotify {
 public:
  HRESULT ReportProgress(DWORD) override { return S_OK; }
  HRESULT ItemDataChunk(DWORD length, const BYTE*, DWORD* needed) override {
    ++chunks;
    chunkLength = length;
    *needed = 0;
    return S_OK;
  }
  std::atomic<int> chunks{0};
  std::atomic<DWORD> chunkLength{0};
};

class AccessHandlerPhoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformSetClockSpeed(kClockSpeed);
    ASSERT_EQ(PlatformRegistrySetDirectory((temp_.Path() / "registry").c_str()), ERROR_SUCCESS);
    ASSERT_EQ(connectivity::RegisterLayerClasses(), S_OK);
    platform_ = std::make_unique<ScriptedSessionPlatform>(
        ScriptedUser{0, 0, u"service", temp_.U16("service/data"), {}});
    std::filesystem::create_directories(temp_.Path() / "common");
    platform_->SetCommonFolder(temp_.U16("common"));
    userSession_ = std::make_unique<CUserSession>(*platform_);
    log_ = std::make_shared<BackendLog>();
    engine_ = std::make_shared<RecordingEngine>(log_);
    connML_ = std::make_shared<RecordingConnMLSync>(log_);
  }

  void TearDown() override {
    if (!deviceId_.empty() && connectivity::IsPhoneAttached(deviceId_)) {
      EXPECT_EQ(connectivity::DetachPhone(deviceId_), S_OK);
    }
    api_.reset();
    remote_.reset();
    server_.reset();
    PlatformRegistrySetDirectory(nullptr);
  }

  // Makes the access handler (with the shipped services but the stand-ins) and attaches
  // the phone behind `link` to it; returns once the layer has announced the phone.
  void Attach(std::shared_ptr<connectivity::PhoneLink> link) {
    AccessServices services = DefaultAccessServices();
    services.backends = std::make_shared<RecordingFactory>(log_);
    services.engine = engine_;
    services.connML = connML_;
    services.userSession = userSession_.get();
    services.configuration = AccessConfiguration::BuiltIn();
    ASSERT_EQ(COrbPIMAccessHandler::Create(std::move(services), IID_IOrbPIMAccessHandler,
                                           api_.put_void()),
              S_OK);
    handler_ = static_cast<COrbPIMAccessHandler*>(api_.get());
    ASSERT_EQ(connectivity::AttachPhone(link, api_.get(), &deviceId_), S_OK);
    ASSERT_TRUE(orbtest::WaitUntil(
        [&] { return handler_->DeviceSession().DeviceId() == deviceId_; }, RealMs(10000)));
  }

  void AttachInProcess(phone::Profile profile) {
    sim_ = std::make_shared<phone::SimPhone>(std::move(profile));
    sim_->AddHandler(std::make_shared<PackageHandler>());
    Attach(sim_);
  }

  void AttachShipped(const char* file, Where where) {
    const std::string path = phone::ProfilesDirectory() + "/" + file;
    if (where == Where::InProcess) {
      phone::Profile profile;
      std::string error;
      ASSERT_EQ(phone::LoadProfile(path, &profile, &error), S_OK) << error;
      AttachInProcess(std::move(profile));
      return;
    }
    server_ = std::make_unique<orbtest::PhoneServerProcess>(
        ORB_PHONE_SERVER_PATH, std::vector<std::string>{"--profile", path}, kClockSpeed);
    ASSERT_GT(server_->pid(), 0);
    ASSERT_EQ(connectivity::RemotePhoneLink::Connect(server_->socket(), 10000, &remote_), S_OK);
    Attach(remote_);
  }

  // Adds a fault rule to the phone, wherever it is.
  void Inject(const std::string& rule) {
    if (sim_) {
      phone::FaultRule parsed;
      std::string error;
      ASSERT_EQ(phone::ParseFaultRule(rule, &parsed, &error), S_OK) << error;
      sim_->faults().Add(parsed);
    } else {
      std::string reply;
      ASSERT_EQ(remote_->Control("{\"inject\": " + rule + "}", &reply), S_OK) << reply;
    }
  }

  // Opens the device session as the sync worker does; the layer then connects.
  void Open() {
    CDeviceSession& session = handler_->DeviceSession();
    ASSERT_TRUE(session.WaitForReleaseThread(RealMs(10000)));
    ComPtr<IDeviceConnection> device = session.DeviceConnection();
    ASSERT_TRUE(device);
    HRESULT hr = device->Open(deviceId_.c_str(), 0, 0x101, 0, 0);
    ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
    ASSERT_TRUE(session.IsSubscribed());
  }

  // A recording store for the phone's store of that name and identifier, listed whole.
  static void PhoneStore(orbpim_test::RecordingStore& store, DWORD type, std::u16string name,
                         DWORD dataProviderId) {
    store.type = type;
    store.name = std::move(name);
    store.dataProviderId = dataProviderId;
    store.fullListing = true;
  }
  // A synchronisation of `store`'s store whose ConML run is the real session with it.
  HRESULT SynchronizeWith(orbpim_test::RecordingStore& store) {
    connML_->onRun = [&](ConnMLPackageNotify& transport) {
      CConnMLHandler session(22);
      return session.Synchronize(&transport, &store, false);
    };
    VARIANT none{};
    return api_->PIMSynchronize(store.type, 0, 1, 0, &none);
  }

  ComPtr<IUnknown> Store(DWORD id) {
    ComPtr<IUnknown> unk;
    EXPECT_EQ(api_->PIMGetDataStoreHandler(id, 0, unk.put()), S_OK) << id;
    return unk;
  }

  static phone::Profile MadeUpPhone(std::u16string model, std::u16string manufacturer) {
    phone::Profile p;
    p.identity = {u"354000000000777", std::move(model), std::move(manufacturer), u"1.0"};
    p.objects[u"MOSA"].fields[u"Version"] = {u"2.0"};
    return p;
  }

  TempFolder temp_;
  std::unique_ptr<ScriptedSessionPlatform> platform_;
  std::unique_ptr<CUserSession> userSession_;
  std::shared_ptr<BackendLog> log_;
  std::shared_ptr<RecordingEngine> engine_;
  std::shared_ptr<RecordingConnMLSync> connML_;
  std::shared_ptr<phone::SimPhone> sim_;
  std::unique_ptr<orbtest::PhoneServerProcess> server_;
  std::shared_ptr<connectivity::RemotePhoneLink> remote_;
  ComPtr<IOrbPIMAccessHandler> api_;
  COrbPIMAccessHandler* handler_ = nullptr;
  std::u16string deviceId_;
};

class AccessHandlerOnBothPhones : public AccessHandlerPhoneTest,
                                  public ::testing::WithParamInterface<Where> {};

TEST_P(AccessHandlerOnBothPhones, StoresAndHandlersOfTheConnectedPhone) {
  AttachShipped("level22.json", GetParam());
  EXPECT_EQ(deviceId_, u"354000000000022");
  DWORD stores = 0;
  EXPECT_EQ(api_->PIMGetSupportedDataStores(0, &stores), S_OK);
  EXPECT_EQ(stores, 0x200BFu);
  ComPtr<IUnknown> contacts = Store(0x1);
  EXPECT_EQ(Store(0x1).get(), contacts.get());
  Store(0x40);
  Store(0x400);
  IUnknown* none = nullptr;
  EXPECT_EQ(api_->PIMGetDataStoreHandler(0x100, 0, &none), Code(0x80100013));
  // Level 22 with service controllers 1.50: the stores are served over ConML.
  // Entries() hands out a copy: one copy for both ends of the search.
  const auto entries = log_->Entries();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "ConnML.Init(1,354000000000022,22,0)"),
            entries.end());
}

// A synchronisation through the layer: the worker opens the device (Connect arrives), the
// ConML run reads a file head, and the layer hears that the phone is busy meanwhile.
TEST_P(AccessHandlerOnBothPhones, ASynchronisationReadsAFileHeadAndKeepsThePhoneBusy) {
  AttachShipped("level22.json", GetParam());
  Store(0x1);
  TestEvent running, release;
  std::atomic<HRESULT> readResult{E_FAIL};
  std::vector<BYTE> head;
  HeadReader reader;
  connML_->onRun = [&](ConnMLPackageNotify& transport) -> HRESULT {
    ComPtr<IConmlRequest> request;
    HRESULT hr = connectivity::CreateLayerObject(CLSID_ConmlRequest, IID_IConmlRequest,
                                                 request.put_void());
    if (FAILED(hr)) return hr;
    request->SetName(platform::Bstr(u"photo.jpg").get());
    DWORD length = 0;
    BYTE* bytes = nullptr;
    readResult = transport.ReadPartial(u"C:\\Data\\Images", request.get(), 300000, &reader,
                                       16250, &length, &bytes, 0);
    head.assign(bytes, bytes + length);
    HeapFree(GetProcessHeap(), 0, bytes);
    running.Set();
    release.WaitFor();
    return S_OK;
  };
  std::atomic<HRESULT> syncResult{E_FAIL};
  TestThread sync([&] {
    VARIANT none{};
    syncResult = api_->PIMSynchronize(0x1, 0, 1, 0, &none);
  });
  ASSERT_TRUE(running.WaitFor());
  EXPECT_TRUE(handler_->DeviceSession().IsSubscribed()) << "Connect arrived";
  EXPECT_EQ(handler_->QueryBusy(2, 0), Code(0x80043214));

  // 40000 bytes in pieces of 8000: the store gets them once, as soon as 16250 are there.
  EXPECT_EQ(readResult.load(), S_OK);
  EXPECT_EQ(reader.chunks.load(), 1);
  EXPECT_EQ(reader.chunkLength.load(), 24000u);
  EXPECT_EQ(head.size(), 24000u);

  TestThread releaser([&] {
    Sleep(1000);
    release.Set();
  });
  EXPECT_EQ(handler_->QueryBusy(2, 2), S_OK) << "waits for the synchronisation to end";
  sync.Join();
  EXPECT_EQ(syncResult.load(), S_OK);
}

// The ConML sync session through the access handler's transport and the layer to the phone's
// ConML side: the notes store listed whole, committed and closed with the phone's anchor.
TEST_P(AccessHandlerOnBothPhones, AConmlSessionListsThePhonesStore) {
  AttachShipped("level22.json", GetParam());
  Store(0x4);
  orbpim_test::RecordingStore store;
  PhoneStore(store, kStoreNotes, u"c:Notepad.dat", 0x101F8612);
  ASSERT_EQ(SynchronizeWith(store), S_OK);
  const auto items = store.CallsStartingWith("ItemFromPhone");
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0], "ItemFromPhone(20,2147483648,text/plain,8)");
  EXPECT_EQ(store.contents[0], orbpim_test::Chars("Buy milk"));
  EXPECT_EQ(store.CallsStartingWith("EndSync"), std::vector<std::string>{"EndSync(00000000)"});
  const auto closed = store.CallsStartingWith("StoreClosed(00000000,");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_GT(closed[0].size(), std::string("StoreClosed(00000000,)").size());

  // The next run lists only what changed since that anchor (nothing) and creates a note.
  using orbpim_test::Cat;
  using orbpim_test::Chars;
  using orbpim_test::U16;
  using orbpim_test::U32;
  orbpim_test::RecordingStore again;
  PhoneStore(again, kStoreNotes, u"c:Notepad.dat", 0x101F8612);
  again.fullListing = false;
  again.createTotal = 1;
  again.createPasses.push_back({});
  again.createPasses.back().push_back(orbpim_test::MakeBatch(
      kConnMLBatchCreate, Cat({U32(1), U32(77), U32(0x80000000), U16(10), Chars("text/plain"),
                               U16(3), Chars("1.0"), U32(5), Chars("Hello")})));
  // (A second request this soon only repeats the completion: the session is run on the
  // device session as the worker opens it.)
  Open();
  CConnMLHandler session(22);
  ASSERT_EQ(session.Synchronize(handler_, &again, false), S_OK);
  EXPECT_TRUE(again.CallsStartingWith("ItemFromPhone").empty());
  const auto created = again.CallsStartingWith("CreateResult(77,");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(created[0], "CreateResult(77,0,0,00000000)") << "the phone gives the new id";
  EXPECT_NE(created[0].find(",0,00000000)"), std::string::npos) << created[0];
}

// The same with contacts on a phone that cuts its answers after 64 bytes: the format is
// exchanged and every item arrives whole through "SYNC: GetRestOfData".
TEST_F(AccessHandlerPhoneTest, AConmlSessionReadsCutAnswersWhole) {
  phone::Profile profile;
  std::string error;
  ASSERT_EQ(phone::LoadProfile(phone::ProfilesDirectory() + "/level22.json", &profile, &error),
            S_OK)
      << error;
  profile.conml.answerLimit = 64;
  AttachInProcess(std::move(profile));
  Store(0x1);
  orbpim_test::RecordingStore store;
  PhoneStore(store, kStoreContacts, u"C:Contacts.cdb", 0x101F6DDD);
  ASSERT_EQ(SynchronizeWith(store), S_OK);
  EXPECT_EQ(store.CallsStartingWith("SaveStoreFormat").size(), 1u);
  ASSERT_EQ(store.CallsStartingWith("ItemFromPhone").size(), 3u);
  for (const auto& content : store.contents) {
    const std::string text(content.begin(), content.end());
    EXPECT_EQ(text.rfind("BEGIN:VCARD\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("END:VCARD\r\n"), std::string::npos) << text;
  }
}

TEST_P(AccessHandlerOnBothPhones, TheFinalPackageMayEndTheSession) {
  AttachShipped("level22.json", GetParam());
  Open();
  CDeviceSession& session = handler_->DeviceSession();
  Inject(R"({"operation": "0x120", "fail": "0x80043408", "repeat": true})");
  const BYTE package[4] = {1, 2, 3, 4};
  EXPECT_EQ(handler_->SendPackage(4, package, 1), S_OK) << "the phone hangs up after it";
  Open();
  EXPECT_EQ(handler_->SendPackage(4, package, 0), Code(0x80200006));
  EXPECT_TRUE(session.IsReleasePending() || !session.IsSubscribed());
  // Until the release thread has been waited for, the session is not to be used; the
  // refusal is not translated.
  EXPECT_EQ(handler_->SendPackage(4, package, 0), Code(0x80200006));
  EXPECT_EQ(session.Counters().sentCount, 1u) << "a refused claim counts nothing";
}

TEST_P(AccessHandlerOnBothPhones, TheLayersFailuresAreTranslated) {
  AttachShipped("level22.json", GetParam());
  Open();
  DWORD length = 0;
  BYTE* bytes = nullptr;
  // A code of the component's own family passes unchanged; an unknown one is unexpected.
  Inject(R"({"operation": "0x130", "fail": "0x80700515"})");
  EXPECT_EQ(handler_->ReceivePackage(&length, &bytes), Code(0x80700515));
  Open();
  Inject(R"({"operation": "0x130", "fail": "0x8004350D"})");
  EXPECT_EQ(handler_->ReceivePackage(&length, &bytes), Code(0x80100010));
  Open();
  // A ConML request of a file that is not there.
  ComPtr<IConmlRequest> request;
  ASSERT_EQ(connectivity::CreateLayerObject(CLSID_ConmlRequest, IID_IConmlRequest,
                                            request.put_void()),
            S_OK);
  request->SetName(platform::Bstr(u"none.jpg").get());
  EXPECT_EQ(handler_->ReadPartial(u"C:\\Data\\Images", request.get(), 300000, nullptr, 100,
                                  &length, &bytes, 0),
            Code(0x80100011));
}

INSTANTIATE_TEST_SUITE_P(Phones, AccessHandlerOnBothPhones,
                         ::testing::Values(Where::InProcess, Where::OwnProcess), Name);

TEST_F(AccessHandlerPhoneTest, SupportedStoresOfTheThreeKindsOfModel) {
  struct Case {
    std::u16string model;
    std::u16string manufacturer;
    std::uint32_t stores;
  };
  const Case cases[] = {
      {u"", u"Kelto", 0x2001F},
      {u"KT-510", u"Kelto", 0x2000B},
      {u"N22", u"Kelto", 0x200BF},
  };
  for (const Case& c : cases) {
    AttachInProcess(MadeUpPhone(c.model, c.manufacturer));
    DWORD stores = 0;
    EXPECT_EQ(api_->PIMGetSupportedDataStores(0, &stores), S_OK);
    EXPECT_EQ(stores, c.stores) << platform::Utf16ToUtf8(c.model);
    EXPECT_EQ(connectivity::DetachPhone(deviceId_), S_OK);
    api_.reset();
  }
}

TEST_F(AccessHandlerPhoneTest, TheFirstPackageOfAnOlderPhone) {
  phone::Profile profile;
  std::string error;
  ASSERT_EQ(phone::LoadProfile(phone::ProfilesDirectory() + "/level01.json", &profile, &error),
            S_OK)
      << error;
  AttachInProcess(std::move(profile));
  Store(0x1);  // reads the device level: 1
  const BYTE package[2] = {1, 2};
  struct Case {
    bool first;
    DWORD operation;
    std::uint32_t code;
    std::uint32_t result;
  };
  const Case cases[] = {
      {true, 0x120, 0x8004350E, 0x80700000},
      {false, 0x120, 0x8004350E, 0x80100010},
      {true, 0x130, 0x80043512, 0x80700000},
      {false, 0x130, 0x80043512, 0x80100010},
  };
  for (const Case& c : cases) {
    Open();
    if (!c.first) {
      // One package goes well first.
      if (c.operation == 0x120) {
        ASSERT_EQ(handler_->SendPackage(2, package, 0), S_OK);
      } else {
        DWORD length = 0;
        BYTE* bytes = nullptr;
        ASSERT_EQ(handler_->ReceivePackage(&length, &bytes), S_OK);
        EXPECT_EQ(std::vector<BYTE>(bytes, bytes + length), (std::vector<BYTE>{0x6B, 0x6F, 0x21}));
        HeapFree(GetProcessHeap(), 0, bytes);
      }
    }
    Inject("{\"operation\": \"" + std::to_string(c.operation) + "\", \"fail\": \"" +
           std::to_string(c.code) + "\"}");
    HRESULT hr;
    if (c.operation == 0x120) {
      hr = handler_->SendPackage(2, package, 0);
    } else {
      DWORD length = 0;
      BYTE* bytes = nullptr;
      hr = handler_->ReceivePackage(&length, &bytes);
    }
    EXPECT_EQ(static_cast<std::uint32_t>(hr), c.result) << c.first << " " << c.operation;
  }
}

TEST_F(AccessHandlerPhoneTest, ASecondCommandIsRefusedWhileOneWaits) {
  phone::Profile profile;
  std::string error;
  ASSERT_EQ(phone::LoadProfile(phone::ProfilesDirectory() + "/level20.json", &profile, &error),
            S_OK)
      << error;
  AttachInProcess(std::move(profile));
  Open();
  Inject(R"({"operation": "0x130", "delayMs": 3000})");
  std::atomic<HRESULT> received{E_FAIL};
  TestThread receive([&] {
    DWORD length = 0;
    BYTE* bytes = nullptr;
    received = handler_->ReceivePackage(&length, &bytes);
    HeapFree(GetProcessHeap(), 0, bytes);
  });
  ASSERT_TRUE(orbtest::WaitUntil(
      [&] { return handler_->DeviceSession().ClaimSession(0) != S_OK; }, RealMs(10000)));
  const BYTE package[1] = {1};
  EXPECT_EQ(handler_->SendPackage(1, package, 0), Code(0x80200005));
  EXPECT_EQ(handler_->DeviceSession().Counters().sentCount, 0u);
  receive.Join();
  EXPECT_EQ(received.load(), S_OK) << "the waiting command is not disturbed";
}

}  // namespace
}  // namespace orbpim
