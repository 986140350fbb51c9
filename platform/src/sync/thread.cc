// Threads started by CreateThread: detached POSIX threads whose handle is signalled once
// the thread function has returned and the thread's mutexes have been abandoned.
#include <cxxabi.h>
#include <pthread.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "kernel_object.h"
#include "thread_record.h"

namespace platform::sync {
namespace {

class ThreadObject final : public KernelObject {
 public:
  ThreadObject() : KernelObject(Kind::kThread, std::u16string()) {}

  // All members below require WaitLock().
  bool ReadyFor(DWORD /*tid*/) const override { return ended_; }
  bool Take(DWORD /*tid*/, ThreadRecord* /*self*/) override { return false; }
  DWORD ExitCode() const { return ended_ ? exitCode_ : STILL_ACTIVE; }
  void Finish(DWORD code) {
    exitCode_ = code;
    ended_ = true;
    WakeWaiters();
  }

 private:
  bool ended_ = false;
  DWORD exitCode_ = 0;
};

struct StartBlock {
  std::shared_ptr<ThreadObject> thread;  // keeps the object alive while the thread runs
  LPTHREAD_START_ROUTINE fn;
  void* param;
  DWORD id;
};

// Runs at the end of the thread also when it unwinds (a forced unwind of pthread_exit).
class EndOfThread {
 public:
  explicit EndOfThread(StartBlock& start) : start_(start) {}
  EndOfThread(const EndOfThread&) = delete;
  EndOfThread& operator=(const EndOfThread&) = delete;
  ~EndOfThread() {
    if (ThreadRecord* self = ThreadRecord::Current()) self->AbandonOwned();
    std::lock_guard lock(WaitLock());
    start_.thread->Finish(exitCode);
  }
  DWORD exitCode = static_cast<DWORD>(E_UNEXPECTED);

 private:
  StartBlock& start_;
};

void* ThreadEntry(void* arg) {
  std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(arg));
  ThreadRecord::AdoptId(start->id);
  ThreadRecord::Current();
  {
    EndOfThread end(*start);
    // A C++ exception must not leave the thread: it ends with E_UNEXPECTED as its code.
    // The forced unwind of pthread_exit must go on (EndOfThread still runs).
    try {
      end.exitCode = start->fn(start->param);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
  }
  return nullptr;
}

}  // namespace
}  // namespace platform::sync

using platform::sync::KernelObject;
using platform::sync::StartBlock;
using platform::sync::ThreadObject;
using platform::sync::ThreadRecord;

namespace {

HANDLE StartThread(SIZE_T stackSize, LPTHREAD_START_ROUTINE fn, void* param, DWORD* threadId) {
  auto thread = std::make_shared<ThreadObject>();
  DWORD id = ThreadRecord::AllocateId();
  auto start = std::make_unique<StartBlock>(StartBlock{thread, fn, param, id});

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize != 0) {
    const auto minimum = static_cast<SIZE_T>(PTHREAD_STACK_MIN);
    SIZE_T size = stackSize < minimum ? minimum : stackSize;
    pthread_attr_setstacksize(&attr, size);
  }
  // The handle exists before the thread does, so nothing can miss the thread's end.
  HANDLE handle = platform::sync::NewHandle(thread);
  pthread_t pt;
  int rc = pthread_create(&pt, &attr, platform::sync::ThreadEntry, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    CloseHandle(handle);
    ThreadRecord::FreeId(id);
    SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  start.release();  // now owned by the new thread
  if (threadId != nullptr) *threadId = id;
  return handle;
}

}  // namespace

HANDLE CreateThread(void* /*securityAttributes*/, SIZE_T stackSize, LPTHREAD_START_ROUTINE fn,
                    void* param, DWORD flags, DWORD* threadId) {
  if (fn == nullptr || flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return platform::sync::NoThrow(HANDLE{},
                                 [&] { return StartThread(stackSize, fn, param, threadId); });
}

BOOL GetExitCodeThread(HANDLE h, DWORD* exitCode) {
  auto thread = platform::sync::ObjectFromHandleAs<ThreadObject>(h, KernelObject::Kind::kThread);
  if (!thread) return FALSE_;
  if (exitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  std::lock_guard lock(platform::sync::WaitLock());
  *exitCode = thread->ExitCode();
  return TRUE_;
}
