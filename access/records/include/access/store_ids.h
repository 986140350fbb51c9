// The data store identifiers (`dwTargetDataStore`, published in OrbPIMAccess.h), each with
// the content type the back-ends use for it. Exactly these ten values name a store; the bits
// are OR-ed together only in the answer to "which stores does the phone support", every other
// operation takes exactly one of them.
#pragma once

#include <span>
#include <string_view>

#include "OrbPIMAccess.h"
#include "platform/types.h"

namespace orbpim {

struct StoreIdInfo {
  DWORD id;
  // Used byte for byte. Contacts and contact groups differ only in the case of the last word
  // ("text/x-vcard" against "text/x-vCard"): never compare these case-insensitively.
  std::u16string_view contentType;
};

// The ten rows, in ascending identifier order.
std::span<const StoreIdInfo> AllStoreIds() noexcept;

// The row of `id`, or null for any value that is not exactly one of the ten identifiers
// (0, two bits such as 0x3, an unused bit such as 0x100).
const StoreIdInfo* FindStoreId(DWORD id) noexcept;

// S_OK for one of the ten identifiers, ORB_E_INVALID_ARGUMENT (0x80100013) for any other.
HRESULT ValidateStoreId(DWORD id) noexcept;

// Inside an operation: the row of `id`; raises ORB_E_INVALID_ARGUMENT for any other value.
const StoreIdInfo& RequireStoreId(DWORD id);

}  // namespace orbpim
