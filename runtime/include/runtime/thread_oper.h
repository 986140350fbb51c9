// CMOSAThreadTaskOper and CMOSAThreadOper: a thread owned by an object, asked to end through
// a quit event and started and stopped with time-outs.
//
// LIFETIME RULE. Stop(timeout) returns within about its time-out even when the thread is
// still busy (with time-out 0 at once); such a thread keeps running on this object. It is
// never cut off, so the object's memory and the thread's handles stay in place until the
// thread has really ended:
//   - a later Stop or Start notices that it has ended and only then closes its handles;
//   - FinalStop() asks the thread to end and waits for it without a time-out;
//   - every class that overrides one of the thread's operations (OnThreadStart,
//     OnThreadExit, ThreadProc, and CMOSAOperation's ProcessTask and OnIdleTimeout) MUST
//     call FinalStop() first thing in its own destructor, so that no operation of a
//     half-destroyed object runs; the destructors here call it again as a backstop for
//     their own members.
// FinalStop's wait has no limit on purpose: it is what keeps a slow thread from touching
// freed memory. A thread's operations therefore must end in bounded time once the quit
// event is set; a wait inside them carries its own time-out or includes the quit event.
//
// Threads: Start, Stop and FinalStop are called by the object's owner, one at a time. Stop
// may also be called on the object's own thread: it then only sets the quit event. The
// object must not be destroyed from its own thread.
#pragma once

#include <atomic>

#include "platform/sync.h"
#include "platform/types.h"

namespace orbpim {

// What a thread of CMOSAThreadOper runs, in this order: OnThreadStart, ThreadProc,
// OnThreadExit, each with the calling thread's identifier. Results are ignored; an exception
// leaving one of them ends that step only.
class CMOSAThreadTaskOper {
 public:
  virtual HRESULT OnThreadStart(DWORD threadId) = 0;
  virtual HRESULT OnThreadExit(DWORD threadId) = 0;
  virtual HRESULT ThreadProc(DWORD threadId) = 0;
  virtual ~CMOSAThreadTaskOper() = default;
};

class CMOSAThreadOper : public CMOSAThreadTaskOper {
 public:
  CMOSAThreadOper() = default;
  CMOSAThreadOper(const CMOSAThreadOper&) = delete;
  CMOSAThreadOper& operator=(const CMOSAThreadOper&) = delete;
  // Backstop only: see the lifetime rule above.
  ~CMOSAThreadOper() override;

  HRESULT OnThreadStart(DWORD) override { return S_OK; }
  HRESULT OnThreadExit(DWORD) override { return S_OK; }

  // Stops a thread still running (Stop(10000)), then creates the quit and ended events and
  // starts a new thread with default stack size and priority. S_OK; ORB_E_UNEXPECTED
  // (0x80100010) when an event or the thread cannot be created, or when the earlier thread
  // has still not ended after those 10000 ms (two threads never run on one object).
  // Blocks for at most about 10000 clock ms.
  HRESULT Start();

  // Sets the quit event; unless `timeout` is 0, waits up to `timeout` clock ms for the
  // thread to end. S_OK when no thread remains (its handles are then closed); S_FALSE when
  // the thread is still running: it was asked to end and will be waited for by a later
  // Stop, Start or FinalStop. On the object's own thread: sets the quit event, S_FALSE.
  HRESULT Stop(DWORD timeout);

  // Sets the quit event and waits, without a time-out, until the thread has ended; closes
  // its handles. Does nothing when no thread exists. See the lifetime rule above.
  void FinalStop();

  // True from Start until the thread has been seen to end by Stop, Start or FinalStop.
  bool HasThread() const { return threadHandle_ != nullptr; }
  DWORD ThreadId() const { return threadId_.load(); }
  DWORD IdleTimeout() const { return idleTimeout_.load(); }

 protected:
  // The quit event of the running thread, for ThreadProc to wait on. It does not change
  // while the thread runs.
  HANDLE QuitEvent() const { return quitEvent_; }
  // Wait time-out of a queue loop in clock ms; INFINITE until a derived class changes it.
  // May be changed while the thread runs; the next wait uses the new value.
  void SetIdleTimeout(DWORD ms) { idleTimeout_.store(ms); }

 private:
  static DWORD ThreadEntry(void* param);
  // Closes the handles of a thread that has ended and returns to Idle.
  void ReapThread();

  // The handles below are written only while no thread runs (by Start before the thread is
  // created, by ReapThread after it has ended), so the thread may read them freely.
  HANDLE quitEvent_ = nullptr;
  std::atomic<DWORD> idleTimeout_{INFINITE};
  // Signalled by the platform once the thread function has returned: the one proof that
  // nothing on that thread can touch this object any more.
  HANDLE threadHandle_ = nullptr;
  HANDLE endedEvent_ = nullptr;
  // Set by Start and by the thread itself at its first step, so that Stop can recognise its
  // own thread before Start has returned.
  std::atomic<DWORD> threadId_{0};
};

}  // namespace orbpim
