// An IEnumConnectionPoints over a fixed list of connection points, as connection point
// containers hand out. The enumerator holds a reference on every point and on nothing else.
#pragma once

#include <vector>

#include "orbpim/com_object.h"
#include "platform/unknown.h"

namespace orbpim {

class EnumConnectionPoints final : public ComObject<EnumConnectionPoints, IEnumConnectionPoints> {
 public:
  static constexpr bool kAllowsAggregation = false;

  EnumConnectionPoints() = default;
  ~EnumConnectionPoints() {
    for (IConnectionPoint* p : points_) p->Release();
  }

  // Creates an enumerator over `points` (each AddRef-ed) positioned at `position`.
  // Returns E_OUTOFMEMORY or S_OK; *out receives one reference.
  static HRESULT Create(const std::vector<IConnectionPoint*>& points, size_t position,
                        IEnumConnectionPoints** out) noexcept {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    IEnumConnectionPoints* e = nullptr;
    HRESULT hr = CreateComInstance<EnumConnectionPoints>(nullptr, IID_IEnumConnectionPoints,
                                                         reinterpret_cast<void**>(&e));
    if (FAILED(hr)) return hr;
    auto* self = static_cast<EnumConnectionPoints*>(e);
    try {
      self->points_.reserve(points.size());
    } catch (...) {
      e->Release();
      return E_OUTOFMEMORY;
    }
    for (IConnectionPoint* p : points) {
      p->AddRef();
      self->points_.push_back(p);
    }
    self->position_ = position < points.size() ? position : points.size();
    *out = e;
    return S_OK;
  }

  HRESULT Next(ULONG count, IConnectionPoint** items, ULONG* fetched) override {
    if (items == nullptr || (count != 1 && fetched == nullptr)) return E_POINTER;
    ULONG n = 0;
    while (n < count && position_ < points_.size()) {
      items[n] = points_[position_++];
      items[n]->AddRef();
      ++n;
    }
    if (fetched != nullptr) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    size_t left = points_.size() - position_;
    if (count > left) {
      position_ = points_.size();
      return S_FALSE;
    }
    position_ += count;
    return S_OK;
  }
  HRESULT Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumConnectionPoints** ppEnum) override {
    if (ppEnum == nullptr) return E_POINTER;
    return Create(points_, position_, ppEnum);
  }

 private:
  std::vector<IConnectionPoint*> points_;  // one reference each
  size_t position_ = 0;
};

}  // namespace orbpim
