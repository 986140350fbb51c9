// The simulated phone: answers what the component sends through the connectivity layer, as
// its profile describes, and shows the faults it is told to show.
//
// Requests are answered by request handlers, tried in the order of one explicit table
// (DefaultHandlers in handlers.cc): the first that claims a request answers it; a request
// nobody claims fails with CONN_E_NOT_SERVED. The ConML store commands ("SYNC: ..."), the
// SyncML side (operations 0x120 and 0x130) and the file requests plug in there as further
// handlers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connectivity/phone_link.h"
#include "phone/faults.h"
#include "phone/phone_stores.h"
#include "phone/profile.h"

namespace phone {

// What a handler may use of the phone.
struct PhoneContext {
  const Profile& profile;
  PhoneStores& stores;
};

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // The answer to `request`, or nullopt when the request is not this handler's. Runs on the
  // thread of the phone's Execute (one at a time per phone).
  virtual std::optional<connectivity::PhoneAnswer> Handle(
      const connectivity::PhoneRequest& request, PhoneContext& context) = 0;
};

// The built-in handlers, in the order they are tried.
std::vector<std::shared_ptr<RequestHandler>> DefaultHandlers();

class SimPhone final : public connectivity::PhoneLink {
 public:
  // A phone of `profile` with the default handlers; the profile's faults are armed.
  explicit SimPhone(Profile profile);
  // The phone of a profile file. E_INVALIDARG with a message in *error (may be null).
  static HRESULT FromFile(const std::string& path, std::shared_ptr<SimPhone>* out,
                          std::string* error);

  const Profile& profile() const { return profile_; }
  // The phone's stores (their items and change information); lives as long as the phone.
  PhoneStores& stores() { return *stores_; }
  FaultPlan& faults() { return faults_; }
  // Adds a handler in front of the others (a test's, or a later part of the phone).
  void AddHandler(std::shared_ptr<RequestHandler> handler);
  // Every command received so far, in order (faulted ones included).
  std::vector<connectivity::PhoneRequest> ReceivedCommands();
  // Capability queries received so far (faulted ones included).
  std::uint64_t QueryCount();

  // Control messages (UTF-8 JSON, docs/phone-protocol.md): {"inject": <fault rule>},
  // {"clearFaults": true}, {"commandCount": true}, {"queryCount": true}, {"change": ...}
  // (a store changed as the phone's user would), {"dump": <store>}, {"files": ...} (the file
  // tree changed as the phone's user would, or dumped). S_OK with a reply text;
  // E_INVALIDARG for a message it does not understand; a change the store refuses gives the
  // store's code (phone_stores.h) with a message.
  HRESULT Control(std::string_view json, std::string* reply);

  // Keeps the phone's stores (and the files peers wrote) in `directory`: loads the state
  // saved there, if any, and saves it after every command or control message that changed
  // it. Call before the phone is used. E_INVALIDARG with a message when the folder cannot
  // be made or its state does not fit this phone's stores.
  HRESULT KeepStateIn(const std::string& directory, std::string* error);
  // The folder given to KeepStateIn (empty when none): a peer's engine keeps its own files
  // there.
  const std::string& stateDirectory() const { return stateDirectory_; }

  // PhoneLink. Start may be called again after Close or a drop: the phone is back.
  connectivity::PhoneIdentity Identity() const override;
  HRESULT Start(connectivity::LinkLostHandler onLost) override;
  void Close() override;
  HRESULT Query(const connectivity::CapabilityQuery& query,
                std::vector<std::u16string>* values) override;
  HRESULT OpenSession(DWORD mediaCode, DWORD connectFlags) override;
  HRESULT EndSession() override;
  connectivity::PhoneAnswer Execute(const connectivity::PhoneRequest& request) override;
  void Cancel(std::uint32_t commandId) override;

 private:
  // Waits `ms` unless the command is cancelled or the phone closed first: S_OK when the
  // time passed, CONN_E_ABORTED or CONN_E_DISCONNECTED.
  HRESULT Delay(std::uint32_t commandId, DWORD ms);
  HRESULT Usable();
  // What a fault does to an open or a query (one without a command to cancel): waits its
  // delay, drops the phone or fails; S_OK when the request is to be answered.
  HRESULT ShowFault(const FaultAction& fault);
  void Finished(std::uint32_t commandId);
  // Saves the stores when they changed since the last save and a state folder is kept.
  void SaveStateIfChanged();
  void Drop();
  connectivity::PhoneAnswer Dispatch(const connectivity::PhoneRequest& request);

  const Profile profile_;
  const std::unique_ptr<PhoneStores> stores_;
  FaultPlan faults_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool started_ = false;
  bool closed_ = false;
  connectivity::LinkLostHandler onLost_;
  std::set<std::uint32_t> running_;
  std::set<std::uint32_t> cancelled_;
  std::vector<connectivity::PhoneRequest> received_;
  std::uint64_t queries_ = 0;
  std::vector<std::shared_ptr<RequestHandler>> handlers_;
  std::string stateDirectory_;        // set before use
  std::atomic<bool> storesChanged_{false};
  std::mutex saveLock_;               // one save at a time; taken after no other lock
};

}  // namespace phone
