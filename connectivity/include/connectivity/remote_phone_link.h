// A phone in another process, reached over a Unix-domain socket with the framing of
// docs/phone-protocol.md (connectivity/phone_wire.h). The phone server (orbphone-server)
// listens; this end connects.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "connectivity/phone_link.h"
#include "connectivity/socket_channel.h"

namespace connectivity {

class ORB_CONN_API RemotePhoneLink final : public PhoneLink {
 public:
  // Connects to the phone server at `socketPath` (retrying while the server is not yet
  // listening, up to `timeoutMs` clock ms) and learns who the phone is. *out receives the
  // link. The failures of SocketChannel::Connect; CONN_E_FAILED when the server speaks
  // another protocol version; CONN_E_DISCONNECTED or CONN_E_TIMEOUT when it does not answer.
  static HRESULT Connect(const std::string& socketPath, DWORD timeoutMs,
                         std::shared_ptr<RemotePhoneLink>* out);

  RemotePhoneLink(const RemotePhoneLink&) = delete;
  RemotePhoneLink& operator=(const RemotePhoneLink&) = delete;
  ~RemotePhoneLink() override;

  PhoneIdentity Identity() const override;
  HRESULT Start(LinkLostHandler onLost) override;
  void Close() override;
  HRESULT Query(const CapabilityQuery& query, std::vector<std::u16string>* values) override;
  HRESULT OpenSession(DWORD mediaCode, DWORD connectFlags) override;
  HRESULT EndSession() override;
  PhoneAnswer Execute(const PhoneRequest& request) override;
  void Cancel(std::uint32_t commandId) override;

  // Sends a control message (UTF-8 JSON, docs/phone-protocol.md: fault injection and the
  // like) and gives the phone's answer text. S_OK or the phone's failure; the link's
  // failures as for Query.
  HRESULT Control(std::string_view json, std::string* reply);

 private:
  RemotePhoneLink() = default;

  struct Pending {
    std::uint32_t commandId = 0;  // a command's number, else 0
    bool done = false;
    bool cancelled = false;
    wire::Frame reply;
  };

  // Sends the frame `encode(id)` makes and waits up to `timeoutMs` for the reply of type
  // `replyType`. CONN_E_ABORTED when Cancel named `commandId` meanwhile.
  template <class Encode>
  HRESULT Call(Encode&& encode, wire::Type replyType, DWORD timeoutMs, std::uint32_t commandId,
               wire::Frame* reply);
  void ReadLoop();
  // Under lock_: no call is made any more; the loss handler, for the one caller that is to
  // run it (outside the lock), or empty when it ran already or the link was closed.
  LinkLostHandler MarkDead();

  SocketChannel channel_;
  PhoneIdentity identity_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::uint32_t, Pending*> pending_;
  std::uint32_t nextId_ = 1;
  bool dead_ = false;    // the socket closed or the peer broke the protocol
  bool closed_ = false;  // Close was called
  LinkLostHandler onLost_;
  std::thread reader_;
};

}  // namespace connectivity
