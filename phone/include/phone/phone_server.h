// Serves a simulated phone over a Unix-domain socket (docs/phone-protocol.md), so that the
// connectivity layer reaches it in another process through RemotePhoneLink.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "connectivity/socket_channel.h"
#include "phone/sim_phone.h"

namespace phone {

class PhoneServer {
 public:
  explicit PhoneServer(std::shared_ptr<SimPhone> phone) : phone_(std::move(phone)) {}
  PhoneServer(const PhoneServer&) = delete;
  PhoneServer& operator=(const PhoneServer&) = delete;

  // Creates the socket (SocketListener::Listen's results).
  HRESULT Listen(const std::string& path);
  // Serves one client at a time, one after another, until Stop or a {"shutdown": true}
  // control message. Blocks. A client that breaks the protocol is dropped; the next may
  // connect. While a client is served, the phone is started; when it goes, the phone is
  // closed (a running command ends).
  void Serve();
  // Makes Serve return soon (it notices within about 200 clock ms). Any thread.
  void Stop();

 private:
  void ServeClient(connectivity::SocketChannel& channel);

  std::shared_ptr<SimPhone> phone_;
  connectivity::SocketListener listener_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  connectivity::SocketChannel* current_ = nullptr;  // the client being served, for Stop
};

}  // namespace phone
