// Critical sections (recursive, no time-out) and the interlocked helpers.
//
// The struct's ownerThreadId and recursionCount mirror the state for the owning thread;
// only the owner writes them, and only the owner may rely on them.
#include <atomic>
#include <mutex>

#include "platform/sync.h"

namespace {

struct CriticalSectionImpl {
  std::mutex mutex;
  std::atomic<DWORD> owner{0};  // read by non-owners to tell a nested enter from a new one
};

CriticalSectionImpl& Impl(CRITICAL_SECTION* cs) {
  return *static_cast<CriticalSectionImpl*>(cs->impl);
}

void BecomeOwner(CRITICAL_SECTION* cs, DWORD self) {
  Impl(cs).owner.store(self, std::memory_order_relaxed);
  cs->ownerThreadId = self;
  cs->recursionCount = 1;
}

}  // namespace

// The struct owns the implementation from here until DeleteCriticalSection.
void InitializeCriticalSection(CRITICAL_SECTION* cs) {
  cs->impl = new CriticalSectionImpl();
  cs->ownerThreadId = 0;
  cs->recursionCount = 0;
}

void DeleteCriticalSection(CRITICAL_SECTION* cs) {
  delete static_cast<CriticalSectionImpl*>(cs->impl);
  cs->impl = nullptr;
  cs->ownerThreadId = 0;
  cs->recursionCount = 0;
}

void EnterCriticalSection(CRITICAL_SECTION* cs) {
  DWORD self = GetCurrentThreadId();
  CriticalSectionImpl& impl = Impl(cs);
  // Only this thread can have stored its own id, so a relaxed read is enough to tell.
  if (impl.owner.load(std::memory_order_relaxed) == self) {
    ++cs->recursionCount;
    return;
  }
  impl.mutex.lock();
  BecomeOwner(cs, self);
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) {
  DWORD self = GetCurrentThreadId();
  CriticalSectionImpl& impl = Impl(cs);
  if (impl.owner.load(std::memory_order_relaxed) == self) {
    ++cs->recursionCount;
    return TRUE_;
  }
  if (!impl.mutex.try_lock()) return FALSE_;
  BecomeOwner(cs, self);
  return TRUE_;
}

// Leaving a critical section the caller does not hold is ignored.
void LeaveCriticalSection(CRITICAL_SECTION* cs) {
  DWORD self = GetCurrentThreadId();
  CriticalSectionImpl& impl = Impl(cs);
  if (impl.owner.load(std::memory_order_relaxed) != self) return;
  if (--cs->recursionCount > 0) return;
  cs->ownerThreadId = 0;
  impl.owner.store(0, std::memory_order_relaxed);
  impl.mutex.unlock();
}

LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }

LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }

LONG InterlockedExchange(volatile LONG* p, LONG v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}

LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
