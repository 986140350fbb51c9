// The simulated phone's SyncML side: a request handler that gives the PC's SyncML packages
// (operation 0x120, "send a package") to the phone's SyncML engine and answers a receive
// (0x130) with the engine's next message. The engine is libsynthesis (library
// orbphone_syncml); a program that runs it is linked with ENABLE_EXPORTS so that the engine
// finds the phone's datastore plugin, and it writes "SYSYNC" lines to standard error.
//
// A phone without a "syncml" entry in its profile does not claim the operations.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "phone/sim_phone.h"

namespace phone {

namespace syncml {
class Engine;
}

class SyncMLSide final : public RequestHandler {
 public:
  // `stateDirectory` keeps the engine's files and the phone's SyncML items across
  // restarts; empty: they live as long as the object.
  explicit SyncMLSide(std::string stateDirectory = {});
  ~SyncMLSide() override;

  std::optional<connectivity::PhoneAnswer> Handle(const connectivity::PhoneRequest& request,
                                                  PhoneContext& context) override;

  // The phone's user at work between synchronisations (any thread). The side must have
  // met its profile first (a request, or Attach). A store is named by its SyncML name.
  void Attach(const Profile& profile);
  // The new item's LUID; empty for an unknown store.
  std::string UserAdd(const std::string& store, std::string data);
  bool UserReplace(const std::string& store, const std::string& luid, std::string data);
  bool UserDelete(const std::string& store, const std::string& luid);
  // LUID -> data of every item of a store.
  std::map<std::string, std::string> Items(const std::string& store);

 private:
  syncml::Engine* EngineFor(const Profile& profile);

  const std::string stateDirectory_;
  std::mutex lock_;                         // guards the creation of engine_
  std::unique_ptr<syncml::Engine> engine_;
  // The engine takes one package at a time; a server's clients may send at once. Taken
  // before lock_ when both are.
  std::mutex engineLock_;
};

}  // namespace phone
