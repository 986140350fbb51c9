// Serves a simulated phone over a Unix-domain socket (docs/phone-protocol.md), so that the
// connectivity layer reaches it in another process through RemotePhoneLink.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "connectivity/socket_channel.h"
#include "phone/sim_phone.h"

namespace phone {

class PhoneServer {
 public:
  explicit PhoneServer(std::shared_ptr<SimPhone> phone) : phone_(std::move(phone)) {}
  PhoneServer(const PhoneServer&) = delete;
  PhoneServer& operator=(const PhoneServer&) = delete;
  // Serve must have returned (it joins every client's thread before it does).
  ~PhoneServer() = default;

  // Creates the socket (SocketListener::Listen's results).
  HRESULT Listen(const std::string& path);
  // Serves every client that connects, each on a thread of its own, until Stop or a
  // {"shutdown": true} control message; then closes every connection and returns once all
  // client threads have ended. Blocks. A client that breaks the protocol, or stalls inside
  // a frame for wire::kFrameStallMs, is dropped; the others go on. The phone is started
  // when the first client connects and closed when the last one goes (a running command
  // then ends); a drop fault ends every connection.
  void Serve();
  // Makes Serve return soon (it notices within about 200 clock ms). Any thread.
  void Stop();

 private:
  struct Client {
    connectivity::SocketChannel channel;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void ServeClient(Client& client);
  // The phone is attached while at least one client is connected.
  void Arrive();
  void Leave();
  // Shuts every client's connection (their threads then end).
  void ShutdownClients();
  // Joins the threads of the clients that have ended (all of them when `all`).
  void Reap(bool all);

  std::shared_ptr<SimPhone> phone_;
  connectivity::SocketListener listener_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::list<std::unique_ptr<Client>> clients_;  // guarded by lock_
  std::mutex attachLock_;                       // orders the phone's Start and Close
  std::size_t attached_ = 0;                    // guarded by attachLock_
};

}  // namespace phone
