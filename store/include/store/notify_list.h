// CListOfNotifyClass: the notification clients of one data store handler and the progress
// model of its current synchronisation.
//
// For each synchronisation StartSync gives every advised sink its own CNotifyClient and marks
// one of them as the progress client. NotifyProgress turns the reports of the access handler
// and of the back-ends into a smooth percentage for that client; NotifyChange fans item and
// folder events out to every client. Sinks are only ever called on the clients' threads.
//
// Threads: every operation may be called from any thread. Lock order (outermost first):
// listLock_ (a wait object with time-outs; guards the client list) -> progressLock_ (guards
// the progress client and the progress fields; never held across a wait other than a
// client's queue lock) -> a client's queue lock -> a client's sink lock.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrbPIMAccess.h"
#include "platform/owners.h"
#include "runtime/auto_lock.h"
#include "runtime/wait_object.h"
#include "store/notify_client.h"

namespace orbpim {

class CListOfNotifyClass {
 public:
  using SinkPtr = platform::ComPtr<IOrbPIMDataStoreHandlerNotify>;

  // Lock waits, in clock ms.
  static constexpr DWORD kStartLockTimeout = 5000;
  static constexpr DWORD kFinishLockTimeout = 5000;
  static constexpr DWORD kWaitingLockTimeout = 2000;
  static constexpr DWORD kChangeLockTimeout = 500;
  // Thread stop limits, in clock ms.
  static constexpr DWORD kReplaceStopTimeout = 20000;
  static constexpr DWORD kFinishStopTimeout = 1000;
  static constexpr DWORD kDestroyStopTimeout = 5000;
  // Progress records are at least this far apart (except the finish).
  static constexpr DWORD kReportInterval = 1000;

  CListOfNotifyClass();
  CListOfNotifyClass(const CListOfNotifyClass&) = delete;
  CListOfNotifyClass& operator=(const CListOfNotifyClass&) = delete;
  // Stops and deletes every client, waiting up to 5000 clock ms for each (and, for a client
  // whose sink call has still not returned, until it has).
  ~CListOfNotifyClass();

  // Prepares the list for one synchronisation of `itemCount` client changes: sets up the
  // progress model, replaces the clients of the last synchronisation by one client per sink
  // of `sinks` (a busy client of a sink that is still advised is kept and reset), and makes
  // the client of `progressSink` (null: none) the progress client. Waits up to 5000 clock ms
  // for the list lock and goes on without it. S_OK; a client that cannot be made or started
  // is left out and that sink gets no events.
  HRESULT StartSync(DWORD itemCount, bool normalSync, const std::vector<SinkPtr>& sinks,
                    IOrbPIMDataStoreHandlerNotify* progressSink);

  // Reports progress (a state of notify_client.h and, for the plain progress state, a
  // percentage) to the progress client. S_OK, or ORB_E_CANCELLED (0x80100020) when the
  // progress client has cancelled. Never blocks beyond a client's queue lock.
  HRESULT NotifyProgress(DWORD state, DWORD value);

  // Sends one item or folder event to every client that still has a sink. The LUID sent is
  // the decimal text of `uid` when it is not 0, else `luid`. Waits up to 500 clock ms for the
  // list lock: its failure code (nothing is sent) or S_OK.
  HRESULT NotifyChange(DWORD kind, DWORD flags, std::u16string_view luid,
                       std::u16string_view sourceFolder, std::u16string_view folder,
                       LONGLONG uid);

  // Tells `sink`, whose caller waits for another synchronisation to end, that it is waiting.
  // `created` belongs to the caller and starts false; it is set once a client has been made
  // for the sink. S_OK; ORB_E_CANCELLED (0x80100020) when that client has cancelled or was
  // removed; ORB_E_NOT_FOUND (0x80100025) when the list lock is not obtained within 2000
  // clock ms; ORB_E_POINTER for a null sink. The waiting client never becomes the progress
  // client.
  HRESULT NotifyWaitingClient(IOrbPIMDataStoreHandlerNotify* sink, bool& created);

  // Ends the notifications of a synchronisation: every client delivers the events queued
  // before the call, then gives its sink back and is deleted (1000 clock ms for each; a client
  // still delivering then is kept aside, with its sink, until it has delivered them). Waits up
  // to 5000 clock ms for the list lock and goes on without it.
  HRESULT FinishNotifications();

  // For tests and diagnostics: the progress model and the number of clients.
  struct ProgressModel {
    double progress;
    double step;
    double slowStep;
    double limit;
  };
  ProgressModel Progress();
  std::size_t ClientCount();

 private:
  using ClientPtr = std::unique_ptr<CNotifyClient>;

  // A new started client for `sink`, or null when it cannot be made.
  static ClientPtr MakeClient(IOrbPIMDataStoreHandlerNotify* sink);
  // Stops a client with `timeout`, releases its sink and deletes it; a client whose thread is
  // still running after the time-out waits in retired_ until it has ended.
  void DropClient(ClientPtr client, DWORD timeout);
  // Deletes the retired clients whose threads have ended.
  void ReapRetired();
  void SetCurrent(CNotifyClient* client);

  CMOSAWaitObject listLock_;
  std::vector<ClientPtr> clients_;  // guarded by listLock_
  std::vector<ClientPtr> retired_;  // guarded by listLock_

  CCriticalSection progressLock_;
  CNotifyClient* currentClient_ = nullptr;  // one of clients_, or null
  double progress_ = 0;
  double step_ = 0;
  double slowStep_ = 0;
  double limit_ = 0;
  // When the last progress record was posted; empty before the first of a synchronisation.
  std::optional<DWORD> lastReportTick_;
};

}  // namespace orbpim
