// Back-ends for the store tests: each records the calls it receives (with the arguments that
// matter) into a log shared with the test, answers with scripted results, and notes its own
// destruction, so a test can see which back-end a handler made, used and dropped.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/auto_lock.h"
#include "store/store_backend.h"

namespace orbpim::test_support {

// What the back-ends of one test did, in order ("ConnML.Init(1,22)", "~SyncML", ...).
class BackendLog {
 public:
  // Back-ends running on different threads can share one log; entries stand in the order in which
  // the calls got the lock.
  void Add(std::string entry) {
    CAutoLock lock(cs_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy, so a test can go through the entries while back-ends go on adding to the log.
  std::vector<std::string> Entries() {
    CAutoLock lock(cs_);
    return entries_;
  }
  // Drops the entries only. Scripted results, the folder-list hook and the sync type stay in
  // force.
  void Clear() {
    CAutoLock lock(cs_);
    entries_.clear();
  }
  // The scripted result of `call` (a method name such as "ConnML.Init"); S_OK by default.
  void SetResult(const std::string& call, HRESULT hr) {
    // The key holds no arguments, so a result set for "ConnML.Init" answers each later Init call
    // of that back-end, whatever it is passed. A second SetResult for the same key replaces the
    // first.
    CAutoLock lock(cs_);
    results_[call] = hr;
  }
  HRESULT ResultOf(const std::string& call) {
    CAutoLock lock(cs_);
    auto it = results_.find(call);
    return it == results_.end() ? S_OK : it->second;
  }
  // Runs inside ConnML.GetFolderList before it answers (e.g. to hold it there).
  std::function<void()> insideConnMLFolderList;
  // What every back-end reports as its sync type.
  std::atomic<DWORD> syncType{kSyncTypeNormal};

 private:
  // Guards entries_ and results_, but not insideConnMLFolderList, which a test must set before
  // calls can arrive. syncType is atomic and needs no lock.
  CCriticalSection cs_;
  std::vector<std::string> entries_;
  std::map<std::string, HRESULT> results_;
};

// Keeps the low byte of each character, which is exact for ASCII text only. SysStringLen gives 0
// for a null BSTR, so null and empty strings look the same in the log.
inline std::string Narrow(BSTR b) {
  std::string out;
  for (UINT i = 0; i < SysStringLen(b); ++i) out.push_back(static_cast<char>(b[i]));
  return out;
}
inline std::string Narrow(std::u16string_view s) {
  return std::string(s.begin(), s.end());
}

// The calls both back-ends answer, logged under `name`.
template <class Base>
class RecordingStoreBackend : public Base {
 public:
  // The back-end shares ownership of the log, because its destructor still writes there after the
  // test or the factory may have let go of theirs.
  RecordingStoreBackend(std::string name, std::shared_ptr<BackendLog> log)
      : name_(std::move(name)), log_(std::move(log)) {}
  ~RecordingStoreBackend() override { log_->Add("~" + name_); }

  // The hook runs before the call is logged and without the log's lock, so a call held there is
  // not yet among the entries, and the hook may use the log itself. The VARIANT is not written;
  // the caller gets just the scripted result.
  HRESULT GetFolderList(DWORD dwOptions, VARIANT*) override {
    if (name_ == "ConnML" && log_->insideConnMLFolderList) log_->insideConnMLFolderList();
    return Log("GetFolderList", std::to_string(dwOptions));
  }
  HRESULT GetLUIDList(DWORD dwOptions, BSTR strFolder, VARIANT*) override {
    return Log("GetLUIDList", std::to_string(dwOptions) + "," + Narrow(strFolder));
  }
  HRESULT GetDataItem(DWORD dwOptions, BSTR strLUID, IUnknown**) override {
    return Log("GetDataItem", std::to_string(dwOptions) + "," + Narrow(strLUID));
  }
  HRESULT GetData(BSTR strLUID, BSTR*, DWORD*, VARIANT*) override {
    return Log("GetData", Narrow(strLUID));
  }
  HRESULT GetDevInfo(DWORD dwOptions, BSTR*) override {
    return Log("GetDevInfo", std::to_string(dwOptions));
  }
  HRESULT SetSlowSyncRequest() override { return Log("SetSlowSyncRequest", ""); }
  // Not logged, and read afresh on each call, so a test can change the sync type between two
  // calls.
  DWORD SyncTypeCode() override { return log_->syncType.load(); }
  HRESULT FinishSync() override { return Log("FinishSync", ""); }

 protected:
  // Builds the entry and the result key from the same name. With name_ "SyncML", method "GetData"
  // and args "12", it adds "SyncML.GetData(12)" and looks up "SyncML.GetData". The entry is added
  // whether the scripted result is a success or a failure.
  HRESULT Log(const std::string& method, const std::string& args) {
    log_->Add(name_ + "." + method + "(" + args + ")");
    return log_->ResultOf(name_ + "." + method);
  }

  // Prefix of log entries and result keys; GetFolderList also compares it with "ConnML" to decide
  // whether to run the hook.
  std::string name_;
  std::shared_ptr<BackendLog> log_;
};

class RecordingConnML final : public RecordingStoreBackend<IConnMLStoreBackend> {
 public:
  explicit RecordingConnML(std::shared_ptr<BackendLog> log)
      : RecordingStoreBackend("ConnML", std::move(log)) {}

  HRESULT Init(DWORD storeType, std::u16string_view deviceId, COrbPIMDataStoreHandler* owner,
               DWORD deviceLevel, DWORD userProcessId) override {
    // Kept as a plain pointer for tests to look at; it is neither owned nor part of the log entry.
    owner_ = owner;
    return Log("Init", std::to_string(storeType) + "," + Narrow(deviceId) + "," +
                           std::to_string(deviceLevel) + "," + std::to_string(userProcessId));
  }
  // Logs the variant's type, not its contents. A null pointer is logged as 0, the same as
  // VT_EMPTY.
  HRESULT QueueChanges(VARIANT* items, DWORD options) override {
    return Log("QueueChanges",
               std::to_string(items != nullptr ? items->vt : 0) + "," + std::to_string(options));
  }
  HRESULT DeleteItem(DWORD dwOptions, BSTR strItemName, LONGLONG iItemUID) override {
    return Log("DeleteItem", std::to_string(dwOptions) + "," + Narrow(strItemName) + "," +
                                 std::to_string(iItemUID));
  }
  // Only the low half of the file time goes into the entry, and the output arguments are left
  // unwritten.
  HRESULT AddItem(DWORD dwOptions, BSTR strItemName, LONGLONG iSize, FILETIME fTime, VARIANT*,
                  BSTR strValue, LONGLONG*, LONGLONG*, DWORD*, VARIANT*) override {
    return Log("AddItem", std::to_string(dwOptions) + "," + Narrow(strItemName) + "," +
                              std::to_string(iSize) + "," + std::to_string(fTime.dwLowDateTime) +
                              "," + Narrow(strValue));
  }
  HRESULT RepeatCompletion() override { return Log("RepeatCompletion", ""); }
  // Gives a non-null value that is unique to this back-end. No ConnMLCmdNotify object stands
  // behind it, so it may be compared or passed on but not dereferenced.
  ConnMLCmdNotify* CmdNotify() override { return reinterpret_cast<ConnMLCmdNotify*>(this); }

  COrbPIMDataStoreHandler* owner_ = nullptr;
};

class RecordingSyncML final : public RecordingStoreBackend<ISyncMLStoreBackend> {
 public:
  explicit RecordingSyncML(std::shared_ptr<BackendLog> log)
      : RecordingStoreBackend("SyncML", std::move(log)) {}

  HRESULT Initialise(DWORD storeId, std::u16string_view deviceId, COrbPIMDataStoreHandler*,
                     std::u16string_view model, std::u16string_view manufacturer,
                     DWORD deviceLevel, DWORD userProcessId) override {
    return Log("Initialise", std::to_string(storeId) + "," + Narrow(deviceId) + "," +
                                 Narrow(model) + "," + Narrow(manufacturer) + "," +
                                 std::to_string(deviceLevel) + "," +
                                 std::to_string(userProcessId));
  }
  HRESULT PrepareSynchronisation(DWORD engineSession, VARIANT* items, DWORD mode,
                                 SyncMLRunValues& out) override {
    // The run values are filled in before the scripted result is looked up, so they are set even
    // when the call is scripted to fail.
    out.datastoreSession = 77;
    out.contentType = u"application/vnd.syncml+xml";
    return Log("PrepareSynchronisation", std::to_string(engineSession) + "," +
                                             std::to_string(items != nullptr ? items->vt : 0) +
                                             "," + std::to_string(mode));
  }
};

// Stands apart from RecordingStoreBackend and so builds its own entries and keys, with the prefix
// "Files". The notification objects and the media session are not logged.
class RecordingFileSystem final : public IFileSystemHandler {
 public:
  explicit RecordingFileSystem(std::shared_ptr<BackendLog> log) : log_(std::move(log)) {}
  ~RecordingFileSystem() override { log_->Add("~Files"); }
  HRESULT Initialize(std::u16string_view deviceId) override {
    log_->Add("Files.Initialize(" + Narrow(deviceId) + ")");
    return log_->ResultOf("Files.Initialize");
  }
  HRESULT Synchronize(ConnMLPackageNotify&, ConnMLCmdNotify*, DWORD medium, DWORD options,
                      const MediaSession&) override {
    log_->Add("Files.Synchronize(" + std::to_string(medium) + "," + std::to_string(options) +
              ")");
    return log_->ResultOf("Files.Synchronize");
  }
  void Cancel() override { log_->Add("Files.Cancel"); }

 private:
  std::shared_ptr<BackendLog> log_;
};

// Each successful call makes a new object that the caller owns, and all of them write to the one
// log, so the order of calls across back-ends can be checked.
class RecordingFactory final : public IStoreBackendFactory {
 public:
  explicit RecordingFactory(std::shared_ptr<BackendLog> log) : log_(std::move(log)) {}
  // When set, the factory makes no objects (as when memory runs out).
  bool failAll = false;

  std::unique_ptr<IConnMLStoreBackend> CreateConnMLStore() override {
    // A refused creation leaves no trace in the log; the caller sees only the null pointer.
    if (failAll) return nullptr;
    return std::make_unique<RecordingConnML>(log_);
  }
  std::unique_ptr<ISyncMLStoreBackend> CreateSyncMLStore() override {
    if (failAll) return nullptr;
    return std::make_unique<RecordingSyncML>(log_);
  }
  std::unique_ptr<IFileSystemHandler> CreateFileSystemHandler() override {
    if (failAll) return nullptr;
    return std::make_unique<RecordingFileSystem>(log_);
  }

 private:
  std::shared_ptr<BackendLog> log_;
};

}  // namespace orbpim::test_support
