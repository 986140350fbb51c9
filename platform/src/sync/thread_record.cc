// Thread identifiers, thread records and the thread's last error.
//
// Identifiers count up from 1 and skip those still in use when the count wraps, so an
// identifier is unique among living threads and not soon reused after a thread ends
// (callers compare owner identifiers kept in their own fields).
#include "thread_record.h"

#include <mutex>
#include <unordered_set>

#include "kernel_object.h"
#include "mutex_object.h"
#include "no_destructor.h"

namespace platform::sync {
namespace {

class IdAllocator {
 public:
  DWORD Allocate() {
    std::lock_guard lock(mutex_);
    for (;;) {
      DWORD id = next_++;
      if (next_ == 0) next_ = 1;
      if (living_.insert(id).second) return id;
    }
  }
  void Free(DWORD id) {
    std::lock_guard lock(mutex_);
    living_.erase(id);
  }

 private:
  std::mutex mutex_;  // guards the members below; nests inside nothing else of this layer
  DWORD next_ = 1;
  std::unordered_set<DWORD> living_;
};

IdAllocator& Ids() {
  static NoDestructor<IdAllocator> ids;
  return ids.get();
}

// Plain thread_locals (no destructors), so they stay readable during thread exit.
thread_local bool t_recordGone = false;
thread_local DWORD t_id = 0;
thread_local DWORD t_adoptedId = 0;
thread_local DWORD t_lastError = 0;

}  // namespace

ThreadRecord* ThreadRecord::Current() {
  if (t_recordGone) return nullptr;
  static thread_local ThreadRecord record(t_adoptedId != 0 ? t_adoptedId : AllocateId());
  t_id = record.id_;
  return &record;
}

DWORD ThreadRecord::AllocateId() { return Ids().Allocate(); }

void ThreadRecord::FreeId(DWORD id) { Ids().Free(id); }

void ThreadRecord::AdoptId(DWORD id) { t_adoptedId = id; }

DWORD ThreadRecord::CurrentId() {
  if (t_id == 0) Current();
  return t_id;
}

void ThreadRecord::AddOwned(const std::shared_ptr<MutexObject>& mutex) {
  std::erase_if(owned_, [](const Owned& o) { return o.ref.expired(); });
  owned_.push_back(Owned{mutex.get(), mutex});
}

void ThreadRecord::RemoveOwned(const MutexObject* mutex) {
  std::erase_if(owned_, [mutex](const Owned& o) { return o.identity == mutex || o.ref.expired(); });
}

void ThreadRecord::AbandonOwned() {
  std::vector<std::shared_ptr<MutexObject>> keep;  // declared before the lock: dropped after it
  std::lock_guard lock(WaitLock());
  for (auto& o : owned_) {
    if (auto m = o.ref.lock()) {
      m->Abandon(id_);
      keep.push_back(std::move(m));
    }
  }
  owned_.clear();
}

ThreadRecord::~ThreadRecord() {
  AbandonOwned();
  FreeId(id_);
  t_recordGone = true;
}

}  // namespace platform::sync

DWORD GetCurrentThreadId() { return platform::sync::ThreadRecord::CurrentId(); }

DWORD GetLastError() { return platform::sync::t_lastError; }

void SetLastError(DWORD err) { platform::sync::t_lastError = err; }
