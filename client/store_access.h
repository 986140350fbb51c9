// Reaching one store's data store handler, and the texts the commands print.
#pragma once

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "OrbPIMAccess.h"
#include "platform/oleauto.h"
#include "platform/owners.h"
#include "platform/text.h"
#include "stores.h"

namespace orbclient {

// The commands a data item stages (SetNewData) and reports (GetCommandResult).
inline constexpr DWORD kCommandAdd = 0x1;
inline constexpr DWORD kCommandDelete = 0x2;
inline constexpr DWORD kCommandReplace = 0x4;

// The handler of `store`; failures are reported and give null.
inline platform::ComPtr<IOrbPIMDataStoreHandler> StoreHandler(IOrbPIMAccessHandler& access,
                                                              DWORD store, HRESULT* result) {
  platform::ComPtr<IUnknown> unknown;
  platform::ComPtr<IOrbPIMDataStoreHandler> handler;
  *result = access.PIMGetDataStoreHandler(store, 0, unknown.put());
  if (SUCCEEDED(*result))
    *result = unknown->QueryInterface(IID_IOrbPIMDataStoreHandler, handler.put_void());
  return handler;
}

// One item of a store's cache as its handler gives it.
struct Item {
  std::u16string luid;
  std::u16string folder;  // its folder path (names joined by "\\"); empty at the root
  DWORD status = 0;
  std::vector<BYTE> data;
};

inline HRESULT ReadItem(IOrbPIMDataStoreHandler& handler, const std::u16string& luid, Item* out) {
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

// An item's data as text: the bytes without the NUL terminators some stores keep after
// their text (a note arrives as "Buy milk\0").
inline std::string ItemText(const std::vector<BYTE>& data) {
  std::size_t size = data.size();
  while (size > 0 && data[size - 1] == 0) --size;
  return std::string(reinterpret_cast<const char*>(data.data()), size);
}

// GetLUIDList lists every item of the store with this option and an empty folder.
inline constexpr DWORD kListAllItems = 1;

// The folder path a folder list element names: elements carry the folder's LUID after a NUL.
inline std::u16string FolderPathOf(const std::u16string& element) {
  return element.substr(0, element.find(u'\0'));
}

inline HRESULT LuidsOf(IOrbPIMDataStoreHandler& handler, const std::u16string& folder,
                       std::vector<std::u16string>* out) {
  platform::Bstr path(folder);
  platform::Variant list;
  HRESULT hr = handler.GetLUIDList(kListAllItems, path.get(), list.put());
  if (FAILED(hr)) return hr;
  return platform::ReadStringArrayVariant(*list.get(), *out);
}

// The folders of the store's cache; empty when it has none or cannot list them.
inline std::vector<std::u16string> FolderList(IOrbPIMDataStoreHandler& handler) {
  std::vector<std::u16string> folders;
  platform::Variant list;
  if (SUCCEEDED(handler.GetFolderList(0, list.put())))
    platform::ReadStringArrayVariant(*list.get(), folders);
  return folders;
}

// The LUIDs of every item of the store's cache: those outside any folder (all of them for a
// store without folders) and those of each folder. A store that holds nothing answers
// "no records" (0x80700507): that is an empty list.
inline HRESULT ItemLuids(IOrbPIMDataStoreHandler& handler, std::vector<std::u16string>* out) {
  constexpr HRESULT kNoRecords = MakeHResult(0x80700507);
  std::vector<std::u16string> luids;
  HRESULT hr = LuidsOf(handler, u"", &luids);
  if (FAILED(hr) && hr != kNoRecords && hr != orbpim::ORB_E_FOLDER_NOT_FOUND) return hr;
  for (const std::u16string& folder : FolderList(handler)) {
    std::vector<std::u16string> inFolder;
    if (SUCCEEDED(LuidsOf(handler, FolderPathOf(folder), &inFolder)))
      luids.insert(luids.end(), inFolder.begin(), inFolder.end());
  }
  out->clear();
  std::set<std::u16string> seen;
  for (std::u16string& luid : luids)
    if (seen.insert(luid).second) out->push_back(std::move(luid));
  return S_OK;
}

// Every item of the store's cache; items that cannot be read are left out.
inline HRESULT ReadAllItems(IOrbPIMDataStoreHandler& handler, std::vector<Item>* out) {
  std::vector<std::u16string> luids;
  if (HRESULT hr = ItemLuids(handler, &luids); FAILED(hr)) return hr;
  for (const std::u16string& luid : luids) {
    Item item;
    if (SUCCEEDED(ReadItem(handler, luid, &item))) out->push_back(std::move(item));
  }
  return S_OK;
}

inline std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// A text for output: NULs (folder elements carry their LUID after one) shown as " | ".
inline std::string Printable(std::u16string_view text) {
  std::u16string out;
  for (char16_t c : text) {
    if (c == u'\0') {
      if (!out.empty() && out.back() != u' ') out += u" | ";
    } else {
      out += c;
    }
  }
  while (!out.empty() && (out.back() == u' ' || out.back() == u'|')) out.pop_back();
  return platform::Utf16ToUtf8(out);
}

}  // namespace orbclient
