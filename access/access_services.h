// What the access handler uses from outside itself, passed in when it is made: where data
// store back-ends come from, the sync engine, the ConML synchronisations, the device
// capability service, the ConML request object, the user session and two items of product
// configuration. The class factory makes every access handler with DefaultAccessServices();
// tests pass their own stand-ins.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "access/backend_services.h"
#include "access/conml_transport.h"
#include "request_io.h"
#include "runtime/user_session.h"
#include "store/store_backend.h"
#include "syncengine/sync_engine.h"
#include "syncml/conf_server_help.h"

namespace orbpim {

// The sync engine library as the sync worker drives one SyncML run. Called by the sync
// worker only, one call at a time; Run blocks until the session is over, the engine calling
// the transport registered by StartListening on a thread of its own meanwhile.
class ISyncEngineCalls {
 public:
  virtual ~ISyncEngineCalls() = default;
  // Ordinal 10 with (10, 0). A failure ends the sync worker.
  virtual HRESULT Initialize() = 0;
  // Ordinal 13: an engine session for the phone in *session.
  virtual HRESULT CreateSession(std::u16string_view deviceId, std::u16string_view model,
                                std::u16string_view manufacturer, DWORD deviceLevel,
                                DWORD* session) = 0;
  // Registers `transport` for the packages of `session`: 0, or negative on failure.
  virtual LONG StartListening(SyncPackageNotify& transport, DWORD session) = 0;
  // Ordinal 15 with the values of the store's preparation.
  virtual HRESULT Run(DWORD session, const SyncMLRunValues& values) = 0;
  // Ordinal 17 (the datastore session; 0 is ignored), ordinal 14, ordinal 11 with 0.
  virtual void EndRun(DWORD datastore) = 0;
  virtual void Release(DWORD session) = 0;
  virtual void Shutdown() = 0;
};


// Product data about the maker's phones that the phone does not say about itself.
//
// Kept under HKEY_LOCAL_MACHINE "SOFTWARE\Tandemly\API\" (syncml/model_config.h gives the
// list format):
//   "RestrictedModels"        REG_SZ list: models that serve only the files and media store
//                             besides contacts, calendar and messages (with manufacturer
//                             "Kelto")
//   "BlockedCalendarVersion"  REG_SZ: the software version whose calendar must not be
//                             synchronised (empty: none)
// A value that is missing or not REG_SZ gives the built-in one.
struct AccessConfiguration {
  std::vector<std::u16string> restrictedModels;
  std::u16string blockedCalendarVersion;

  // Reads the values above; throws std::bad_alloc.
  static AccessConfiguration FromRegistry();
  // The built-in values.
  static AccessConfiguration BuiltIn();
};

// The manufacturer whose restricted models serve fewer stores. Used byte for byte.
inline constexpr char16_t kRestrictedManufacturer[] = u"Kelto";

struct AccessServices {
  // Makes the back-ends of the handed-out data store handlers; null: no handler can be
  // initialised (PIMGetDataStoreHandler answers ORB_E_OUT_OF_MEMORY).
  std::shared_ptr<IStoreBackendFactory> backends;
  // Null: every SyncML run fails with ORB_E_UNEXPECTED, which ends the worker.
  std::shared_ptr<ISyncEngineCalls> engine;
  // Null: every ConML run fails with ORB_E_UNEXPECTED.
  std::shared_ptr<IConnMLSynchronizer> connML;
  // How the device configuration reaches the capability service.
  ConfServerHelp::Hooks deviceConfiguration;
  // Makes ConML request objects for SyncML packages.
  RequestObjectFactory requestObjects;
  // The user session that finds the data folder; null: the process's (ProcessUserSession).
  // Must outlive the access handler.
  CUserSession* userSession = nullptr;
  AccessConfiguration configuration;
};

// The services of the shipped component: the sync engine library through CSyncEngine, the
// capability service and request object through the COM runtime, the process's user
// session, the configuration from the registry. Throws std::bad_alloc.
AccessServices DefaultAccessServices();

}  // namespace orbpim
