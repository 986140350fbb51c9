// Reaching one store's data store handler, and the texts the commands print.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "OrbPIMAccess.h"
#include "platform/owners.h"
#include "platform/text.h"
#include "stores.h"

namespace orbclient {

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
