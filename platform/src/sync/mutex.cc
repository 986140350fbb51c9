#include <memory>

#include "kernel_object.h"
#include "mutex_object.h"
#include "thread_record.h"

namespace platform::sync {

bool MutexObject::Reserve(DWORD tid, std::uint64_t /*mark*/) {
  if (!fileLock_ || owner_ == tid || fileHeld_) return true;
  fileHeld_ = fileLock_->TryLock();
  return fileHeld_;
}

void MutexObject::Unreserve() {
  if (owner_ == 0) DropFileLock();
}

void MutexObject::DropFileLock() {
  if (fileHeld_) {
    fileLock_->Unlock();
    fileHeld_ = false;
  }
}

bool MutexObject::Take(DWORD tid, ThreadRecord* self) {
  if (owner_ == tid) {
    ++recursion_;
    return false;
  }
  owner_ = tid;
  recursion_ = 1;
  if (self != nullptr) self->AddOwned(shared_from_this());
  bool wasAbandoned = abandoned_;
  abandoned_ = false;
  return wasAbandoned;
}

bool MutexObject::Release(DWORD tid, ThreadRecord* self) {
  if (owner_ == 0 || owner_ != tid) return false;
  if (--recursion_ > 0) return true;
  owner_ = 0;
  if (self != nullptr) self->RemoveOwned(this);
  DropFileLock();
  WakeWaiters();
  return true;
}

void MutexObject::Abandon(DWORD tid) {
  if (owner_ != tid) return;
  owner_ = 0;
  recursion_ = 0;
  abandoned_ = true;
  // Other processes see an abandoned mutex as free, as they would after this one died.
  DropFileLock();
  WakeWaiters();
}

}  // namespace platform::sync

using platform::sync::FileLock;
using platform::sync::KernelObject;
using platform::sync::MutexObject;
using platform::sync::ThreadRecord;
using platform::sync::WaitLock;

// A new named mutex with `initialOwner` whose file lock another process holds cannot be
// owned at once; as if the mutex already existed there, it is made unowned and the last
// error is ERROR_ALREADY_EXISTS, the answer a caller asking "am I the first?" needs.
HANDLE CreateMutexW(void* /*securityAttributes*/, BOOL initialOwner, LPCOLESTR name) {
  return platform::sync::NoThrow(HANDLE{}, [&] {
    return platform::sync::CreateObject(
        KernelObject::Kind::kMutex, name, [initialOwner](std::u16string key, DWORD* lastError) {
          std::unique_ptr<FileLock> fileLock;
          if (!key.empty()) {
            fileLock = FileLock::Open(key, lastError);
            if (!fileLock) return std::shared_ptr<KernelObject>();
          }
          // Not make_shared: a thread's record keeps weak references to the mutexes it owns,
          // which must not keep the object's storage once its last handle is gone.
          std::shared_ptr<MutexObject> mutex(new MutexObject(std::move(key), std::move(fileLock)));
          if (initialOwner) {
            ThreadRecord* self = ThreadRecord::Current();
            DWORD tid = ThreadRecord::CurrentId();
            std::lock_guard lock(WaitLock());
            if (mutex->Reserve(tid, 0)) {
              mutex->Take(tid, self);
            } else {
              *lastError = ERROR_ALREADY_EXISTS;
            }
          }
          return std::shared_ptr<KernelObject>(std::move(mutex));
        });
  });
}

HANDLE OpenMutexW(DWORD /*access*/, BOOL /*inherit*/, LPCOLESTR name) {
  return platform::sync::NoThrow(
      HANDLE{}, [&] { return platform::sync::OpenObject(KernelObject::Kind::kMutex, name); });
}

BOOL ReleaseMutex(HANDLE h) {
  auto mutex = platform::sync::ObjectFromHandleAs<MutexObject>(h, KernelObject::Kind::kMutex);
  if (!mutex) return FALSE_;
  ThreadRecord* self = ThreadRecord::Current();
  DWORD tid = ThreadRecord::CurrentId();
  bool released;
  {
    std::lock_guard lock(WaitLock());
    released = mutex->Release(tid, self);
  }
  if (!released) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE_;
  }
  return TRUE_;
}
