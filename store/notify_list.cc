#include "store/notify_list.h"

#include <algorithm>
#include <new>
#include <utility>

#include "orbpim/raise.h"
#include "orbpim/result_codes.h"
#include "platform/clock.h"

namespace orbpim {
namespace {

std::unique_ptr<OrbPIM_ITEM_NOTIFY> ProgressRecord(DWORD state, DWORD value) {
  auto rec = std::make_unique<OrbPIM_ITEM_NOTIFY>();
  rec->kind = kNotifyProgress;
  rec->value = value;
  rec->status = state;
  return rec;
}

// Posts to a client; a record the client does not take is freed here.
void PostTo(CNotifyClient& client, std::unique_ptr<OrbPIM_ITEM_NOTIFY> rec) {
  client.Post(rec);
}

std::u16string DecimalText(LONGLONG v) {
  // Built by hand: the platform has no UTF-16 formatting and the value may be negative.
  unsigned long long magnitude =
      v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  std::u16string digits;
  do {
    digits.push_back(static_cast<char16_t>(u'0' + magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  if (v < 0) digits.push_back(u'-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace

CListOfNotifyClass::CListOfNotifyClass() { listLock_.Create(nullptr); }

CListOfNotifyClass::~CListOfNotifyClass() {
  SetCurrent(nullptr);
  for (ClientPtr& c : clients_) {
    c->ReleaseSink();
    c->Stop(kDestroyStopTimeout);
  }
  // Destroying a client waits for a thread that is still inside a sink call.
  clients_.clear();
  retired_.clear();
  listLock_.Close();
}

void CListOfNotifyClass::SetCurrent(CNotifyClient* client) {
  CAutoLock lock(progressLock_);
  currentClient_ = client;
}

CListOfNotifyClass::ClientPtr CListOfNotifyClass::MakeClient(IOrbPIMDataStoreHandlerNotify* sink) {
  ClientPtr client(new (std::nothrow) CNotifyClient());
  if (!client) return nullptr;
  client->SetSink(sink);
  if (FAILED(client->Start())) {
    client->ReleaseSink();
    return nullptr;
  }
  return client;
}

void CListOfNotifyClass::DropClient(ClientPtr client, DWORD timeout) {
  {
    CAutoLock lock(progressLock_);
    if (currentClient_ == client.get()) currentClient_ = nullptr;
  }
  client->ReleaseSink();
  if (client->Stop(timeout) == S_OK) return;  // deleted here
  // Still inside a sink call: deleting it now would wait for the client's code to return.
  retired_.push_back(std::move(client));
}

void CListOfNotifyClass::ReapRetired() {
  // A finishing client is not asked to stop before it has delivered what it holds.
  std::erase_if(retired_, [](const ClientPtr& c) {
    return (!c->IsFinishing() || c->WaitForFinish(0)) && c->Stop(0) == S_OK;
  });
}

HRESULT CListOfNotifyClass::StartSync(DWORD itemCount, bool normalSync,
                                      const std::vector<SinkPtr>& sinks,
                                      IOrbPIMDataStoreHandlerNotify* progressSink) {
  return Guard([&] {
    {
      CAutoLock lock(progressLock_);
      lastReportTick_.reset();
      progress_ = 0;
      currentClient_ = nullptr;
      if (itemCount < 11) {
        step_ = 1.0;
        slowStep_ = normalSync ? 2.0 : 1.0;
        limit_ = 70.0;
      } else {
        limit_ = itemCount < 25    ? 60.0
                 : itemCount < 50  ? 50.0
                 : itemCount < 100 ? 40.0
                 : itemCount < 200 ? 30.0
                 : itemCount < 500 ? 20.0
                                   : 10.0;
        step_ = (90.0 - limit_) / itemCount;
        slowStep_ = 1.0;
      }
    }

    // A lock that cannot be had (a holder that died with it) must not keep the clients of the
    // last synchronisation alive: the list is processed anyway.
    CMOSAAutoWait hold(&listLock_);
    hold.Wait(kStartLockTimeout);
    ReapRetired();

    std::vector<IOrbPIMDataStoreHandlerNotify*> pending;
    pending.reserve(sinks.size());
    for (const SinkPtr& s : sinks) {
      if (s) pending.push_back(s.get());
    }

    for (auto it = clients_.begin(); it != clients_.end();) {
      CNotifyClient& c = **it;
      if (!c.IsBusy()) {
        ClientPtr gone = std::move(*it);
        it = clients_.erase(it);
        DropClient(std::move(gone), kReplaceStopTimeout);
        continue;
      }
      // Busy: stopping it would wait for the client's own code. A client whose sink is still
      // advised carries on with the new synchronisation.
      auto match = std::find_if(pending.begin(), pending.end(),
                                [&](IOrbPIMDataStoreHandlerNotify* s) { return c.WasGivenSink(s); });
      if (match != pending.end() && c.HasSink()) {
        c.ResetForNewSync();
        if (*match == progressSink) SetCurrent(&c);
        pending.erase(match);
        ++it;
        continue;
      }
      // Its sink was unadvised or given up: it must not hear about this synchronisation. It
      // waits aside until its call returns.
      c.MarkStopped();
      ClientPtr gone = std::move(*it);
      it = clients_.erase(it);
      DropClient(std::move(gone), 0);
    }

    for (IOrbPIMDataStoreHandlerNotify* s : pending) {
      ClientPtr client = MakeClient(s);
      if (!client) continue;
      CNotifyClient* raw = client.get();
      clients_.push_back(std::move(client));
      if (s == progressSink) SetCurrent(raw);
    }
    return S_OK;
  });
}

HRESULT CListOfNotifyClass::NotifyProgress(DWORD state, DWORD value) {
  return Guard([&]() -> HRESULT {
    CAutoLock lock(progressLock_);
    CNotifyClient* client = currentClient_;
    if (client == nullptr) return S_OK;
    if (!client->HasSink()) return client->IsStopped() ? ORB_E_CANCELLED : S_OK;
    if (client->IsStopped()) return ORB_E_CANCELLED;

    if (state == kSyncStateFinished) {
      client->StopIdleRaise();
      progress_ = 100.0;
    } else if (progress_ < 99.0) {
      if (state == kSyncStateStepDone) {
        progress_ += step_;
      } else if (state == kSyncStateSlowPhase) {
        if (progress_ > 10.0) {
          if (progress_ >= limit_) {
            slowStep_ = 0.02;
          } else if (slowStep_ >= 0.05 && progress_ + 70 * slowStep_ > limit_) {
            slowStep_ /= 2;
          }
        }
        progress_ += slowStep_;
      } else {
        progress_ = static_cast<double>(value) > progress_ ? static_cast<double>(value)
                                                           : progress_ + 1.0;
      }
      progress_ = std::min(progress_, 99.0);
    }

    const DWORD now = GetTickCount();
    if (state != kSyncStateFinished && lastReportTick_ &&
        static_cast<DWORD>(now - *lastReportTick_) < kReportInterval)
      return S_OK;
    if (state == kSyncStateStepDone && progress_ < limit_) progress_ += 2.0;
    lastReportTick_ = now;
    PostTo(*client, ProgressRecord(state, static_cast<DWORD>(progress_)));
    return S_OK;
  });
}

HRESULT CListOfNotifyClass::NotifyChange(DWORD kind, DWORD flags, std::u16string_view luid,
                                         std::u16string_view sourceFolder,
                                         std::u16string_view folder, LONGLONG uid) {
  return Guard([&]() -> HRESULT {
    CMOSAAutoWait hold(&listLock_);
    HRESULT hr = hold.Wait(kChangeLockTimeout);
    if (FAILED(hr)) return hr;
    const std::u16string sentLuid = uid != 0 ? DecimalText(uid) : std::u16string(luid);
    for (ClientPtr& c : clients_) {
      if (!c->HasSink()) continue;
      auto rec = std::make_unique<OrbPIM_ITEM_NOTIFY>();
      rec->kind = kind;
      rec->status = flags;
      rec->luid = sentLuid;
      rec->sourceFolder = sourceFolder;
      rec->folder = folder;
      PostTo(*c, std::move(rec));
    }
    return S_OK;
  });
}

HRESULT CListOfNotifyClass::NotifyWaitingClient(IOrbPIMDataStoreHandlerNotify* sink,
                                                bool& created) {
  return Guard([&]() -> HRESULT {
    if (sink == nullptr) return ORB_E_POINTER;
    CMOSAAutoWait hold(&listLock_);
    if (FAILED(hold.Wait(kWaitingLockTimeout))) return ORB_E_NOT_FOUND;
    ReapRetired();

    auto it = std::find_if(clients_.begin(), clients_.end(),
                           [&](const ClientPtr& c) { return c->WasGivenSink(sink); });
    if (it != clients_.end()) {
      CNotifyClient& client = **it;
      if (!client.IsStopped()) {
        PostTo(client, ProgressRecord(kSyncStateProgress, 0));
        return S_OK;
      }
      if (created && !client.IsBusy()) {
        ClientPtr gone = std::move(*it);
        clients_.erase(it);
        DropClient(std::move(gone), kReplaceStopTimeout);
      } else if (created) {
        // Still inside a sink call; the caller asks again later.
        Sleep(1);
      }
      return ORB_E_CANCELLED;
    }
    // The client made for this caller is gone: it was cancelled and removed.
    if (created) return ORB_E_CANCELLED;
    ClientPtr client = MakeClient(sink);
    if (!client) return ORB_E_UNEXPECTED;
    CNotifyClient* raw = client.get();
    clients_.push_back(std::move(client));
    PostTo(*raw, ProgressRecord(kSyncStateProgress, 0));
    created = true;
    return S_OK;
  });
}

HRESULT CListOfNotifyClass::FinishNotifications() {
  return Guard([&] {
    {
      CAutoLock lock(progressLock_);
      if (currentClient_ != nullptr) currentClient_->MarkFinishing();
    }
    CMOSAAutoWait hold(&listLock_);
    hold.Wait(kFinishLockTimeout);
    // Every event queued so far still reaches its sink: each client ends once it has
    // delivered them. Asked first, the clients end side by side.
    for (ClientPtr& c : clients_) c->FinishQueued();
    std::vector<ClientPtr> all = std::move(clients_);
    clients_.clear();
    SetCurrent(nullptr);
    for (ClientPtr& c : all) {
      // A client still delivering after the limit keeps its sink until it has delivered
      // the rest, aside.
      if (!c->WaitForFinish(kFinishStopTimeout) || c->Stop(kFinishStopTimeout) != S_OK)
        retired_.push_back(std::move(c));
    }
    all.clear();
    ReapRetired();
    return S_OK;
  });
}

CListOfNotifyClass::ProgressModel CListOfNotifyClass::Progress() {
  CAutoLock lock(progressLock_);
  return ProgressModel{progress_, step_, slowStep_, limit_};
}

std::size_t CListOfNotifyClass::ClientCount() {
  CMOSAAutoWait hold(&listLock_);
  hold.Wait(kChangeLockTimeout);
  return clients_.size();
}

}  // namespace orbpim
