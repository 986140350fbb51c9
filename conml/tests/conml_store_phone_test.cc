// The ConML store end to end: the access handler with the real sync session, through the
// connectivity layer, to the simulated phone of the shipped level-22 profile (in this
// process, and for the e-mail store also in a process of its own over the socket). What the
// phone holds ends up in the store's cache, an unchanged second run changes nothing, and a
// client's new item reaches the phone.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "access/access_classes.h"
#include "conml/conml_handler.h"
#include "conml_store_support.h"
#include "connectivity/layer.h"
#include "connectivity/remote_phone_link.h"
#include "phone/sim_phone.h"
#include "store/data_store_handler.h"
#include "testing/phone_server_process.h"
#include "testing/wait.h"

namespace orbpim::test {
namespace {

// A synchronisation without items asked again this soon only repeats the completion of the
// last one: the tests wait that long between runs.
constexpr DWORD kRecentSyncWindowMs = 5000;
// The phone server's clock, when it runs in a process of its own.
constexpr double kClockSpeed = 50;

// Gives the access handler real ConML stores on the test's session and platform, and leaves the
// test a way to look behind the handler's interface. `last` is a borrowed pointer to the store
// created most recently: the owner is whoever took the unique_ptr, so `last` dangles once that
// owner drops the store, and it changes with the next store created.
class StoreFactory final : public IStoreBackendFactory {
 public:
  StoreFactory(CUserSession& session, ISessionPlatform& platform)
      : session_(session), platform_(platform) {}
  std::unique_ptr<IConnMLStoreBackend> CreateConnMLStore() override {
    auto store = std::make_unique<COrbPIMDataStoreConnML>(session_, platform_);
    // Taken before the return, which moves the store out and leaves the local pointer empty.
    last = store.get();
    return store;
  }
  // The tests ask for ConML stores alone, so the other two kinds are answered with null.
  std::unique_ptr<ISyncMLStoreBackend> CreateSyncMLStore() override { return nullptr; }
  std::unique_ptr<IFileSystemHandler> CreateFileSystemHandler() override { return nullptr; }
  COrbPIMDataStoreConnML* last = nullptr;

 private:
  // Both references point into the base fixture, whose members are destroyed after those of the
  // derived class, so a factory held by factory_ does not outlive them.
  CUserSession& session_;
  ISessionPlatform& platform_;
};

// Builds the whole chain anew for each test: folders, layer classes, access handler with its
// factory and synchroniser, then the attached phone. Exactly one of sim_ and remote_ is set after
// a successful set-up, and Control() relies on that.
class ConnMLStorePhoneTest : public ConnMLStoreTest {
 protected:
  void SetUp() override {
    // The base comes first because it creates session_ and platform_, which the factory
    // dereferences, and dir_'s registry folder and the fast clock have to be in place before a
    // handler exists.
    ConnMLStoreTest::SetUp();
    // The access handler's own data folder lookups stay inside the test's folder.
    ::setenv("HOME", (dir_.Path() / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_.Path() / "home/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.Path() / "home/config").c_str(), 1);
    ::setenv("ORB_COMMON_APPDATA", (dir_.Path() / "common").c_str(), 1);
    ASSERT_EQ(connectivity::RegisterLayerClasses(), S_OK);
    // Shared and not handed over whole: the services are moved into the access handler below, and
    // the tests still need the factory to reach `last`.
    factory_ = std::make_shared<StoreFactory>(*session_, *platform_);
    BackendServices services;
    services.stores = factory_;
    services.connML = MakeConnMLSynchronizer();
    ASSERT_EQ(CreateAccessHandler(nullptr, IID_IOrbPIMAccessHandler, api_.put_void(),
                                  std::move(services)),
              S_OK);
    // Both kinds of phone load this same profile, so the ids and folders a test expects hold for
    // either.
    const std::string path = phone::ProfilesDirectory() + "/level22.json";
    if (PhoneInOwnProcess()) {
      // The server gets the factor the base fixture sets for this process, 50, so that the clocks
      // on both sides of the socket run at the same rate.
      server_ = std::make_unique<orbtest::PhoneServerProcess>(
          ORB_PHONE_SERVER_PATH, std::vector<std::string>{"--profile", path}, kClockSpeed);
      ASSERT_GT(server_->pid(), 0);
      ASSERT_EQ(connectivity::RemotePhoneLink::Connect(server_->socket(), 10000, &remote_), S_OK);
      ASSERT_EQ(connectivity::AttachPhone(remote_, api_.get(), &deviceId_), S_OK);
      // Leaves sim_ null, which is how Control() knows to use the link.
      return;
    }
    phone::Profile profile;
    std::string error;
    ASSERT_EQ(phone::LoadProfile(path, &profile, &error), S_OK) << error;
    // The test keeps its own reference beside the one it passes to the layer, because some tests
    // edit the phone's stores directly.
    sim_ = std::make_shared<phone::SimPhone>(std::move(profile));
    ASSERT_EQ(connectivity::AttachPhone(sim_, api_.get(), &deviceId_), S_OK);
  }
  // Chooses the phone for SetUp(). The call comes from SetUp() and not from a constructor, so an
  // override in a derived fixture takes effect.
  virtual bool PhoneInOwnProcess() const { return false; }

  // A control message to the phone, wherever it runs; its reply.
  std::string Control(const std::string& json) {
    std::string reply;
    // Whether sim_ is set decides the route. A failed call is recorded together with the message
    // and the reply, and the reply is still returned, so callers check its content as well.
    const HRESULT hr = sim_ ? sim_->Control(json, &reply) : remote_->Control(json, &reply);
    EXPECT_EQ(hr, S_OK) << json << " " << reply;
    return reply;
  }
  // Undoes the set-up from the phone inwards: detach, release the store handlers, then the access
  // handler, then the link, and then the server process that the link talks to. The base fixture
  // goes last, since it takes away the registry folder and the runtime folder that the stores were
  // using.
  void TearDown() override {
    // The id is still empty when the set-up stopped before the attach, and then there is nothing
    // to detach.
    if (!deviceId_.empty() && connectivity::IsPhoneAttached(deviceId_)) {
      EXPECT_EQ(connectivity::DetachPhone(deviceId_), S_OK);
    }
    handlers_.clear();
    api_.reset();
    remote_.reset();
    server_.reset();
    ::unsetenv("ORB_COMMON_APPDATA");
    ConnMLStoreTest::TearDown();
  }

  // The store's handler, once the layer has announced the phone.
  platform::ComPtr<IOrbPIMDataStoreHandler> Handler(DWORD store) {
    platform::ComPtr<IUnknown> unknown;
    HRESULT hr = E_FAIL;
    // The announcement arrives at some time after the attach, so the call is repeated until it
    // succeeds or the limit passes. `hr` keeps the last answer, and the check below therefore
    // reports the actual error instead of a mere timeout.
    orbtest::WaitUntil(
        [&] { return SUCCEEDED(hr = api_->PIMGetDataStoreHandler(store, 0, unknown.put())); },
        200000);
    EXPECT_EQ(hr, S_OK);
    platform::ComPtr<IOrbPIMDataStoreHandler> handler;
    // After a failed wait `unknown` is null and so is the returned handler; the tests assert on it
    // before they use it.
    if (unknown) unknown->QueryInterface(IID_IOrbPIMDataStoreHandler, handler.put_void());
    // This extra reference keeps the handler alive past the end of the test body, until TearDown()
    // clears the list after detaching the phone.
    handlers_.push_back(handler);
    return handler;
  }
  // The client's staged change as a data item of `handler`'s store.
  static platform::ComPtr<IOrbPIMDataItem> Change(IOrbPIMDataStoreHandler& handler, DWORD command,
                                                  std::u16string_view folder,
                                                  std::string_view content) {
    platform::ComPtr<IUnknown> unknown;
    // The item is always requested as an add without an id, whatever `command` says. The wanted
    // command is set by SetNewData() below, so folder adds can be staged the same way.
    platform::Bstr empty(u"");
    EXPECT_EQ(handler.GetDataItem(kCommandAdd, empty.get(), unknown.put()), S_OK);
    platform::ComPtr<IOrbPIMDataItem> item;
    if (!unknown) return item;
    EXPECT_EQ(unknown->QueryInterface(IID_IOrbPIMDataItem, item.put_void()), S_OK);
    platform::Bstr path(folder);
    platform::Variant data;
    // Without content, as for a folder add, the item is handed a variant that nothing was put
    // into.
    if (!content.empty()) {
      EXPECT_EQ(platform::MakeByteArrayVariant(Bytes(content), data), S_OK);
    }
    EXPECT_EQ(item->SetNewData(command, path.get(), 0, *data.get()), S_OK);
    return item;
  }
  // The store's folders by path ("" the root), each with its id.
  static std::map<std::u16string, std::u16string> Folders(IOrbPIMDataStoreHandler& handler) {
    VARIANT out;
    VariantInit(&out);
    std::vector<std::u16string> elements;
    EXPECT_EQ(handler.GetFolderList(0, &out), S_OK);
    platform::ReadStringArrayVariant(out, elements);
    VariantClear(&out);
    std::map<std::u16string, std::u16string> folders;
    for (const std::u16string& e : elements) {  // path NUL id NUL
      // The first NUL ends the path. "Archive" NUL "201" NUL gives nul = 7 and the id "201" once
      // the closing NUL is dropped. The root's element starts with the NUL, so its key is the
      // empty path. An element without a NUL is skipped.
      const std::size_t nul = e.find(u'\0');
      if (nul == std::u16string::npos) continue;
      std::u16string id = e.substr(nul + 1);
      if (!id.empty() && id.back() == u'\0') id.pop_back();
      folders[e.substr(0, nul)] = id;
    }
    return folders;
  }
  static std::vector<std::u16string> Luids(IOrbPIMDataStoreHandler& handler,
                                           std::u16string_view folder = u"") {
    VARIANT out;
    VariantInit(&out);
    platform::Bstr path(folder);
    std::vector<std::u16string> ids;
    // A refused listing gives an empty vector and no test failure, so a folder that has lost its
    // last item can be compared like any other.
    if (SUCCEEDED(handler.GetLUIDList(1, path.get(), &out))) {
      platform::ReadStringArrayVariant(out, ids);
    }
    VariantClear(&out);
    return ids;
  }

  std::shared_ptr<StoreFactory> factory_;
  platform::ComPtr<IOrbPIMAccessHandler> api_;
  std::shared_ptr<phone::SimPhone> sim_;
  std::unique_ptr<orbtest::PhoneServerProcess> server_;
  std::shared_ptr<connectivity::RemotePhoneLink> remote_;
  std::u16string deviceId_;
  // Handlers given out by Handler(), held so that TearDown() decides when they go.
  std::vector<platform::ComPtr<IOrbPIMDataStoreHandler>> handlers_;
};

TEST_F(ConnMLStorePhoneTest, ThePhonesStoresEndUpInTheCacheAndAnUnchangedRunChangesNothing) {
  for (DWORD store : {kStoreNotes, kStoreSms, kStoreContacts, kStoreBookmarks, kStoreEmail,
                      kStoreCalendar, kStoreMms, kStoreContactGroups, kStoreLandmarks}) {
    SCOPED_TRACE(store);
    auto handler = Handler(store);
    ASSERT_TRUE(handler);
    VARIANT none{};
    ASSERT_EQ(api_->PIMSynchronize(store, 0, 1, 0, &none), S_OK);
    const auto first = Luids(*handler);  // of the root folder for folder stores
    if (store != kStoreEmail) {
      EXPECT_FALSE(first.empty());  // e-mail lives in folders only
    }
    // Taken to be this round's store, which holds as long as no other store is created after the
    // call to Handler() above.
    COrbPIMDataStoreConnML* backend = factory_->last;
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->GetSyncStatus(), kSessionEndedWell);
    const std::size_t known = backend->KnownItemCount();
    if (store == kStoreBookmarks || store == kStoreEmail) {
      // The root itself counts as one folder, so more than one means that folders of the phone
      // have arrived.
      EXPECT_GT(backend->StoreInfoForTest().folders.size(), 1u) << "the phone's folder tree";
    }
    // Compares two separate records: the ids the store keeps as known and the rows that are in the
    // cache after a flush.
    EXPECT_EQ(CachedItems(*backend).size(), known);

    // The extra 100 ms put the second run outside the window. Inside it the run would only repeat
    // the first one's completion, and the unchanged results below would prove nothing.
    Sleep(kRecentSyncWindowMs + 100);
    ASSERT_EQ(api_->PIMSynchronize(store, 0, 1, 0, &none), S_OK);
    // Compares the ids and their order, so a run that deleted items and created them again under
    // new ids would show.
    EXPECT_EQ(Luids(*handler), first);
    EXPECT_EQ(backend->KnownItemCount(), known);
    EXPECT_EQ(CachedItems(*backend).size(), known);
    EXPECT_EQ(backend->GetSyncStatus(), kSessionEndedWell);
  }
}

TEST_F(ConnMLStorePhoneTest, AClientsNewNoteReachesThePhoneAndTheCache) {
  auto handler = Handler(kStoreNotes);
  ASSERT_TRUE(handler);
  VARIANT none{};  // no items: VT_EMPTY with an empty payload
  ASSERT_EQ(api_->PIMSynchronize(kStoreNotes, 0, 1, 0, &none), S_OK);
  const std::size_t before = Luids(*handler).size();

  platform::ComPtr<IUnknown> unknown;
  platform::Bstr empty(u"");
  ASSERT_EQ(handler->GetDataItem(kCommandAdd, empty.get(), unknown.put()), S_OK);
  platform::ComPtr<IOrbPIMDataItem> item;
  ASSERT_EQ(unknown->QueryInterface(IID_IOrbPIMDataItem, item.put_void()), S_OK);
  platform::Variant content;
  ASSERT_EQ(platform::MakeByteArrayVariant(Bytes("Call home"), content), S_OK);
  // Notes have no folders, hence the null path.
  ASSERT_EQ(item->SetNewData(kCommandAdd, nullptr, 0, *content.get()), S_OK);
  platform::Variant items;
  {
    SAFEARRAY* array = SafeArrayCreateVector(VT_UNKNOWN, 0, 1);
    LONG index = 0;
    // The array takes its own reference to the item, so `unknown` and `item` stay valid and can be
    // asked for the result after the synchronisation.
    SafeArrayPutElement(array, &index, unknown.get());
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_UNKNOWN;
    v.parray = array;
    // The variant takes over the array and frees it, with the reference inside, at the end of the
    // test.
    items.Attach(v);
  }
  // No wait is needed before this run: it carries an item, and the repeated completion concerns
  // runs without items.
  ASSERT_EQ(api_->PIMSynchronize(kStoreNotes, 0, 1, 0, items.get()), S_OK);
  DWORD command = 0;
  BSTR luid = nullptr;
  EXPECT_EQ(item->GetCommandResult(&command, &luid), S_OK);
  ASSERT_NE(luid, nullptr);
  // The text is copied before the string is freed. The assertion above keeps a null pointer away
  // from this constructor.
  const std::u16string newId(luid);
  SysFreeString(luid);
  const auto after = Luids(*handler);
  EXPECT_EQ(after.size(), before + 1);
  EXPECT_NE(std::find(after.begin(), after.end(), newId), after.end());
}

TEST_F(ConnMLStorePhoneTest, WhatTheUserChangesOnThePhoneComesIntoTheCache) {
  auto handler = Handler(kStoreSms);
  ASSERT_TRUE(handler);
  VARIANT none{};  // no items: VT_EMPTY with an empty payload
  ASSERT_EQ(api_->PIMSynchronize(kStoreSms, 0, 1, 0, &none), S_OK);
  const auto first = Luids(*handler);
  // One message is deleted below, and at least one other has to remain to show that the rest of
  // the listing survives.
  ASSERT_GE(first.size(), 2u);
  // The store gives ids as decimal text, while the phone's stores take them as 32-bit numbers.
  const auto gone = static_cast<std::uint32_t>(std::stoul(platform::Utf16ToUtf8(first[0])));

  phone::PhoneStores& stores = sim_->stores();
  // Both edits go straight into the simulated phone with Origin::User, so that they count as the
  // user's and not as the synchronisation's own. This needs the phone in this process, since sim_
  // is null otherwise.
  ASSERT_EQ(stores.Delete(u"SmsSyncLocalDb", gone, phone::Origin::User), S_OK);
  phone::PhoneItem added;
  // 0x1002 is 4098, the id of the inbox.
  added.parent = 0x1002;
  added.mime = "text/x-vMessage";
  added.content = Bytes("BEGIN:VMSG\r\nEND:VMSG\r\n");
  std::uint32_t newId = 0;
  ASSERT_EQ(stores.Add(u"SmsSyncLocalDb", added, phone::Origin::User, &newId), S_OK);
  Sleep(kRecentSyncWindowMs + 100);

  ASSERT_EQ(api_->PIMSynchronize(kStoreSms, 0, 1, 0, &none), S_OK);
  const auto after = Luids(*handler);
  EXPECT_EQ(std::find(after.begin(), after.end(), first[0]), after.end());
  EXPECT_NE(std::find(after.begin(), after.end(), platform::Utf8ToUtf16(std::to_string(newId))),
            after.end());
  // One message went and one came, so the count is unchanged; together with the two searches above
  // this shows an exchange and not just an addition.
  EXPECT_EQ(after.size(), first.size());
  COrbPIMDataStoreConnML* backend = factory_->last;
  EXPECT_EQ(CachedItems(*backend).size(), after.size());
  EXPECT_EQ(backend->GetSyncStatus(), kSessionEndedWell);
}

enum class Where { InProcess, OwnProcess };

// Adds the parameter to the existing fixture through WithParamInterface, since the base is a plain
// test fixture. Each test body then runs once per kind of phone.
class ConnMLEmailTest : public ConnMLStorePhoneTest, public ::testing::WithParamInterface<Where> {
 protected:
  bool PhoneInOwnProcess() const override { return GetParam() == Where::OwnProcess; }
};

// The e-mail store's folder tree comes whole (folders below folders, items only in folders);
// both sides then change it: the phone's user deletes a message and files a new one, the
// client creates a folder and a message inside it in one synchronisation; the phone's
// changes come with the next one.
TEST_P(ConnMLEmailTest, TheFolderTreeAndItsMessagesTravelBothWays) {
  auto handler = Handler(kStoreEmail);
  ASSERT_TRUE(handler);
  VARIANT none{};
  ASSERT_EQ(api_->PIMSynchronize(kStoreEmail, 0, 1, 0, &none), S_OK);
  auto folders = Folders(*handler);
  // The complete map is compared, so an extra folder fails the test as well as a missing one. A
  // folder below another is named by its whole path, with a backslash between the parts.
  EXPECT_EQ(folders, (std::map<std::u16string, std::u16string>{
                         {u"", u"0"}, {u"Inbox", u"200"}, {u"Archive", u"201"},
                         {u"Archive\\2024", u"202"}}));
  EXPECT_EQ(Luids(*handler, u"Inbox"), (std::vector<std::u16string>{u"210"}));
  EXPECT_EQ(Luids(*handler, u"Archive\\2024"), (std::vector<std::u16string>{u"211"}));
  COrbPIMDataStoreConnML* backend = factory_->last;
  ASSERT_NE(backend, nullptr);
  // Items and folders are cached as separate sets: 210 and 211 are the messages, and the root
  // shows up as folder 0 in the next check.
  EXPECT_EQ(CachedItems(*backend), (std::vector<LONGLONG>{210, 211}));
  EXPECT_EQ(CachedFolders(*backend), (std::vector<LONGLONG>{0, 200, 201, 202}));
  {
    // Reading by id also has to return the folder path, here for a message two levels down.
    platform::Bstr luid(u"211");
    platform::Bstr folder;
    DWORD status = 0;
    VARIANT data;
    VariantInit(&data);
    ASSERT_EQ(handler->GetData(luid.get(), folder.put(), &status, &data), S_OK);
    std::vector<BYTE> bytes;
    ASSERT_EQ(platform::ReadByteArrayVariant(data, bytes), S_OK);
    VariantClear(&data);
    EXPECT_EQ(folder.str(), u"Archive\\2024");
    EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("<subject>Report</subject>"),
              std::string::npos);
  }

  const std::string filed =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Email><read>false</read>"
      "<subject>Minutes</subject></Email>";
  Control(R"({"change": {"store": 64, "delete": 210}})");
  // The message is spliced into the JSON text without escaping, which works because it has no
  // quotation marks. `filed`, with its quoted XML attributes, could not be inserted this way.
  // Parsing runs without exceptions, so an unreadable reply fails the check for "id" below and is
  // printed.
  const auto reply = nlohmann::json::parse(
      Control(R"({"change": {"store": 64, "add": {"parent": 201, "content": ")" +
              std::string("<Email><subject>Minutes</subject></Email>") + R"("}}})"),
      nullptr, false);
  ASSERT_TRUE(reply.contains("id")) << reply.dump();
  const std::u16string phoneId = platform::Utf8ToUtf16(std::to_string(reply["id"].get<long long>()));

  auto folderAdd = Change(*handler, kCommandFolderAdd, u"Archive\\2025", "");
  auto mailAdd = Change(*handler, kCommandAdd, u"Archive\\2025", filed);
  ASSERT_TRUE(folderAdd && mailAdd);
  // The message's parent id exists only after the phone has created the folder, so the store has
  // to send the folder first and hold the message back, in spite of their order in the array.
  platform::Variant items = ItemArray(std::vector{mailAdd, folderAdd});  // the message before its folder
  Sleep(kRecentSyncWindowMs + 100);
  ASSERT_EQ(api_->PIMSynchronize(kStoreEmail, 0, 1, 0, items.get()), S_OK);
  EXPECT_EQ(backend->GetSyncStatus(), kSessionEndedWell);

  DWORD command = 0;
  BSTR luid = nullptr;
  ASSERT_EQ(mailAdd->GetCommandResult(&command, &luid), S_OK);
  ASSERT_NE(luid, nullptr);
  const std::u16string mailId(luid);
  SysFreeString(luid);
  // A session that sends the client's changes lists none of the phone's: the next one does.
  Sleep(kRecentSyncWindowMs + 100);
  ASSERT_EQ(api_->PIMSynchronize(kStoreEmail, 0, 1, 0, &none), S_OK);
  EXPECT_EQ(backend->GetSyncStatus(), kSessionEndedWell);
  folders = Folders(*handler);
  ASSERT_EQ(folders.count(u"Archive\\2025"), 1u);
  const std::u16string newFolder = folders[u"Archive\\2025"];
  // 210 was the only message here and the phone's user deleted it.
  EXPECT_EQ(Luids(*handler, u"Inbox"), std::vector<std::u16string>{});
  // Parent 201 is Archive. The messages in its subfolders do not appear in its own list.
  EXPECT_EQ(Luids(*handler, u"Archive"), (std::vector<std::u16string>{phoneId}));
  EXPECT_EQ(Luids(*handler, u"Archive\\2025"), (std::vector<std::u16string>{mailId}));
  EXPECT_EQ(CachedItems(*backend).size(), 3u);  // 211, the phone's new one and the client's

  // The phone holds the client's folder and message, the message inside the folder.
  const auto dump = nlohmann::json::parse(Control(R"({"dump": 64})"), nullptr, false);
  ASSERT_TRUE(dump.contains("items")) << dump.dump();
  bool folderOnPhone = false, mailOnPhone = false;
  for (const auto& item : dump["items"]) {
    // A missing id reads as 0, which is the root's id and matches neither of the two being looked
    // for.
    const std::string id = std::to_string(item.value("id", 0LL));
    if (platform::Utf8ToUtf16(id) == newFolder) folderOnPhone = true;
    if (platform::Utf8ToUtf16(id) == mailId) {
      mailOnPhone = true;
      // The phone gave the folder its id during the session, so an equal parent proves that the
      // message waited for that id and was sent with it.
      EXPECT_EQ(platform::Utf8ToUtf16(std::to_string(item.value("parent", 0LL))), newFolder);
      EXPECT_NE(item.value("content", std::string()).find("Minutes"), std::string::npos);
    }
  }
  EXPECT_TRUE(folderOnPhone) << dump.dump();
  EXPECT_TRUE(mailOnPhone) << dump.dump();
}

INSTANTIATE_TEST_SUITE_P(Phones, ConnMLEmailTest,
                         ::testing::Values(Where::InProcess, Where::OwnProcess),
                         [](const ::testing::TestParamInfo<Where>& info) {
                           // The returned text becomes the last part of the test's name, where
                           // only letters, digits and underscores are allowed.
                           return info.param == Where::InProcess ? "InProcess" : "OverTheSocket";
                         });

}  // namespace
}  // namespace orbpim::test
