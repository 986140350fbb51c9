// CSyncWorker: the one thread of an access handler that runs its synchronisations, one at a
// time. PIMSynchronize posts a request (AccessShared) and sets the request event; the
// worker re-applies the back-end choice, opens the device connection and runs the store over
// ConML (the ConML sync session, or the file synchronisation of the files and media store)
// or over SyncML (the sync engine), writes lastSyncResult and sets the done event.
//
// Between runs it keeps the device session open where the phone asks for it: after a ConML
// run, and after a SyncML run of a level-15/16 phone whose open answered S_FALSE, for
// 60000 clock ms, then it ends the session. A ConML run that finds the phone unusable over
// ConML (0x80700508) falls back to SyncML for the same request.
//
// The worker ends for good when the stop event is set, when the engine cannot be
// initialised, when the back-end choice fails, or on an unexpected exception; it then sets
// the worker-ended event and later synchronisations fail (the object does not restart it).
//
// Threads: Start, Stop and FinalStop are called by the owner. Every wait of the worker
// carries a time-out or includes the stop event, except the device open and the engine and
// ConML runs, which end when the layer or their transport gives up.
#pragma once

#include "access_services.h"
#include "access_state.h"
#include "device_session.h"

namespace orbpim {

// The cool-down after a SyncML run, in clock ms: the phone needs time before it accepts the
// next session. `keep`: the connection is kept open; `itemCount`: the client changes of the
// run.
DWORD SyncMLCoolDown(bool keep, DWORD deviceLevel, DWORD itemCount, DWORD storeId);

class CSyncWorker {
 public:
  // Waits, in clock ms.
  static constexpr DWORD kKeepSessionIdle = 60000;
  static constexpr DWORD kReleaseThreadWait = 10000;
  static constexpr DWORD kConnectRetryPause = 2000;
  static constexpr DWORD kConnectRetryWindow = 35000;
  static constexpr DWORD kProbeLayerTimeout = 4000;
  static constexpr DWORD kProbeWait = 15000;
  static constexpr DWORD kHoldLayerTimeout = 3000;
  static constexpr DWORD kHoldWait = 5000;

  // The access handler's parts that the worker hands on.
  struct Parts {
    SyncPackageNotify* packages;          // to the sync engine
    ConnMLPackageNotify* requests;        // to the ConML synchronisations
    IStoreHandlerOwner* owner;            // to the data store handlers
  };

  // Everything passed in must outlive the worker thread.
  CSyncWorker(AccessShared& shared, CDeviceSession& session, const AccessServices& services,
              Parts parts);
  CSyncWorker(const CSyncWorker&) = delete;
  CSyncWorker& operator=(const CSyncWorker&) = delete;
  // FinalStop.
  ~CSyncWorker();

  // Starts the thread. S_OK, or ORB_E_UNEXPECTED when it cannot be created.
  HRESULT Start();
  // Sets the stop event and waits up to `timeoutMs` clock ms for the thread to end (its
  // worker-ended event or its handle). True when it has ended or never ran.
  bool Stop(DWORD timeoutMs);
  // Sets the stop event and waits without a limit until the thread has ended: what it uses
  // must stay valid until then. Does not wait when called on the worker's own thread.
  void FinalStop();
  // The thread handle while it exists (signalled once it has ended), else null.
  HANDLE ThreadHandle() const { return thread_; }
  DWORD ThreadId() const { return threadId_; }

 private:
  enum class Next { kContinue, kEndThread };

  static DWORD Entry(void* self);
  void Loop();
  Next Handle(SyncRequest& request);
  Next RunConnML(SyncRequest& request);
  Next RunSyncML(SyncRequest& request);
  // The back-end choice with the current device values.
  HRESULT Reselect(SyncRequest& request);
  // Opens the device connection, retrying as the phone needs. An open of S_FALSE on the
  // SyncML path sets the keep-connection flag.
  HRESULT OpenDevice(const SyncRequest& request, bool syncMLPath);
  HRESULT OpenOnce(const SyncRequest& request);
  void EndDeviceSession();
  // Sets lastSyncResult, then the done event.
  void Finish(HRESULT result);
  bool IsSet(HANDLE event) const;

  AccessShared& shared_;
  CDeviceSession& session_;
  const AccessServices& services_;
  Parts parts_;

  HANDLE thread_ = nullptr;
  DWORD threadId_ = 0;

  // The worker thread's own values.
  DWORD waitTimeout_ = INFINITE;
  bool keepConnection_ = false;
  bool newMmsStore_ = false;
};

}  // namespace orbpim
