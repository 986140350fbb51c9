// Recording implementations of the engine's two callback classes, for the engine's tests
// and for the component's tests of its engine calls.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "syncengine/sync_engine.h"

namespace syncengine_test {

// Stands in for the package transport. SendPackage runs on the engine's thread and writes under
// the mutex, but the fields are public, so read them after the run has returned or hold mutex_
// while reading.
class RecordingPackages : public SyncPackageNotify {
 public:
  // Copies the bytes before it returns, so the record does not depend on the engine's buffer. The
  // package is recorded even when sendResult is a failure.
  HRESULT SendPackage(DWORD length, const BYTE* bytes, DWORD final) override {
    std::lock_guard hold(mutex_);
    sent.emplace_back(bytes, bytes + length);
    lastFinal = final;
    return sendResult;
  }
  // With the default receiveResult this is a success that carries no bytes, which to the engine is
  // a phone that answers nothing. There is no block to free.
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

// Records every call (slot, the arguments a store uses), the end of each session and the
// thread each callback ran on. `onMapItem` lets a test act from inside a callback on the
// engine's thread; the sync-type answer and the device information are settable.
class RecordingCommands final : public SyncCmdNotify {
 public:
  // One callback as it was seen. A field its slot does not use keeps its default, so an empty luid
  // may only mean that the slot has none.
  struct Call {
    int slot = 0;
    DWORD code = 0;    // alert code, item id or status, by slot
    DWORD status = 0;  // the status the store wrote or was given
    std::u16string luid, parent, mimeType, extra;  // extra: next anchor, pc LUID
    std::u16string lastAnchor;
    std::vector<BYTE> data;
  };

  HRESULT OnSessionNotice() override { return Seen(Make(0)); }
  // The result is kept twice, as the code of a slot 1 call and in endResults. Seen must have let
  // go of the mutex before it is taken here, because std::mutex cannot be locked twice by one
  // thread.
  HRESULT OnEndSession(HRESULT sessionResult) override {
    Seen(Make(1, static_cast<DWORD>(sessionResult)));
    std::lock_guard hold(mutex_);
    endResults.push_back(sessionResult);
    return S_OK;
  }
  HRESULT OnSyncType(DWORD alertCode, BSTR, BSTR, DWORD, BSTR lastAnchor, BSTR nextAnchor,
                     DWORD* status) override {
    Call c = Make(2, alertCode);
    c.lastAnchor = Str(lastAnchor);
    c.extra = Str(nextAnchor);
    // With syncTypeStatus at 0 the value the engine put into *status stands. The record is made
    // after this choice, so it holds the final answer.
    if (syncTypeStatus != 0) *status = syncTypeStatus;
    c.status = *status;
    Seen(std::move(c));
    return syncTypeResult;
  }
  HRESULT OnAddItem(DWORD, BSTR, BSTR, BSTR luid, BSTR parentLuid, BSTR mimeType, BSTR, BSTR,
                    DWORD dataLength, const BYTE* data, DWORD, DWORD* status) override {
    return Item(3, luid, parentLuid, mimeType, dataLength, data, status);
  }
  HRESULT OnDeleteItem(DWORD, BSTR, BSTR, BSTR luid, BSTR parentLuid, BSTR mimeType, DWORD,
                       DWORD, DWORD* status) override {
    return Item(4, luid, parentLuid, mimeType, 0, nullptr, status);
  }
  HRESULT OnReplaceItem(DWORD, BSTR, BSTR, BSTR luid, BSTR parentLuid, BSTR mimeType, BSTR,
                        BSTR, DWORD dataLength, const BYTE* data, DWORD, DWORD* status) override {
    return Item(5, luid, parentLuid, mimeType, dataLength, data, status);
  }
  HRESULT OnAcknowledge(DWORD, BSTR, BSTR, BSTR luid, BSTR parentLuid, BSTR mimeType, BSTR,
                        DWORD dataLength, const BYTE* data, DWORD* status) override {
    return Item(6, luid, parentLuid, mimeType, dataLength, data, status);
  }
  // The new parent goes into Call::parent, where an add keeps its parent, so a test reads the
  // destination of a move there.
  HRESULT OnMoveItem(DWORD, BSTR, BSTR, BSTR luid, BSTR newParentLuid, BSTR mimeType, BSTR,
                     DWORD dataLength, const BYTE* data, DWORD* status) override {
    return Item(7, luid, newParentLuid, mimeType, dataLength, data, status);
  }
  HRESULT OnItemStatus(DWORD itemId, DWORD status) override { return Seen(Make(8, itemId, status)); }
  HRESULT OnMapItem(DWORD itemId, BSTR phoneLuid, BSTR pcLuid) override {
    Call c = Make(9, itemId);
    c.luid = Str(phoneLuid);
    c.extra = Str(pcLuid);
    Seen(std::move(c));
    // Called after Seen has released the mutex, so the hook may read the records or call back into
    // the engine without a deadlock.
    return onMapItem ? onMapItem(itemId) : S_OK;
  }
  HRESULT OnMessageStatus(DWORD messageId, DWORD status) override {
    return Seen(Make(10, messageId, status));
  }
  HRESULT OnSessionStatistics(DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD) override {
    return Seen(Make(11));
  }
  HRESULT OnDeleteStatus(DWORD itemId, DWORD status) override { return Seen(Make(12, itemId, status)); }
  HRESULT OnReplaceStatus(DWORD itemId, DWORD status) override {
    return Seen(Make(13, itemId, status));
  }
  HRESULT OnMoveStatus(DWORD itemId, DWORD status) override { return Seen(Make(14, itemId, status)); }
  // Allocates a new string for each call, and the caller frees it with SysFreeString.
  HRESULT GetDevInfo(BSTR* devInfo) override {
    Seen(Make(15));
    *devInfo = SysAllocString(devInfoDocument.c_str());
    return S_OK;
  }

  // The readers return copies made under the lock, so a test can walk the result while the
  // engine's thread goes on recording.
  std::vector<HRESULT> EndResults() {
    std::lock_guard hold(mutex_);
    return endResults;
  }
  std::vector<DWORD> Threads() {
    std::lock_guard hold(mutex_);
    return threads;
  }
  std::vector<Call> Calls() {
    std::lock_guard hold(mutex_);
    return calls;
  }
  // The calls of one slot, in order.
  std::vector<Call> Calls(int slot) {
    std::lock_guard hold(mutex_);
    std::vector<Call> some;
    for (const Call& c : calls)
      if (c.slot == slot) some.push_back(c);
    return some;
  }

  // Read without the lock, so set it before the run starts. When it is empty, OnMapItem answers
  // S_OK.
  std::function<HRESULT(DWORD itemId)> onMapItem;
  // Non-zero: the status OnSyncType writes; and what it returns.
  DWORD syncTypeStatus = 0;
  HRESULT syncTypeResult = S_OK;
  std::u16string devInfoDocument =
      u"<DevInf xmlns=\"syncml:devinf\"><VerDTD>1.2</VerDTD><Man>Tandemly</Man>"
      u"<DevID>PC-SERVER</DevID><DevTyp>server</DevTyp></DevInf>";

 private:
  static Call Make(int slot, DWORD code = 0, DWORD status = 0) {
    Call c;
    c.slot = slot;
    c.code = code;
    c.status = status;
    return c;
  }
  // The length comes from the BSTR itself, so embedded zeros survive. Null and empty both become
  // an empty string and cannot be told apart in a record.
  static std::u16string Str(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : u""; }
  // Shared by the five item callbacks. It reads *status and does not write it, so the status the
  // engine passed in stays the answer; the pointer must not be null.
  HRESULT Item(int slot, BSTR luid, BSTR parent, BSTR mimeType, DWORD length, const BYTE* data,
               DWORD* status) {
    Call c = Make(slot);
    c.luid = Str(luid);
    c.parent = Str(parent);
    c.mimeType = Str(mimeType);
    if (data != nullptr) c.data.assign(data, data + length);
    c.status = *status;
    return Seen(std::move(c));
  }
  // Every callback passes through here, and both lists grow under one lock, so threads[i] is the
  // thread on which calls[i] ran.
  HRESULT Seen(Call call) {
    std::lock_guard hold(mutex_);
    threads.push_back(GetCurrentThreadId());
    calls.push_back(std::move(call));
    return S_OK;
  }

  std::mutex mutex_;
  std::vector<HRESULT> endResults;
  std::vector<DWORD> threads;
  std::vector<Call> calls;
};

}  // namespace syncengine_test
