// One run of the client: the component loaded (and registered when its registration is
// missing or names another library), the access handler created through the COM runtime,
// the phone opened and attached. Everything is undone in reverse order when it goes.
#pragma once

#include <memory>
#include <string>

#include "OrbPIMAccess.h"
#include "client_data.h"
#include "connectivity/phone_link.h"
#include "platform/module.h"
#include "platform/owners.h"
#include "platform/sync.h"

namespace orbclient {

// Exit codes of the client.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoPhone = 3;     // the phone could not be opened or never came
inline constexpr int kExitCancelled = 4;   // the user cancelled (Ctrl-C)

// Reports a failure with what the platform knows of its cause (which file, what is wrong).
int Fail(const char* what, HRESULT hr);

std::string DefaultComponentPath();

// The user's own phone profiles: $XDG_CONFIG_HOME/orbpim/phones (else ~/.config/orbpim/phones).
std::string ConfiguredProfilesDirectory();
// The profile file a --phone word names: a path as it is; a bare name is looked up among the
// configured profiles first, then the shipped ones; empty: the shipped default.
std::string ProfilePath(const std::string& name);

// Registers (or unregisters) the component and the layer's classes as one change of the
// registry: another client started meanwhile sees all of it or none.
int ChangeRegistration(HMODULE component, bool doRegister);

// What the device capability service says of the attached phone.
struct DeviceInfo {
  std::string model;
  std::string manufacturer;
  std::string software;  // empty when the phone does not say
};

class ClientSession {
 public:
  ClientSession() = default;
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;
  // Detaches the phone, releases the access handler and the layer, unloads what it can.
  ~ClientSession();

  // Loads the component at `componentPath` and registers it when needed; prints what it
  // did unless `quiet`. kExitDone, or the exit code of the failure it reported.
  int LoadComponent(const std::string& componentPath, bool quiet);
  HMODULE component() const { return module_.get(); }

  // Creates the access handler, attaches the phone `phoneName` (a profile, a shipped
  // profile's name, or a phone server's socket; empty: the default profile), waits for the
  // handler to know it and prints the device (unless `quiet`). kExitDone, kExitNoPhone when
  // the phone cannot be opened, attached or is never announced, or kExitFailed.
  int Connect(const std::string& phoneName, bool quiet);

  IOrbPIMAccessHandler& handler() { return *handler_; }
  const std::u16string& deviceId() const { return deviceId_; }
  const DeviceInfo& device() const { return device_; }

 private:
  bool coInitialised_ = false;
  platform::Module module_;
  platform::ComPtr<IOrbPIMAccessHandler> handler_;
  std::shared_ptr<connectivity::PhoneLink> link_;
  // Held while a simulated phone of this process keeps its state in the data folder.
  NamedLock simulatedStateLock_;
  std::u16string deviceId_;
  DeviceInfo device_;
  bool attached_ = false;
};

}  // namespace orbclient
