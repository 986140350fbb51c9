// CAutoLock: the scoped hold of a critical section, and CCriticalSection, the owner of one.
//
// Critical sections are recursive for their owning thread and have no time-out: they guard
// short stretches of in-memory state only, never a wait. Each object that declares one
// states its lock order next to the declaration.
#pragma once

#include "platform/sync.h"

namespace orbpim {

// Owns an initialised CRITICAL_SECTION for its whole life. Not copyable or movable: waiters
// hold its address.
class CCriticalSection {
 public:
  CCriticalSection() { InitializeCriticalSection(&cs_); }
  ~CCriticalSection() { DeleteCriticalSection(&cs_); }
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  CRITICAL_SECTION* get() { return &cs_; }

 private:
  CRITICAL_SECTION cs_;
};

// Enters the critical section on construction (a null pointer locks nothing) and leaves it
// on destruction unless Unlock left it earlier. Used on one thread only.
class CAutoLock {
 public:
  explicit CAutoLock(CRITICAL_SECTION* cs) : cs_(cs) {
    if (cs_ != nullptr) EnterCriticalSection(cs_);
  }
  explicit CAutoLock(CCriticalSection& cs) : CAutoLock(cs.get()) {}
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;
  virtual ~CAutoLock() { Unlock(); }

  // Leaves the critical section now and forgets it; later calls do nothing.
  void Unlock() {
    if (cs_ != nullptr) LeaveCriticalSection(cs_);
    cs_ = nullptr;
  }

 private:
  CRITICAL_SECTION* cs_;
};

}  // namespace orbpim
