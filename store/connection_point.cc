#include "store/connection_point.h"

#include <new>
#include <utility>

#include "orbpim/com_object.h"

namespace orbpim {
namespace {

constexpr std::size_t kFirstSlots = 4;

// An IEnumConnections over a snapshot of the sinks. It holds one reference per sink.
class CEnumConnections final : public ComObject<CEnumConnections, IEnumConnections> {
 public:
  static constexpr bool kAllowsAggregation = false;

  ~CEnumConnections() {
    for (CONNECTDATA& d : items_) d.pUnk->Release();
  }

  // *out receives one reference. E_FAIL when the enumerator cannot be made.
  static HRESULT Create(const std::vector<CONNECTDATA>& items, std::size_t position,
                        IEnumConnections** out) noexcept {
    *out = nullptr;
    IEnumConnections* e = nullptr;
    if (FAILED(CreateComInstance<CEnumConnections>(nullptr, IID_IEnumConnections,
                                                   reinterpret_cast<void**>(&e))))
      return E_FAIL;
    auto* self = static_cast<CEnumConnections*>(e);
    try {
      self->items_.reserve(items.size());
    } catch (...) {
      e->Release();
      return E_FAIL;
    }
    for (const CONNECTDATA& d : items) {
      d.pUnk->AddRef();
      self->items_.push_back(d);
    }
    self->position_ = position < items.size() ? position : items.size();
    *out = e;
    return S_OK;
  }

  HRESULT Next(ULONG count, CONNECTDATA* items, ULONG* fetched) override {
    if (items == nullptr || (count != 1 && fetched == nullptr)) return E_POINTER;
    ULONG n = 0;
    while (n < count && position_ < items_.size()) {
      items[n] = items_[position_++];
      items[n].pUnk->AddRef();
      ++n;
    }
    if (fetched != nullptr) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    std::size_t left = items_.size() - position_;
    if (count > left) {
      position_ = items_.size();
      return S_FALSE;
    }
    position_ += count;
    return S_OK;
  }
  HRESULT Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumConnections** ppEnum) override {
    if (ppEnum == nullptr) return E_POINTER;
    return Create(items_, position_, ppEnum);
  }

 private:
  std::vector<CONNECTDATA> items_;
  std::size_t position_ = 0;
};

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
  std::size_t slot = 0;
  while (slot < slots_.size() && slots_[slot]) ++slot;
  if (slot == slots_.size()) {
    const std::size_t grown = slots_.empty() ? kFirstSlots : slots_.size() * 2;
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
    return CEnumConnections::Create(items, 0, ppEnum);
  }
}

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
  return slots_[cookie - 1];
}

void CConnectionPoint::ReleaseAll() {
  std::vector<SinkPtr> gone;
  {
    CAutoLock lock(lock_);
    gone.swap(slots_);
  }
}

}  // namespace orbpim
