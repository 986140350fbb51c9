// The waitable objects behind handles, the handle table and the table of names.
//
// Locks, in the only order in which they nest:
//   1. TablesLock (handles.cc): the handle table and the name table.
//   2. WaitLock(): the signal state of every object and every object's list of waiters.
//   3. The clock's own lock (taken by RealDeadlineAfter and GetTickCount64).
// No object may be destroyed while lock 1 or 2 is held, because the destructor of a named
// object takes lock 1 to remove its name. Code that gets a reference under a lock therefore
// declares it before the lock, so the reference is dropped after the lock is released.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync.h"

namespace platform::sync {

class ThreadRecord;

std::mutex& WaitLock();

// One thread blocked in a wait, registered with every object it waits for.
struct Waiter {
  std::condition_variable wake;
};

class KernelObject {
 public:
  enum class Kind { kEvent, kMutex, kThread };

  // `name` empty: an unnamed object.
  KernelObject(Kind kind, std::u16string name) : kind_(kind), name_(std::move(name)) {}
  virtual ~KernelObject();
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  Kind kind() const { return kind_; }
  const std::u16string& name() const { return name_; }

  // Everything below requires WaitLock().

  // Whether thread `tid` could obtain the object now, leaving aside other processes.
  virtual bool ReadyFor(DWORD tid) const = 0;
  // A value taken once when a wait begins and handed to each Reserve of that wait (a named
  // event's generation, so that a set seen late still counts).
  virtual std::uint64_t WaitMark() { return 0; }
  // Obtains what the object needs from outside the process (a named mutex's file lock, a
  // named event's shared state); false while another process stands in the way, and then
  // the wait looks again after CrossProcessPollMs(). Undone by Unreserve unless Take follows.
  virtual bool Reserve(DWORD /*tid*/, std::uint64_t /*mark*/) { return true; }
  virtual void Unreserve() {}
  // Clock ms between two looks of a wait that only another process can satisfy.
  virtual DWORD CrossProcessPollMs() const { return 10; }
  // Takes the object for thread `tid` (an auto-reset event is reset, a mutex owned); requires
  // ReadyFor(tid) and Reserve(tid). `self` is the thread's record (null late in thread exit).
  // Returns true when the object was a mutex abandoned by its previous owner.
  virtual bool Take(DWORD tid, ThreadRecord* self) = 0;

  void AddWaiter(Waiter* w) { waiters_.push_back(w); }
  void RemoveWaiter(Waiter* w);
  // Makes every waiter of this object check again; called when its state may now satisfy them.
  void WakeWaiters();

 private:
  const Kind kind_;
  const std::u16string name_;
  std::vector<Waiter*> waiters_;
};

// Runs `body`, turning an exception (a failed allocation) into `onFailure` with
// ERROR_NOT_ENOUGH_MEMORY: nothing is thrown out of this layer's exported functions.
template <class R, class F>
R NoThrow(R onFailure, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return onFailure;
  }
}

// A new handle to `object` (a handle is never null).
HANDLE NewHandle(std::shared_ptr<KernelObject> object);

// The object behind a live handle, or null when `h` is not one.
std::shared_ptr<KernelObject> ObjectFromHandle(HANDLE h);

// The object behind `h` if it is of `kind`; null otherwise (SetLastError(ERROR_INVALID_HANDLE)).
template <class T>
std::shared_ptr<T> ObjectFromHandleAs(HANDLE h, KernelObject::Kind kind) {
  auto object = ObjectFromHandle(h);
  if (!object || object->kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return std::static_pointer_cast<T>(std::move(object));
}

// Makes a new object under TablesLock. Gets the object's (possibly empty) name; returns the
// object, with *lastError the value for SetLastError (0 or ERROR_ALREADY_EXISTS), or null
// with *lastError the failure. May take WaitLock(). It must not destroy a named object (that
// would need TablesLock again), so it does whatever can fail before making the object.
using ObjectFactory =
    std::function<std::shared_ptr<KernelObject>(std::u16string name, DWORD* lastError)>;

// A handle to a new object from `make`, or, for a name already in use in this process, a
// new handle to that object (ERROR_ALREADY_EXISTS; an object of another kind: null with
// ERROR_INVALID_HANDLE). A null or empty name makes an unnamed object. Sets the last error
// in every case (0 when a new object was made).
HANDLE CreateObject(KernelObject::Kind kind, LPCOLESTR name, const ObjectFactory& make);

// A new handle to the object of that name and kind; null with ERROR_FILE_NOT_FOUND when
// the name is not in use, ERROR_INVALID_HANDLE when it names another kind of object and
// ERROR_INVALID_PARAMETER for a null or empty name. When the name is not in use in this
// process and `openElsewhere` is given, it is asked (under TablesLock, like an
// ObjectFactory) for the object that another process holds under that name; its null
// result fails the open with its *lastError.
HANDLE OpenObject(KernelObject::Kind kind, LPCOLESTR name,
                  const ObjectFactory* openElsewhere = nullptr);

}  // namespace platform::sync
