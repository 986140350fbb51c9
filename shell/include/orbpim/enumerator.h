// The enumerators that connection point containers and connection points hand out: a
// snapshot of items, each holding one reference on its object, walked by Next/Skip/Reset and
// copied by Clone. Plumbing failures (no memory for the snapshot) give E_FAIL.
#pragma once

#include <vector>

#include "orbpim/com_object.h"
#include "platform/unknown.h"

namespace orbpim {

// How an enumerated item reaches the object it references.
inline IUnknown* ReferencedObject(IConnectionPoint* p) { return p; }
inline IUnknown* ReferencedObject(const CONNECTDATA& d) { return d.pUnk; }

template <class IEnum, class Item>
class Enumerator final : public ComObject<Enumerator<IEnum, Item>, IEnum> {
 public:
  static constexpr bool kAllowsAggregation = false;

  Enumerator() = default;
  ~Enumerator() {
    for (const Item& item : items_) ReferencedObject(item)->Release();
  }

  // An enumerator over `items` (each AddRef-ed) positioned at `position`; *out receives one
  // reference. E_POINTER for a null `out`, E_FAIL when it cannot be made.
  static HRESULT Create(const std::vector<Item>& items, size_t position, IEnum** out) noexcept {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    IEnum* e = nullptr;
    if (FAILED(CreateComInstance<Enumerator>(nullptr, InterfaceId<IEnum>::value,
                                             reinterpret_cast<void**>(&e))))
      return E_FAIL;
    auto* self = static_cast<Enumerator*>(e);
    try {
      self->items_.reserve(items.size());
    } catch (...) {
      e->Release();
      return E_FAIL;
    }
    for (const Item& item : items) {
      ReferencedObject(item)->AddRef();
      self->items_.push_back(item);
    }
    self->position_ = position < items.size() ? position : items.size();
    *out = e;
    return S_OK;
  }

  HRESULT Next(ULONG count, Item* items, ULONG* fetched) override {
    if (items == nullptr || (count != 1 && fetched == nullptr)) return E_POINTER;
    ULONG n = 0;
    while (n < count && position_ < items_.size()) {
      items[n] = items_[position_++];
      ReferencedObject(items[n])->AddRef();
      ++n;
    }
    if (fetched != nullptr) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    size_t left = items_.size() - position_;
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
  HRESULT Clone(IEnum** ppEnum) override {
    if (ppEnum == nullptr) return E_POINTER;
    return Create(items_, position_, ppEnum);
  }

 private:
  std::vector<Item> items_;  // one reference each
  size_t position_ = 0;
};

using EnumConnectionPoints = Enumerator<IEnumConnectionPoints, IConnectionPoint*>;
using EnumConnections = Enumerator<IEnumConnections, CONNECTDATA>;

}  // namespace orbpim
