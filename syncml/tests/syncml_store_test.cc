// The SyncML store driven as the sync engine drives it: the store is registered as the
// engine session's SyncCmdNotify and the test calls its slots with the engine's arguments,
// against the real engine library (for the queue calls and item ids), a scripted capability
// service, a scripted session platform and a real cache in a temporary folder.
#include "syncml/syncml_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "access/state_file_format.h"
#include "connectivity/testing/fake_capability_service.h"
#include "orbpim/result_codes.h"
#include "platform/text.h"
#include "runtime/testing/scripted_session_platform.h"
#include "runtime/testing/temp_folder.h"
#include "scoped_registry.h"
#include "store/data_store_handler.h"
#include "store/notify_client.h"
#include "store/testing/recording_sink.h"
#include "store/store_classes.h"
#include "syncml/model_config.h"

namespace orbpim {
namespace {

namespace fs = std::filesystem;
using orbpim_test::FakeCapabilityService;
using test_support::ScriptedSessionPlatform;
using test_support::ScriptedUser;
using test_support::TempFolder;

// Serves as the fake service's device, the engine session's device id and the name of the phone's
// folder, so the three agree.
constexpr char16_t kDevice[] = u"356789012345678";
constexpr std::uint32_t kAlice = 1000;
constexpr char kVcard[] = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Smith;Ann\r\nEND:VCARD\r\n";
constexpr char kBookmark[] = "BEGIN:VBKM\r\nURL:http://a\r\nEND:VBKM\r\n";

// Given a literal, this stops at the first zero byte, so data that starts with a 0 byte is written
// as a list of bytes in the tests. An empty text gives an empty vector, which Item takes as no
// data.
std::vector<BYTE> Bytes(std::string_view s) { return std::vector<BYTE>(s.begin(), s.end()); }
std::string Narrow(std::u16string_view s) { return platform::Utf16ToUtf8(s); }
// A contact whose name carries `tag`.
std::vector<BYTE> Card(std::string_view tag) {
  // The same tag gives the same bytes, which the store treats as no change; another tag makes it a
  // replace. SlowSession uses the LUID as the tag, so Card("1") is what record 1 holds after it.
  return Bytes("BEGIN:VCARD\r\nVERSION:2.1\r\nN:Smith;Ann " + std::string(tag) +
               "\r\nEND:VCARD\r\n");
}

std::vector<BYTE> FolderDocument(std::string_view name) {
  return Bytes("<Folder><name>" + std::string(name) + "</name></Folder>");
}

// The notify hook receives views, which need not last beyond the call, so the texts are copied.
struct Notice {
  DWORD kind;
  DWORD flags;
  std::u16string luid;
  std::u16string source;
  std::u16string folder;
};

// What one data item reports after the session.
struct ItemResult {
  // What GetCommandResult returns, which is the outcome of the change itself:
  // ORB_E_COMMAND_PENDING for one the phone never answered.
  HRESULT hr;
  DWORD command;
  std::u16string luid;
};

// Owns everything the store talks to, since Hooks hands out raw pointers and lambdas that capture
// the fixture. A test calls Open, stages changes with Item, calls Prepare, plays the engine's
// calls and closes with EndSession and usually FinishSynchronisation. Item needs an open store,
// and Prepare needs the items already staged.
class SyncMLStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The platform is scripted before the user session is built on it, with Alice as the owner of
    // the only process.
    platform_ = std::make_unique<ScriptedSessionPlatform>(
        ScriptedUser{kAlice, 100, u"alice", temp_.U16("alice/data"), {}});
    platform_->SetSessions(std::nullopt);
    platform_->SetProcesses({{100, 0, u"explorer.exe", kAlice}});
    platform_->SetCommonFolder(temp_.U16("common"));
    platform_->SetComputerName(u"DESK.TOP_1");
    session_ = std::make_unique<CUserSession>(*platform_);

    fake_.Attach(new FakeCapabilityService(kDevice));
    fake_->SetValue(u"Manufacturer", nullptr, u"Kelto");
    fake_->SetValue(u"Model", nullptr, u"TX-210");
    // The defaults describe a 1.2 phone. A test that wants an older one changes the version before
    // it opens the store.
    fake_->SetVersions(u"SyncML", {u"1.2"});
    // Both message stores get the same folder ids. The tests use them as parents: 4098 is the
    // Inbox, and 4101 is SentItems, which the store shows as Sent.
    for (const char16_t* object : {u"Text Messages", u"Multimedia Messages"}) {
      fake_->SetExt(object, u"SyncProfile", {u"HostAddress=PC Suite", u"Database=./msg"});
      fake_->SetExt(object, u"Databases",
                    {u"Drafts=4100", u"Inbox=4098", u"Outbox=4099", u"SentItems=4101",
                     u"MyFolders=4104"});
    }
    fake_->SetExt(u"Bookmarks", u"SyncProfile", {u"HostAddress=PC Suite", u"Database=./bkm"});
    fake_->SetVersions(u"Bookmarks", {u"1003.0"});
    fake_->SetExt(u"Contacts Group", u"SyncProfile", {u"HostAddress=PC Suite", u"Database=./g"});

    // The contacts' cache reads its items through the vCard converter.
    registry_.SetString(kProductRegistryKey, u"VCAPI",
                        platform::Utf8ToUtf16(ORB_VERSIT_LIBRARY_PATH));
    // The library has to be loaded before it can be initialised, and both come before any Prepare,
    // which creates the engine session.
    ASSERT_EQ(engine_.Load(), S_OK);
    ASSERT_EQ(engine_.Initialize(), S_OK);
  }

  void TearDown() override {
    // The store goes first because it works with the engine and the user session through raw
    // pointers. The engine session is released next, and only then may the engine shut down. A
    // zero means that no Prepare made a session.
    store_.reset();
    if (engineSession_ != 0) engine_.Release(engineSession_);
    engine_.Shutdown();
  }

  COrbPIMDataStoreSyncML::Hooks Hooks() {
    COrbPIMDataStoreSyncML::Hooks hooks;
    hooks.session = session_.get();
    hooks.conf.createService = [this](IDeviceCapabilityService** out) -> HRESULT {
      // The caller gets a reference of its own, so the fixture's pointer stays valid however many
      // services the stores ask for.
      fake_->AddRef();
      *out = static_cast<IDeviceCapabilityService*>(fake_.get());
      return S_OK;
    };
    hooks.conf.tickCount = [] { return DWORD{100000}; };
    hooks.engine = &engine_;
    // A fixed number in place of a random one makes the temporary ids predictable: with 5 the
    // counter for contacts starts at 16404.
    hooks.random = [] { return DWORD{5}; };
    hooks.progress = [this](DWORD step) -> HRESULT {
      // Recorded before the answer is chosen, so a cancelled step shows up in steps_ as well.
      steps_.push_back(step);
      return cancelAtStep_ == step ? ORB_E_CANCELLED : S_OK;
    };
    hooks.notify = [this](DWORD kind, DWORD flags, std::u16string_view luid,
                          std::u16string_view source, std::u16string_view folder) {
      notices_.push_back({kind, flags, std::u16string(luid), std::u16string(source),
                          std::u16string(folder)});
    };
    hooks.cancel = [this] { ++cancels_; };
    return hooks;
  }

  HRESULT Open(DWORD storeId, DWORD level = 20) {
    // The old store is destroyed before the new one is made, so two never work on the same state
    // file and cache. store_ is set even when Initialise fails, so a test must look at the
    // returned code before it asks the store anything.
    store_.reset();
    store_ = std::make_unique<COrbPIMDataStoreSyncML>(Hooks());
    return store_->Initialise(storeId, kDevice, nullptr, u"TX-210", u"Kelto", level, 0);
  }

  fs::path PhoneFolder() const { return temp_.Path() / "alice/data/Deskmate" / Narrow(kDevice); }

  // Opens the datastore session and registers the store, as the sync worker does.
  void Prepare(std::vector<platform::ComPtr<IUnknown>> items = {}, DWORD mode = 0) {
    // Only the first Prepare of a test makes an engine session; later ones reuse it and TearDown
    // releases it. A failed assertion in here ends this helper but not the test that called it.
    if (engineSession_ == 0) {
      ASSERT_EQ(engine_.CreateSession(kDevice, u"TX-210", u"Kelto", 20, &engineSession_), S_OK);
    }
    platform::Variant list;
    if (!items.empty()) {
      // The array takes its own reference to each item, so a test can still ask its pointers for
      // results after the session. Without items the list stays an empty variant, which the store
      // accepts.
      SAFEARRAY* array = SafeArrayCreateVector(VT_UNKNOWN, 0, static_cast<ULONG>(items.size()));
      for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i)
        ASSERT_EQ(SafeArrayPutElement(array, &i, items[i].get()), S_OK);
      list.get()->vt = VT_ARRAY | VT_UNKNOWN;
      list.get()->parray = array;
    }
    SyncMLRunValues out;
    ASSERT_EQ(store_->PrepareSynchronisation(engineSession_, list.get(), mode, out), S_OK);
    runValues_ = out;
    ASSERT_NE(out.datastoreSession, 0u);
  }

  // A data item of the store with one staged change.
  platform::ComPtr<IUnknown> Item(DWORD command, std::u16string_view luid,
                                  std::u16string_view folder, std::vector<BYTE> data,
                                  DWORD status = 0) {
    platform::ComPtr<IUnknown> unknown;
    platform::Bstr luidText(luid);
    // A folder add or delete is fetched as a plain add. The folder command itself goes to
    // SetNewData below, which is where the item learns what it is.
    EXPECT_EQ(store_->GetDataItem(command == kCommandFolderAdd || command == kCommandFolderDelete
                                      ? kCommandAdd
                                      : command,
                                  luidText.get(), unknown.put()),
              S_OK);
    auto item = unknown.As<IOrbPIMDataItem>();
    EXPECT_TRUE(item);
    if (!item) return unknown;
    platform::Variant bytes;
    // Empty data leaves the variant unset, as for deletes and new folders, which the tests stage
    // without content.
    if (!data.empty()) {
      EXPECT_EQ(platform::MakeByteArrayVariant(data, bytes), S_OK);
    }
    platform::Bstr folderText(folder);
    EXPECT_EQ(item->SetNewData(command, folder.empty() ? nullptr : folderText.get(), status,
                               *bytes.get()),
              S_OK);
    return unknown;
  }

  static ItemResult ResultOf(const platform::ComPtr<IUnknown>& unknown) {
    ItemResult r{};
    platform::Bstr luid;
    // Fills in the command and the LUID as well. For a mapped add that is the phone's LUID and no
    // longer the temporary one.
    r.hr = unknown.As<IOrbPIMDataItem>()->GetCommandResult(&r.command, luid.put());
    r.luid = std::u16string(luid.str());
    return r;
  }

  // --- The engine's calls ---
  HRESULT SyncType(DWORD alert, std::u16string_view last, std::u16string_view next,
                   DWORD* status) {
    platform::Bstr a(last), b(next);
    *status = 0;
    // The answer for the phone comes back in status, apart from the returned code: a refused sync
    // type gives 508 there and ORB_E_ANCHOR_MISMATCH here.
    return store_->OnSyncType(alert, nullptr, nullptr, 0, a.get(), b.get(), status);
  }
  DWORD Add(std::u16string_view luid, std::u16string_view parent, std::vector<BYTE> data,
            std::u16string_view mime = u"", std::u16string_view statusText = u"",
            bool replace = false) {
    // Adds and replaces take the same arguments, so one helper plays both. The call itself must
    // succeed; what the phone is told is the returned status.
    platform::Bstr l(luid), p(parent), m(mime), s(statusText);
    DWORD status = 0;
    HRESULT hr = replace ? store_->OnReplaceItem(1, nullptr, nullptr, l.get(), p.get(), m.get(),
                                                 nullptr, s.get(),
                                                 static_cast<DWORD>(data.size()), data.data(),
                                                 0, &status)
                         : store_->OnAddItem(1, nullptr, nullptr, l.get(), p.get(), m.get(),
                                             nullptr, s.get(), static_cast<DWORD>(data.size()),
                                             data.data(), 0, &status);
    EXPECT_EQ(hr, S_OK);
    return status;
  }
  void Delete(std::u16string_view luid) {
    platform::Bstr l(luid);
    DWORD status = 0;
    EXPECT_EQ(store_->OnDeleteItem(1, nullptr, nullptr, l.get(), nullptr, nullptr, 0, 0, &status),
              S_OK);
  }
  void Map(std::u16string_view phoneLuid, std::u16string_view pcLuid) {
    // The phone's LUID goes first and the one the PC gave out second. The store finds its pending
    // change by the second and files the item under the first.
    platform::Bstr a(phoneLuid), b(pcLuid);
    EXPECT_EQ(store_->OnMapItem(0, a.get(), b.get()), S_OK);
  }
  void EndSession(HRESULT hr = S_OK) { EXPECT_EQ(store_->OnEndSession(hr), S_OK); }
  void DevInfo() {
    platform::Bstr doc;
    ASSERT_EQ(store_->GetDevInfo(doc.put()), S_OK);
    EXPECT_FALSE(doc.empty());
  }
  // A whole normal session in which the phone changes nothing.
  void QuietSession(std::u16string_view last, std::u16string_view next) {
    // The last anchor passed in has to be the one the store holds, or the phone would be answered
    // 508 instead of 200.
    Prepare();
    DWORD status = 0;
    EXPECT_EQ(SyncType(200, last, next, &status), S_OK);
    EXPECT_EQ(status, 200u);
    DevInfo();
    EndSession();
    EXPECT_EQ(store_->FinishSynchronisation(), S_OK);
  }
  // A first (slow) session that brings the records in `luids`.
  void SlowSession(const std::vector<std::u16string>& luids, std::u16string_view next = u"A1") {
    Prepare();
    DWORD status = 0;
    // The store's own anchor is sent back as the last one, so this works on a fresh store and on
    // one with a history. A slow sync drops what the phone does not send, so the LUIDs given are
    // all that is left afterwards.
    SyncType(201, AnchorText(store_->AnchorState().anchorA), next, &status);
    for (const auto& luid : luids) Add(luid, u"", Card(Narrow(luid)));
    EndSession();
    ASSERT_EQ(store_->FinishSynchronisation(), S_OK);
  }

  std::vector<LONGLONG> CachedItems() {
    std::vector<LONGLONG> uids;
    // The cache must be open before it can be listed. The result is sorted so that the tests do
    // not depend on the cache's own order.
    EXPECT_EQ(store_->EnsureOpen(0), S_OK);
    EXPECT_EQ(store_->GetAllItemUids(&uids), S_OK);
    std::sort(uids.begin(), uids.end());
    return uids;
  }

  std::vector<SyncPendingView> Pending() { return store_->PendingChanges(); }

  orbpim_test::ScopedRegistry registry_;
  TempFolder temp_;
  std::unique_ptr<ScriptedSessionPlatform> platform_;
  std::unique_ptr<CUserSession> session_;
  platform::ComPtr<FakeCapabilityService> fake_;
  CSyncEngine engine_;
  DWORD engineSession_ = 0;
  // Declared after the objects it uses, so it would be destroyed before them; TearDown resets it
  // earlier still.
  std::unique_ptr<COrbPIMDataStoreSyncML> store_;
  SyncMLRunValues runValues_;
  std::vector<DWORD> steps_;
  std::vector<Notice> notices_;
  // The step at which the progress hook cancels. The tests see the steps 2 and 4, so the default
  // of 0 cancels neither.
  DWORD cancelAtStep_ = 0;
  int cancels_ = 0;
};

// --- Initialisation ---------------------------------------------------------------------

TEST_F(SyncMLStoreTest, StoreTableByLevel) {
  // The level decides more than access. Bookmarks are refused at 1, use Deskmate as the server id
  // at 20, and at 21 use PC Suite, which is also the host address in the phone's profile. The
  // refusal differs by store: messages at level 1 give ORB_E_NOT_SUPPORTED, bookmarks
  // ORB_E_DEVICE_NOT_SUPPORTED.
  struct Case {
    DWORD store;
    DWORD level;
    HRESULT expected;
    const char16_t* contentType;
    const char16_t* serverId;
    DWORD mask;
  } cases[] = {
      {kStoreContacts, 20, S_OK, u"text/x-vcard", u"Deskmate Data Sync", 7},
      {kStoreCalendar, 21, S_OK, u"text/x-vcalendar", u"Deskmate Data Sync", 7},
      {kStoreNotes, 20, S_OK, u"text/plain", u"Deskmate Data Sync", 7},
      {kStoreSms, 20, S_OK, u"text/x-vMessage", u"PC Suite", 0x70007},
      {kStoreMms, 20, S_OK, u"application/vnd.wap.mms-message", u"PC Suite", 0x7000F},
      {kStoreBookmarks, 20, S_OK, u"text/x-vbookmark", u"Deskmate", 0xF000F},
      {kStoreBookmarks, 21, S_OK, u"text/x-vbookmark", u"PC Suite", 0xF000F},
      {kStoreEmail, 21, S_OK, u"application/vnd.omads-email+xml", u"Deskmate Data Sync",
       0xF000F},
      {kStoreContactGroups, 20, S_OK, u"text/x-vCard", u"PC Suite", 7},
      {kStoreSms, 1, ORB_E_NOT_SUPPORTED, nullptr, nullptr, 0},
      {kStoreMms, 1, ORB_E_NOT_SUPPORTED, nullptr, nullptr, 0},
      {kStoreBookmarks, 1, ORB_E_DEVICE_NOT_SUPPORTED, nullptr, nullptr, 0},
      {kStoreEmail, 20, ORB_E_DEVICE_NOT_SUPPORTED, nullptr, nullptr, 0},
      {kStoreContactGroups, 19, ORB_E_DEVICE_NOT_SUPPORTED, nullptr, nullptr, 0},
      {kStoreLandmarks, 20, ORB_E_NOT_SUPPORTED, nullptr, nullptr, 0},
      {0x3, 20, ORB_E_NOT_SUPPORTED, nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "store " << c.store << " level " << c.level);
    ASSERT_EQ(Open(c.store, c.level), c.expected);
    // After a refusal there is no initialised store to ask.
    if (FAILED(c.expected)) continue;
    EXPECT_EQ(store_->ServerId(), c.serverId);
    EXPECT_EQ(store_->StoreInfo().supportedCommands, c.mask);
    EXPECT_NE(store_->DeviceInformation().find(u"<CTType>" + std::u16string(c.contentType)),
              std::u16string::npos);
  }
}

TEST_F(SyncMLStoreTest, LevelOneServerIdMapsTheComputerName) {
  const std::u16string name = u"DESK.TOP_1";
  EXPECT_EQ(COrbPIMDataStoreSyncML::LevelOneServerId(&name), u"MOSA_Data_Sync_DESK-TOP_1");
  // The blank becomes a hyphen, like the dot in the first name; the colon, the bracket, the brace
  // and the at sign become underscores. The name is cut after 15 characters, a-b_c_d_e_01234,
  // which makes 30 together with the prefix.
  const std::u16string odd = u"a b:c[d{e@0123456789";
  EXPECT_EQ(COrbPIMDataStoreSyncML::LevelOneServerId(&odd), u"MOSA_Data_Sync_a-b_c_d_e_01234");
  EXPECT_EQ(COrbPIMDataStoreSyncML::LevelOneServerId(nullptr), u"MOSA_Data_Sync");
  ASSERT_EQ(Open(kStoreContacts, 1), S_OK);
  EXPECT_EQ(store_->ServerId(), u"MOSA_Data_Sync_DESK-TOP_1");
  // Without a computer name the id ends before the prefix's last underscore, the same as for the
  // null pointer above.
  platform_->SetComputerName(std::nullopt);
  ASSERT_EQ(Open(kStoreContacts, 1), S_OK);
  EXPECT_EQ(store_->ServerId(), u"MOSA_Data_Sync");
}

TEST_F(SyncMLStoreTest, FirmwareDecidesSyncML12OnLevelOne) {
  struct Case {
    const char16_t* model;
    const char16_t* software;
    LONG code;
  } cases[] = {
      {u"TX-210", u"V 1.0", kSyncMLVersion12},   // not in the list
      {u"KT-310", u"V 05.12 x", kSyncMLVersion12},
      {u"KT-310", u"V 04.00", kSyncMLVersion11},
      {u"KT-311", u"V 4.51", kSyncMLVersion12},  // above 4.4
      {u"KT-313", u"V 2.0", kSyncMLVersion12},   // lacks its marker
      {u"KT-313", u"V 1.0", kSyncMLVersion11},
      {u"KT-320", u"V 05.12", kSyncMLVersion11},  // no rule
  };
  for (const Case& c : cases) {
    fake_->SetValue(u"SW", u"Version", c.software);
    // Open would pass TX-210 as the model, and here the model picks the rule for the software
    // text. KT-310 shows both outcomes: V 05.12 x gives 1.2 and V 04.00 gives 1.1.
    store_ = std::make_unique<COrbPIMDataStoreSyncML>(Hooks());
    ASSERT_EQ(store_->Initialise(kStoreContacts, kDevice, nullptr, c.model, u"Kelto", 1, 0), S_OK);
    EXPECT_EQ(store_->SyncMLVersionCode(), c.code) << Narrow(c.model) << " " << Narrow(c.software);
  }
}

// The first package is labelled as a notification only when the session is a 1.2 one: a
// phone spoken to in 1.1 gets a SyncML message first, whatever it announces.
TEST_F(SyncMLStoreTest, OnlyA12SessionStartsWithTheNotification) {
  // The phone offers the notification type in all four cases, so the differences below come from
  // the session's version alone.
  fake_->SetQuery(u"SyncML", u"Object", u"Type", u"application/vnd.syncml+wbxml", u"Ext",
                  {u"ServerAlertedNotificationType=application/vnd.syncml.ds.notification;"
                   u"Version=1.2"});
  struct Case {
    const char* what;
    const char16_t* version;
    const char16_t* model;
    const char16_t* software;
    const char16_t* contentType;
  } cases[] = {
      {"a 1.2 phone", u"1.2", u"TX-210", u"V 1.0", kServerAlertedNotificationType},
      {"a phone that reports 1.1", u"1.1", u"TX-210", u"V 1.0", u""},
      {"a phone lowered to 1.1 by its firmware", u"1.2", u"KT-310", u"V 04.00", u""},
      {"a phone whose firmware speaks 1.2", u"1.2", u"KT-310", u"V 05.12 x",
       kServerAlertedNotificationType},
  };
  for (const Case& c : cases) {
    // Both sources are set before the store is made: the version the phone reports, and its
    // firmware, which can lower a reported 1.2 to 1.1.
    fake_->SetVersions(u"SyncML", {c.version});
    fake_->SetValue(u"SW", u"Version", c.software);
    store_ = std::make_unique<COrbPIMDataStoreSyncML>(Hooks());
    ASSERT_EQ(store_->Initialise(kStoreContacts, kDevice, nullptr, c.model, u"Kelto", 1, 0), S_OK)
        << c.what;
    Prepare();
    EXPECT_EQ(runValues_.contentType, c.contentType) << c.what;
    // Each prepared session is ended before the next round replaces the store.
    EndSession();
  }
}

TEST_F(SyncMLStoreTest, TemporaryIdCounterSeed) {
  ASSERT_EQ(Open(kStoreContacts), S_OK);
  EXPECT_EQ(store_->TemporaryIdCounter(), 16404u);
  ASSERT_EQ(Open(kStoreSms), S_OK);
  // With the fixed random number 5 this is 32773. For the contact groups below, 5 | (0x80 << 12)
  // is 524293.
  EXPECT_EQ(store_->TemporaryIdCounter(), 5u | (8u << 12)) << "above 10000: kept";
  ASSERT_EQ(Open(kStoreContactGroups), S_OK);
  EXPECT_EQ(store_->TemporaryIdCounter(), 5u | (0x80u << 12));
}

TEST_F(SyncMLStoreTest, MessageFolders) {
  ASSERT_EQ(Open(kStoreSms, 20), S_OK);
  std::vector<std::u16string> names;
  for (const auto& f : store_->StoreInfo().folders) names.push_back(f.name);
  // The order is the store's and not the phone's, which lists Drafts first, and the phone's
  // SentItems appears as Sent.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Inbox", u"Drafts", u"Sent", u"Outbox",
                                                u"MyFolders"}));
  EXPECT_FALSE(store_->StoreInfo().legacyMessages);

  // Older phones list no Drafts folder and, below 1.2, no MyFolders.
  fake_->SetVersions(u"SyncML", {u"1.1"});
  // The phone still reports Drafts and MyFolders, but the store leaves them out. The command mask
  // shrinks as well, from 0x70007 at level 20 with 1.2 to 7.
  ASSERT_EQ(Open(kStoreSms, 16), S_OK);
  names.clear();
  for (const auto& f : store_->StoreInfo().folders) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Inbox", u"Sent", u"Outbox"}));
  EXPECT_TRUE(store_->StoreInfo().legacyMessages);
  EXPECT_EQ(store_->StoreInfo().supportedCommands, 7u);

  // Without the four folder ids the store cannot be opened.
  fake_->SetExt(u"Text Messages", u"Databases", {u"Drafts=1", u"Inbox=2", u"Outbox=3"});
  EXPECT_EQ(Open(kStoreSms, 20), ORB_E_FOLDER_NOT_FOUND);
}

TEST_F(SyncMLStoreTest, ANewStateFileMeansASlowSyncAndLeavesTheCacheAlone) {
  ASSERT_EQ(Open(kStoreContacts), S_OK);
  // Opening has already written the missing file, as the checks below show. HadStateFile therefore
  // tells what was found on opening, not whether the file exists now.
  EXPECT_FALSE(store_->HadStateFile());
  EXPECT_EQ(store_->LastSessionStatus(), 201u);
  EXPECT_TRUE(fs::exists(PhoneFolder() / "Contacts.dat"));
  EXPECT_EQ(Narrow(store_->StoreFilePath()), (PhoneFolder() / "Contacts.xml").string());
  SlowSession({u"1", u"2", u"3"});
  EXPECT_EQ(CachedItems(), (std::vector<LONGLONG>{1, 2, 3}));

  // The state file loses item 3 and the cache gains item 9: an old state file prunes the
  // cache to what it lists, a new one keeps every cached item.
  {
    SyncAnchorState header;
    std::vector<SyncItemRecord> records = store_->Records();
    // Drops item 3, the last record. The shortened list goes to disk while the store is open, and
    // takes effect when the next Open reads the file.
    records.pop_back();
    header = store_->AnchorState();
    std::vector<BYTE> file;
    ASSERT_EQ(statefile::EncodeStateFile(header, records, &file), S_OK);
    // The stream ends with this block, so its bytes are in the file before the store is opened
    // again.
    std::ofstream out(PhoneFolder() / "Contacts.dat", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  ASSERT_EQ(Open(kStoreContacts), S_OK);
  EXPECT_TRUE(store_->HadStateFile());
  EXPECT_EQ(CachedItems(), (std::vector<LONGLONG>{1, 2}));
  // Puts item 9 into the cache without a record for it. The flush makes sure that it is written
  // before this store is destroyed.
  ASSERT_EQ(store_->PostItem(9, 0, Bytes(kVcard), 0, false), S_OK);
  ASSERT_EQ(store_->FlushAndWait(), S_OK);
  fs::remove(PhoneFolder() / "Contacts.dat");
  ASSERT_EQ(Open(kStoreContacts), S_OK);
  EXPECT_FALSE(store_->HadStateFile());
  EXPECT_EQ(CachedItems(), (std::vector<LONGLONG>{1, 2, 9}));
}

TEST_F(SyncMLStoreTest, AnOlderStateFileThanTheLegacyOneCountsAsNone) {
  ASSERT_EQ(Open(kStoreContacts, 22), S_OK);
  SlowSession({u"1"});
  // The legacy file is newer: the cache is not pruned by the current file.
  {
    // The content is no state file, so the legacy file can only matter through its time.
    std::ofstream legacy(PhoneFolder() / "MOSA_Contacts1.dat");
    legacy << "old";
  }
  // The hour is set by hand because two files written right after each other could carry the same
  // time.
  fs::last_write_time(PhoneFolder() / "Contacts.dat",
                      fs::last_write_time(PhoneFolder() / "MOSA_Contacts1.dat") -
                          std::chrono::hours(1));
  ASSERT_EQ(Open(kStoreContacts, 22), S_OK);
  EXPECT_FALSE(store_->HadStateFile());
  // Below level 21 the legacy file is not looked at.
  ASSERT_EQ(Open(kStoreContacts, 20), S_OK);
  EXPECT_TRUE(store_->HadStateFile());
}

TEST_F(SyncMLStoreTest, AProcessServingTheDesktopUserMakesTheFilesAsThatUser) {
  constexpr std::uint32_t kRoot = 0;
  // The process now runs as root while explorer.exe belongs to Alice, so it matters who makes the
  // files. The user session is built again on this platform before the store is opened.
  platform_ = std::make_unique<ScriptedSessionPlatform>(
      ScriptedUser{kRoot, 0, u"root", temp_.U16("root/data"), {}});
  platform_->AddUser({kAlice, 100, u"alice", temp_.U16("alice/data"), {}});
  platform_->SetSessions(std::nullopt);
  platform_->SetProcesses({{100, 0, u"explorer.exe", kAlice}});
  platform_->SetCommonFolder(temp_.U16("common"));
  session_ = std::make_unique<CUserSession>(*platform_);
  ASSERT_EQ(Open(kStoreContacts), S_OK);
  SlowSession({u"1"});
  const auto made = platform_->CreatedDirectories();
  // An empty list would let the loop below pass without checking a single directory.
  ASSERT_FALSE(made.empty());
  for (const auto& [path, who] : made) EXPECT_EQ(who, kAlice) << Narrow(path);
  EXPECT_TRUE(fs::exists(PhoneFolder() / "Contacts.dat"));
  EXPECT_EQ(CachedItems(), std::vector<LONGLONG>{1});
  EXPECT_EQ(platform_->ActingUserId(), kRoot) << "the thread acts as itself afterwards";
}

// --- The handler's read calls ------------------------------------------------------------

TEST_F(SyncMLStoreTest, FolderListNamesTheRootZero) {
  ASSERT_EQ(Open(kStoreBookmarks, 21), S_OK);
  platform::Variant list;
  ASSERT_EQ(store_->GetFolderList(0, list.get()), S_OK);
  std::vector<std::u16string> texts;
  ASSERT_EQ(platform::ReadStringArrayVariant(*list.get(), texts), S_OK);
  ASSERT_EQ(texts.size(), 1u);
  // The text is a zero character followed by the digit 0, so its length is given by hand. The
  // literal is split because \00 in one piece would be read as a single octal escape.
  EXPECT_EQ(texts[0], std::u16string(u"\0" u"0", 2));
  EXPECT_EQ(store_->GetFolderList(1, list.get()), ORB_E_INVALID_ARGUMENT);
  ASSERT_EQ(Open(kStoreContacts), S_OK);
  // The call itself is refused for contacts, even with the argument 0 that bookmarks accept.
  EXPECT_EQ(store_->GetFolderList(0, list.get()), ORB_E_NOT_SUPPORTED);
}

TEST_F(SyncMLStoreTest, ReadCalls) {
  ASSERT_EQ(Open(kStoreSms, 20), S_OK);
  platform::Variant list;
  platform::Bstr none;
  // Nothing has been synchronised yet, and an empty listing has an error code of its own instead
  // of an empty array.
  EXPECT_EQ(store_->GetLUIDList(1, none.get(), list.get()), ORB_E_LISTING_EMPTY);
  Prepare();
  DWORD status = 0;
  SyncType(201, AnchorText(store_->AnchorState().anchorA), u"A1", &status);
  // The parents are folder ids the fake phone reported, so the items are found under Inbox and
  // Sent. The leading byte is part of the data and must come back with it from GetData.
  Add(u"11", u"4098", {0, 'h', 'i'});
  Add(u"12", u"4101", {1, 'h', 'o'});
  EndSession();
  ASSERT_EQ(store_->FinishSynchronisation(), S_OK);

  platform::Bstr inbox(u"Inbox"), nowhere(u"Nowhere");
  ASSERT_EQ(store_->GetLUIDList(1, inbox.get(), list.get()), S_OK);
  std::vector<std::u16string> luids;
  ASSERT_EQ(platform::ReadStringArrayVariant(*list.get(), luids), S_OK);
  EXPECT_EQ(luids, std::vector<std::u16string>{u"11"});
  EXPECT_EQ(store_->GetLUIDList(1, nowhere.get(), list.get()), ORB_E_FOLDER_NOT_FOUND);
  EXPECT_EQ(store_->GetLUIDList(0, none.get(), list.get()), ORB_E_INVALID_ARGUMENT);

  platform::Bstr luid(u"12"), unknown(u"77"), folder;
  DWORD number = 9;
  platform::Variant data;
  ASSERT_EQ(store_->GetData(luid.get(), folder.put(), &number, data.get()), S_OK);
  EXPECT_EQ(folder.str(), u"Sent");
  std::vector<BYTE> bytes;
  ASSERT_EQ(platform::ReadByteArrayVariant(*data.get(), bytes), S_OK);
  EXPECT_EQ(bytes, (std::vector<BYTE>{1, 'h', 'o'}));
  // An unknown LUID gives ORB_E_DELETED_ON_PHONE here but ORB_E_ITEM_NOT_ON_PHONE from GetDataItem
  // below, so a caller cannot test for one code only.
  EXPECT_EQ(store_->GetData(unknown.get(), folder.put(), &number, data.get()),
            ORB_E_DELETED_ON_PHONE);

  platform::ComPtr<IUnknown> item;
  EXPECT_EQ(store_->GetDataItem(kCommandDelete, unknown.get(), item.put()),
            ORB_E_ITEM_NOT_ON_PHONE);
  // LUID 77 is unknown as well, so this also shows that the command is checked before the item is
  // looked up.
  EXPECT_EQ(store_->GetDataItem(0x10, unknown.get(), item.put()), ORB_E_INVALID_ARGUMENT);
  ASSERT_EQ(store_->GetDataItem(kCommandMove, luid.get(), item.put()), S_OK);
  platform::Bstr itemId;
  ASSERT_EQ(item.As<IOrbPIMDataItem>()->GetDataItemID(itemId.put()), S_OK);
  EXPECT_EQ(itemId.str().substr(0, 2), u"12");
  // Behind the LUID the id has a fixed length of 26 characters, so LUID 12 gives 28 in all.
  EXPECT_EQ(itemId.str().size(), 2u + 8 + 1 + 8 + 1 + 4 + 2 + 2);
}

// --- Sync type and anchors --------------------------------------------------------------

TEST_F(SyncMLStoreTest, SyncTypeAndAnchors) {
  // A two-way session passes only if the phone's last anchor is the stored one and no slow sync
  // was asked for. The fourth case sends A1, just like the accepted first one, and is still
  // refused because the stored status is 201.
  struct Case {
    const char* what;
    DWORD storedStatus;  // 200 or 201 before the session
    DWORD alert;
    const char16_t* phoneLast;
    DWORD status;
    HRESULT result;
  } cases[] = {
      {"matching anchors, two-way", 200, 200, u"A1", 200, S_OK},
      {"matching anchors, slow", 200, 201, u"A1", 200, S_OK},
      {"anchor mismatch", 200, 200, u"B7", 508, ORB_E_ANCHOR_MISMATCH},
      {"slow sync asked, phone goes two-way", 201, 200, u"A1", 508, ORB_E_ANCHOR_MISMATCH},
      {"slow sync asked and done", 201, 201, u"A1", 200, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case without a state file, so no anchor or status of the case before can carry
    // over.
    fs::remove_all(PhoneFolder());
    ASSERT_EQ(Open(kStoreContacts), S_OK);
    SlowSession({u"1"}, u"A1");
    if (c.storedStatus == 201) {
      // SlowSession has left the status at 200; this turns it back to 201 for the cases that need
      // it.
      ASSERT_EQ(store_->RequestSlowSync(), S_OK);
    }
    Prepare();
    DWORD status = 0;
    EXPECT_EQ(SyncType(c.alert, c.phoneLast, u"A2", &status), c.result);
    EXPECT_EQ(status, c.status);
    // The new anchor is kept whatever the answer.
    EXPECT_EQ(AnchorText(store_->AnchorState().anchorA), u"A2");
    // The engine ends a refused session with the code the store gave, and FinishSynchronisation
    // hands the same code back.
    EndSession(FAILED(c.result) ? c.result : S_OK);
    ASSERT_EQ(store_->FinishSynchronisation(), c.result);
    const bool slow = c.alert == 201 || FAILED(c.result);
    // A slow sync in which the phone sends nothing leaves nothing; a refused session keeps
    // the records and makes the next one slow.
    EXPECT_EQ(store_->Records().size(), slow && SUCCEEDED(c.result) ? 0u : 1u);
    EXPECT_EQ(CachedItems().size(), slow && SUCCEEDED(c.result) ? 0u : 1u);
    EXPECT_EQ(store_->LastSessionStatus(), FAILED(c.result) ? 201u : 200u);
  }
}

TEST_F(SyncMLStoreTest, ASecondRunWithNothingChangedWritesNothing) {
  ASSERT_EQ(Open(kStoreContacts), S_OK);
  SlowSession({u"1", u"2"}, u"A1");
  // Counts the batches written to the cache. The session counter still moves on, so a quiet
  // session is recorded without touching the cached items.
  const DWORD batches = store_->GetCounters().batches;
  const SyncAnchorState before = store_->AnchorState();
  QuietSession(u"A1", u"A2");
  EXPECT_EQ(store_->GetCounters().batches, batches);
  EXPECT_EQ(store_->AnchorState().sessionCounter, before.sessionCounter + 1);
  EXPECT_EQ(store_->LastSessionStatus(), 200u);
  // The phone sending the same items again changes nothing either.
  Prepare();
  DWORD status = 0;
  SyncType(200, u"A2", u"A3", &status);
  DevInfo();
  notices_.clear();
  // SlowSession stored Card("1") under this LUID, so the bytes are equal and the add brings
  // neither a notice nor a batch.
  Add(u"1", u"", Card("1"));
  EndSession();
  ASSERT_EQ(store_->FinishSynchronisation(), S_OK);
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(store_->GetCounters().batches, batches);
}

// --- The phone's changes -----------------------------------------------------------------

// A long session writes its items to the cache while it runs: the phone keeps sending, so
// the worker's lull would not come before the end of the session.
TEST_F(SyncMLStoreTest, ALongSessionsItemsReachTheCacheWhileItRuns) {
  ASSERT_EQ(Open(kStoreContacts), S_OK);
  Prepare();
  DWORD status = 0;
  SyncType(201, u"", u"A1", &status);
  const DWORD batchesBefore = store_->GetCounters().batches;
  // The flush asked for after the first run of posts has run once the second run is posted.
  const DWORD items = 2 * CMOSADBCommon::kPostsPerBoundedFlush;
  for (DWORD i = 1; i <= items; ++i) {
    const std::u16string luid = platform::Utf8ToUtf16(std::to_string(i));
    Add(luid, u"", Card(std::to_string(i)));
  }
  // Looked at before EndSession, so a batch written because the session ends cannot satisfy it.
  EXPECT_GT(store_->GetCounters().batches, batchesBefore);
  EndSession();
  ASSERT_EQ(store_->FinishSynchronisation(), S_OK);
  EXPECT_EQ(store_->Records().size(), items);
}

TEST_F(SyncMLStoreTest, PhoneChangesReachRecordsCacheAndClients) {
  ASSERT_EQ(Open(kStoreContacts), S_OK);
  SlowSession({u"1", u"2"}, u"A1");
  Prepare();
  DWORD status = 0;
  SyncType(200, u"A1", u"A2", &status);
  // Notices and steps of the preparation and the sync type are dropped, so both lists below hold
  // only what follows from here.
  notices_.clear();
  steps_.clear();
  EXPECT_EQ(Add(u"3", u"", Bytes(kVcard)), 200u);
  EXPECT_EQ(Add(u"1", u"", Card("changed"), u"", u"", true), 200u);
  EXPECT_EQ(Add(u"2", u"", Card("changed by add")), 200u);
  Delete(u"2");
  EXPECT_EQ(Add(u"", u"", Bytes(kVcard)), 200u) << "an empty LUID is answered and ignored";
  EndSession();
  ASSERT_EQ(store_->FinishSynchronisation(), S_OK);
  ASSERT_EQ(notices_.size(), 4u);
  EXPECT_EQ(notices_[0].kind, kNotifyAdded);
  EXPECT_EQ(notices_[1].kind, kNotifyReplaced);
  EXPECT_EQ(notices_[2].kind, kNotifyReplaced) << "an add of a known LUID is a replace";
  EXPECT_EQ(notices_[3].kind, kNotifyDeleted);
  EXPECT_EQ(notices_[3].luid, u"2");
  // Five calls give four steps of 2, since the add without a LUID reports none, and the end of the
  // session adds the 4.
  EXPECT_EQ(steps_, (std::vector<DWORD>{2, 2, 2, 2, 4}));
  EXPECT_EQ(CachedItems(), (std::vector<LONGLONG>{1, 3}));
  DWORD length = 0, folder = 0;
  HeapBlock data;
  ASSERT_EQ(store_->ReadItem(1, &folder, &length, &data, nullptr), S_OK);
  // Built with the length, because the block holds plain bytes and a terminator is not to be
  // relied on.
  EXPECT_NE(std::string(reinterpret_cast<const char*>(data.get()), length).find("changed"),
            std::string::npos);

  // The state file holds what the records hold.
  SyncAnchorState header;
  std::vector<SyncItemRecord> onDisk;
  // Read straight from disk while the store is still open, which shows that finishing the session
  // has already written the file.
  std::ifstream in(PhoneFolder() / "Contacts.dat", std::ios::binary);
  std::vector<BYTE> file((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(statefile::DecodeStateFile(file, &header, &onDisk), S_OK);
  EXPECT_EQ(onDisk, store_->Records());
  EXPECT_EQ(header.status, 200u);
  EXPECT_EQ(AnchorText(header.anchorA), u"A2");
}

// Replaces and deletes in the middle of the records move the others: each later lookup
// still finds its own record, with its own data.
TEST_F(SyncMLStoreTest, RecordsStayFoundAsOthersAreReplacedAndDeleted) {
  ASSERT_EQ(Open(kStoreContacts), S_OK);
  SlowSession({u"1", u"2", u"3", u"4", u"5"}, u"A1");
  Prepare();
  DWORD status = 0;
  SyncType(200, u"A1", u"A2", &status);
  notices_.clear();
  EXPECT_EQ(Add(u"2", u"", Card("2b"), u"", u"", true), 200u);
  EXPECT_EQ(Add(u"4", u"", Card("4b"), u"", u"", true), 200u);
  EXPECT_EQ(Add(u"5", u"", Card("5")), 200u) << "the same data again changes nothing";
  Delete(u"3");
  EXPECT_EQ(Add(u"2", u"", Card("2c"), u"", u"", true), 200u);
  EXPECT_EQ(Add(u"3", u"", Card("3b")), 200u) << "a deleted LUID comes back as an add";
  EXPECT_EQ(Add(u"1", u"", Card("1")), 200u);
  EndSession();
  ASSERT_EQ(store_->FinishSynchronisation(), S_OK);

  std::vector<DWORD> kinds;
  for (const auto& n : notices_) kinds.push_back(n.kind);
  // Seven calls give five notices: the adds of 5 and 1 bring the data already stored.
  EXPECT_EQ(kinds, (std::vector<DWORD>{kNotifyReplaced, kNotifyReplaced, kNotifyDeleted,
                                       kNotifyReplaced, kNotifyAdded}));
  // A changed record moves to the end. From 1 2 3 4 5 the replace of 2 gives 1 3 4 5 2, that of 4
  // gives 1 3 5 2 4, the delete of 3 gives 1 5 2 4, the second replace of 2 gives 1 5 4 2, and the
  // new 3 is appended.
  const std::vector<std::pair<std::u16string, std::string>> expected{
      {u"1", "1"}, {u"5", "5"}, {u"4", "4b"}, {u"2", "2c"}, {u"3", "3b"}};
  const std::vector<SyncItemRecord> records = store_->Records();
  ASSERT_EQ(records.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(records[i].luid, expected[i].first);
    EXPECT_EQ(records[i].data, Card(expected[i].second)) << Narrow(records[i].luid);
  }
}

TEST_F(SyncMLStoreTest, FolderStoreLuidsAndFolders) {
  ASSERT_EQ(Open(kStoreBookmarks, 21), S_OK);
  Prepare();
  DWORD status = 0;
  SyncType(201, AnchorText(store_->AnchorState().anchorA), u"A1", &status);
  notices_.clear();
  // No parent puts it under the root. The content type makes it a folder, and the name in its
  // document builds the paths of the later notices.
  Add(u"1000", u"", FolderDocument("News"), kFolderContentType);
  Add(u"1000/7", u"", Bytes(kBookmark));  // folder, "/" and item, without a parent
  Add(u"1001", u"1000", FolderDocument("Sub"), kFolderContentType);
  Add(u"8", u"1001", Bytes(kBookmark));
  ASSERT_EQ(notices_.size(), 4u);
  EXPECT_EQ(notices_[0].kind, kNotifyFolderAdded);
  EXPECT_EQ(notices_[0].flags, kNotifyFlagsFolder);
  EXPECT_EQ(notices_[0].folder, u"News");
  // The LUID 1000/7 is taken apart: the item is 7 and its folder is 1000, which is News.
  EXPECT_EQ(notices_[1].luid, u"7");
  EXPECT_EQ(notices_[1].folder, u"News");
  EXPECT_EQ(notices_[3].folder, u"News\\Sub");

  // A folder the phone moves, then deletes with everything below it.
  platform::Bstr luid(u"1001"), root(u"/");
  status = 0;
  // Moves 1001 from News to the root. Item 8 goes along without a call of its own, because it
  // names 1001 as its parent.
  EXPECT_EQ(store_->OnMoveItem(1, nullptr, nullptr, luid.get(), root.get(), nullptr, nullptr, 0,
                               nullptr, &status),
            S_OK);
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(notices_.back().kind, kNotifyFolderMoved);
  EXPECT_EQ(notices_.back().source, u"News\\Sub");
  EXPECT_EQ(notices_.back().folder, u"Sub");
  // Takes item 7 with it. 1001 and 8 stay because the move came first; in the other order they
  // would be below 1000 and go too.
  Delete(u"1000");
  EXPECT_EQ(notices_.back().kind, kNotifyFolderDeleted);
  std::vector<std::u16string> left;
  for (const auto& r : store_->Records()) left.push_back(r.luid);
  EXPECT_EQ(left, (std::vector<std::u16string>{u"1001", u"8"}));
  platform::Bstr unknown(u"55");
  // The folder to move has to be known: an unknown LUID fails the call itself.
  EXPECT_EQ(store_->OnMoveItem(1, nullptr, nullptr, unknown.get(), root.get(), nullptr, nullptr,
                               0, nullptr, &status),
            ORB_E_FOLDER_NOT_FOUND);
  EndSession();
  ASSERT_EQ(store_->FinishSynchronisation(), S_OK);

  // The folders come back from the state file.
  ASSERT_EQ(Open(kStoreBookmarks, 21), S_OK);
  std::vector<std::u16string> folders;
  for (const auto& f : store_->StoreInfo().folders) folders.push_back(f.luid);
  // The root is in the folder list although the records hold only 1001 and 8.
  EXPECT_EQ(folders, (std::vector<std::u16string>{u"/", u"1001"}));
}

TEST_F(SyncMLStoreTest, MessageStatusRules) {
  // Legacy messages keep the phone's status text; MMS 1.2 keeps a read byte before the data.
  fake_->SetVersions(u"SyncML", {u"1.1"});
  ASSERT_EQ(Open(kStoreSms, 20), S_OK);
  Prepare();
  DWORD status = 0;
  SyncType(201, AnchorText(store_->AnchorState().anchorA), u"A1", &status);
  Add(u"5", u"4098", Bytes("BEGIN:VMSG"), u"", u"unread");
  EndSession();
  ASSERT_EQ(store_->FinishSynchronisation(), S_OK);
  DWORD length = 0, folder = 0, mms = 0;
  HeapBlock data;
  EXPECT_EQ(store_->Records()[0].status, u"unread");
  EXPECT_EQ(store_->ReadItem(5, &folder, &length, &data, &mms), S_OK);
  EXPECT_EQ(folder, 4098u);

  fake_->SetVersions(u"SyncML", {u"1.2"});
  ASSERT_EQ(Open(kStoreMms, 21), S_OK);
  EXPECT_TRUE(store_->StoreInfo().mms12);
  Prepare();
  SyncType(201, AnchorText(store_->AnchorState().anchorA), u"A1", &status);
  Add(u"6", u"4098", {0, 'm', 'm', 's'});
  notices_.clear();
  // A replace of one byte is the read flag alone: the message stays.
  Add(u"6", u"4098", {1}, u"", u"", true);
  EndSession();
  ASSERT_EQ(store_->FinishSynchronisation(), S_OK);
  ASSERT_EQ(store_->Records().size(), 1u);
  // The stored 0 m m s has become 1 m m s: only the first byte is overwritten and the body is
  // kept.
  EXPECT_EQ(store_->Records()[0].data, (std::vector<BYTE>{1, 'm', 'm', 's'}));
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].kind, kNotifyReplaced);
  EXPECT_EQ(store_->ReadItem(6, &folder, &length, &data, &mms), S_OK);
  EXPECT_EQ(mms, 5u);
}

TEST_F(SyncMLStoreTest, TextMessagesOfOlderPhonesTravelAsUtf8) {
  fake_->SetVersions(u"SyncML", {u"1.1"});
  ASSERT_EQ(Open(kStoreSms, 16), S_OK);
  Prepare();
  DWORD status = 0;
  SyncType(201, AnchorText(store_->AnchorState().anchorA), u"A1", &status);
  // A byte order mark, an h and an accented e in UTF-8. The mark is dropped and the rest is stored
  // as UTF-16 with the low byte first: h becomes 68 00, and C3 A9 becomes E9 00.
  Add(u"5", u"4098", Bytes("\xEF\xBB\xBFh\xC3\xA9"));
  EXPECT_EQ(Add(u"6", u"", {}), 200u) << "no parent and no data: ignored";
  ASSERT_EQ(store_->Records().size(), 1u);
  EXPECT_EQ(store_->Records()[0].data, (std::vector<BYTE>{'h', 0, 0xE9, 0}));
  Add(u"4098/7", u"", {});
  ASSERT_EQ(store_->Records().size(), 2u) << "the parent in the LUID is a parent";
  EXPECT_EQ(store_->Records()[1].parentLuid, u"4098");
  EndSession();
}

// Before 1.2 an item's folder travels in its LUID ("folder/item"): a folder below MyFolders
// and a message in it arrive in their places, the folder's document read as a folder.
TEST_F(SyncMLStoreTest, OlderPhonesNameTheFolderInTheLuid) {
  fake_->SetVersions(u"SyncML", {u"1.1"});
  ASSERT_EQ(Open(kStoreSms, 16), S_OK);
  Prepare();
  DWORD status = 0;
  SyncType(201, AnchorText(store_->AnchorState().anchorA), u"A1", &status);
  // Sent as a replace of a LUID the store does not hold yet, which makes a new record. The folder
  // must come before the message, whose LUID names 4201 as its parent.
  Add(u"4100/4201", u"", Bytes("<Folder><name>Saved</name></Folder>"),
      u"application/vnd.omads-folder+xml", u"", true);
  Add(u"4201/4202", u"", Bytes("BEGIN:VMSG\r\nEND:VMSG\r\n"), u"text/x-vMessage", u"", true);
  Add(u"4098/4203", u"", Bytes("BEGIN:VMSG\r\nEND:VMSG\r\n"), u"text/x-vMessage", u"", true);
  // A copy taken while the session runs. The records are fetched again after EndSession, to see
  // what closing the session leaves of them.
  const auto records = store_->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].luid, u"4201");
  EXPECT_EQ(records[0].parentLuid, u"4100");
  EXPECT_NE(records[0].flags & kItemFolder, 0u);
  EXPECT_EQ(records[1].luid, u"4202");
  EXPECT_EQ(records[1].parentLuid, u"4201");
  EXPECT_EQ(records[2].parentLuid, u"4098");
  EndSession();
  // The folder stays a folder past the session: its document is not taken for a message.
  ASSERT_EQ(store_->Records().size(), 3u);
  EXPECT_NE(store_->Records()[0].flags & kItemFolder, 0u);
  EXPECT_EQ(store_->Records()[0].data, Bytes("<Folder><name>Saved</name></Folder>"));
}

// --- The client's changes -----------------------------------------------------------------

TEST_F(SyncMLStoreTest, ClientAddIsMappedToThePhonesLuid) {
  ASSERT_EQ(Open(kStoreContacts), S_OK);
  SlowSession({u"1"}, u"A1");
  // Staged before Prepare, which turns it into a pending change. It has no LUID, so the store
  // gives it a temporary one; the counter starts at 16404, and the first id handed out is 16405.
  auto add = Item(kCommandAdd, u"", u"", Bytes(kVcard));
  Prepare({add});
  auto pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].luid, u"16405") << "the next temporary id";
  EXPECT_NE(pending[0].itemId, 0u);
  DWORD status = 0;
  SyncType(200, u"A1", u"A2", &status);
  notices_.clear();
  // Ends the temporary LUID: the item reports 77 and the cache files the contact under 77, so
  // 16405 is left in neither.
  Map(u"77", u"16405");
  EXPECT_TRUE(Pending().empty());
  ItemResult r = ResultOf(add);
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.luid, u"77");
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].kind, kNotifyAdded);
  EndSession();
  ASSERT_EQ(store_->FinishSynchronisation(), S_OK);
  EXPECT_EQ(CachedItems(), (std::vector<LONGLONG>{1, 77}));
}

TEST_F(SyncMLStoreTest, ClientMessagesLoseThePcsTimeStamp) {
  ASSERT_EQ(Open(kStoreMms, 21), S_OK);
  SlowSession({}, u"A1");
  // The stamp is 8 + 1 + 6 + 1 = 16 characters long, so only the word body should remain behind
  // it.
  std::vector<BYTE> data = Bytes("20080101T120000Zbody");
  auto add = Item(kCommandAdd, u"", u"Inbox", data, kStatusUnread);
  Prepare({add});
  auto pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  Map(u"300", pending[0].luid);
  ASSERT_EQ(ResultOf(add).hr, S_OK);
  auto records = store_->Records();
  ASSERT_EQ(records.size(), 1u);
  // The folder was given by the name Inbox and is stored under the phone's id.
  EXPECT_EQ(records[0].parentLuid, u"4098");
  // The read byte stays in front; the 16 bytes of the stamp after it are gone.
  ASSERT_FALSE(records[0].data.empty());
  EXPECT_EQ(std::string(records[0].data.begin() + 1, records[0].data.end()), "body");
  EndSession();
}

TEST_F(SyncMLStoreTest, AMappedLuidTheStoreHoldsIsRefusedOnLevel15Contacts) {
  ASSERT_EQ(Open(kStoreContacts, 15), S_OK);
  SlowSession({u"1"}, u"A1");
  auto add = Item(kCommandAdd, u"", u"", Card("new"));
  Prepare({add});
  platform::Bstr phone(u"1"), pc(Pending()[0].luid);
  // Called directly because Map expects S_OK. LUID 1 came with the slow session, so it cannot
  // stand for the new contact as well.
  EXPECT_EQ(store_->OnMapItem(0, phone.get(), pc.get()), ORB_E_MAP_LUID_KNOWN);
  EndSession();
}

TEST_F(SyncMLStoreTest, AnswersToTheClientsChanges) {
  // For a delete, 404 and 410 count as success, since the item is gone either way. 413 and 416
  // share the size code, 420 has one of its own, and the refusals 300 and 500 give the general
  // ORB_E_PHONE_REJECTED.
  struct Case {
    const char* what;
    DWORD command;
    int slot;  // 8 generic, 12 delete, 13 replace, 14 move
    DWORD status;
    HRESULT result;
    bool recordLeft;
  } cases[] = {
      {"delete done", kCommandDelete, 12, 200, S_OK, false},
      {"delete of what the phone lacks (404)", kCommandDelete, 12, 404, S_OK, false},
      {"delete of what is gone (410)", kCommandDelete, 12, 410, S_OK, false},
      {"delete refused", kCommandDelete, 12, 500, ORB_E_PHONE_REJECTED, true},
      {"replace done", kCommandReplace, 13, 200, S_OK, true},
      {"replace too large (413)", kCommandReplace, 13, 413, ORB_E_PHONE_REJECTED_SIZE, true},
      {"replace without room (420)", kCommandReplace, 13, 420, ORB_E_PHONE_REJECTED_420, true},
      {"replace refused (300)", kCommandReplace, 13, 300, ORB_E_PHONE_REJECTED, true},
      {"generic 416", kCommandReplace, 8, 416, ORB_E_PHONE_REJECTED_SIZE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(PhoneFolder());
    ASSERT_EQ(Open(kStoreContacts), S_OK);
    SlowSession({u"1"}, u"A1");
    auto change = Item(c.command, u"1", u"", c.command == kCommandReplace ? Card("new") : Bytes(""));
    Prepare({change});
    auto pending = Pending();
    ASSERT_EQ(pending.size(), 1u);
    // The record is marked while its change waits for an answer. The mark must be gone after the
    // session, whether the phone accepted the change or not.
    EXPECT_TRUE(store_->Records()[0].flags & kItemClientChangePending);
    DWORD status = 0;
    SyncType(200, u"A1", u"A2", &status);
    // An answer names the engine's item id, not the LUID.
    const DWORD id = pending[0].itemId;
    switch (c.slot) {
      case 8: EXPECT_EQ(store_->OnItemStatus(id, c.status), S_OK); break;
      case 12: EXPECT_EQ(store_->OnDeleteStatus(id, c.status), S_OK); break;
      case 13: EXPECT_EQ(store_->OnReplaceStatus(id, c.status), S_OK); break;
      default: EXPECT_EQ(store_->OnMoveStatus(id, c.status), S_OK); break;
    }
    EXPECT_EQ(ResultOf(change).hr, c.result);
    EXPECT_TRUE(Pending().empty());
    EndSession();
    ASSERT_EQ(store_->FinishSynchronisation(), S_OK);
    EXPECT_EQ(store_->Records().size(), c.recordLeft ? 1u : 0u);
    if (c.recordLeft) {
      EXPECT_EQ(store_->Records()[0].flags, 0u) << "session flags cleared";
      // The client's card reaches the record only if the phone accepts it; a refused change leaves
      // the card of the slow session.
      EXPECT_EQ(store_->Records()[0].data,
                c.command == kCommandReplace && SUCCEEDED(c.result) ? Card("new")
                                                                    : Card("1"));
    }
    // The cache has to agree with the records: an accepted delete empties both.
    EXPECT_EQ(CachedItems().size(), c.recordLeft ? 1u : 0u);
  }
}

TEST_F(SyncMLStoreTest, ThePhonesDeleteWinsOverAPendingClientChange) {
  ASSERT_EQ(Open(kStoreContacts), S_OK);
  SlowSession({u"1", u"2"}, u"A1");
  auto replace = Item(kCommandReplace, u"1", u"", Card("mine"));
  auto remove = Item(kCommandDelete, u"2", u"", {});
  Prepare({replace, remove});
  ASSERT_EQ(Pending().size(), 2u);
  DWORD status = 0;
  SyncType(200, u"A1", u"A2", &status);
  // The two deletes mean opposite results for the client. Its replace of 1 has lost its target and
  // fails, while its delete of 2 has got what it wanted.
  Delete(u"1");
  Delete(u"2");
  EXPECT_EQ(ResultOf(replace).hr, ORB_E_DELETED_ON_PHONE);
  EXPECT_EQ(ResultOf(remove).hr, S_OK);
  EXPECT_TRUE(Pending().empty());
  EndSession();
}

TEST_F(SyncMLStoreTest, UnansweredChangesAreCompletedAtTheEnd) {
  ASSERT_EQ(Open(kStoreContacts), S_OK);
  SlowSession({u"1"}, u"A1");
  auto replace = Item(kCommandReplace, u"1", u"", Card("mine"));
  Prepare({replace});
  DWORD status = 0;
  SyncType(200, u"A1", u"A2", &status);
  // Ends the session with the replace unanswered. The item then reports that it is pending and not
  // the session's error, which FinishSynchronisation returns instead.
  EndSession(E_FAIL);
  EXPECT_EQ(ResultOf(replace).hr, ORB_E_COMMAND_PENDING);
  EXPECT_EQ(store_->FinishSynchronisation(), E_FAIL);
  EXPECT_EQ(store_->LastSessionStatus(), 201u) << "a failed session makes the next one slow";
  EXPECT_EQ(store_->Records().size(), 1u) << "a failed slow sync drops nothing";
}

TEST_F(SyncMLStoreTest, ChildrenOfANewFolderWaitForItsMapping) {
  ASSERT_EQ(Open(kStoreBookmarks, 21), S_OK);
  SlowSession({}, u"A1");
  auto folder = Item(kCommandFolderAdd, u"", u"News", {});
  auto child = Item(kCommandAdd, u"", u"News", Bytes(kBookmark));
  auto orphan = Item(kCommandAdd, u"", u"Elsewhere\\Deep", Bytes(kBookmark));
  // The child is listed before its folder, to show that the order within the batch does not
  // matter. The orphan's folder is neither known nor created by the batch, so the orphan is not
  // sent at all.
  Prepare({child, folder, orphan});
  auto pending = Pending();
  ASSERT_EQ(pending.size(), 1u) << "only the folder goes out at first";
  EXPECT_EQ(pending[0].parentLuid, u"/");
  EXPECT_EQ(pending[0].children, 1u);
  EXPECT_EQ(ResultOf(orphan).hr, ORB_E_COMMAND_PENDING) << "no folder to wait for";
  DWORD status = 0;
  SyncType(200, AnchorText(store_->AnchorState().anchorA), u"A2", &status);
  notices_.clear();
  // Gives the folder its real LUID. Only now can the child be queued, since it has to name 2000 as
  // its parent.
  Map(u"2000", pending[0].luid);
  EXPECT_EQ(ResultOf(folder).hr, S_OK);
  EXPECT_EQ(ResultOf(folder).luid, u"2000");
  pending = Pending();
  ASSERT_EQ(pending.size(), 1u) << "the child is sent now";
  EXPECT_EQ(pending[0].parentLuid, u"2000");
  Map(u"2001", pending[0].luid);
  EXPECT_EQ(ResultOf(child).luid, u"2001");
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_EQ(notices_[0].kind, kNotifyFolderAdded);
  // The notice gives the folder by its path, while the record below keeps its LUID 2000.
  EXPECT_EQ(notices_[1].folder, u"News");
  EndSession();
  auto records = store_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].parentLuid, u"2000");
}

// Before 1.2 the phone keeps the LUIDs the client sends, the folder's in front of the item's:
// a folder the batch creates is known by its temporary LUID at once, so what it holds goes
// behind it in the same package instead of waiting for a mapping.
TEST_F(SyncMLStoreTest, BelowSyncML12ChildrenFollowTheirNewFolderAtOnce) {
  fake_->SetVersions(u"SyncML", {u"1.1"});
  ASSERT_EQ(Open(kStoreBookmarks, 16), S_OK);
  SlowSession({}, u"A1");
  auto folder = Item(kCommandFolderAdd, u"", u"News", {});
  auto child = Item(kCommandAdd, u"", u"News", Bytes(kBookmark));
  Prepare({child, folder});
  auto pending = Pending();
  ASSERT_EQ(pending.size(), 2u) << "the folder, then the child behind it";
  EXPECT_EQ(pending[0].parentLuid, u"/");
  // The child was passed first but goes out second, with the folder's temporary LUID as its
  // parent.
  EXPECT_EQ(pending[1].parentLuid, pending[0].luid);
  // Copied now, because a Map takes its entry off the pending list.
  const std::u16string folderLuid = pending[0].luid, childLuid = pending[1].luid;
  DWORD status = 0;
  SyncType(200, AnchorText(store_->AnchorState().anchorA), u"A2", &status);
  // The engine reports each add by the LUID it went with, its folder's in front.
  Map(u"/" + folderLuid, u"/" + folderLuid);
  Map(folderLuid + u"/" + childLuid, folderLuid + u"/" + childLuid);
  // Both sides of the Map name the same LUID, so the temporary number becomes the lasting one.
  EXPECT_EQ(ResultOf(folder).luid, folderLuid);
  EXPECT_EQ(ResultOf(child).luid, childLuid);
  EndSession();
  auto records = store_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].luid, childLuid);
  EXPECT_EQ(records[1].parentLuid, folderLuid);
}

// A phone takes no changes after its Map: a child queued while the Map was applied ends the
// session still pending, and the next run sends it under the folder's LUID at once.
TEST_F(SyncMLStoreTest, AChildLeftPendingByItsSessionGoesInTheNextRun) {
  ASSERT_EQ(Open(kStoreBookmarks, 21), S_OK);
  SlowSession({}, u"A1");
  auto folder = Item(kCommandFolderAdd, u"", u"News", {});
  auto child = Item(kCommandAdd, u"", u"News", Bytes(kBookmark));
  Prepare({child, folder});
  DWORD status = 0;
  SyncType(200, AnchorText(store_->AnchorState().anchorA), u"A2", &status);
  // This Map queues the child, but the session ends before any answer for it arrives.
  Map(u"2000", Pending()[0].luid);
  EndSession();
  ASSERT_EQ(store_->FinishSynchronisation(), S_OK);
  EXPECT_EQ(ResultOf(folder).hr, S_OK);
  EXPECT_EQ(ResultOf(child).hr, ORB_E_COMMAND_PENDING);

  auto again = Item(kCommandAdd, u"", u"News", Bytes(kBookmark));
  Prepare({again});
  auto pending = Pending();
  // Only the new item goes out: the child of the run before is not sent again by itself.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].parentLuid, u"2000");
  SyncType(200, AnchorText(store_->AnchorState().anchorA), u"A3", &status);
  Map(u"2001", pending[0].luid);
  EXPECT_EQ(ResultOf(again).hr, S_OK);
  EndSession();
}

TEST_F(SyncMLStoreTest, CancellingWithdrawsThePendingChanges) {
  ASSERT_EQ(Open(kStoreContacts), S_OK);
  SlowSession({u"1"}, u"A1");
  auto replace = Item(kCommandReplace, u"1", u"", Card("mine"));
  Prepare({replace});
  // The sync type call below reports step 2, so that is where the cancel takes effect.
  cancelAtStep_ = 2;
  DWORD status = 0;
  EXPECT_EQ(SyncType(200, u"A1", u"A2", &status), S_OK);
  EXPECT_EQ(status, 200u) << "the command itself still answers";
  EXPECT_EQ(cancels_, 1);
  EXPECT_EQ(Pending().size(), 1u) << "kept in the list";
  Add(u"3", u"", Bytes(kVcard));
  EXPECT_EQ(cancels_, 1) << "told once";
  EndSession(ORB_E_CANCELLED);
  EXPECT_EQ(ResultOf(replace).hr, ORB_E_COMMAND_PENDING);
}

TEST_F(SyncMLStoreTest, PreparingFillsTheRunValuesAndRefusesBadItems) {
  ASSERT_EQ(Open(kStoreContacts), S_OK);
  SlowSession({u"1"}, u"A1");
  Prepare({}, 2);
  EXPECT_EQ(runValues_.lastSessionStatus, 201u) << "mode 2 forces a slow sync";
  // Mode 2 changes the status but not the anchor, so A1 from the slow session is still handed on.
  EXPECT_EQ(runValues_.lastAnchor, u"A1");
  EXPECT_EQ(runValues_.lastAnchorAgain, u"A1");
  // One session has been finished before this one.
  EXPECT_EQ(runValues_.sessionCounter, 1u);
  EXPECT_EQ(runValues_.storeFilePath, store_->StoreFilePath());
  EndSession();

  EXPECT_EQ(store_->PrepareSynchronisation(engineSession_, nullptr, 0, runValues_), ORB_E_POINTER);
  // An element that is not a data item fails the preparation and releases the session.
  platform::ComPtr<IUnknown> stranger(static_cast<IDeviceCapabilityService*>(fake_.get()));
  SAFEARRAY* array = SafeArrayCreateVector(VT_UNKNOWN, 0, 1);
  LONG zero = 0;
  // The capability service is a real COM object, so the array itself is valid; the element just is
  // not a data item.
  ASSERT_EQ(SafeArrayPutElement(array, &zero, stranger.get()), S_OK);
  platform::Variant list;
  list.get()->vt = VT_ARRAY | VT_UNKNOWN;
  list.get()->parray = array;
  SyncMLRunValues out;
  EXPECT_EQ(store_->PrepareSynchronisation(engineSession_, list.get(), 0, out), ORB_E_POINTER);
  // Zero tells the caller that there is no datastore session to run or to release.
  EXPECT_EQ(out.datastoreSession, 0u);
}

TEST_F(SyncMLStoreTest, DevInfoForTheEngineAndTheClient) {
  ASSERT_EQ(Open(kStoreContacts), S_OK);
  platform::Bstr doc;
  Prepare();
  ASSERT_EQ(store_->GetDevInfo(doc.put()), S_OK);
  EXPECT_EQ(doc.str(), store_->DeviceInformation());
  platform::Bstr copy;
  // The client's form takes a number before the output, and of the two tried here only 0 is
  // accepted. It must give the same text as the engine's form above.
  EXPECT_EQ(store_->GetDevInfo(0, copy.put()), S_OK);
  EXPECT_EQ(copy.str(), doc.str());
  EXPECT_EQ(store_->GetDevInfo(1, copy.put()), ORB_E_INVALID_ARGUMENT);
  EndSession();
}

// Without test hooks the store reports to its handler's notification list.
TEST_F(SyncMLStoreTest, ReportsGoToTheOwningHandler) {
  platform::ComPtr<IOrbPIMDataStoreHandler> handler;
  ASSERT_EQ(CreateDataStoreHandler(nullptr, IID_IOrbPIMDataStoreHandler, handler.put_void()), S_OK);
  // NotifyList is reached through the class and not through the interface, hence the cast. The
  // pointer holds no reference of its own and is good only as long as handler is.
  auto* owner = static_cast<COrbPIMDataStoreHandler*>(handler.get());
  COrbPIMDataStoreSyncML::Hooks hooks = Hooks();
  // With these three left out, the store reports to the owner given to Initialise.
  hooks.progress = nullptr;
  hooks.notify = nullptr;
  hooks.cancel = nullptr;
  store_ = std::make_unique<COrbPIMDataStoreSyncML>(hooks);
  ASSERT_EQ(store_->Initialise(kStoreContacts, kDevice, owner, u"TX-210", u"Kelto", 20, 0), S_OK);
  auto sink = test_support::RecordingSink::Make();
  // The sink has to be in the list before the phone's changes are played, or it would miss them.
  ASSERT_EQ(owner->NotifyList().StartSync(1, true, {sink}, nullptr), S_OK);
  Prepare();
  DWORD status = 0;
  SyncType(201, AnchorText(store_->AnchorState().anchorA), u"A1", &status);
  Add(u"1", u"", Card("1"));
  Delete(u"1");
  EndSession();
  EXPECT_EQ(store_->FinishSynchronisation(), S_OK);
  // The test waits for both calls before it reads them, since calls[1] below needs the second one
  // to be there.
  ASSERT_TRUE(sink->WaitForCalls(2));
  const auto calls = sink->Calls();
  EXPECT_EQ(calls[0].method, test_support::SinkMethod::kAdded);
  EXPECT_EQ(calls[0].luid, u"1");
  EXPECT_EQ(calls[1].method, test_support::SinkMethod::kDeleted);
  EXPECT_EQ(owner->NotifyList().FinishNotifications(), S_OK);
  // The handler is a local and is let go at the end of this test, before TearDown runs, so the
  // store that was given it as owner has to go first.
  store_.reset();
}

}  // namespace
}  // namespace orbpim
