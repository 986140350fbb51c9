// What this layer keeps about each thread: its identifier and the mutexes it owns, so that
// a thread that ends while owning some abandons them. Threads not started by CreateThread
// get their record at first use, and it ends with the thread's other thread_local objects.
#pragma once

#include <memory>
#include <vector>

#include "platform/types.h"

namespace platform::sync {

class MutexObject;

class ThreadRecord {
 public:
  // The calling thread's record, made at first use. Null only while the thread's own
  // thread_local objects are being destroyed after its record (mutexes obtained then are
  // not abandoned when the thread ends).
  static ThreadRecord* Current();

  // An identifier for a thread about to be started; FreeId gives back one never adopted.
  static DWORD AllocateId();
  static void FreeId(DWORD id);
  // On a new thread before anything else: use `id` (from AllocateId) for this thread.
  static void AdoptId(DWORD id);

  // The identifier of the calling thread, also after its record has gone.
  static DWORD CurrentId();

  DWORD id() const { return id_; }

  // Requires WaitLock(). Only the thread itself calls these.
  void AddOwned(const std::shared_ptr<MutexObject>& mutex);
  void RemoveOwned(const MutexObject* mutex);

  // Abandons every mutex the thread still owns (takes WaitLock()). Called by the thread as
  // it ends, before anything waiting for the thread sees it as ended.
  void AbandonOwned();

  ThreadRecord(const ThreadRecord&) = delete;
  ThreadRecord& operator=(const ThreadRecord&) = delete;
  ~ThreadRecord();

 private:
  explicit ThreadRecord(DWORD id) : id_(id) {}

  struct Owned {
    const MutexObject* identity;  // compared only, so no reference is made under the lock
    std::weak_ptr<MutexObject> ref;
  };

  const DWORD id_;
  std::vector<Owned> owned_;
};

}  // namespace platform::sync
