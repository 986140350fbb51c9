// The exchange inside a run: what the engine does between the start of a run and its end.
// The engine owns the frame (handles, the run's thread, the final OnEndSession); a
// SyncSessionProtocol owns the conversation with the phone and with the store in between.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "syncengine/sync_engine.h"

namespace syncengine {

enum class ChangeKind { kAdd, kDelete, kReplace, kMove };

// One change of the PC, as a queue call handed it over.
struct QueuedChange {
  DWORD itemId = 0;
  ChangeKind kind = ChangeKind::kAdd;
  std::u16string luid;
  // The parent LUID for add and replace; the new parent for a move.
  std::u16string parentLuid;
  std::u16string mimeType;
  std::u16string statusText;
  // The add announced that children follow ("WAIT_MORE_DATA").
  bool waitMoreData = false;
  std::vector<BYTE> data;
};

struct EngineSessionInfo {
  std::u16string deviceId;
  std::u16string model;
  std::u16string manufacturer;
  DWORD deviceLevel = 0;
};

struct DatastoreInfo {
  LONG syncMLVersion = 0;
  std::u16string serverId;
  std::u16string database;
  std::u16string displayName;
  std::u16string contentType;
  std::u16string sourceRef;
};

struct RunArguments {
  DWORD lastStatus = 0;
  DWORD sessionCounter = 0;
  std::u16string lastAnchor;
  std::u16string lastAnchorAgain;
  std::u16string storeFilePath;
};

// What a protocol sees of its run. Used on the run's thread only.
class SyncRunContext {
 public:
  virtual const EngineSessionInfo& Session() const = 0;
  virtual const DatastoreInfo& Datastore() const = 0;
  virtual const RunArguments& Arguments() const = 0;
  virtual SyncPackageNotify& Packages() = 0;
  virtual SyncCmdNotify& Commands() = 0;
  // Moves out the changes queued and not yet taken, in queue order; a change queued by a
  // callback during the run is found by the next call. Withdrawn changes are not returned.
  virtual std::vector<QueuedChange> TakeQueuedChanges() = 0;
  // True when the change was withdrawn (before or after it was taken): the protocol sends
  // no status callback for it from then on.
  virtual bool IsWithdrawn(DWORD itemId) const = 0;

 protected:
  ~SyncRunContext() = default;
};

// One session's exchange. Run is called once, on the run's thread, and returns the
// session's result; it must not call OnEndSession (the engine does, after Run). A failure
// returned by a callback the session cannot go on without ends the session with that
// failure; what a protocol does with a failure of a callback that answers for one item is
// its own to document. Run may throw; the
// engine turns an exception into E_OUTOFMEMORY or E_UNEXPECTED.
class SyncSessionProtocol {
 public:
  virtual ~SyncSessionProtocol() = default;
  virtual HRESULT Run(SyncRunContext& context) = 0;
};

// Makes the protocol of one run.
using ProtocolFactory = std::function<std::unique_ptr<SyncSessionProtocol>()>;

// The protocol the library runs: the SyncML DS exchange of syncml_session.h.
ProtocolFactory DefaultProtocolFactory();

}  // namespace syncengine
