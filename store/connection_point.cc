/*
 * Keeps the notification sinks that clients register and gives them out again by cookie, as an
 * enumeration or as a list. A cookie is the slot index plus one, so 0 never names a connection,
 * and slots are emptied rather than erased to keep the other cookies valid. lock_ guards slots_; a
 * sink's QueryInterface and the release of a removed sink run outside it.
 */
#include "store/connection_point.h"

#include <new>
#include <utility>

#include "orbpim/com_object.h"
#include "orbpim/enumerator.h"

namespace orbpim {
namespace {

constexpr std::size_t kFirstSlots = 4;


}  // namespace

HRESULT CConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IConnectionPoint) return E_NOINTERFACE;
  AddRef();
  *ppv = static_cast<IConnectionPoint*>(this);
  return S_OK;
}

HRESULT CConnectionPoint::GetConnectionInterface(IID* piid) {
  if (piid == nullptr) return E_POINTER;
  *piid = IID_IOrbPIMDataStoreHandlerNotify;
  return S_OK;
}

HRESULT CConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
  if (ppCPC == nullptr) return E_POINTER;
  *ppCPC = nullptr;
  // The container belongs to the controlling object, so the query goes there and the caller gets a
  // counted reference.
  return controlling_->QueryInterface(IID_IConnectionPointContainer,
                                      reinterpret_cast<void**>(ppCPC));
}

HRESULT CConnectionPoint::Advise(IUnknown* sink, DWORD* pdwCookie) {
  if (pdwCookie == nullptr) return E_POINTER;
  *pdwCookie = 0;
  if (sink == nullptr) return E_POINTER;
  SinkPtr notify;
  const HRESULT found = sink->QueryInterface(IID_IOrbPIMDataStoreHandlerNotify, notify.put_void());
  if (FAILED(found) || !notify) return CONNECT_E_CANNOTCONNECT;

  CAutoLock lock(lock_);
  // The first empty slot is reused: if cookie 2 of three was unadvised, the next sink gets cookie
  // 2 again.
  std::size_t slot = 0;
  while (slot < slots_.size() && slots_[slot]) ++slot;
  if (slot == slots_.size()) {
    const std::size_t grown = slots_.empty() ? kFirstSlots : slots_.size() * 2;
    // Slots grow 4, 8, 16 and so on; the bound keeps slot + 1 within a DWORD cookie.
    if (grown > 0xFFFFFFFEu) return CONNECT_E_ADVISELIMIT;
    try {
      slots_.resize(grown);
    } catch (...) {
      return CONNECT_E_ADVISELIMIT;
    }
  }
  slots_[slot] = std::move(notify);
  *pdwCookie = static_cast<DWORD>(slot + 1);
  return S_OK;
}

HRESULT CConnectionPoint::Unadvise(DWORD dwCookie) {
  SinkPtr gone;
  {
    CAutoLock lock(lock_);
    if (dwCookie == 0 || dwCookie > slots_.size() || !slots_[dwCookie - 1])
      return CONNECT_E_NOCONNECTION;
    gone = std::move(slots_[dwCookie - 1]);
    slots_[dwCookie - 1] = nullptr;
  }
  // Released outside the lock: a sink's Release may call back into the point.
  return S_OK;
}

HRESULT CConnectionPoint::EnumConnections(IEnumConnections** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  *ppEnum = nullptr;
  std::vector<CONNECTDATA> items;
  {
    CAutoLock lock(lock_);
    try {
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i]) items.push_back(CONNECTDATA{slots_[i].get(), static_cast<DWORD>(i + 1)});
      }
    } catch (...) {
      return E_FAIL;
    }
    // Create takes its references while the sinks are still held here.
    return orbpim::EnumConnections::Create(items, 0, ppEnum);
  }
}

// The copies hold their own references, so a caller can notify them without the lock even if one
// is unadvised meanwhile.
std::vector<CConnectionPoint::SinkPtr> CConnectionPoint::Sinks() {
  CAutoLock lock(lock_);
  std::vector<SinkPtr> out;
  for (const SinkPtr& s : slots_) {
    if (s) out.push_back(s);
  }
  return out;
}

CConnectionPoint::SinkPtr CConnectionPoint::SinkByCookie(DWORD cookie) {
  CAutoLock lock(lock_);
  if (cookie == 0 || cookie > slots_.size()) return nullptr;
  // An emptied slot gives null, the same answer as an unknown cookie.
  return slots_[cookie - 1];
}

void CConnectionPoint::ReleaseAll() {
  // Declared before the locked block, so the swapped-out sinks are released after the lock is
  // gone.
  std::vector<SinkPtr> gone;
  {
    CAutoLock lock(lock_);
    gone.swap(slots_);
  }
}

}  // namespace orbpim
