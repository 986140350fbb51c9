// The session's flow per role, its messages in and out, and the checks a peer's message
// passes before anything of it is applied. The commands themselves: syncml_commands.cc.
#include "syncml_session.h"

#include <string_view>

#include "platform/heap.h"
#include "platform/owners.h"
#include "syncengine/notification.h"
#include "syncengine/syncml_errors.h"
#include "syncml_text.h"

namespace syncengine {

using namespace syncml;

namespace {

// A message that begins with markup (or a byte-order mark or blank before it) is XML; the
// WBXML header begins with its version byte.
Encoding EncodingOf(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    if (b == ' ' || b == '\t' || b == '\r' || b == '\n') continue;
    return (b == '<' || b == 0xEF) ? Encoding::kXml : Encoding::kWbxml;
  }
  return Encoding::kWbxml;
}

bool IsDataSyncAlert(std::uint32_t code) { return code != kAlertNextMessage; }

}  // namespace

SyncMLSession::SyncMLSession(SyncMLOptions options) : options_(std::move(options)) {}

HRESULT SyncMLSession::Run(SyncRunContext& context) {
  context_ = &context;
  const DatastoreInfo& ds = context.Datastore();
  server_ = ds.syncMLVersion == 4;
  version_ = ds.syncMLVersion == 1 ? Version::k10
             : ds.syncMLVersion == 2 ? Version::k11
                                     : Version::k12;
  encoding_ = options_.firstEncoding;
  localUri_ = ToUtf8(ds.serverId);
  peerUri_ = ToUtf8(context.Session().deviceId);
  localStore_ = ToUtf8(ds.sourceRef);
  peerStore_ = ToUtf8(ds.database);
  HRESULT hr = server_ ? RunServer() : RunClient();
  if (SUCCEEDED(hr)) {
    context_->Commands().OnSessionStatistics(addsReceived_, replacesReceived_, deletesReceived_,
                                            addsSent_, replacesSent_, deletesSent_, failures_);
  }
  return hr;
}

// ---------------------------------------------------------------------------------------
// The two roles.

HRESULT SyncMLSession::RunServer() {
  const RunArguments& args = context_->Arguments();
  // The notification makes the phone open its client session; its content type is the
  // component's to set on the transport.
  Notification notification;
  notification.uiMode = UiMode::kBackground;
  notification.initiator = Initiator::kServer;
  notification.sessionId = static_cast<std::uint16_t>(args.sessionCounter + 1);
  notification.serverId = localUri_;
  // Always two-way: the phone's own Alert then says whether its anchors allow it, and a
  // slow sync the store demands is answered 508 to that Alert.
  notification.syncs.push_back(NotificationSync{206, 0, localStore_});
  std::vector<std::uint8_t> package;
  HRESULT hr = EncodeNotification(notification, options_.notificationPassword,
                                  options_.notificationNonce, package);
  if (FAILED(hr)) return hr;
  hr = context_->Packages().SendPackage(static_cast<DWORD>(package.size()), package.data(), 0);
  if (FAILED(hr)) return hr;

  // Package 1: the phone's Alert and device information; package 2: our answer.
  if (FAILED(hr = ReceivePackage(Phase::kInit))) return hr;
  if (!alerted_) return SYNCML_E_OUT_OF_ORDER;
  if (FAILED(hr = SendPackage({OurAlert(syncType_)}, false, false, Phase::kInit))) return hr;
  // Package 3: the phone's changes; package 4: our statuses and our changes.
  if (FAILED(hr = ReceivePackage(Phase::kPeerSync))) return hr;
  if (FAILED(hr = SendPackage({}, true, false, Phase::kResults))) return hr;
  // Package 5: the phone's statuses and its Map; package 6 closes the session.
  if (FAILED(hr = ReceivePackage(Phase::kResults))) return hr;
  // Changes the store queues while the Map is applied (children it held back until their
  // folder was mapped) stay unsent: the Map ends the phone's part of the session, and a
  // phone refuses a Sync after it (libsynthesis ends its session with 400). The store
  // completes them at the end of the session as still pending; they travel in the next run,
  // under the folder's LUID.
  return SendPackage({}, false, true, Phase::kMapStatus);
}

HRESULT SyncMLSession::RunClient() {
  const RunArguments& args = context_->Arguments();
  sessionId_ = std::to_string(args.sessionCounter + 1);
  syncType_ = args.lastStatus == kAlertSlowSync || args.lastAnchor.empty() ? kAlertSlowSync
                                                                          : kAlertTwoWay;
  // Package 1: our Alert and device information (and a request for the phone's on a slow
  // sync); package 2: the phone's answer with its Alert.
  std::vector<Command> first{OurAlert(syncType_)};
  DevInfCommand put;
  HRESULT hr = OurDevInf(DevInfCommandKind::kPut, put);
  if (FAILED(hr)) return hr;
  first.emplace_back(std::move(put));
  if (syncType_ == kAlertSlowSync) {
    DevInfCommand get;
    get.kind = DevInfCommandKind::kGet;
    get.meta = Meta{};
    get.meta->type = kDevInfXmlType;
    Item target;
    target.targetUri = DevInfUri(version_);
    get.items.push_back(std::move(target));
    first.emplace_back(std::move(get));
  }
  if (FAILED(hr = SendPackage(std::move(first), false, false, Phase::kInit))) return hr;
  if (FAILED(hr = ReceivePackage(Phase::kInit))) return hr;
  if (!alerted_) return SYNCML_E_OUT_OF_ORDER;
  // Package 3: our changes; package 4: their statuses and the phone's changes.
  if (FAILED(hr = SendPackage({}, true, false, Phase::kPeerSync))) return hr;
  if (FAILED(hr = ReceivePackage(Phase::kPeerSync))) return hr;
  // Changes the store queues while the statuses are applied (children it held back until
  // their folder had the phone's LUID) stay unsent: the phone's package 4 was final, and it
  // refuses a Sync after it (libsynthesis answers 403). They travel in the next run.
  // Package 5: statuses and the Map of the phone's adds, the last we send.
  std::vector<Command> last;
  if (!ourMap_.empty()) {
    Map map;
    map.targetUri = peerStore_;
    map.sourceUri = localStore_;
    map.items = std::move(ourMap_);
    last.emplace_back(std::move(map));
  }
  if (FAILED(hr = SendPackage(std::move(last), false, true, Phase::kMapStatus))) return hr;
  // Package 6: the phone's statuses for it. The phone may close the connection after our
  // final package instead; that is not a failure, but a message that comes must be sound.
  Message answer;
  hr = Receive(Phase::kMapStatus, answer);
  if (hr == SYNCML_E_TRUNCATED || (FAILED(hr) && !IsSyncMLMessageFailure(hr))) return S_OK;
  if (FAILED(hr)) return hr;
  return Apply(answer);
}

// ---------------------------------------------------------------------------------------
// Packages and messages.

HRESULT SyncMLSession::ReceivePackage(Phase phase) {
  for (;;) {
    Message message;
    HRESULT hr = Receive(phase, message);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = Apply(message))) return hr;
    if (message.final) return S_OK;
    // More of the peer's package follows: answer this message and ask for the next.
    Message reply = NewMessage();
    reply.body.emplace_back(NextMessageAlert());
    if (FAILED(hr = Transmit(reply, false))) return hr;
  }
}

HRESULT SyncMLSession::SendPackage(std::vector<Command> commands, bool withSync,
                                   bool lastOfSession, Phase answerPhase) {
  bool complete = !withSync;
  for (bool first = true;; first = false) {
    Message message = NewMessage();
    if (first) {
      for (Command& c : commands) message.body.push_back(std::move(c));
      for (Command& c : pendingResults_) message.body.push_back(std::move(c));
      pendingResults_.clear();
    }
    NumberCommands(message);
    if (withSync) {
      const std::size_t limit = peerMaxMsgSize_.value_or(kMaxDecodedMessageSize);
      HRESULT hr = FillSync(message, static_cast<std::size_t>(std::min<std::uint64_t>(
                                         limit, kMaxDecodedMessageSize)),
                            complete);
      if (FAILED(hr)) return hr;
    }
    message.final = complete;
    HRESULT hr = Transmit(message, lastOfSession && complete);
    if (FAILED(hr)) return hr;
    if (complete) return S_OK;
    // The peer answers a message that is not the last of our package with its statuses
    // and Alert 222 before we send the next one.
    Message answer;
    if (FAILED(hr = Receive(answerPhase, answer))) return hr;
    if (FAILED(hr = Apply(answer))) return hr;
  }
}

Message SyncMLSession::NewMessage() {
  Message message;
  message.header.version = version_;
  message.header.sessionId = sessionId_;
  message.header.msgId = ++ourMsgId_;
  message.header.targetUri = peerUri_;
  message.header.sourceUri = localUri_;
  message.header.maxMsgSize = options_.maxMsgSize;
  if (version_ != Version::k10) message.header.maxObjSize = options_.maxObjSize;
  nextCmdId_ = 1;
  // Statuses for the peer's last message lead the body.
  for (Status& status : replies_) {
    status.cmdId = nextCmdId_++;
    message.body.emplace_back(std::move(status));
  }
  replies_.clear();
  return message;
}

HRESULT SyncMLSession::Transmit(Message& message, bool lastOfSession) {
  NumberCommands(message);
  std::vector<std::uint8_t> bytes;
  HRESULT hr = EncodeMessage(message, encoding_, bytes);
  if (FAILED(hr)) return hr;
  if (peerMaxMsgSize_ && bytes.size() > *peerMaxMsgSize_) return SYNCML_E_TOO_LARGE;
  Remember(message);
  return context_->Packages().SendPackage(static_cast<DWORD>(bytes.size()), bytes.data(),
                                          lastOfSession ? 1 : 0);
}

void SyncMLSession::Remember(const Message& message) {
  for (const Command& command : message.body) {
    SentCommand sent;
    std::uint32_t cmdId = 0;
    if (auto* a = std::get_if<Alert>(&command)) {
      sent.kind = a->code == kAlertNextMessage ? SentKind::kOther : SentKind::kAlert;
      cmdId = a->cmdId;
    } else if (auto* d = std::get_if<DevInfCommand>(&command)) {
      sent.kind = d->kind == DevInfCommandKind::kPut   ? SentKind::kPut
                  : d->kind == DevInfCommandKind::kGet ? SentKind::kGet
                                                       : SentKind::kResults;
      cmdId = d->cmdId;
    } else if (auto* s = std::get_if<Sync>(&command)) {
      sent.kind = SentKind::kSync;  // its changes were recorded when they were filled in
      cmdId = s->cmdId;
    } else if (auto* m = std::get_if<Map>(&command)) {
      sent.kind = SentKind::kMap;
      cmdId = m->cmdId;
    } else {
      continue;  // no status answers a status
    }
    sent_.emplace(std::make_pair(message.header.msgId, cmdId), std::move(sent));
  }
}

HRESULT SyncMLSession::Receive(Phase phase, Message& message) {
  DWORD length = 0;
  BYTE* raw = nullptr;
  HRESULT hr = context_->Packages().ReceivePackage(&length, &raw);
  platform::HeapBlock owned(raw);
  if (FAILED(hr)) return hr;
  if (raw == nullptr || length == 0) return SYNCML_E_TRUNCATED;
  const std::span<const std::uint8_t> bytes(raw, length);
  const Encoding encoding = EncodingOf(bytes);
  if (FAILED(hr = DecodeMessage(bytes, encoding, message))) return hr;
  if (FAILED(hr = Check(message, phase))) {
    message = Message{};
    return hr;
  }
  encoding_ = encoding;
  if (server_ && peerMsgId_ == 0) {
    // As the server we answer under the names the phone's first message used: its own
    // device URI and the URI it calls us by.
    if (!message.header.sourceUri.empty()) peerUri_ = message.header.sourceUri;
    if (!message.header.targetUri.empty()) localUri_ = message.header.targetUri;
  }
  peerMsgId_ = message.header.msgId;
  if (sessionId_.empty()) sessionId_ = message.header.sessionId;
  if (message.header.maxMsgSize) peerMaxMsgSize_ = message.header.maxMsgSize;
  return S_OK;
}

HRESULT SyncMLSession::Check(const Message& message, Phase phase) const {
  const Header& header = message.header;
  if (header.version != version_) return SYNCML_E_VERSION;
  if (header.sessionId.empty() || (!sessionId_.empty() && header.sessionId != sessionId_))
    return SYNCML_E_OUT_OF_ORDER;
  if (header.msgId != peerMsgId_ + 1) return SYNCML_E_OUT_OF_ORDER;
  // A chunked item of the peer must go on in its next change.
  bool chunkOpen = incoming_.has_value();
  std::string chunkLuid = chunkOpen ? incoming_->luid : std::string();
  for (const Command& command : message.body) {
    if (auto* status = std::get_if<Status>(&command)) {
      if (status->msgRef == 0 || status->msgRef > ourMsgId_) return SYNCML_E_OUT_OF_ORDER;
      if (status->cmdRef == 0) {
        if (status->cmd != "SyncHdr") return SYNCML_E_OUT_OF_ORDER;
      } else if (sent_.count({status->msgRef, status->cmdRef}) == 0) {
        return SYNCML_E_OUT_OF_ORDER;
      }
    } else if (auto* alert = std::get_if<Alert>(&command)) {
      if (IsDataSyncAlert(alert->code) && phase != Phase::kInit) return SYNCML_E_OUT_OF_ORDER;
    } else if (auto* devinf = std::get_if<DevInfCommand>(&command)) {
      if (phase != Phase::kInit) return SYNCML_E_OUT_OF_ORDER;
      if (devinf->kind == DevInfCommandKind::kResults) {
        auto it = sent_.find({devinf->msgRef, devinf->cmdRef});
        if (it == sent_.end() || it->second.kind != SentKind::kGet) return SYNCML_E_OUT_OF_ORDER;
      }
    } else if (auto* sync = std::get_if<Sync>(&command)) {
      if (phase != Phase::kPeerSync || !alerted_) return SYNCML_E_OUT_OF_ORDER;
      for (const Change& change : sync->changes) {
        for (const Item& item : change.items) {
          const std::string luid = server_ ? FirstOf(item.sourceUri, item.targetUri)
                                           : FirstOf(item.targetUri, item.sourceUri);
          if (chunkOpen && luid != chunkLuid) return SYNCML_E_OUT_OF_ORDER;
          chunkOpen = item.moreData;
          chunkLuid = luid;
          if (item.moreData && change.kind != syncml::ChangeKind::kAdd &&
              change.kind != syncml::ChangeKind::kReplace)
            return SYNCML_E_OUT_OF_ORDER;
        }
      }
    } else if (std::holds_alternative<Map>(command)) {
      if (!server_ || phase != Phase::kResults) return SYNCML_E_OUT_OF_ORDER;
    }
  }
  // A chunk must not end the peer's package.
  if (chunkOpen && message.final) return SYNCML_E_OUT_OF_ORDER;
  return S_OK;
}

}  // namespace syncengine
