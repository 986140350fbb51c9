// The phone's SyncML engine: libsynthesis playing the phone. In SyncML 1.2 the phone is the
// client: the PC's server-alerted notification starts a client session, each message the
// PC sends is fed to the engine, and the engine's next message is the phone's answer. In
// SyncML 1.0 and 1.1 the phone is the server: the PC's first message opens a server
// session. Items live in an ItemStore through the datastore plugin (plugin.h).
//
// Not thread-safe: one thread at a time calls Deliver and Collect (the phone runs one
// command at a time). The ItemStore may be used from other threads meanwhile.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "folder_server_session.h"
#include "folder_session.h"
#include "item_store.h"
#include "phone/profile.h"
#include "phone/syncml_settings.h"

namespace sysync {
class TEngineModuleBridge;
struct SessionType;
}

namespace phone::syncml {

class Engine {
 public:
  // The engine works on `stores` (which must outlive it). `stateDirectory` keeps the
  // engine's files across restarts (in its folder "syncml"); empty: a temporary folder that
  // goes with the object. The engine starts on Start or the first Deliver.
  Engine(const Profile& profile, PhoneStores& stores, const std::string& stateDirectory);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A package of the PC: a SyncML message ("application/vnd.syncml+xml" or "+wbxml") or,
  // for a 1.2 phone, the notification ("application/vnd.syncml.ds.notification"). The
  // engine's answer waits for Collect. S_OK; CONN_E_BAD_REQUEST for a package the phone
  // cannot take (a content type it does not speak, a notification whose digest fails, a
  // message no session waits for); CONN_E_FAILED when the engine fails (the session is
  // then over).
  HRESULT Deliver(std::span<const BYTE> package, std::string_view contentType);
  // The phone's waiting answer (moved out). CONN_E_NO_COMMAND when none waits.
  HRESULT Collect(std::vector<BYTE>* message);
  // True while a session runs.
  bool InSession() const { return session_ != nullptr || (folder_ && !folder_->Done()); }

  // Writes the engine's bookkeeping to the state folder (also done after every session).
  void SaveState();

  // Loads libsynthesis with the phone's configuration. S_OK, also when already started;
  // CONN_E_FAILED when it cannot be loaded.
  HRESULT Start();

 private:
  HRESULT StartClientSession(std::span<const BYTE> notification);
  // A notification for a store with folders starts the phone's own session for it (true);
  // false leaves the notification to libsynthesis.
  bool StartFolderSession(std::span<const BYTE> notification, HRESULT* hr);
  // Before 1.2: a PC's first message whose Alerts name (`alerted`) a store with folders
  // starts the phone's own server session for it (true); false leaves the message to
  // libsynthesis.
  bool StartFolderServerSession(const std::vector<std::string>& alerted);
  HRESULT Run(unsigned short step);
  void EndSession();
  HRESULT SetSessionContentType(std::string_view contentType);

  const SyncMLSettings settings_;
  const connectivity::PhoneIdentity identity_;
  std::string directory_;
  bool temporary_ = false;
  PhoneStores& stores_;
  ItemStore items_;
  // The session of a store with folders, when one runs (or ran last), in either role.
  std::unique_ptr<FolderExchange> folder_;
  int instance_ = 0;
  std::unique_ptr<sysync::TEngineModuleBridge> engine_;
  sysync::SessionType* session_ = nullptr;
  bool waitingForData_ = false;
  std::vector<BYTE> answer_;
  bool hasAnswer_ = false;
  unsigned sessions_ = 0;
};

}  // namespace phone::syncml
