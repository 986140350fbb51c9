// Recording implementations of the engine's two callback classes, for the engine's tests
// and for the component's tests of its engine calls.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/sync.h"
#include "syncengine/sync_engine.h"

namespace syncengine_test {

class RecordingPackages : public SyncPackageNotify {
 public:
  HRESULT SendPackage(DWORD length, const BYTE* bytes, DWORD final) override {
    std::lock_guard hold(mutex_);
    sent.emplace_back(bytes, bytes + length);
    lastFinal = final;
    return sendResult;
  }
  HRESULT ReceivePackage(DWORD* length, BYTE** bytes) override {
    *length = 0;
    *bytes = nullptr;
    return receiveResult;
  }

  std::mutex mutex_;
  std::vector<std::vector<BYTE>> sent;
  DWORD lastFinal = 0;
  HRESULT sendResult = S_OK;
  HRESULT receiveResult = S_OK;
};

// Records the end of each session and the thread each callback ran on. `onMapItem` lets a
// test act from inside a callback on the engine's thread.
class RecordingCommands : public SyncCmdNotify {
 public:
  HRESULT OnSessionNotice() override { return Seen(); }
  HRESULT OnEndSession(HRESULT sessionResult) override {
    Seen();
    std::lock_guard hold(mutex_);
    endResults.push_back(sessionResult);
    return S_OK;
  }
  HRESULT OnSyncType(DWORD, BSTR, BSTR, DWORD, BSTR, BSTR, DWORD*) override { return Seen(); }
  HRESULT OnAddItem(DWORD, BSTR, BSTR, BSTR, BSTR, BSTR, BSTR, BSTR, DWORD, const BYTE*, DWORD,
                    DWORD*) override {
    return Seen();
  }
  HRESULT OnDeleteItem(DWORD, BSTR, BSTR, BSTR, BSTR, BSTR, DWORD, DWORD, DWORD*) override {
    return Seen();
  }
  HRESULT OnReplaceItem(DWORD, BSTR, BSTR, BSTR, BSTR, BSTR, BSTR, BSTR, DWORD, const BYTE*,
                        DWORD, DWORD*) override {
    return Seen();
  }
  HRESULT OnAcknowledge(DWORD, BSTR, BSTR, BSTR, BSTR, BSTR, BSTR, DWORD, const BYTE*,
                        DWORD*) override {
    return Seen();
  }
  HRESULT OnMoveItem(DWORD, BSTR, BSTR, BSTR, BSTR, BSTR, BSTR, DWORD, const BYTE*,
                     DWORD*) override {
    return Seen();
  }
  HRESULT OnItemStatus(DWORD, DWORD) override { return Seen(); }
  HRESULT OnMapItem(DWORD itemId, BSTR, BSTR) override {
    Seen();
    return onMapItem ? onMapItem(itemId) : S_OK;
  }
  HRESULT OnMessageStatus(DWORD, DWORD) override { return Seen(); }
  HRESULT OnSessionStatistics(DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD) override {
    return Seen();
  }
  HRESULT OnDeleteStatus(DWORD, DWORD) override { return Seen(); }
  HRESULT OnReplaceStatus(DWORD, DWORD) override { return Seen(); }
  HRESULT OnMoveStatus(DWORD, DWORD) override { return Seen(); }
  HRESULT GetDevInfo(BSTR* devInfo) override {
    Seen();
    *devInfo = SysAllocString(u"<DevInf/>");
    return S_OK;
  }

  std::vector<HRESULT> EndResults() {
    std::lock_guard hold(mutex_);
    return endResults;
  }
  std::vector<DWORD> Threads() {
    std::lock_guard hold(mutex_);
    return threads;
  }

  std::function<HRESULT(DWORD itemId)> onMapItem;

 private:
  HRESULT Seen() {
    std::lock_guard hold(mutex_);
    threads.push_back(GetCurrentThreadId());
    return S_OK;
  }

  std::mutex mutex_;
  std::vector<HRESULT> endResults;
  std::vector<DWORD> threads;
};

}  // namespace syncengine_test
