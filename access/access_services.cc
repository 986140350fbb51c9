/*
 * Supplies the access handler's default surroundings: an adapter that drives the sync engine
 * library, the request object factory and the product configuration. The adapter forwards the
 * worker's calls to a CSyncEngine and converts strings on the way. Configuration values come from
 * the registry, with the built-in ones as fallback.
 */
#include "access_services.h"

#include <utility>

#include "orbpim/result_codes.h"
#include "platform/registry.h"
#include "syncml/model_config.h"
#include "syncml/sync_engine.h"

namespace orbpim {

namespace {

// Our own model codes and software version; the maker's lists are configured in the
// registry where they are known.
constexpr std::u16string_view kRestrictedModelsBuiltIn[] = {
    u"KT-510", u"KT-511", u"KT-520", u"KT-530", u"KT-531", u"KT-540", u"KT-550"};
constexpr char16_t kBlockedCalendarVersionBuiltIn[] = u"023.007";

// The engine library through its ordinal table, loaded at the first initialisation.
class LibrarySyncEngine final : public ISyncEngineCalls {
 public:
  HRESULT Initialize() override {
    // Loading must succeed before any entry point is used; its failure is returned as it is and
    // Initialize is skipped.
    if (HRESULT hr = engine_.Load(); FAILED(hr)) return hr;
    return engine_.Initialize();
  }
  HRESULT CreateSession(std::u16string_view deviceId, std::u16string_view model,
                        std::u16string_view manufacturer, DWORD deviceLevel,
                        DWORD* session) override {
    // A string_view need not end in a null character, but the engine takes C strings, so
    // terminated copies are made that live until the call returns.
    const std::u16string id(deviceId), m(model), f(manufacturer);
    return engine_.CreateSession(id.c_str(), m.c_str(), f.c_str(), deviceLevel, session);
  }
  // Registration goes through the transport object itself, not through engine_.
  LONG StartListening(SyncPackageNotify& transport, DWORD session) override {
    return transport.StartListeningPackageNotify(session);
  }
  HRESULT Run(DWORD session, const SyncMLRunValues& v) override {
    return engine_.Run(session, v.datastoreSession, v.lastSessionStatus, v.sessionCounter,
                       v.lastAnchor.c_str(), v.lastAnchorAgain.c_str(), v.storeFilePath.c_str());
  }
  void EndRun(DWORD datastore) override { engine_.EndRun(datastore); }
  void Release(DWORD session) override { engine_.Release(session); }
  void Shutdown() override { engine_.Shutdown(); }

 private:
  CSyncEngine engine_;
};

}  // namespace

AccessConfiguration AccessConfiguration::BuiltIn() {
  AccessConfiguration c;
  c.restrictedModels.assign(std::begin(kRestrictedModelsBuiltIn),
                            std::end(kRestrictedModelsBuiltIn));
  c.blockedCalendarVersion = kBlockedCalendarVersionBuiltIn;
  return c;
}

AccessConfiguration AccessConfiguration::FromRegistry() {
  AccessConfiguration c;
  c.restrictedModels = ConfiguredModelList(u"RestrictedModels", kRestrictedModelsBuiltIn);
  // The fallback applies only when the read gives no value. A string that is present but empty is
  // kept, which blocks no version.
  c.blockedCalendarVersion =
      platform::RegReadString(HKEY_LOCAL_MACHINE, kProductRegistryKey, u"BlockedCalendarVersion")
          .value_or(std::u16string(kBlockedCalendarVersionBuiltIn));
  return c;
}

// The back-ends and the ConML synchroniser stay null here. CreateAccessHandler fills them in; a
// handler made from these services alone cannot initialise a data store handler.
AccessServices DefaultAccessServices() {
  AccessServices s;
  s.engine = std::make_shared<LibrarySyncEngine>();
  s.requestObjects = DefaultRequestObjectFactory();
  s.configuration = AccessConfiguration::FromRegistry();
  return s;
}

}  // namespace orbpim
