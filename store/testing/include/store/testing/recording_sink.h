// A client sink for the store tests: records every call with the thread it came on, answers
// with a scripted result and can hold a call until the test lets it go.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "OrbPIMAccess.h"
#include "platform/clock.h"
#include "platform/com_object.h"
#include "platform/owners.h"
#include "platform/sync.h"
#include "runtime/auto_lock.h"
#include "runtime/testing/test_thread.h"
#include "testing/wait.h"

namespace orbpim::test_support {

enum class SinkMethod { kSyncState, kAdded, kReplaced, kDeleted, kMoved };

struct SinkCall {
  SinkMethod method = SinkMethod::kSyncState;
  // NotifySyncState: its three arguments. Item methods: dwStatus in `first`.
  DWORD first = 0;
  DWORD second = 0;
  DWORD third = 0;
  std::u16string luid;
  std::u16string folder;        // item methods; the target of a move
  std::u16string sourceFolder;  // moves
  VARTYPE dataType = VT_EMPTY;
  DWORD threadId = 0;
  ULONGLONG tick = 0;
  DWORD observed = 0;  // what `observe` returned during the call
};

class RecordingSink final
    : public platform::ComObject<RecordingSink, IOrbPIMDataStoreHandlerNotify> {
 public:
  static platform::ComPtr<RecordingSink> Make() {
    return platform::ComPtr<RecordingSink>(new RecordingSink());
  }

  // Both set before the sink is handed out; they run on the notification client's thread.
  // Answers each call (default: S_OK).
  std::function<HRESULT(const SinkCall&)> respond;
  // Samples some state during each call, kept in SinkCall::observed.
  std::function<DWORD()> observe;

  ULONG Refs() const { return InternalRefCount(); }

  HRESULT NotifySyncState(DWORD a, DWORD b, DWORD c) override {
    SinkCall call;
    call.method = SinkMethod::kSyncState;
    call.first = a;
    call.second = b;
    call.third = c;
    return Record(std::move(call));
  }
  HRESULT NotifyAddedItem(BSTR luid, BSTR folder, DWORD status, VARIANT* data) override {
    return Record(Item(SinkMethod::kAdded, luid, folder, status, data));
  }
  HRESULT NotifyReplacedItem(BSTR luid, BSTR folder, DWORD status, VARIANT* data) override {
    return Record(Item(SinkMethod::kReplaced, luid, folder, status, data));
  }
  HRESULT NotifyDeletedItem(BSTR luid, BSTR folder, DWORD status, VARIANT* data) override {
    return Record(Item(SinkMethod::kDeleted, luid, folder, status, data));
  }
  HRESULT NotifyMovedItem(BSTR luid, BSTR source, BSTR target, DWORD status,
                          VARIANT* data) override {
    SinkCall call = Item(SinkMethod::kMoved, luid, target, status, data);
    call.sourceFolder = Text(source);
    return Record(std::move(call));
  }

  std::vector<SinkCall> Calls() {
    CAutoLock lock(cs_);
    return calls_;
  }
  std::size_t CallCount() {
    CAutoLock lock(cs_);
    return calls_.size();
  }
  // Waits (about 20 s real time at most) until at least `n` calls have come.
  bool WaitForCalls(std::size_t n) {
    return orbtest::WaitUntil([&] { return CallCount() >= n; }, RealMs(20000));
  }

 private:
  RecordingSink() = default;

  static std::u16string Text(BSTR b) { return std::u16string(b ? b : u"", SysStringLen(b)); }
  static SinkCall Item(SinkMethod m, BSTR luid, BSTR folder, DWORD status, VARIANT* data) {
    SinkCall call;
    call.method = m;
    call.first = status;
    call.luid = Text(luid);
    call.folder = Text(folder);
    call.dataType = data != nullptr ? data->vt : VT_NULL;
    return call;
  }
  HRESULT Record(SinkCall call) {
    call.threadId = GetCurrentThreadId();
    call.tick = GetTickCount64();
    if (observe) call.observed = observe();
    HRESULT hr = respond ? respond(call) : S_OK;
    {
      CAutoLock lock(cs_);
      calls_.push_back(std::move(call));
    }
    return hr;
  }

  CCriticalSection cs_;
  std::vector<SinkCall> calls_;
};

}  // namespace orbpim::test_support
