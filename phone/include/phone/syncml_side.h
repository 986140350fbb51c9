// The simulated phone's SyncML side: a request handler that gives the PC's SyncML packages
// (operation 0x120, "send a package") to the phone's SyncML engine and answers a receive
// (0x130) with the engine's next message. The engine is libsynthesis (library
// orbphone_syncml); a program that runs it is linked with ENABLE_EXPORTS so that the engine
// finds the phone's datastore plugin, and it writes "SYSYNC" lines to standard error.
//
// A phone without a "syncml" entry in its profile does not claim the operations. The items
// are the phone's stores (PhoneContext::stores), which its ConML side serves too.
#pragma once

#include <atomic>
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
  // `stateDirectory` (the phone's, SimPhone::stateDirectory) keeps the engine's files
  // across restarts; empty: they live as long as the object.
  explicit SyncMLSide(std::string stateDirectory = {});
  ~SyncMLSide() override;

  std::optional<connectivity::PhoneAnswer> Handle(const connectivity::PhoneRequest& request,
                                                  PhoneContext& context) override;

  // Loads the phone's SyncML engine now, as a phone has it running before anyone
  // synchronises with it; without this call it loads on the first package, whose answer then
  // waits for it (libsynthesis reads its configuration and builds every time zone libical
  // knows). S_OK, also for a phone without SyncML; CONN_E_FAILED when the engine cannot be
  // loaded (the first package tries again).
  HRESULT StartEngine(SimPhone& phone);

  // Clock milliseconds the phone has spent on packages so far (its engine's work, which the
  // PC waits for): lets a measurement of the PC's side leave the simulated phone out.
  ULONGLONG BusyMilliseconds() const { return busy_.load(); }

 private:
  syncml::Engine* EngineFor(PhoneContext& context);

  const std::string stateDirectory_;
  // The engine takes one package at a time; a server's clients may send at once.
  std::mutex lock_;
  std::unique_ptr<syncml::Engine> engine_;  // guarded by lock_
  std::atomic<ULONGLONG> busy_{0};
};

}  // namespace phone
