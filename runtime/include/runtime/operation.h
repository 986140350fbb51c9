// CMOSAOperation<T>: a worker thread with a first-in-first-out queue of owned items. Post
// puts an item at the back; the thread takes them one at a time, in order, and hands each to
// ProcessTask; when its wait times out (idle time-out, INFINITE unless a derived class sets
// it) it calls OnIdleTimeout.
//
// Ownership: Post takes the item only when it succeeds; ProcessTask receives it as an owner.
// Items still queued when the worker stops stay queued (a later Start processes them after
// the next Post); those still queued when the object is destroyed are freed with it,
// unprocessed.
//
// Threads: Post may be called from any thread, also from ProcessTask; not concurrently with
// Start, Stop or FinalStop. ProcessTask and OnIdleTimeout run on the worker thread without
// any lock held. The lifetime rule of thread_oper.h applies: a class that overrides
// ProcessTask or OnIdleTimeout calls FinalStop() first thing in its destructor.
//
// Lock order: queueLock is the innermost lock; it is held only to add or remove one item,
// never while calling out.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

#include "orbpim/raise.h"
#include "orbpim/result_codes.h"
#include "platform/sync.h"
#include "runtime/thread_oper.h"
#include "runtime/wait_object.h"

namespace orbpim {

template <class T, class Deleter = std::default_delete<T>>
class CMOSAOperation : public CMOSAThreadOper {
 public:
  using Item = std::unique_ptr<T, Deleter>;

  static constexpr DWORD kPostLockTimeout = 5000;
  static constexpr DWORD kTakeLockTimeout = 1000;

  CMOSAOperation() = default;
  // Backstop only: see the lifetime rule in thread_oper.h.
  ~CMOSAOperation() override {
    FinalStop();
    CloseQueueObjects();
  }

  // Receives one queued item on the worker thread; the implementation owns it from then on.
  // The result is ignored.
  virtual HRESULT ProcessTask(Item item) = 0;
  // Called when the worker's wait times out with nothing to do. The result is ignored.
  virtual HRESULT OnIdleTimeout() { return S_OK; }

  // Creates the queue lock and the queue event, then starts the thread
  // (CMOSAThreadOper::Start). A thread still running is stopped first (up to 10000 clock ms).
  // S_OK; ORB_E_WAIT_OBJECT_NOT_CREATED (0x80100000) when the lock cannot be created;
  // ORB_E_SYSTEM_CALL (0x80100026) when the event cannot be created; ORB_E_UNEXPECTED
  // (0x80100010) as CMOSAThreadOper::Start.
  HRESULT Start() {
    if (Stop(kRestartStopTimeout) != S_OK) return ORB_E_UNEXPECTED;
    HRESULT hr = queueLock_.Create(nullptr);
    if (FAILED(hr)) return hr;
    HANDLE event = CreateEventW(nullptr, TRUE_, FALSE_, nullptr);
    if (event == nullptr) {
      queueLock_.Close();
      return ORB_E_SYSTEM_CALL;
    }
    queueEvent_.store(event);
    hr = CMOSAThreadOper::Start();
    if (FAILED(hr)) CloseQueueObjects();
    return hr;
  }

  // CMOSAThreadOper::Stop(timeout); once the thread has ended, also closes the queue event
  // and the queue lock (while it still runs they stay, and a later Stop, Start or FinalStop
  // closes them). S_OK when no thread remains, S_FALSE while it still runs.
  HRESULT Stop(DWORD timeout) {
    HRESULT hr = CMOSAThreadOper::Stop(timeout);
    if (hr == S_OK) CloseQueueObjects();
    return hr;
  }

  // Waits without a time-out for the thread to end, then closes the queue objects.
  void FinalStop() {
    CMOSAThreadOper::FinalStop();
    if (!HasThread()) CloseQueueObjects();
  }

  // Appends `item` at the back of the queue. S_OK: the queue owns the item and `item` is
  // empty. ORB_E_POINTER (0x80100012) for an empty `item`. When the queue lock is not
  // obtained within 5000 clock ms: its code (ORB_E_TIMEOUT 0x80100022, ORB_E_SYSTEM_CALL
  // 0x80100026; ORB_E_NOT_READY 0x80100004 when the worker was never started) and `item` is
  // left with the caller. Blocks only for the lock.
  HRESULT Post(Item& item) {
    if (!item) return ORB_E_POINTER;
    CMOSAAutoWait hold(&queueLock_);
    HRESULT hr = hold.Wait(kPostLockTimeout);
    if (FAILED(hr)) return hr;
    return Guard([&] {
      queue_.push_back(std::move(item));
      queued_.fetch_add(1);
      SetEvent(queueEvent_.load());
      return S_OK;
    });
  }

  // The queue loop. Ends with ORB_E_QUEUE_NO_EVENTS (0x80100014) when started without its
  // events, else with S_OK when the quit event is set or a wait or reset fails.
  HRESULT ThreadProc(DWORD) override {
    for (;;) {
      HANDLE quit = QuitEvent();
      HANDLE queued = queueEvent_.load();
      if (quit == nullptr || queued == nullptr) return ORB_E_QUEUE_NO_EVENTS;
      HANDLE events[2] = {quit, queued};
      switch (WaitForMultipleObjects(2, events, FALSE_, IdleTimeout())) {
        case WAIT_OBJECT_0:
          return S_OK;
        case WAIT_OBJECT_0 + 1:
          if (!ResetEvent(queued)) return S_OK;
          TakeOne();
          // More left (or the lock was busy): come round again for the next one.
          if (queued_.load() != 0) SetEvent(queued);
          break;
        case WAIT_TIMEOUT:
          Guard([&] { return OnIdleTimeout(); });
          break;
        default:
          return S_OK;
      }
    }
  }

 protected:
  CMOSAWaitObject& QueueLock() { return queueLock_; }
  // Number of items waiting (a snapshot: other threads may post meanwhile).
  std::size_t QueuedCount() const { return queued_.load(); }

 private:
  static constexpr DWORD kRestartStopTimeout = 10000;

  void TakeOne() {
    if (queued_.load() == 0) return;
    Item item;
    {
      CMOSAAutoWait hold(&queueLock_);
      if (FAILED(hold.Wait(kTakeLockTimeout))) return;
      if (queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      queued_.fetch_sub(1);
    }
    // An exception from one item must not end the worker: the next item still gets its turn.
    Guard([&] { return ProcessTask(std::move(item)); });
  }

  void CloseQueueObjects() {
    HANDLE event = queueEvent_.exchange(nullptr);
    if (event != nullptr) CloseHandle(event);
    queueLock_.Close();
  }

  std::deque<Item> queue_;  // guarded by queueLock_
  CMOSAWaitObject queueLock_;
  // Set whenever the queue may hold items. Atomic because Post reads it on any thread.
  std::atomic<HANDLE> queueEvent_{nullptr};
  // queue_.size(), readable without the lock.
  std::atomic<std::size_t> queued_{0};
};

}  // namespace orbpim
