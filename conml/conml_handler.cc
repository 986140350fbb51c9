/*
 * Runs device sync sessions between a transport and a store. A ConnMLSynchronizer builds a new
 * CConnMLHandler for each session, and the handler passes both ends to a SessionRun, which does
 * the work. A file sync takes the same route, except that the file handler starts the session
 * through a callback and supplies the store itself. ConnMLSessionObjects carries the COM factories
 * and the service domain into each session.
 */
#include "conml/conml_handler.h"

#include "connectivity/capability.h"
#include "connectivity/conml_request.h"
#include "orbpim/raise.h"
#include "platform/com.h"
#include "session_run.h"

namespace orbpim {
namespace {

// The shipped value of the online-service setting.
constexpr char16_t kOnlineServiceDomain[] = u"account.kelto.com";

class ConnMLSynchronizer final : public IConnMLSynchronizer {
 public:
  explicit ConnMLSynchronizer(ConnMLSessionObjects objects) : objects_(std::move(objects)) {}

  HRESULT RunStoreSession(DWORD deviceLevel, ConnMLPackageNotify& transport,
                          ConnMLCmdNotify* store, bool newMmsStore) override {
    return Guard([&] {
      CConnMLHandler session(deviceLevel, objects_);
      return session.Synchronize(&transport, store, newMmsStore);
    });
  }

  HRESULT RunFileSync(IFileSystemHandler& files, ConnMLPackageNotify& transport,
                      ConnMLCmdNotify* store, DWORD mediaCode, DWORD optionsHigh) override {
    return Guard([&] {
      // The media data store session is an ordinary session with the handler as its store.
      const IFileSystemHandler::MediaSession session = [&](ConnMLCmdNotify& asStore) {
        // The file sync call carries no device level, so its session runs with level 0 and
        // newMmsStore false.
        CConnMLHandler run(0, objects_);
        return run.Synchronize(&transport, &asStore, false);
      };
      // The callback holds references to this call's arguments, so it must not outlive the call.
      // optionsHigh moves to the upper word: 3 becomes 0x30000.
      return files.Synchronize(transport, store, mediaCode, optionsHigh << 16, session);
    });
  }

 private:
  const ConnMLSessionObjects objects_;
};

}  // namespace

ConnMLSessionObjects DefaultConnMLSessionObjects() {
  ConnMLSessionObjects objects;
  // COM must be initialised on the calling thread before either factory runs.
  objects.createRequest = [](IUnknown** out) {
    return CoCreateInstance(CLSID_ConmlRequest, nullptr, CLSCTX_SERVER, IID_IUnknown,
                            reinterpret_cast<void**>(out));
  };
  objects.createCapabilityService = [](IUnknown** out) {
    return CoCreateInstance(CLSID_DeviceCapabilityService, nullptr, CLSCTX_INPROC_SERVER,
                            IID_IUnknown, reinterpret_cast<void**>(out));
  };
  objects.onlineServiceDomain = kOnlineServiceDomain;
  return objects;
}

CConnMLHandler::CConnMLHandler(DWORD deviceLevel, ConnMLSessionObjects objects)
    : deviceLevel_(deviceLevel), objects_(std::move(objects)) {}

CConnMLHandler::~CConnMLHandler() = default;

HRESULT CConnMLHandler::Synchronize(ConnMLPackageNotify* transport, ConnMLCmdNotify* store,
                                    bool newMmsStore) {
  if (transport == nullptr || store == nullptr) return ORB_E_POINTER;
  const HRESULT hr = Guard([&] {
    conmlsession::SessionRun run(deviceLevel_, objects_, *transport, *store, newMmsStore,
                                 request_);
    const HRESULT result = run.Run();
    // The store type is kept even when Run returns a failure code.
    storeType_ = run.StoreType();
    return result;
  });
  // Released on success and failure alike, after the SessionRun that was given it is gone.
  request_.reset();
  return hr;
}

std::shared_ptr<IConnMLSynchronizer> MakeConnMLSynchronizer(ConnMLSessionObjects objects) {
  return std::make_shared<ConnMLSynchronizer>(std::move(objects));
}

}  // namespace orbpim
