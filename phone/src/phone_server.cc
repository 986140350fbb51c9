#include "phone/phone_server.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

namespace phone {
namespace {

namespace wire = connectivity::wire;

// Runs the client's commands one after another on a thread of their own, so that the
// reading goes on (a cancel can reach a command that waits).
class CommandRunner {
 public:
  CommandRunner() : thread_([this] { Run(); }) {}
  ~CommandRunner() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
      wake_.notify_one();
    }
    thread_.join();
  }
  void Post(std::function<void()> job) {
    std::lock_guard<std::mutex> hold(lock_);
    jobs_.push_back(std::move(job));
    wake_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      hold.unlock();
      job();
      hold.lock();
    }
  }
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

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
  std::lock_guard<std::mutex> hold(lock_);
  if (current_ != nullptr) current_->Shutdown();
}

void PhoneServer::Serve() {
  while (!stop_) {
    connectivity::SocketChannel channel;
    const HRESULT hr = listener_.Accept(200, &channel);
    if (FAILED(hr)) return;
    if (hr != S_OK) continue;
    {
      std::lock_guard<std::mutex> hold(lock_);
      current_ = &channel;
      if (stop_) channel.Shutdown();
    }
    ServeClient(channel);
    std::lock_guard<std::mutex> hold(lock_);
    current_ = nullptr;
  }
}

void PhoneServer::ServeClient(connectivity::SocketChannel& channel) {
  // A drop fault closes the connection: the other end sees the phone go away.
  phone_->Start([&channel] { channel.Shutdown(); });
  {
    CommandRunner runner;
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
          wire::QueryReply m;
          m.code = phone_->Query(q, &m.values);
          Reply(channel, [&] { return wire::EncodeQueryReply(id, m); }, wire::Type::QueryReply, id);
          break;
        }
        case wire::Type::Open: {
          wire::OpenRequest m;
          if (!(ok = wire::DecodeOpen(frame.body, &m))) break;
          const HRESULT code = phone_->OpenSession(m.mediaCode, m.connectFlags);
          Reply(channel, [&] { return wire::EncodeCode(wire::Type::OpenReply, id, code); },
                wire::Type::OpenReply, id);
          break;
        }
        case wire::Type::EndSession: {
          if (!(ok = wire::DecodeEmpty(frame.body))) break;
          const HRESULT code = phone_->EndSession();
          Reply(channel, [&] { return wire::EncodeCode(wire::Type::EndSessionReply, id, code); },
                wire::Type::EndSessionReply, id);
          break;
        }
        case wire::Type::Command: {
          connectivity::PhoneRequest request;
          if (!(ok = wire::DecodeCommand(frame.body, &request))) break;
          runner.Post([this, &channel, id, request = std::move(request)] {
            const auto answer = phone_->Execute(request);
            Reply(channel,
                  [&] {
                    return wire::EncodeCommandReply(id,
                                                    {answer.code, answer.pieceSize, answer.bytes});
                  },
                  wire::Type::CommandReply, id);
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
          if (IsShutdown(json)) {
            stop_ = true;
            m.text = "{}";
          } else {
            m.code = phone_->Control(json, &m.text);
          }
          Reply(channel, [&] { return wire::EncodeControlReply(id, m); },
                wire::Type::ControlReply, id);
          if (stop_) channel.Shutdown();
          break;
        }
        default:
          ok = false;  // a reply from the client: it does not speak this protocol
          break;
      }
      if (!ok) break;
    }
    // The client is gone: a command still waiting ends, then the runner is joined.
    phone_->Close();
  }
}

}  // namespace phone
