/*
 * Wraps a Win32 mutex in a lock that counts nested acquisitions by its owning thread, plus a
 * movable guard that gives its hold back on destruction. Create must succeed before Acquire can.
 * The owner id and count kept here let nested calls skip the kernel, so the mutex itself is taken
 * once and released once per outermost pair.
 */
#include "runtime/wait_object.h"

#include <utility>

#include "orbpim/result_codes.h"

namespace orbpim {

CMOSAWaitObject::~CMOSAWaitObject() { Close(); }

HRESULT CMOSAWaitObject::Create(LPCOLESTR name) {
  // Drops any earlier mutex and its state, so a failed creation leaves the object closed.
  Close();
  HANDLE mutex = CreateMutexW(nullptr, FALSE_, name);
  if (mutex == nullptr) return ORB_E_WAIT_OBJECT_NOT_CREATED;
  mutex_.store(mutex);
  return S_OK;
}

HRESULT CMOSAWaitObject::Acquire(DWORD timeout) {
  HANDLE mutex = mutex_.load();
  if (mutex == nullptr) return ORB_E_NOT_READY;
  const DWORD self = GetCurrentThreadId();
  // Relaxed order is enough: only this thread ever stores its own id, so a match can't come from
  // another thread.
  if (ownerThreadId_.load(std::memory_order_relaxed) == self) {
    ++recursionCount_;
    return S_OK;
  }
  // Once a hold was abandoned, new acquisitions fail until Close clears the flag.
  if (abandoned_.load()) return ORB_E_SYSTEM_CALL;
  switch (WaitForSingleObject(mutex, timeout)) {
    case WAIT_OBJECT_0:
      recursionCount_ = 1;
      ownerThreadId_.store(self, std::memory_order_relaxed);
      return S_OK;
    case WAIT_TIMEOUT:
      return ORB_E_TIMEOUT;
    case WAIT_ABANDONED_0:
      // The wait handed us the dead thread's hold. The caller is told it did not get the
      // lock, so it will never release it: give it back here.
      abandoned_.store(true);
      recursionCount_ = 0;
      ownerThreadId_.store(0, std::memory_order_relaxed);
      ReleaseMutex(mutex);
      return ORB_E_SYSTEM_CALL;
    default:
      return ORB_E_SYSTEM_CALL;
  }
}

HRESULT CMOSAWaitObject::Release() {
  HANDLE mutex = mutex_.load();
  if (mutex == nullptr) return ORB_E_NOT_READY;
  if (ownerThreadId_.load(std::memory_order_relaxed) != GetCurrentThreadId() ||
      recursionCount_ == 0)
    return ORB_E_SYSTEM_CALL;
  // After two Acquires the count is 2: the first Release leaves 1 and keeps the mutex, the second
  // reaches 0 and frees it.
  if (--recursionCount_ > 0) return S_OK;
  // Cleared before ReleaseMutex, since the next owner may store its id as soon as the mutex is
  // free.
  ownerThreadId_.store(0, std::memory_order_relaxed);
  return ReleaseMutex(mutex) ? S_OK : ORB_E_SYSTEM_CALL;
}

HRESULT CMOSAWaitObject::Close() {
  // The exchange lets just one of several callers get the handle and close it.
  HANDLE mutex = mutex_.exchange(nullptr);
  if (mutex == nullptr) return ORB_E_NOT_READY;
  CloseHandle(mutex);
  ownerThreadId_.store(0, std::memory_order_relaxed);
  recursionCount_ = 0;
  abandoned_.store(false);
  return S_OK;
}

bool CMOSAWaitObject::IsOwnedByCurrentThread() const {
  return mutex_.load() != nullptr &&
         ownerThreadId_.load(std::memory_order_relaxed) == GetCurrentThreadId();
}

CMOSAAutoWait::CMOSAAutoWait(CMOSAAutoWait&& other) noexcept
    : waitObject_(std::exchange(other.waitObject_, nullptr)),
      held_(std::exchange(other.held_, false)) {}

CMOSAAutoWait& CMOSAAutoWait::operator=(CMOSAAutoWait&& other) noexcept {
  if (this != &other) {
    // Gives up the current hold before taking over the other's; the source is then emptied so that
    // one hold is not released twice.
    ReleaseHeld();
    waitObject_ = std::exchange(other.waitObject_, nullptr);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

CMOSAAutoWait::~CMOSAAutoWait() { ReleaseHeld(); }

HRESULT CMOSAAutoWait::Wait(DWORD timeout) {
  if (waitObject_ == nullptr) return ORB_E_SYSTEM_CALL;
  if (held_) return S_OK;
  HRESULT hr = waitObject_->Acquire(timeout);
  if (FAILED(hr)) {
    // Any failure, a time-out included, detaches the guard, so a later Wait returns
    // ORB_E_SYSTEM_CALL without trying again.
    waitObject_ = nullptr;
    return hr;
  }
  held_ = true;
  return S_OK;
}

void CMOSAAutoWait::ReleaseHeld() {
  if (held_ && waitObject_ != nullptr) waitObject_->Release();
  held_ = false;
  waitObject_ = nullptr;
}

}  // namespace orbpim
