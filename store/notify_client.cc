/*
 * Delivers the notifications of one sink on a worker thread. ProcessTask takes each queued record,
 * calls the sink and sets the next idle time-out; OnIdleTimeout nudges the percentage on between
 * records. Other threads steer the worker through the atomic flags stopped_ and finishing_ and by
 * taking the sink away under sinkLock_. Once the sink is gone, the worker signals finished_ and
 * asks itself to quit.
 */
#include "store/notify_client.h"

#include <utility>

#include "orbpim/result_codes.h"

namespace orbpim {

// Manual-reset: once set it stays set, so FinishNotifications and a later ReapRetired can both see
// it.
CNotifyClient::CNotifyClient() : finished_(CreateEventW(nullptr, TRUE_, FALSE_, nullptr)) {}

CNotifyClient::~CNotifyClient() {
  // The worker may still be inside a sink call on this object.
  FinalStop();
}

void CNotifyClient::SetSink(IOrbPIMDataStoreHandlerNotify* sink) {
  platform::ComPtr<IOrbPIMDataStoreHandlerNotify> fresh(sink);
  {
    CAutoLock lock(sinkLock_);
    sink_.swap(fresh);
  }
  sinkIdentity_.store(sink);
  // `fresh` now holds the old sink, released here outside the lock.
}

// sinkIdentity_ keeps the address, so it no longer proves that the sink is held.
void CNotifyClient::ReleaseSink() {
  platform::ComPtr<IOrbPIMDataStoreHandlerNotify> old;
  {
    CAutoLock lock(sinkLock_);
    old.swap(sink_);
  }
}

bool CNotifyClient::HasSink() {
  CAutoLock lock(sinkLock_);
  return static_cast<bool>(sink_);
}

// Hands out a counted copy, so the sink is called without sinkLock_ and survives a ReleaseSink
// from another thread during the call.
platform::ComPtr<IOrbPIMDataStoreHandlerNotify> CNotifyClient::SinkForCall() {
  CAutoLock lock(sinkLock_);
  return sink_;
}

void CNotifyClient::MarkFinishing() {
  // Set before stopped_: a worker that saw stopped_ alone would drop the queued records and
  // release the sink.
  finishing_.store(true);
  stopped_.store(true);
  SetIdleTimeout(INFINITE);
}

void CNotifyClient::FinishQueued() {
  MarkFinishing();
  auto end = std::make_unique<OrbPIM_ITEM_NOTIFY>();
  end->kind = kEndOfRecords;
  // The end record queues behind the events already posted. If it cannot be posted, finished_ is
  // set here so that WaitForFinish does not sit out its time-out.
  if (SUCCEEDED(Post(end))) return;
  finishing_.store(false);
  SetEvent(finished_.get());
  RequestQuit();
}

bool CNotifyClient::WaitForFinish(DWORD timeout) {
  return WaitForSingleObject(finished_.get(), timeout) == WAIT_OBJECT_0;
}

void CNotifyClient::ResetForNewSync() {
  finishing_.store(false);
  stopped_.store(false);
  SetIdleTimeout(INFINITE);
  ResetProgress();
}

void CNotifyClient::RequestQuit() {
  if (HasThread()) SetEvent(QuitEvent());
}

void CNotifyClient::QuitWhenSinkless() {
  if (HasSink()) return;
  SetEvent(finished_.get());
  SetEvent(QuitEvent());
}

// Leaves stopped_ set, which tells a cancelled client from one that merely lost its sink through
// GiveUpSink.
void CNotifyClient::OnCancelled() {
  stopped_.store(true);
  SetIdleTimeout(INFINITE);
  ResetProgress();
  ReleaseSink();
}

void CNotifyClient::GiveUpSink() {
  SetIdleTimeout(INFINITE);
  ResetProgress();
  ReleaseSink();
}

HRESULT CNotifyClient::DeliverProgress(IOrbPIMDataStoreHandlerNotify* sink,
                                       const OrbPIM_ITEM_NOTIFY& rec) {
  DWORD value = rec.value;
  if (rec.status != lastState_.load()) {
    lastState_.store(rec.status);
    // A change of state always shows a little movement.
    if (value < 90 && lastPercent_.load() < 90) {
      ++value;
      lastPercent_.fetch_add(1);
    }
  }
  DWORD nextTimeout = kIdleStep;
  const DWORD shown = lastPercent_.load();
  // With 50 shown, a record of 40 is sent as 50 at the slower pace (47 < 50); with 45 shown it is
  // sent as 45 at the normal pace.
  if (value < shown) {
    // Never backwards; when the sender is far behind, the idle raise slows down.
    if (value + 7 < shown) nextTimeout = kIdleFarBehind;
    value = shown;
  } else {
    lastPercent_.store(value);
  }

  HRESULT hr = sink->NotifySyncState(rec.status, value, 0);
  // Tested before FAILED because this code is itself a failure; other failures go back to
  // ProcessTask, which releases the sink without setting stopped_.
  if (hr == ORB_E_CANCELLED) {
    OnCancelled();
    return S_OK;
  }
  if (FAILED(hr)) {
    SetIdleTimeout(INFINITE);
    ResetProgress();
    return hr;
  }
  // Above 80 the sender's own reports are close enough to the end; the idle raise keeps
  // whatever pace it had.
  if (value <= 80) {
    if (rec.status == kSyncStateFinished) {
      SetIdleTimeout(INFINITE);
      ReleaseSink();
    } else {
      SetIdleTimeout(nextTimeout);
    }
  }
  return S_OK;
}

HRESULT CNotifyClient::ProcessTask(Item record) {
  busy_.store(true);
  HRESULT hr = S_OK;
  // While finishing_ is set, records are still delivered up to the end record; stopped_ alone
  // discards them.
  if (record->kind == kEndOfRecords || (stopped_.load() && !finishing_.load())) {
    SetIdleTimeout(INFINITE);
    ReleaseSink();
  } else if (platform::ComPtr<IOrbPIMDataStoreHandlerNotify> sink = SinkForCall(); !sink) {
    SetIdleTimeout(INFINITE);
  } else {
    try {
      // The data is never sent along: clients read it through the data store handler.
      VARIANT empty;
      VariantInit(&empty);
      platform::Bstr luid(record->luid);
      platform::Bstr folder(record->folder);
      // For item and folder events, status carries the flags given to NotifyChange; for progress
      // it is the state.
      switch (record->kind) {
        case kNotifyProgress:
          hr = DeliverProgress(sink.get(), *record);
          break;
        case kNotifyAdded:
        case kNotifyFolderAdded:
          hr = sink->NotifyAddedItem(luid.get(), folder.get(), record->status, &empty);
          break;
        case kNotifyDeleted:
        case kNotifyFolderDeleted:
          hr = sink->NotifyDeletedItem(luid.get(), folder.get(), record->status, &empty);
          break;
        case kNotifyReplaced:
        case kNotifyFolderReplaced:
          hr = sink->NotifyReplacedItem(luid.get(), folder.get(), record->status, &empty);
          break;
        case kNotifyMoved:
        case kNotifyFolderMoved: {
          platform::Bstr source(record->sourceFolder);
          hr = sink->NotifyMovedItem(luid.get(), source.get(), folder.get(), record->status,
                                     &empty);
          break;
        }
        default:
          break;
      }
    } catch (...) {
      // A sink that throws is broken: it is forgotten without another call, not even a
      // Release.
      (void)sink.Detach();
      {
        CAutoLock lock(sinkLock_);
        (void)sink_.Detach();
      }
      SetIdleTimeout(INFINITE);
      hr = S_OK;
    }
    if (FAILED(hr)) {
      ReleaseSink();
      SetIdleTimeout(INFINITE);
    }
  }
  record.reset();
  QuitWhenSinkless();
  busy_.store(false);
  return S_OK;
}

HRESULT CNotifyClient::OnIdleTimeout() {
  busy_.store(true);
  platform::ComPtr<IOrbPIMDataStoreHandlerNotify> sink = SinkForCall();
  const DWORD shown = lastPercent_.load();
  // Another thread may have stopped the raise after the wait ran out, so the conditions are read
  // again. Nothing is raised before a percentage above 0 has been shown.
  if (!sink || stopped_.load() || shown == 0 || IdleTimeout() == INFINITE) {
    SetIdleTimeout(INFINITE);
  } else {
    DWORD percent = shown;
    if (shown < kIdleCeiling) {
      if (shown >= 93) {
        SetIdleTimeout(kIdleFrom93);
      } else if (shown >= 81) {
        SetIdleTimeout(kIdleFrom81);
      } else if (shown > 70) {
        SetIdleTimeout(kIdleAbove70);
      }
      // Small values climb faster: 5, 8, 11, then 12. The pace above follows the value before the
      // raise, so 80 becomes 81 at the kIdleAbove70 pace.
      percent += shown < 9 ? 3 : 1;
      lastPercent_.store(percent);
    } else {
      // At the ceiling the same percentage is sent again, which still lets the sink answer with a
      // cancellation.
      SetIdleTimeout(kIdleFrom93);
    }
    HRESULT hr = S_OK;
    try {
      hr = sink->NotifySyncState(lastState_.load(), percent, 0);
    } catch (...) {
      (void)sink.Detach();
      {
        CAutoLock lock(sinkLock_);
        (void)sink_.Detach();
      }
      SetIdleTimeout(INFINITE);
    }
    if (hr == ORB_E_CANCELLED) {
      OnCancelled();
    } else if (FAILED(hr)) {
      GiveUpSink();
    }
  }
  // Dropped first, so that a last Release has run before QuitWhenSinkless signals finished_.
  sink.reset();
  QuitWhenSinkless();
  busy_.store(false);
  return S_OK;
}

}  // namespace orbpim
