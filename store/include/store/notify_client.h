// CNotifyClient: delivers the events of one data store to one client sink, on a thread of
// its own, so that no sink is ever called on the thread that produced the event.
//
// Every event is posted as an OrbPIM_ITEM_NOTIFY record. The worker calls the sink, keeps the
// progress percentage from going backwards and, while a synchronisation reports nothing, raises
// it slowly on its idle time-out so that the client sees movement. A sink that fails or asks
// to cancel (ORB_E_CANCELLED) is released and gets no further calls; the worker then ends its
// thread by itself. Sink failures never reach the sender: it reads IsStopped() instead.
//
// Threads: the owner (the notification list) calls SetSink, Start, Stop, FinalStop and the
// destructor, one at a time. Post, the state readers and the resetters may be called from any
// thread. The sink is called only on the worker thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "OrbPIMAccess.h"
#include "platform/owners.h"
#include "runtime/auto_lock.h"
#include "runtime/operation.h"

namespace orbpim {

// Event kinds of OrbPIM_ITEM_NOTIFY::kind. The folder kinds are the item kinds shifted left by
// 16 bits.
inline constexpr DWORD kNotifyProgress = 0x1000;
inline constexpr DWORD kNotifyAdded = 0x1;
inline constexpr DWORD kNotifyDeleted = 0x2;
inline constexpr DWORD kNotifyReplaced = 0x4;
inline constexpr DWORD kNotifyMoved = 0x8;
inline constexpr DWORD kNotifyFolderAdded = 0x10000;
inline constexpr DWORD kNotifyFolderDeleted = 0x20000;
inline constexpr DWORD kNotifyFolderReplaced = 0x40000;
inline constexpr DWORD kNotifyFolderMoved = 0x80000;

// The flags word passed to the sink with an item or folder event.
inline constexpr DWORD kNotifyFlagsItem = 0;
inline constexpr DWORD kNotifyFlagsFolder = 0x10000000;

// Progress states carried in OrbPIM_ITEM_NOTIFY::status with kind kNotifyProgress.
inline constexpr DWORD kSyncStateProgress = 1;  // a given value; also the waiting-client notice
inline constexpr DWORD kSyncStateSlowPhase = 2;
inline constexpr DWORD kSyncStateStepDone = 3;
inline constexpr DWORD kSyncStateFinished = 4;
inline constexpr DWORD kSyncStateConnectRetry = 0x101;
inline constexpr DWORD kSyncStateWaitingStart = 0x10000001;

// One event. Allocated by the sender, owned by the client's queue once posted, freed by the
// worker after delivery.
struct OrbPIM_ITEM_NOTIFY {
  DWORD kind = 0;
  DWORD value = 0;   // progress percentage (kNotifyProgress); 0 otherwise
  DWORD status = 0;  // progress state (kNotifyProgress); the flags word for item/folder kinds
  std::u16string luid;
  std::u16string sourceFolder;  // where a move comes from
  std::u16string folder;        // the item's folder; the target of a move
};

class CNotifyClient : public CMOSAOperation<OrbPIM_ITEM_NOTIFY> {
 public:
  // Idle time-outs of the progress smoothing, in clock ms.
  static constexpr DWORD kIdleStep = 4000;
  static constexpr DWORD kIdleFarBehind = 7000;  // the sender is more than 7 below what was shown
  static constexpr DWORD kIdleAbove70 = 7000;
  static constexpr DWORD kIdleFrom81 = 8000;
  static constexpr DWORD kIdleFrom93 = 15000;
  // The idle raise stops here: the client never sees a finish that has not happened.
  static constexpr DWORD kIdleCeiling = 96;

  CNotifyClient();
  ~CNotifyClient() override;

  // Gives the client its sink (one reference taken; null gives none). Called before Start.
  void SetSink(IOrbPIMDataStoreHandlerNotify* sink);
  // Drops the sink reference; a call in progress on the worker finishes with its own one.
  void ReleaseSink();
  bool HasSink();
  // True when `sink` is the sink this client was given, also after it has been released.
  // Compares addresses only; never calls the sink.
  bool WasGivenSink(const IOrbPIMDataStoreHandlerNotify* sink) const {
    return sink != nullptr && sinkIdentity_.load() == sink;
  }

  // Approximate state for the notification list (written by the worker, read without a lock).
  bool IsBusy() const { return busy_.load(); }
  bool IsStopped() const { return stopped_.load(); }
  DWORD LastPercent() const { return lastPercent_.load(); }
  DWORD LastState() const { return lastState_.load(); }

  // Marks the client stopped: the next record releases the sink instead of delivering.
  void MarkStopped() { stopped_.store(true); }
  // The end of a synchronisation: the client reads as stopped and its idle raise ends, but
  // the records already queued are still delivered. Then FinishQueued.
  void MarkFinishing();
  // Queues the end after the records already queued: once they are delivered the sink is
  // released and the thread ends. When the end cannot be queued, the client is stopped and
  // asked to quit at once instead.
  void FinishQueued();
  bool IsFinishing() const { return finishing_.load(); }
  // Waits up to `timeout` clock ms until the client delivers nothing more: its end was
  // reached, or its thread ends by itself for want of a sink. True when so.
  bool WaitForFinish(DWORD timeout);
  // Makes a kept client fresh for a new synchronisation: not stopped, no idle raise, no
  // remembered progress.
  void ResetForNewSync();
  // Ends the idle raise.
  void StopIdleRaise() { SetIdleTimeout(INFINITE); }
  // Asks the worker thread to end after what it is doing now. Does nothing without a thread.
  void RequestQuit();

  HRESULT ProcessTask(Item record) override;
  HRESULT OnIdleTimeout() override;

 private:
  // A reference to the sink for one call, taken under the lock and used outside it.
  platform::ComPtr<IOrbPIMDataStoreHandlerNotify> SinkForCall();
  // The sink was given up after a call failed: forgets progress, stops the idle raise.
  void GiveUpSink();
  // Progress record: returns the sink's result with a cancel already handled (S_OK).
  HRESULT DeliverProgress(IOrbPIMDataStoreHandlerNotify* sink, const OrbPIM_ITEM_NOTIFY& rec);
  // The client cancelled: no more calls to its sink.
  void OnCancelled();
  void ResetProgress() {
    lastPercent_.store(0);
    lastState_.store(0);
  }
  // Without a sink there is nothing left to do: the thread ends.
  void QuitWhenSinkless();

  // Not an event: the end that FinishQueued puts behind the last record to deliver.
  static constexpr DWORD kEndOfRecords = 0xFFFFFFFF;

  std::atomic<bool> busy_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> finishing_{false};  // stopped, but what is queued is still delivered
  platform::UniqueHandle finished_;     // manual-reset: nothing more will be delivered
  std::atomic<DWORD> lastPercent_{0};
  std::atomic<DWORD> lastState_{0};
  // Guards sink_ only; never held while the sink is called. Innermost lock.
  CCriticalSection sinkLock_;
  platform::ComPtr<IOrbPIMDataStoreHandlerNotify> sink_;
  // The address of the sink given by SetSink, for WasGivenSink. Never dereferenced.
  std::atomic<const IOrbPIMDataStoreHandlerNotify*> sinkIdentity_{nullptr};
};

}  // namespace orbpim
