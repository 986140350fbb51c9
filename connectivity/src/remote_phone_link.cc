#include "connectivity/remote_phone_link.h"

#include "platform/clock.h"

namespace connectivity {

HRESULT RemotePhoneLink::Connect(const std::string& socketPath, DWORD timeoutMs,
                                 std::shared_ptr<RemotePhoneLink>* out) {
  if (out == nullptr) return E_POINTER;
  out->reset();
  std::shared_ptr<RemotePhoneLink> link(new RemotePhoneLink);
  HRESULT hr = link->channel_.Connect(socketPath, timeoutMs);
  if (FAILED(hr)) return hr;
  link->reader_ = std::thread([raw = link.get()] { raw->ReadLoop(); });
  wire::Frame reply;
  hr = link->Call([](std::uint32_t id) { return wire::EncodeHello(id, wire::kProtocolVersion); },
                  wire::Type::HelloReply, kQueryTimeoutMs, 0, &reply);
  wire::HelloReply hello;
  if (SUCCEEDED(hr) && !wire::DecodeHelloReply(reply.body, &hello)) hr = CONN_E_BAD_ANSWER;
  if (SUCCEEDED(hr)) hr = hello.code;
  if (SUCCEEDED(hr) && hello.version != wire::kProtocolVersion) hr = CONN_E_FAILED;
  if (FAILED(hr)) {
    link->Close();
    return hr;
  }
  link->identity_ = std::move(hello.identity);
  *out = std::move(link);
  return S_OK;
}

RemotePhoneLink::~RemotePhoneLink() {
  Close();
  // The last owner may let go inside the loss handler, on the reader thread itself, which
  // then has nothing left to do but return.
  if (reader_.joinable()) reader_.detach();
}

PhoneIdentity RemotePhoneLink::Identity() const { return identity_; }

HRESULT RemotePhoneLink::Start(LinkLostHandler onLost) {
  std::lock_guard<std::mutex> hold(lock_);
  if (dead_ || closed_) return CONN_E_DISCONNECTED;
  onLost_ = std::move(onLost);
  return S_OK;
}

void RemotePhoneLink::Close() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    onLost_ = nullptr;
    changed_.notify_all();
  }
  channel_.Shutdown();
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

template <class Encode>
HRESULT RemotePhoneLink::Call(Encode&& encode, wire::Type replyType, DWORD timeoutMs,
                              std::uint32_t commandId, wire::Frame* reply) {
  Pending pending;
  pending.commandId = commandId;
  std::uint32_t id;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (dead_ || closed_) return CONN_E_DISCONNECTED;
    id = nextId_++;
    if (id == 0) id = nextId_++;
    pending_[id] = &pending;
  }
  std::vector<BYTE> frame;
  bool sent;
  try {
    frame = encode(id);
    sent = channel_.SendFrame(frame);
  } catch (...) {
    sent = false;
  }
  std::unique_lock<std::mutex> hold(lock_);
  HRESULT hr = S_OK;
  if (!sent) {
    hr = dead_ || closed_ || frame.empty() ? CONN_E_DISCONNECTED : CONN_E_FAILED;
  } else {
    const bool ended = changed_.wait_until(hold, platform::RealDeadlineAfter(timeoutMs), [&] {
      return pending.done || pending.cancelled || dead_ || closed_;
    });
    if (pending.done)
      hr = pending.reply.type == replyType ? S_OK : CONN_E_BAD_ANSWER;
    else if (pending.cancelled)
      hr = CONN_E_ABORTED;
    else if (!ended)
      hr = CONN_E_TIMEOUT;
    else
      hr = CONN_E_DISCONNECTED;
  }
  pending_.erase(id);
  if (SUCCEEDED(hr)) *reply = std::move(pending.reply);
  // A command may take its time (it has its own time-out and is cancelled), but a phone that
  // lets a question go unanswered has stopped listening: waiting out every later question
  // in turn would keep the caller for minutes. The link is gone from here on, and the loss
  // is reported before the caller hears of the time-out, so that what it asks next already
  // finds the phone gone.
  if (hr == CONN_E_TIMEOUT && commandId == 0) {
    LinkLostHandler onLost = MarkDead();
    hold.unlock();
    channel_.Shutdown();
    if (onLost) onLost();
  }
  return hr;
}

LinkLostHandler RemotePhoneLink::MarkDead() {
  dead_ = true;
  changed_.notify_all();
  LinkLostHandler onLost;
  if (!closed_) onLost.swap(onLost_);
  return onLost;
}

void RemotePhoneLink::ReadLoop() {
  for (;;) {
    wire::Frame frame;
    if (channel_.ReadFrame(&frame) != SocketChannel::ReadResult::Frame) break;
    // Only replies come this way; a phone that sends anything else is not to be trusted.
    if ((static_cast<std::uint8_t>(frame.type) & 0x80) == 0) break;
    std::lock_guard<std::mutex> hold(lock_);
    auto it = pending_.find(frame.id);
    if (it == pending_.end()) continue;  // a late reply to a call that gave up
    it->second->reply = std::move(frame);
    it->second->done = true;
    changed_.notify_all();
  }
  LinkLostHandler onLost;
  {
    std::lock_guard<std::mutex> hold(lock_);
    onLost = MarkDead();
  }
  channel_.Shutdown();
  if (onLost) onLost();
}

HRESULT RemotePhoneLink::Query(const CapabilityQuery& query, std::vector<std::u16string>* values) {
  if (values == nullptr) return E_POINTER;
  wire::Frame reply;
  HRESULT hr = Call([&](std::uint32_t id) { return wire::EncodeQuery(id, query); },
                    wire::Type::QueryReply, kQueryTimeoutMs, 0, &reply);
  if (FAILED(hr)) return hr;
  wire::QueryReply m;
  if (!wire::DecodeQueryReply(reply.body, &m)) return CONN_E_BAD_ANSWER;
  if (SUCCEEDED(m.code)) *values = std::move(m.values);
  return m.code;
}

HRESULT RemotePhoneLink::OpenSession(DWORD mediaCode, DWORD connectFlags) {
  wire::Frame reply;
  HRESULT hr = Call(
      [&](std::uint32_t id) { return wire::EncodeOpen(id, {mediaCode, connectFlags}); },
      wire::Type::OpenReply, kQueryTimeoutMs, 0, &reply);
  if (FAILED(hr)) return hr;
  HRESULT code;
  return wire::DecodeCode(reply.body, &code) ? code : CONN_E_BAD_ANSWER;
}

HRESULT RemotePhoneLink::EndSession() {
  wire::Frame reply;
  HRESULT hr = Call([](std::uint32_t id) { return wire::EncodeEmpty(wire::Type::EndSession, id); },
                    wire::Type::EndSessionReply, kQueryTimeoutMs, 0, &reply);
  if (FAILED(hr)) return hr;
  HRESULT code;
  return wire::DecodeCode(reply.body, &code) ? code : CONN_E_BAD_ANSWER;
}

PhoneAnswer RemotePhoneLink::Execute(const PhoneRequest& request) {
  PhoneAnswer answer;
  wire::Frame reply;
  answer.code = Call([&](std::uint32_t id) { return wire::EncodeCommand(id, request); },
                     wire::Type::CommandReply, request.timeoutMs, request.commandId, &reply);
  if (answer.code == CONN_E_TIMEOUT) Cancel(request.commandId);
  if (FAILED(answer.code)) return answer;
  wire::CommandReply m;
  if (!wire::DecodeCommandReply(reply.body, &m)) {
    answer.code = CONN_E_BAD_ANSWER;
    return answer;
  }
  answer.code = m.code;
  answer.pieceSize = m.pieceSize;
  answer.bytes = std::move(m.answer);
  return answer;
}

void RemotePhoneLink::Cancel(std::uint32_t commandId) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& [id, pending] : pending_) {
      if (pending->commandId == commandId) {
        pending->cancelled = true;
        changed_.notify_all();
      }
    }
  }
  // The phone stops working on it; its late reply, if any, is dropped by ReadLoop.
  try {
    channel_.SendFrame(wire::EncodeCancel(0, commandId));
  } catch (...) {
  }
}

HRESULT RemotePhoneLink::Control(std::string_view json, std::string* reply) {
  wire::Frame frame;
  HRESULT hr = Call([&](std::uint32_t id) { return wire::EncodeControl(id, json); },
                    wire::Type::ControlReply, kQueryTimeoutMs, 0, &frame);
  if (FAILED(hr)) return hr;
  wire::ControlReply m;
  if (!wire::DecodeControlReply(frame.body, &m)) return CONN_E_BAD_ANSWER;
  if (reply != nullptr) *reply = std::move(m.text);
  return m.code;
}

}  // namespace connectivity
