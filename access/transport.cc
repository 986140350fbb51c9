// CDeviceSession: the transport operations. Each claims the session for one command, sends
// it and waits for its completion (OnCommandEvent, device_session.cc). A failure other than
// the claim's own is translated with the command's operation code and ends the use of the
// session, which may drop the subscription.
#include <utility>

#include "device_session.h"
#include "device_session_state.h"
#include "connectivity/layer_codes.h"
#include "orbpim/raise.h"
#include "platform/sync.h"

namespace orbpim {

namespace {

// The layer refuses calls from a thread it does not accept.
constexpr HRESULT RPC_E_WRONG_THREAD = MakeHResult(0x8001010E);

// Runs the part of a transport operation after its claim: a raised code is its result, any
// other exception ORB_E_UNEXPECTED, and a refusal of the calling thread ORB_E_WRONG_THREAD.
template <class F>
HRESULT TransportStep(F&& body) noexcept {
  // Since this function is noexcept, the code after a step, such as EndSessionUse or
  // ClearTransfer, is reached on every failure of the step.
  HRESULT hr = Guard(std::forward<F>(body));
  return hr == RPC_E_WRONG_THREAD ? ORB_E_WRONG_THREAD : hr;
}

// The state of a command claimed: 1 without answer, 2 with one.
DWORD ClaimStateOf(DWORD operation) {
  return operation == connectivity::kOpConmlNoAnswer ||
                 operation == connectivity::kOpConmlNoAnswer2
             ? 1
             : 2;
}

}  // namespace

// Clears what the previous command left and counts the new one. It has to run after the claim and
// before the command is sent: a completion that came earlier would be wiped out, and an event
// still set would end the next wait at once.
void CDeviceSession::PrepareCommand(bool countReceived) {
  CAutoLock lock(state_->lock);
  State& s = *state_;
  s.response.reset();
  s.responseResult = S_OK;
  if (countReceived) {
    ++s.receivedCount;
  } else {
    ++s.sentCount;
  }
  ResetEvent(s.responseEvent);
}

HRESULT CDeviceSession::TakeResponseResult() {
  CAutoLock lock(state_->lock);
  // Reading the result also resets it to S_OK, so a second call no longer sees a failure.
  return std::exchange(state_->responseResult, S_OK);
}

platform::ComPtr<IUnknown> CDeviceSession::TakeResponse() {
  CAutoLock lock(state_->lock);
  // Moves the reference out under the lock, so that the caller works with the response without
  // holding it.
  return std::move(state_->response);
}

void CDeviceSession::ClearTransfer() {
  CAutoLock lock(state_->lock);
  state_->transferSink = nullptr;
  state_->transferExpected = 0;
  state_->transferData.Clear();
}

// ---- SyncML packages

HRESULT CDeviceSession::SendPackage(DWORD length, const BYTE* bytes, DWORD final) {
  // The claim comes first: a refused caller leaves the running command's fields alone.
  if (HRESULT hr = ClaimSession(1); FAILED(hr)) return hr;
  HRESULT hr = TransportStep([&]() -> HRESULT {
    if (bytes == nullptr) return ORB_E_POINTER;
    PrepareCommand(false);
    platform::ComPtr<IConmlRequest> request;
    // Check raises a failing code, which leaves the lambda and becomes the result of
    // TransportStep.
    Check(CreateRequest(requestFactory_, owner_.TakePackageContentType(), length, bytes,
                        &request));
    Check(CheckSession());
    // A local reference keeps the session object alive through the wait, even if the subscription
    // is dropped meanwhile.
    platform::ComPtr<ISession> session = Session();
    if (!session) return ORB_E_NO_CONNECTION;
    HRESULT sent =
        session->Command(connectivity::kOpSendPackage, request.get(), 0, kPackageLayerTimeout);
    // Gives up this side's reference to the request before a wait that can last as long as
    // kPackageWait.
    request.reset();
    if (FAILED(sent)) return sent;
    const DWORD wait = WaitForSingleObject(state_->responseEvent, kPackageWait);
    if (wait == WAIT_TIMEOUT) return ORB_E_TIMEOUT;
    if (wait != WAIT_OBJECT_0) return ORB_E_UNEXPECTED;
    HRESULT result = TakeResponseResult();
    // The phone ends the session after its answer to the last package.
    if (final != 0 && result == ORB_E_NO_CONNECTION) return S_OK;
    // Success codes other than S_OK are flattened here, unlike in SendRequest, which hands them
    // on.
    return FAILED(result) ? result : S_OK;
  });
  if (SUCCEEDED(hr)) return hr;
  const HRESULT translated = Translate(hr, connectivity::kOpSendPackage);
  // Gets the translated code, the same one the caller sees, and whether this was the last package.
  EndSessionUse(translated, final != 0);
  return translated;
}

HRESULT CDeviceSession::ReceivePackage(DWORD* length, BYTE** bytes) {
  if (HRESULT hr = ClaimSession(2); FAILED(hr)) return hr;
  HRESULT hr = TransportStep([&]() -> HRESULT {
    // The outputs are cleared only after the claim, so a refused caller finds its variables
    // unchanged.
    if (bytes == nullptr || length == nullptr) return ORB_E_POINTER;
    *bytes = nullptr;
    *length = 0;
    PrepareCommand(true);
    platform::ComPtr<IConmlRequest> request;
    Check(CreateRequest(requestFactory_, owner_.TakePackageContentType(), 0, nullptr, &request));
    Check(CheckSession());
    platform::ComPtr<ISession> session = Session();
    if (!session) return ORB_E_NO_CONNECTION;
    HRESULT sent = session->Command(connectivity::kOpReceivePackage, request.get(), 0,
                                    kPackageLayerTimeout);
    request.reset();
    if (FAILED(sent)) return sent;
    const DWORD wait = WaitForSingleObject(state_->responseEvent, kPackageWait);
    if (wait == WAIT_TIMEOUT) return ORB_E_TIMEOUT;
    if (wait != WAIT_OBJECT_0) return ORB_E_UNEXPECTED;
    HRESULT result = TakeResponseResult();
    // Taken before the result is examined, so that a failed command leaves no response behind in
    // the shared state.
    platform::ComPtr<IUnknown> response = TakeResponse();
    if (FAILED(result)) return result;
    if (!response) return ORB_E_UNEXPECTED;
    // Holds the answer until it is complete. If reading it raises, the caller still has the null
    // pointer and zero length set above.
    HeapAnswer answer;
    Check(ReadAnswerFromObject(response.get(), 0, nullptr, &answer));
    answer.DetachTo(length, bytes);
    return S_OK;
  });
  if (SUCCEEDED(hr)) return hr;
  const HRESULT translated = Translate(hr, connectivity::kOpReceivePackage);
  EndSessionUse(translated, false);
  return translated;
}

// ---- ConML requests

template <class Complete>
HRESULT CDeviceSession::AwaitConml(ConnMLTransferNotify* callback, Complete&& complete) {
  // Waits in slices of kConmlPoll for the response, an ended worker or a stop, and runs complete
  // at most once, on the calling thread. The state lock is not held here, so neither the callback
  // nor complete runs under it.
  HANDLE handles[3];
  DWORD count = 0;
  // The response event must stay at index 0, the only one taken as an answer. When several handles
  // are signalled the lowest index is reported, so an answer that has arrived wins over a stop.
  handles[count++] = state_->responseEvent;
  // Either of the two other events may be missing; the wait then covers only the handles there
  // are.
  if (HANDLE ended = owner_.WorkerEndedEvent()) handles[count++] = ended;
  if (HANDLE stop = owner_.StopEvent()) handles[count++] = stop;

  DWORD polls = 0;
  for (;;) {
    const DWORD wait = WaitForMultipleObjects(count, handles, FALSE_, kConmlPoll);
    if (wait == WAIT_OBJECT_0) return complete();
    // The access handler is stopping, or the wait itself failed.
    if (wait != WAIT_TIMEOUT) return ORB_E_NO_CONNECTION;
    ++polls;
    if (callback != nullptr) {
      HRESULT report = callback->ReportProgress(0x10000000);
      // A failing report is a wish to cancel. The cancel event is set and the wait goes on, so
      // that the command can still complete; only after kConmlCallbackPollLimit polls is the
      // callback's code returned without a completion.
      if (FAILED(report)) {
        if (!Session()) return ORB_E_NO_CONNECTION;
        owner_.SetCancelEvent();
        if (polls >= kConmlCallbackPollLimit) return report;
        continue;
      }
    }
    // Reached when there is no callback or it agreed to go on. The time allowed is about
    // kConmlPollLimit + 1 slices.
    if (polls > kConmlPollLimit) {
      owner_.SetCancelEvent();
      return ORB_E_TIMEOUT;
    }
    // Without a session there is nobody left to set the response event.
    if (!Session()) return ORB_E_NO_CONNECTION;
  }
}

HRESULT CDeviceSession::SendRequest(LPCOLESTR target, IUnknown* request, DWORD operation,
                                    DWORD timeoutMs, ConnMLTransferNotify* callback,
                                    DWORD* answerLength, BYTE** answer, DWORD remainderLength,
                                    const BYTE* remainder, DWORD flags) {
  const DWORD claimState = ClaimStateOf(operation);
  if (HRESULT hr = ClaimSession(claimState); FAILED(hr)) return hr;
  HRESULT hr = TransportStep([&]() -> HRESULT {
    // A null answer means that the caller does not want one; the length pointer is required only
    // together with it.
    if (answer != nullptr) {
      CheckPointer(answerLength);
      *answer = nullptr;
      *answerLength = 0;
    }
    PrepareCommand(true);
    Check(CheckSession());
    platform::ComPtr<ISession> session = Session();
    if (!session) return ORB_E_UNEXPECTED;
    HRESULT sent = session->ConmlCommand(operation, target, request, flags, timeoutMs);
    if (FAILED(sent)) return sent;
    return AwaitConml(callback, [&]() -> HRESULT {
      HRESULT result = TakeResponseResult();
      platform::ComPtr<IUnknown> response;
      // A command claimed with state 1 has no response to take, so asking for an answer with such
      // an operation ends in ORB_E_UNEXPECTED.
      if (claimState == 2) response = TakeResponse();
      if (SUCCEEDED(result) && answer != nullptr) {
        if (!response) return ORB_E_UNEXPECTED;
        HeapAnswer block;
        Check(ReadAnswerFromObject(response.get(), remainderLength, remainder, &block));
        block.DetachTo(answerLength, answer);
      }
      return result;
    });
  });
  if (SUCCEEDED(hr)) return hr;
  const HRESULT translated = Translate(hr, operation);
  EndSessionUse(translated, false);
  return translated;
}

HRESULT CDeviceSession::ReadPartial(LPCOLESTR target, IUnknown* request, DWORD timeoutMs,
                                    ConnMLTransferNotify* callback, DWORD expected,
                                    DWORD* length, BYTE** bytes, DWORD flags) {
  if (HRESULT hr = ClaimSession(2); FAILED(hr)) return hr;
  HRESULT hr = TransportStep([&]() -> HRESULT {
    if (length == nullptr || bytes == nullptr) return ORB_E_POINTER;
    *length = 0;
    *bytes = nullptr;
    PrepareCommand(true);
    {
      // The sink and the expected length must be in place before the command goes out, since the
      // first piece may arrive before ConmlCommand returns.
      CAutoLock lock(state_->lock);
      state_->transferSink = callback;
      state_->transferExpected = expected;
      state_->transferData.Clear();
    }
    Check(CheckSession());
    platform::ComPtr<ISession> session = Session();
    if (!session) return ORB_E_UNEXPECTED;
    HRESULT sent =
        session->ConmlCommand(connectivity::kOpPartialRead, target, request, flags, timeoutMs);
    if (FAILED(sent)) return sent;
    return AwaitConml(callback, [&]() -> HRESULT {
      HRESULT result = TakeResponseResult();
      HeapAnswer collected;
      {
        // The lock covers only the move; the response object is dropped because the answer of this
        // read is the collected pieces.
        CAutoLock lock(state_->lock);
        state_->response.reset();
        collected = std::move(state_->transferData);
      }
      // Noted before DetachTo gives the data away. With 4096 bytes expected, 4096 collected turn a
      // failing result into S_OK, while 4095 leave it standing. The collected bytes are handed out
      // in both cases, so a caller may receive data together with a failure.
      const DWORD handed = collected.length;
      collected.DetachTo(length, bytes);
      // A read that the store stopped once it had its bytes still succeeds.
      if (expected <= handed) result = S_OK;
      return result;
    });
  });
  // The callback is lent for this call only: a late piece must never reach it.
  ClearTransfer();
  if (SUCCEEDED(hr)) return hr;
  const HRESULT translated = Translate(hr, connectivity::kOpPartialRead);
  EndSessionUse(translated, false);
  return translated;
}

// ---- The sync worker's probe and hold

HRESULT CDeviceSession::RunSessionCommand(DWORD operation, DWORD layerTimeoutMs, DWORD waitMs) {
  // Goes without an answer, hence claim state 1.
  if (HRESULT hr = ClaimSession(1); FAILED(hr)) return hr;
  HRESULT hr = TransportStep([&]() -> HRESULT {
    {
      // Clears the same fields as PrepareCommand but leaves the sent and received counts alone.
      CAutoLock lock(state_->lock);
      state_->response.reset();
      state_->responseResult = S_OK;
      ResetEvent(state_->responseEvent);
    }
    Check(CheckSession());
    platform::ComPtr<ISession> session = Session();
    if (!session) return ORB_E_NO_CONNECTION;
    Check(session->Command(operation, nullptr, 0, layerTimeoutMs));
    const DWORD wait = WaitForSingleObject(state_->responseEvent, waitMs);
    // A wait that failed counts as a timeout here; the package operations tell the two apart.
    if (wait != WAIT_OBJECT_0) return ORB_E_TIMEOUT;
    return TakeResponseResult();
  });
  if (SUCCEEDED(hr)) return S_OK;
  const HRESULT translated = Translate(hr, operation);
  EndSessionUse(translated, false);
  return translated;
}

}  // namespace orbpim
