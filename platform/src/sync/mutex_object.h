// A mutex: owned by one thread at a time, recursively; abandoned when its owner ends while
// owning it. A named mutex also holds its file lock while any thread of this process owns
// it, which makes it exclusive across processes.
#pragma once

#include <memory>

#include "file_lock.h"
#include "kernel_object.h"

namespace platform::sync {

class MutexObject final : public KernelObject, public std::enable_shared_from_this<MutexObject> {
 public:
  // `fileLock` null: this process alone shares the mutex.
  MutexObject(std::u16string name, std::unique_ptr<FileLock> fileLock)
      : KernelObject(Kind::kMutex, std::move(name)), fileLock_(std::move(fileLock)) {}

  // All members below require WaitLock().
  bool ReadyFor(DWORD tid) const override { return owner_ == 0 || owner_ == tid; }
  bool Reserve(DWORD tid, std::uint64_t mark) override;
  void Unreserve() override;
  // Requires that the caller (or the wait calling it) holds a reference to the object.
  bool Take(DWORD tid, ThreadRecord* self) override;

  // Gives up one level of ownership; false when `tid` does not own the mutex.
  bool Release(DWORD tid, ThreadRecord* self);
  // The owner `tid` has ended: the mutex becomes free and abandoned.
  void Abandon(DWORD tid);

 private:
  void DropFileLock();

  DWORD owner_ = 0;  // 0: free
  DWORD recursion_ = 0;
  bool abandoned_ = false;
  const std::unique_ptr<FileLock> fileLock_;
  bool fileHeld_ = false;
};

}  // namespace platform::sync
