// orbpim list and orbpim show: what a store's cache holds, through its data store handler.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>

#include "commands.h"
#include "store_access.h"

namespace orbclient {
namespace {

// GetLUIDList lists every item of the store with this option and an empty folder.
constexpr DWORD kListAllItems = 1;

struct Item {
  std::u16string luid;
  std::u16string folder;
  DWORD status = 0;
  std::vector<BYTE> data;
};

HRESULT ReadItem(IOrbPIMDataStoreHandler& handler, const std::u16string& luid, Item* out) {
  platform::Bstr id(luid);
  platform::Bstr folder;
  platform::Variant data;
  DWORD status = 0;
  HRESULT hr = handler.GetData(id.get(), folder.put(), &status, data.put());
  if (FAILED(hr)) return hr;
  out->luid = luid;
  out->folder = std::u16string(folder.str());
  out->status = status;
  out->data.clear();
  if (data.vt() == (VT_ARRAY | VT_UI1)) platform::ReadByteArrayVariant(*data.get(), out->data);
  return S_OK;
}

// A one-line summary of an item: a contact's name, an entry's summary, else the first line.
std::string Summary(const std::vector<BYTE>& data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  for (std::string_view field : {"\nFN:", "\nSUMMARY:", "\nN:", "\nSUBJECT:", "\nURL:"}) {
    std::size_t at = text.find(field);
    if (at == std::string_view::npos) continue;
    std::string_view rest = text.substr(at + field.size());
    return std::string(rest.substr(0, rest.find_first_of("\r\n")));
  }
  std::string_view first = text.substr(0, text.find_first_of("\r\n"));
  std::string out;
  for (char c : first.substr(0, 60)) out += (static_cast<unsigned char>(c) < 0x20) ? '.' : c;
  return out;
}

HRESULT Luids(IOrbPIMDataStoreHandler& handler, std::vector<std::u16string>* out) {
  platform::Bstr all(u"");
  platform::Variant list;
  HRESULT hr = handler.GetLUIDList(kListAllItems, all.get(), list.put());
  if (FAILED(hr)) return hr;
  return platform::ReadStringArrayVariant(*list.get(), *out);
}

const StoreName* StoreOrComplain(const std::string& word) {
  const StoreName* store = FindStore(word);
  if (store == nullptr) std::fprintf(stderr, "orbpim: no store called \"%s\"\n", word.c_str());
  return store;
}

}  // namespace

int CheckStoreName(const std::string& word) {
  return StoreOrComplain(word) == nullptr ? kExitUsage : kExitDone;
}

int RunList(ClientSession& session, const std::string& word, bool json) {
  const StoreName* store = StoreOrComplain(word);
  if (store == nullptr) return kExitUsage;
  HRESULT hr = S_OK;
  platform::ComPtr<IOrbPIMDataStoreHandler> handler =
      StoreHandler(session.handler(), store->id, &hr);
  if (!handler) return Fail("opening the store", hr);

  std::vector<std::u16string> folders;
  {
    platform::Variant list;
    if (SUCCEEDED(handler->GetFolderList(0, list.put())))
      platform::ReadStringArrayVariant(*list.get(), folders);
  }
  std::vector<std::u16string> luids;
  if (hr = Luids(*handler, &luids); FAILED(hr)) return Fail("listing the items", hr);

  nlohmann::json items = nlohmann::json::array();
  if (!json && !folders.empty()) {
    std::printf("folders:\n");
    for (const std::u16string& f : folders) std::printf("  %s\n", Printable(f).c_str());
  }
  if (!json) std::printf("%zu items:\n", luids.size());
  for (const std::u16string& luid : luids) {
    Item item;
    if (FAILED(ReadItem(*handler, luid, &item))) continue;
    if (json) {
      items.push_back({{"luid", platform::Utf16ToUtf8(item.luid)},
                       {"folder", platform::Utf16ToUtf8(item.folder)},
                       {"status", item.status},
                       {"size", item.data.size()},
                       {"summary", Summary(item.data)}});
    } else {
      std::printf("  %-12s %-24s %7zu  %s\n", platform::Utf16ToUtf8(item.luid).c_str(),
                  platform::Utf16ToUtf8(item.folder).c_str(), item.data.size(),
                  Summary(item.data).c_str());
    }
  }
  if (json) {
    nlohmann::json folderList = nlohmann::json::array();
    for (const std::u16string& f : folders) folderList.push_back(Printable(f));
    std::printf("%s\n",
                nlohmann::json{{"store", store->word}, {"folders", folderList}, {"items", items}}
                    .dump(2)
                    .c_str());
  }
  return kExitDone;
}

int RunShow(ClientSession& session, const std::string& word, const std::string& luid) {
  const StoreName* store = StoreOrComplain(word);
  if (store == nullptr) return kExitUsage;
  HRESULT hr = S_OK;
  platform::ComPtr<IOrbPIMDataStoreHandler> handler =
      StoreHandler(session.handler(), store->id, &hr);
  if (!handler) return Fail("opening the store", hr);
  Item item;
  if (hr = ReadItem(*handler, platform::Utf8ToUtf16(luid), &item); FAILED(hr))
    return Fail("reading the item", hr);
  std::fwrite(item.data.data(), 1, item.data.size(), stdout);
  return kExitDone;
}

}  // namespace orbclient
