// What the ConML store tests share: a private folder with the interactive user's data folder
// in it, a fast clock, a scripted data item that hands the store one change and records the
// result, and a store opened for the test's phone.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "conml/conml_store.h"
#include "orbpim/result_codes.h"
#include "platform/clock.h"
#include "platform/coding.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "runtime/testing/scripted_session_platform.h"
#include "runtime/testing/temp_folder.h"
#include "store/data_item_internal.h"

namespace orbpim::test {

// DeviceFolder() spells the same name out in its path, so the two have to change together.
inline constexpr char16_t kPhone[] = u"phone-1";

// One client change as a data item hands it over, and the result the store reports.
class ScriptedItem final : public IOrbPIMDataItemInternal {
 public:
  // An empty luid or parentText reaches the store as a null string and empty data as a null
  // pointer of length 0, while an empty folderPath is passed as an empty string.
  struct Change {
    DWORD command = 0;
    std::u16string luid;
    std::u16string folderPath;
    std::u16string parentText;
    std::vector<BYTE> data;
  };
  explicit ScriptedItem(Change change) : change_(std::move(change)) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    // Only the internal interface is offered; asking for IOrbPIMDataItem, the client's side of an
    // item, gives E_NOINTERFACE.
    if (riid == IID_IUnknown || riid == IID_IOrbPIMDataItemInternal) {
      *ppv = static_cast<IOrbPIMDataItemInternal*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  // The count is read once into `left`, because the object may be gone after the delete and refs_
  // with it.
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT LoadItem(LPCOLESTR, LPCOLESTR, LPCOLESTR, LPCOLESTR, DWORD, const BYTE*, HRESULT,
                   DWORD) override {
    return S_OK;
  }
  // Each value is a fresh copy whose ownership goes to the caller, so the item can be asked again
  // and stays unchanged.
  HRESULT GetChange(DWORD* command, BSTR* luid, BSTR* folderPath, BSTR* parentText,
                    BSTR* statusText, DWORD* dataLength, BYTE** data) override {
    *command = change_.command;
    *luid = change_.luid.empty() ? nullptr : platform::Bstr(change_.luid).Detach();
    *folderPath = platform::Bstr(change_.folderPath).Detach();
    *parentText = change_.parentText.empty() ? nullptr : platform::Bstr(change_.parentText).Detach();
    *statusText = nullptr;
    *dataLength = static_cast<DWORD>(change_.data.size());
    *data = change_.data.empty()
                ? nullptr
                : platform::HeapBlockCopy(change_.data.size(), change_.data.data()).release();
    return S_OK;
  }
  // Results are collected instead of overwritten. A test that expects a vector with one element
  // thereby also checks that the store reported the change exactly once. The id is that of the
  // latest report, and a null one reads as empty.
  HRESULT SetResult(LPCOLESTR luid, HRESULT hr) override {
    results_.push_back(hr);
    resultLuid_ = luid ? std::u16string(luid) : std::u16string();
    return S_OK;
  }

  const std::vector<HRESULT>& Results() const { return results_; }
  const std::u16string& ResultLuid() const { return resultLuid_; }

 private:
  ~ScriptedItem() = default;
  Change change_;
  // Starts at 1 for the creator. MakeItem() attaches that reference to the ComPtr without adding
  // another, and the private destructor leaves Release() as the way to destroy an item.
  std::atomic<ULONG> refs_{1};
  std::vector<HRESULT> results_;
  std::u16string resultLuid_;
};

using ItemPtr = platform::ComPtr<ScriptedItem>;

inline ItemPtr MakeItem(ScriptedItem::Change change) {
  ItemPtr item;
  item.Attach(new ScriptedItem(std::move(change)));
  return item;
}

// A VARIANT holding the items as an array of IUnknown.
template <class Item>
platform::Variant ItemArray(const std::vector<platform::ComPtr<Item>>& items) {
  // Putting an element into the array adds a reference, so the items in the caller's vector stay
  // usable after the variant has been freed.
  SAFEARRAY* array = SafeArrayCreateVector(VT_UNKNOWN, 0, static_cast<ULONG>(items.size()));
  for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
    SafeArrayPutElement(array, &i, static_cast<IUnknown*>(items[static_cast<std::size_t>(i)].get()));
  }
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_UNKNOWN;
  v.parray = array;
  platform::Variant out;
  out.Attach(v);
  return out;
}
// Lets tests write ItemArray({a, b}): the template cannot deduce its item type from a braced list,
// so this overload names it.
inline platform::Variant ItemArray(const std::vector<ItemPtr>& items) {
  return ItemArray<ScriptedItem>(items);
}

inline std::vector<BYTE> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

inline platform::HeapBlock Block(const std::vector<BYTE>& bytes) {
  return platform::HeapBlockCopy(bytes.size(), bytes.data());
}

// The name is inserted without escaping, so it must not contain characters that mean something in
// XML.
inline std::vector<BYTE> FolderDocument(std::string_view name) {
  return Bytes("<?xml version=\"1.0\"?><Folder><name>" + std::string(name) + "</name></Folder>");
}

// The bytes of a batch's stream.
inline std::vector<BYTE> StreamBytes(const ConnMLBatch& batch) {
  std::vector<BYTE> bytes(batch.size);
  LARGE_INTEGER zero{};
  // Goes back to the start first, wherever the writer left the stream's position. Shrinking to
  // what was read makes a stream shorter than batch.size visible to a caller that compares the
  // two.
  batch.stream->Seek(zero, 0, nullptr);
  ULONG read = 0;
  batch.stream->Read(bytes.data(), batch.size, &read);
  bytes.resize(read);
  return bytes;
}

class ConnMLStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformSetClockSpeed(50);
    ::setenv("ORB_RUNTIME_DIR", (dir_.Path() / "runtime").c_str(), 1);
    // Has to come before RegisterConverter(), so that the key is written below the test's own
    // folder.
    ASSERT_EQ(PlatformRegistrySetDirectory((dir_.Path() / "registry").c_str()), ERROR_SUCCESS);
    RegisterConverter();
    platform_ = std::make_unique<test_support::ScriptedSessionPlatform>(
        test_support::ScriptedUser{0, 0, u"service", dir_.U16("service/data"), {}});
    platform_->AddUser({1000, 100, u"alice", dir_.U16("alice/data"), {}});
    platform_->SetSessions(std::vector<TerminalSession>{{1, true}});
    // The 1 and the 1000 repeat the session and alice's id from above. That ties the desktop
    // process to alice, and the stores' files are then found in her data folder, as in
    // DeviceFolder().
    platform_->SetProcesses({{100, 1, u"explorer.exe", 1000}});
    platform_->SetCommonFolder(dir_.U16("common"));
    // Fixed because a store's context number has the computer name folded into it.
    platform_->SetComputerName(u"DESK");
    session_ = std::make_unique<CUserSession>(*platform_);
  }
  void TearDown() override {
    PlatformRegistrySetDirectory(nullptr);
    ::unsetenv("ORB_RUNTIME_DIR");
  }

  // The converter library by its path, without its watcher (its events are the whole user's).
  static void RegisterConverter() {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tandemly\\API", 0, nullptr, 0,
                              KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string path = platform::Utf8ToUtf16(ORB_VERSIT_LIBRARY_PATH);
    // The length is in bytes and includes the closing NUL: two bytes for each of size + 1
    // characters.
    RegSetValueExW(key, u"VCAPI", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>((path.size() + 1) * 2));
    const DWORD options = 1;
    RegSetValueExW(key, u"Options", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&options),
                   sizeof options);
    RegCloseKey(key);
  }

  std::filesystem::path DeviceFolder() const { return dir_.Path() / "alice/data/Deskmate/phone-1"; }

  // Returns the store even when Init() was expected to refuse, after checking the result against
  // `expected`.
  std::unique_ptr<COrbPIMDataStoreConnML> Open(DWORD storeType, DWORD level = 22,
                                               HRESULT expected = S_OK) {
    auto store = std::make_unique<COrbPIMDataStoreConnML>(*session_, *platform_);
    EXPECT_EQ(store->Init(storeType, kPhone, nullptr, level, 0), expected);
    return store;
  }

  // The cache's item ids, after what was posted has been written.
  static std::vector<LONGLONG> CachedItems(COrbPIMDataStoreConnML& store) {
    return CachedUids(store, false);
  }
  static std::vector<LONGLONG> CachedFolders(COrbPIMDataStoreConnML& store) {
    return CachedUids(store, true);
  }
  static std::vector<LONGLONG> CachedUids(COrbPIMDataStoreConnML& store, bool folders) {
    // Writes are posted, so without this wait the list could miss the latest ones. Sorting further
    // down lets tests compare with a fixed list.
    EXPECT_EQ(store.FlushAndWait(), S_OK);
    std::vector<LONGLONG> uids;
    EXPECT_EQ(folders ? store.GetAllFolderUids(&uids) : store.GetAllItemUids(&uids), S_OK);
    std::sort(uids.begin(), uids.end());
    return uids;
  }

  // One session's start: store info, then the open answer.
  static bool Begin(COrbPIMDataStoreConnML& store, const std::u16string& anchor, bool present = true) {
    // Asks for the store info before BeginSync(), in the order of a real session. Returns whether
    // the phone has to list everything; `present` = false stands for a phone without an anchor to
    // offer.
    DWORD type = 0, provider = 0, context = 0;
    platform::Bstr name;
    EXPECT_EQ(store.GetStoreInfo(&type, &name, &provider, &context), S_OK);
    bool format = false, full = false;
    EXPECT_EQ(store.BeginSync(present, platform::Bstr(anchor), &format, &full), S_OK);
    return full;
  }
  static void End(COrbPIMDataStoreConnML& store, const std::u16string& anchor, HRESULT hr = S_OK) {
    // Ends the data exchange first and closes the store second, both with the same result. The
    // anchor given to a good close is the one that the next Begin() has to repeat for an
    // incremental run.
    store.EndSync(hr);
    EXPECT_EQ(store.StoreClosed(hr, platform::Bstr(anchor)), S_OK);
  }
  static HRESULT Report(COrbPIMDataStoreConnML& store, ULONGLONG id, DWORD parent,
                        const std::vector<BYTE>& content, const char* mime = "text/plain") {
    platform::HeapBlock block = Block(content);
    return store.ItemFromPhone(id, parent, mime, static_cast<DWORD>(content.size()), &block);
  }

  // Destroyed in reverse order: the session first, then the platform it refers to, and the folder
  // with all files last.
  test_support::TempFolder dir_;
  std::unique_ptr<test_support::ScriptedSessionPlatform> platform_;
  std::unique_ptr<CUserSession> session_;
};

}  // namespace orbpim::test
