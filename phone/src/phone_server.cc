#include "phone/phone_server.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/job_queue.h"

namespace phone {
namespace {

namespace wire = connectivity::wire;

// Sends a reply; a reply too large for a frame becomes a failure reply of `type`.
void Reply(connectivity::SocketChannel& channel, const std::function<std::vector<BYTE>()>& encode,
           wire::Type type, std::uint32_t id) {
  std::vector<BYTE> frame;
  try {
    frame = encode();
  } catch (...) {
    if (type == wire::Type::CommandReply)
      frame = wire::EncodeCommandReply(id, {connectivity::CONN_E_FAILED, 0, {}});
    else if (type == wire::Type::QueryReply)
      frame = wire::EncodeQueryReply(id, {connectivity::CONN_E_FAILED, {}});
    else
      frame = wire::EncodeCode(type, id, connectivity::CONN_E_FAILED);
  }
  channel.SendFrame(frame);
}

bool IsShutdown(const std::string& json) {
  try {
    const auto m = nlohmann::json::parse(json);
    return m.is_object() && m.size() == 1 && m.contains("shutdown") && m["shutdown"] == true;
  } catch (...) {
    return false;
  }
}

}  // namespace

HRESULT PhoneServer::Listen(const std::string& path) { return listener_.Listen(path); }

void PhoneServer::Stop() {
  stop_ = true;
  ShutdownClients();
}

void PhoneServer::ShutdownClients() {
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& client : clients_) client->channel.Shutdown();
}

void PhoneServer::Reap(bool all) {
  std::list<std::unique_ptr<Client>> ended;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      auto next = std::next(it);
      if (all || (*it)->done) ended.splice(ended.end(), clients_, it);
      it = next;
    }
  }
  // Joined outside the lock: a client's last job may still be shutting connections.
  for (const auto& client : ended) client->thread.join();
}

void PhoneServer::Arrive() {
  std::lock_guard<std::mutex> hold(attachLock_);
  // The phone going away (a drop fault) is seen by every client.
  if (attached_++ == 0) phone_->Start([this] { ShutdownClients(); });
}

void PhoneServer::Leave() {
  std::lock_guard<std::mutex> hold(attachLock_);
  if (--attached_ == 0) phone_->Close();
}

void PhoneServer::Serve() {
  while (!stop_) {
    Reap(false);
    auto client = std::make_unique<Client>();
    const HRESULT hr = listener_.Accept(200, &client->channel);
    if (FAILED(hr)) break;
    if (hr != S_OK) continue;
    std::lock_guard<std::mutex> hold(lock_);
    if (stop_) break;  // the new client is not served: it is closed as it goes
    Client* raw = client.get();
    clients_.push_back(std::move(client));
    raw->thread = std::thread([this, raw] { ServeClient(*raw); });
  }
  ShutdownClients();
  Reap(true);
}

void PhoneServer::ServeClient(Client& client) {
  connectivity::SocketChannel& channel = client.channel;
  Arrive();
  // What the client's jobs share with its reading loop.
  struct Shared {
    std::mutex lock;
    std::set<std::uint32_t> running;  // numbers of commands queued or running
    bool gone = false;                // the client left: queued work is of no use
  };
  auto shared = std::make_shared<Shared>();
  const auto stillWanted = [shared] {
    std::lock_guard<std::mutex> hold(shared->lock);
    return !shared->gone;
  };
  {
    // Commands run one after another, and the other questions likewise, each on a thread
    // of their own, so that the reading goes on: a cancel reaches a waiting command, a
    // query is answered while a command waits, a silent query holds up no command.
    platform::JobQueue commands;
    platform::JobQueue questions;
    wire::Frame frame;
    while (channel.ReadFrame(&frame) == connectivity::SocketChannel::ReadResult::Frame) {
      const std::uint32_t id = frame.id;
      bool ok = true;
      switch (frame.type) {
        case wire::Type::Hello: {
          std::uint32_t version;
          if (!(ok = wire::DecodeHello(frame.body, &version))) break;
          wire::HelloReply m;
          m.code = version == wire::kProtocolVersion ? S_OK : connectivity::CONN_E_FAILED;
          m.identity = phone_->Identity();
          Reply(channel, [&] { return wire::EncodeHelloReply(id, m); }, wire::Type::HelloReply, id);
          break;
        }
        case wire::Type::Query: {
          connectivity::CapabilityQuery q;
          if (!(ok = wire::DecodeQuery(frame.body, &q))) break;
          questions.Post([this, &channel, stillWanted, id, q = std::move(q)] {
            if (!stillWanted()) return;
            wire::QueryReply m;
            m.code = phone_->Query(q, &m.values);
            Reply(channel, [&] { return wire::EncodeQueryReply(id, m); },
                  wire::Type::QueryReply, id);
          });
          break;
        }
        case wire::Type::Open: {
          wire::OpenRequest m;
          if (!(ok = wire::DecodeOpen(frame.body, &m))) break;
          questions.Post([this, &channel, stillWanted, id, m] {
            if (!stillWanted()) return;
            const HRESULT code = phone_->OpenSession(m.mediaCode, m.connectFlags);
            Reply(channel, [&] { return wire::EncodeCode(wire::Type::OpenReply, id, code); },
                  wire::Type::OpenReply, id);
          });
          break;
        }
        case wire::Type::EndSession: {
          if (!(ok = wire::DecodeEmpty(frame.body))) break;
          questions.Post([this, &channel, stillWanted, id] {
            if (!stillWanted()) return;
            const HRESULT code = phone_->EndSession();
            Reply(channel,
                  [&] { return wire::EncodeCode(wire::Type::EndSessionReply, id, code); },
                  wire::Type::EndSessionReply, id);
          });
          break;
        }
        case wire::Type::Command: {
          connectivity::PhoneRequest request;
          if (!(ok = wire::DecodeCommand(frame.body, &request))) break;
          {
            std::lock_guard<std::mutex> hold(shared->lock);
            shared->running.insert(request.commandId);
          }
          commands.Post([this, &channel, shared, stillWanted, id,
                         request = std::move(request)] {
            if (stillWanted()) {
              const auto answer = phone_->Execute(request);
              Reply(channel,
                    [&] {
                      return wire::EncodeCommandReply(
                          id, {answer.code, answer.pieceSize, answer.bytes});
                    },
                    wire::Type::CommandReply, id);
            }
            std::lock_guard<std::mutex> hold(shared->lock);
            shared->running.erase(request.commandId);
          });
          break;
        }
        case wire::Type::Cancel: {
          std::uint32_t commandId;
          if (!(ok = wire::DecodeCancel(frame.body, &commandId))) break;
          phone_->Cancel(commandId);
          break;
        }
        case wire::Type::Control: {
          std::string json;
          if (!(ok = wire::DecodeControl(frame.body, &json))) break;
          wire::ControlReply m;
          const bool shutdown = IsShutdown(json);
          if (shutdown) {
            m.text = "{}";
          } else {
            m.code = phone_->Control(json, &m.text);
          }
          Reply(channel, [&] { return wire::EncodeControlReply(id, m); },
                wire::Type::ControlReply, id);
          // Only once the reply is out: stopping closes every connection, this one too.
          if (shutdown) {
            stop_ = true;
            channel.Shutdown();
          }
          break;
        }
        default:
          ok = false;  // a reply from the client: it does not speak this protocol
          break;
      }
      if (!ok) break;
    }
    // The client is gone (or dropped): its running command ends, what it queued is skipped,
    // and the last client to go closes the phone, which ends any wait of its own.
    channel.Shutdown();
    {
      std::lock_guard<std::mutex> hold(shared->lock);
      shared->gone = true;
      for (std::uint32_t commandId : shared->running) phone_->Cancel(commandId);
    }
    Leave();
  }  // the client's queues are joined here
  client.done = true;
}

}  // namespace phone
