// The ConML store end to end: the access handler with the real sync session, through the
// connectivity layer, to the simulated phone of the shipped level-22 profile (in this
// process). What the phone holds ends up in the store's cache, an unchanged second run
// changes nothing, and a client's new item reaches the phone.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "access/access_classes.h"
#include "conml/conml_handler.h"
#include "conml_store_support.h"
#include "connectivity/layer.h"
#include "phone/sim_phone.h"
#include "store/data_store_handler.h"

namespace orbpim::test {
namespace {

// A synchronisation without items asked again this soon only repeats the completion of the
// last one: the tests wait that long between runs.
constexpr DWORD kRecentSyncWindowMs = 5000;

class StoreFactory final : public IStoreBackendFactory {
 public:
  StoreFactory(CUserSession& session, ISessionPlatform& platform)
      : session_(session), platform_(platform) {}
  std::unique_ptr<IConnMLStoreBackend> CreateConnMLStore() override {
    auto store = std::make_unique<COrbPIMDataStoreConnML>(session_, platform_);
    last = store.get();
    return store;
  }
  std::unique_ptr<ISyncMLStoreBackend> CreateSyncMLStore() override { return nullptr; }
  std::unique_ptr<IFileSystemHandler> CreateFileSystemHandler() override { return nullptr; }
  COrbPIMDataStoreConnML* last = nullptr;

 private:
  CUserSession& session_;
  ISessionPlatform& platform_;
};

class ConnMLStorePhoneTest : public ConnMLStoreTest {
 protected:
  void SetUp() override {
    ConnMLStoreTest::SetUp();
    // The access handler's own data folder lookups stay inside the test's folder.
    ::setenv("HOME", (dir_.Path() / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_.Path() / "home/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.Path() / "home/config").c_str(), 1);
    ::setenv("ORB_COMMON_APPDATA", (dir_.Path() / "common").c_str(), 1);
    ASSERT_EQ(connectivity::RegisterLayerClasses(), S_OK);
    factory_ = std::make_shared<StoreFactory>(*session_, *platform_);
    BackendServices services;
    services.stores = factory_;
    services.connML = MakeConnMLSynchronizer();
    ASSERT_EQ(CreateAccessHandler(nullptr, IID_IOrbPIMAccessHandler, api_.put_void(),
                                  std::move(services)),
              S_OK);
    phone::Profile profile;
    std::string error;
    ASSERT_EQ(phone::LoadProfile(phone::ProfilesDirectory() + "/level22.json", &profile, &error),
              S_OK)
        << error;
    sim_ = std::make_shared<phone::SimPhone>(std::move(profile));
    ASSERT_EQ(connectivity::AttachPhone(sim_, api_.get(), &deviceId_), S_OK);
  }
  void TearDown() override {
    if (!deviceId_.empty() && connectivity::IsPhoneAttached(deviceId_)) {
      EXPECT_EQ(connectivity::DetachPhone(deviceId_), S_OK);
    }
    handlers_.clear();
    api_.reset();
    ::unsetenv("ORB_COMMON_APPDATA");
    ConnMLStoreTest::TearDown();
  }

  // The store's handler, once the layer has announced the phone.
  platform::ComPtr<IOrbPIMDataStoreHandler> Handler(DWORD store) {
    platform::ComPtr<IUnknown> unknown;
    const ULONGLONG end = GetTickCount64() + 200000;
    HRESULT hr = E_FAIL;
    while (FAILED(hr = api_->PIMGetDataStoreHandler(store, 0, unknown.put())) &&
           GetTickCount64() < end) {
      Sleep(50);
    }
    EXPECT_EQ(hr, S_OK);
    platform::ComPtr<IOrbPIMDataStoreHandler> handler;
    if (unknown) unknown->QueryInterface(IID_IOrbPIMDataStoreHandler, handler.put_void());
    handlers_.push_back(handler);
    return handler;
  }
  static std::vector<std::u16string> Luids(IOrbPIMDataStoreHandler& handler,
                                           std::u16string_view folder = u"") {
    VARIANT out;
    VariantInit(&out);
    platform::Bstr path(folder);
    std::vector<std::u16string> ids;
    if (SUCCEEDED(handler.GetLUIDList(1, path.get(), &out))) {
      platform::ReadStringArrayVariant(out, ids);
    }
    VariantClear(&out);
    return ids;
  }

  std::shared_ptr<StoreFactory> factory_;
  platform::ComPtr<IOrbPIMAccessHandler> api_;
  std::shared_ptr<phone::SimPhone> sim_;
  std::u16string deviceId_;
  std::vector<platform::ComPtr<IOrbPIMDataStoreHandler>> handlers_;
};

TEST_F(ConnMLStorePhoneTest, ThePhonesStoresEndUpInTheCacheAndAnUnchangedRunChangesNothing) {
  for (DWORD store : {kStoreNotes, kStoreSms, kStoreContacts, kStoreBookmarks, kStoreCalendar,
                      kStoreMms, kStoreContactGroups, kStoreLandmarks}) {
    SCOPED_TRACE(store);
    auto handler = Handler(store);
    ASSERT_TRUE(handler);
    VARIANT none{};
    ASSERT_EQ(api_->PIMSynchronize(store, 0, 1, 0, &none), S_OK);
    const auto first = Luids(*handler);  // of the root folder for folder stores
    EXPECT_FALSE(first.empty());
    COrbPIMDataStoreConnML* backend = factory_->last;
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->GetSyncStatus(), kSessionEndedWell);
    const std::size_t known = backend->KnownItemCount();
    if (store == kStoreBookmarks) {
      EXPECT_GT(backend->StoreInfoForTest().folders.size(), 1u) << "the phone's folder tree";
    }
    EXPECT_EQ(CachedItems(*backend).size(), known);

    Sleep(kRecentSyncWindowMs + 100);
    ASSERT_EQ(api_->PIMSynchronize(store, 0, 1, 0, &none), S_OK);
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
  ASSERT_EQ(item->SetNewData(kCommandAdd, nullptr, 0, *content.get()), S_OK);
  platform::Variant items;
  {
    SAFEARRAY* array = SafeArrayCreateVector(VT_UNKNOWN, 0, 1);
    LONG index = 0;
    SafeArrayPutElement(array, &index, unknown.get());
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_UNKNOWN;
    v.parray = array;
    items.Attach(v);
  }
  ASSERT_EQ(api_->PIMSynchronize(kStoreNotes, 0, 1, 0, items.get()), S_OK);
  DWORD command = 0;
  BSTR luid = nullptr;
  EXPECT_EQ(item->GetCommandResult(&command, &luid), S_OK);
  ASSERT_NE(luid, nullptr);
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
  ASSERT_GE(first.size(), 2u);
  const auto gone = static_cast<std::uint32_t>(std::stoul(platform::Utf16ToUtf8(first[0])));

  phone::PhoneStores& stores = sim_->stores();
  ASSERT_EQ(stores.Delete(u"SmsSyncLocalDb", gone, phone::Origin::User), S_OK);
  phone::PhoneItem added;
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
  EXPECT_EQ(after.size(), first.size());
  COrbPIMDataStoreConnML* backend = factory_->last;
  EXPECT_EQ(CachedItems(*backend).size(), after.size());
  EXPECT_EQ(backend->GetSyncStatus(), kSessionEndedWell);
}

}  // namespace
}  // namespace orbpim::test
