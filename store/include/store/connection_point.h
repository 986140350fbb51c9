// CConnectionPoint: the one connection point of a data store handler, for
// IOrbPIMDataStoreHandlerNotify sinks.
//
// It lives inside its container and shares the container's reference count: AddRef and
// Release go to the container's controlling IUnknown, so a client's reference to the point
// keeps the handler alive. QueryInterface answers IUnknown and IConnectionPoint with the point
// itself.
//
// Sinks sit in a slot array that starts with 4 slots at the first Advise and doubles when it
// is full; a sink's cookie is its slot index plus one, and a freed slot is given to the next
// Advise, so cookies are small numbers that come back.
//
// Threads: every method may be called from any thread. The slot array is guarded by the
// point's lock, which is the handler's object lock; it is never held while a sink is called
// or released.
#pragma once

#include <vector>

#include "OrbPIMAccess.h"
#include "platform/owners.h"
#include "platform/unknown.h"
#include "runtime/auto_lock.h"

namespace orbpim {

class CConnectionPoint final : public IConnectionPoint {
 public:
  using SinkPtr = platform::ComPtr<IOrbPIMDataStoreHandlerNotify>;

  // `controllingUnknown`: the container's controlling IUnknown (the outer object's when the
  // container is aggregated). Not owned; it must outlive the point, which it does when the
  // point is a member of the container.
  explicit CConnectionPoint(IUnknown* controllingUnknown) : controlling_(controllingUnknown) {}
  CConnectionPoint(const CConnectionPoint&) = delete;
  CConnectionPoint& operator=(const CConnectionPoint&) = delete;
  // Releases every sink still advised.
  ~CConnectionPoint() { ReleaseAll(); }

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return controlling_->AddRef(); }
  ULONG Release() override { return controlling_->Release(); }

  // IConnectionPoint
  HRESULT GetConnectionInterface(IID* piid) override;
  // The container's IConnectionPointContainer, with one reference.
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
  // E_POINTER for a null argument; CONNECT_E_CANNOTCONNECT when the object has no
  // IOrbPIMDataStoreHandlerNotify; CONNECT_E_ADVISELIMIT when no slot can be made. *pdwCookie
  // is 0 on failure.
  HRESULT Advise(IUnknown* sink, DWORD* pdwCookie) override;
  // CONNECT_E_NOCONNECTION for a cookie without a sink.
  HRESULT Unadvise(DWORD dwCookie) override;
  // An enumerator over the sinks advised now (each CONNECTDATA::pUnk carries one reference for
  // the caller). E_POINTER; E_FAIL when the enumerator cannot be made.
  HRESULT EnumConnections(IEnumConnections** ppEnum) override;

  // The sinks advised now, in slot order, each with a reference. Throws std::bad_alloc.
  std::vector<SinkPtr> Sinks();
  // The sink of `cookie`, or empty (cookie 0, out of range, or a free slot).
  SinkPtr SinkByCookie(DWORD cookie);
  // Unadvises every sink.
  void ReleaseAll();

 private:
  IUnknown* controlling_;
  CCriticalSection lock_;
  std::vector<SinkPtr> slots_;  // guarded by lock_; an empty entry is a free slot
};

}  // namespace orbpim
