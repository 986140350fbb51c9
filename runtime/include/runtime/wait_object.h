// CMOSAWaitObject: a mutex with time-outs that its owning thread may take recursively, and
// CMOSAAutoWait, the scoped acquisition of one.
//
// Thread-safety: Acquire and Release may be called from any thread at any time. Create and
// Close change which mutex the object wraps; they are called by the object's owner while no
// other thread uses the object (typically when a worker is started or stopped).
//
// Named mutexes: objects created with the same name share one mutex, within the process and
// across processes of the same user (the database mutex of a store is made this way). Lock
// orders are set by the code that declares the wait objects, not here.
#pragma once

#include <atomic>

#include "platform/sync.h"
#include "platform/types.h"

namespace orbpim {

class CMOSAWaitObject {
 public:
  CMOSAWaitObject() = default;
  CMOSAWaitObject(const CMOSAWaitObject&) = delete;
  CMOSAWaitObject& operator=(const CMOSAWaitObject&) = delete;
  // Closes the mutex. A thread that still holds it loses nothing but the handle: the mutex
  // object itself lives on until its last handle is gone.
  virtual ~CMOSAWaitObject();

  // Creates an unowned mutex: unnamed when `name` is null, else the mutex of that name (made
  // if it does not exist yet). A mutex already open is closed first. S_OK, or
  // ORB_E_WAIT_OBJECT_NOT_CREATED (0x80100000) when the mutex cannot be created.
  HRESULT Create(LPCOLESTR name);

  // Takes the mutex, waiting at most `timeout` clock ms (INFINITE: no limit). The owner may
  // take it again without waiting; each Acquire needs its own Release.
  // S_OK; ORB_E_NOT_READY (0x80100004) without a mutex; ORB_E_TIMEOUT (0x80100022) when not
  // obtained in time; ORB_E_SYSTEM_CALL (0x80100026) when the wait fails or the mutex was
  // abandoned by a thread that ended while holding it. An abandoned mutex makes every later
  // Acquire of this object fail the same way (what it guarded may be half-changed) until the
  // object is created again; the abandoned hold is given back at once, so other objects
  // sharing the name are not blocked by it.
  HRESULT Acquire(DWORD timeout);

  // Gives back one Acquire; the mutex is released with the last one. S_OK; ORB_E_NOT_READY
  // without a mutex; ORB_E_SYSTEM_CALL when the caller does not hold it or the release fails.
  HRESULT Release();

  // Closes the mutex: S_OK, or ORB_E_NOT_READY when none is open.
  HRESULT Close();

  // True when the calling thread holds the mutex.
  bool IsOwnedByCurrentThread() const;

 private:
  // Atomic because Acquire and Release read it on any thread; written only by Create/Close.
  std::atomic<HANDLE> mutex_{nullptr};
  // Read by every thread that calls Acquire; written only by the thread that holds the mutex
  // (and by Create/Close). A thread compares it with its own id only, so no ordering with
  // other fields is needed.
  std::atomic<DWORD> ownerThreadId_{0};
  DWORD recursionCount_ = 0;  // touched only by the owner
  std::atomic<bool> abandoned_{false};
};

// A scoped hold of a CMOSAWaitObject. Construction takes nothing; Wait takes the object; the
// destructor gives it back if Wait obtained it. A hold can be handed to another auto-wait by
// moving it. Used by one thread: the thread that waited is the one that must release.
class CMOSAAutoWait {
 public:
  // `waitObject` may be null (Wait then fails); it must outlive this auto-wait.
  explicit CMOSAAutoWait(CMOSAWaitObject* waitObject) : waitObject_(waitObject) {}
  CMOSAAutoWait(CMOSAAutoWait&& other) noexcept;
  CMOSAAutoWait& operator=(CMOSAAutoWait&& other) noexcept;
  CMOSAAutoWait(const CMOSAAutoWait&) = delete;
  CMOSAAutoWait& operator=(const CMOSAAutoWait&) = delete;
  virtual ~CMOSAAutoWait();

  // Acquires the wait object for at most `timeout` clock ms: S_OK, or the code of
  // CMOSAWaitObject::Acquire, after which this auto-wait forgets the object. Without a wait
  // object: ORB_E_SYSTEM_CALL (0x80100026). A second Wait while holding is S_OK and takes
  // nothing more.
  HRESULT Wait(DWORD timeout);

  bool Holds() const { return held_; }

 private:
  void ReleaseHeld();

  CMOSAWaitObject* waitObject_;
  // Only a hold that Wait obtained is released: an auto-wait that never waited must not give
  // back an Acquire that some outer scope of the same thread made.
  bool held_ = false;
};

}  // namespace orbpim
