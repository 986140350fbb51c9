// Threads started by CreateThread: POSIX threads whose handle is signalled once the thread
// function has returned and the thread's mutexes have been abandoned.
//
// Nobody waits for the POSIX thread itself (a handle is waited for, or closed), yet a thread
// whose handle is signalled still runs for a moment: it frees its thread-local storage and
// its stack. Were it detached, that tail could still run while the process exits, racing
// what the exit runs (LeakSanitizer's scan of every thread's storage at exit crashed on
// it). So every thread, just before its handle is signalled, lists itself as ended, and the
// next CreateThread and the process's exit join the listed threads: by the time exit
// handlers run, every thread that ended is gone.
#include <cxxabi.h>
#include <pthread.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel_object.h"
#include "no_destructor.h"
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

class EndedThreads {
 public:
  static EndedThreads& Get() {
    static NoDestructor<EndedThreads> ended;
    return ended.get();
  }
  void Add(pthread_t thread) {
    std::lock_guard lock(mutex_);
    ended_.push_back(thread);
  }
  // Joins every listed thread; each has only its own tail left to run.
  void JoinAll() {
    std::vector<pthread_t> ended;
    {
      std::lock_guard lock(mutex_);
      ended.swap(ended_);
    }
    for (pthread_t thread : ended) {
      if (pthread_equal(thread, pthread_self())) {
        Add(thread);  // a thread's own tail cannot wait for itself
        continue;
      }
      pthread_join(thread, nullptr);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<pthread_t> ended_;
};

void JoinEndedThreadsAtExit() { EndedThreads::Get().JoinAll(); }

// Runs at the end of the thread also when it unwinds (a forced unwind of pthread_exit).
class EndOfThread {
 public:
  explicit EndOfThread(StartBlock& start) : start_(start) {}
  EndOfThread(const EndOfThread&) = delete;
  EndOfThread& operator=(const EndOfThread&) = delete;
  ~EndOfThread() {
    if (ThreadRecord* self = ThreadRecord::Current()) self->AbandonOwned();
    // Listed before the handle is signalled: whoever saw the thread end and then exits
    // finds it in the list.
    EndedThreads::Get().Add(pthread_self());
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

  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(platform::sync::JoinEndedThreadsAtExit); });
  platform::sync::EndedThreads::Get().JoinAll();

  pthread_attr_t attr;
  pthread_attr_init(&attr);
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
