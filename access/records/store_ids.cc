/*
 * Holds the fixed table that pairs each store identifier with its content type; validation and the
 * raising lookup both go through one linear search, so the table alone decides which identifiers
 * exist.
 */
#include "access/store_ids.h"

#include <array>

#include "orbpim/raise.h"
#include "orbpim/result_codes.h"

namespace orbpim {
namespace {

constexpr std::array<StoreIdInfo, 10> kStores{{
    {kStoreContacts, u"text/x-vcard"},
    {kStoreCalendar, u"text/x-vcalendar"},
    {kStoreNotes, u"text/plain"},
    {kStoreSms, u"text/x-vMessage"},
    {kStoreMms, u"application/vnd.wap.mms-message"},
    {kStoreBookmarks, u"text/x-vbookmark"},
    {kStoreEmail, u"application/vnd.omads-email+xml"},
    {kStoreContactGroups, u"text/x-vCard"},
    {kStoreLandmarks, u"application/vnd.kelto.landmarkcollection+xml"},
    {kStoreFilesAndMedia, u"audio/x-mpegurl"},
}};

}  // namespace

std::span<const StoreIdInfo> AllStoreIds() noexcept { return kStores; }

// The row lies in static constant storage, so callers may keep the pointer.
const StoreIdInfo* FindStoreId(DWORD id) noexcept {
  for (const StoreIdInfo& row : kStores)
    if (row.id == id) return &row;
  return nullptr;
}

HRESULT ValidateStoreId(DWORD id) noexcept {
  return FindStoreId(id) != nullptr ? S_OK : ORB_E_INVALID_ARGUMENT;
}

const StoreIdInfo& RequireStoreId(DWORD id) {
  const StoreIdInfo* row = FindStoreId(id);
  // Raise leaves by exception, so row is not null below.
  if (row == nullptr) Raise(ORB_E_INVALID_ARGUMENT);
  return *row;
}

}  // namespace orbpim
