#include "runtime/thread_oper.h"

#include "orbpim/raise.h"
#include "orbpim/result_codes.h"

namespace orbpim {
namespace {

constexpr DWORD kRestartStopTimeout = 10000;

void CloseAndClear(HANDLE& h) {
  if (h != nullptr) CloseHandle(h);
  h = nullptr;
}

}  // namespace

CMOSAThreadOper::~CMOSAThreadOper() { FinalStop(); }

HRESULT CMOSAThreadOper::Start() {
  if (Stop(kRestartStopTimeout) != S_OK) return ORB_E_UNEXPECTED;
  quitEvent_ = CreateEventW(nullptr, TRUE_, FALSE_, nullptr);
  endedEvent_ = CreateEventW(nullptr, TRUE_, FALSE_, nullptr);
  if (quitEvent_ == nullptr || endedEvent_ == nullptr) {
    CloseAndClear(quitEvent_);
    CloseAndClear(endedEvent_);
    return ORB_E_UNEXPECTED;
  }
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, &CMOSAThreadOper::ThreadEntry, this, 0, &id);
  if (thread == nullptr) {
    CloseAndClear(quitEvent_);
    CloseAndClear(endedEvent_);
    return ORB_E_UNEXPECTED;
  }
  threadHandle_ = thread;
  threadId_.store(id);
  return S_OK;
}

HRESULT CMOSAThreadOper::Stop(DWORD timeout) {
  // On its own thread the object can only ask: waiting here would wait for ourselves.
  if (threadId_.load() == GetCurrentThreadId()) {
    SetEvent(quitEvent_);
    return S_FALSE;
  }
  if (threadHandle_ == nullptr) return S_OK;
  SetEvent(quitEvent_);
  // The ended event says the thread is done with the object; the thread handle says its
  // function has returned. Both are needed before the handles may go. Time-out 0 only
  // looks whether that has already happened.
  HANDLE ends[2] = {endedEvent_, threadHandle_};
  DWORD r = WaitForMultipleObjects(2, ends, TRUE_, timeout);
  if (r >= WAIT_OBJECT_0 + 2) return S_FALSE;
  ReapThread();
  return S_OK;
}

void CMOSAThreadOper::FinalStop() {
  if (threadId_.load() == GetCurrentThreadId()) {
    SetEvent(quitEvent_);
    return;
  }
  if (threadHandle_ == nullptr) return;
  SetEvent(quitEvent_);
  // No time-out: the thread may still be inside an operation of this object.
  DWORD r;
  do {
    r = WaitForSingleObject(threadHandle_, INFINITE);
  } while (r != WAIT_OBJECT_0 && r != WAIT_FAILED);
  ReapThread();
}

void CMOSAThreadOper::ReapThread() {
  CloseAndClear(threadHandle_);
  CloseAndClear(quitEvent_);
  CloseAndClear(endedEvent_);
  threadId_.store(0);
}

DWORD CMOSAThreadOper::ThreadEntry(void* param) {
  auto* self = static_cast<CMOSAThreadOper*>(param);
  if (self == nullptr) return 0;
  const DWORD id = GetCurrentThreadId();
  self->threadId_.store(id);
  Guard([&] { return self->OnThreadStart(id); });
  Guard([&] { return self->ThreadProc(id); });
  Guard([&] { return self->OnThreadExit(id); });
  // The last touch of the object: after this only the return remains.
  SetEvent(self->endedEvent_);
  return 0;
}

}  // namespace orbpim
