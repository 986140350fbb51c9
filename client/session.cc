#include "session.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "client_data.h"
#include "connectivity/capability.h"
#include "connectivity/conml_request.h"
#include "connectivity/layer.h"
#include "connectivity/remote_phone_link.h"
#include "phone/sim_phone.h"
#if ORB_CLIENT_PHONE_SYNCML
#include "phone/syncml_side.h"
#endif
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "safe_names.h"

namespace orbclient {
namespace {

// How long the client waits for the layer to announce the phone, in clock ms.
constexpr DWORD kAnnounceWait = 10000;
// How long it waits for a phone server to listen.
constexpr DWORD kServerWait = 10000;
// How long a run waits for another run's simulated phone of the same profile, in clock ms.
constexpr DWORD kSimulatedPhoneWait = 120000;
// What an access handler answers for a store while it knows no phone yet.
constexpr HRESULT kNoDevice = orbpim::ORB_E_INVALID_ARGUMENT;

// Whether the registry names `library` as the in-process server of every class of `classes`.
bool Serves(std::initializer_list<CLSID> classes, const std::optional<std::string>& library) {
  if (!library) return false;
  const std::u16string path = platform::Utf8ToUtf16(*library);
  for (const CLSID& clsid : classes) {
    auto server = platform::RegReadString(
        HKEY_CLASSES_ROOT, u"CLSID\\" + platform::GuidToString(clsid) + u"\\InprocServer32", u"");
    if (server != path) return false;
  }
  return true;
}

// The connectivity layer is the library this client is linked with.
std::optional<std::string> LayerPath() {
  HMODULE layer = GetModuleHandleFromAddress(
      reinterpret_cast<const void*>(&connectivity::RegisterLayerClasses));
  return layer != nullptr ? platform::ModuleFilePathUtf8(layer) : std::nullopt;
}

// Whether the registration this client relies on is in place and names these libraries, as
// the component writes its own path.
bool IsRegistered(HMODULE component) {
  CLSID byProgId{};
  return SUCCEEDED(CLSIDFromProgID(kProgIdAccessHandler, &byProgId)) &&
         byProgId == CLSID_OrbPIMAccessHandler &&
         Serves({CLSID_OrbPIMAccessHandler, CLSID_OrbPIMDataStoreHandler, CLSID_OrbPIMDataItem},
                platform::ModuleFilePathUtf8(component)) &&
         Serves({CLSID_DeviceCapabilityService, CLSID_ConmlRequest, CLSID_MetadataDecoder},
                LayerPath());
}

// The phone named on the command line (empty: the default profile); failures are reported.
HRESULT OpenPhone(const std::string& name, std::shared_ptr<connectivity::PhoneLink>* link,
                  NamedLock* stateLock) {
  std::error_code ec;
  if (!name.empty() && std::filesystem::is_socket(name, ec)) {
    std::shared_ptr<connectivity::RemotePhoneLink> remote;
    HRESULT hr = connectivity::RemotePhoneLink::Connect(name, kServerWait, &remote);
    if (SUCCEEDED(hr)) {
      *link = remote;
    } else {
      Fail(("reaching the phone server at " + name).c_str(), hr);
    }
    return hr;
  }
  const std::string path = ProfilePath(name);
  std::shared_ptr<phone::SimPhone> sim;
  std::string error;
  HRESULT hr = phone::SimPhone::FromFile(path, &sim, &error);
  if (FAILED(hr)) {
    if (!name.empty() && !std::filesystem::exists(path, ec)) {
      std::fprintf(stderr, "orbpim: no phone \"%s\": no phone server's socket and no profile "
                   "there (`orbpim phones` lists the profiles)\n", name.c_str());
    } else {
      std::fprintf(stderr, "orbpim: no phone profile %s: %s\n", path.c_str(), error.c_str());
    }
    return hr;
  }
  // The simulated phone keeps what it holds in the client's data folder, so what one run
  // sends it is still there for the next, as on a real phone.
  // One run at a time keeps it, as a real phone serves one synchronisation at a time: a
  // second run waits for the first (its saved state would otherwise overwrite the other's).
  const std::string stateName = SafeFileName(std::filesystem::path(path).stem().string() + "-" +
                                                 platform::Utf16ToUtf8(sim->Identity().deviceId),
                                             "phone");
  const std::filesystem::path state = ClientDataFolder() / "simulated" / stateName;
  if (!stateLock->Take("orbpim-simulated-" + stateName, kSimulatedPhoneWait)) {
    std::fprintf(stderr, "orbpim: the simulated phone is busy with another run; this one starts "
                 "it afresh\n");
  } else if (HRESULT kept = sim->KeepStateIn(state.string(), &error); FAILED(kept)) {
    std::fprintf(stderr, "orbpim: the simulated phone starts afresh: %s\n", error.c_str());
    stateLock->Release();
  }
#if ORB_CLIENT_PHONE_SYNCML
  // A phone in this process answers SyncML packages with its own engine, as the phone server
  // does.
  sim->AddHandler(std::make_shared<phone::SyncMLSide>(sim->stateDirectory()));
#endif
  *link = sim;
  return S_OK;
}

// Waits until the access handler knows the phone: before that it has no device to hand out
// handlers for.
bool WaitForAnnouncement(IOrbPIMAccessHandler& handler) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    platform::ComPtr<IUnknown> probe;
    if (handler.PIMGetDataStoreHandler(orbpim::kStoreContacts, 0, probe.put()) != kNoDevice)
      return true;
    if (GetTickCount64() - start > kAnnounceWait) return false;
    Sleep(20);
  }
}

// What the device capability service says about the phone. The client asks the connectivity
// layer it hosts, through the layer's public interface, and not the component: the phone's
// own description is the layer's to give, while what the component derives from it (the
// device level, the service version it acts on, the model lists) stays inside the component,
// which publishes no interface for it. So the client needs nothing of the component but
// OrbPIMAccess.h.
HRESULT DeviceValue(IDeviceCapabilityQuery& query, const std::u16string& deviceId,
                    const char16_t* name, const char16_t* subName, std::u16string* out) {
  platform::Bstr value;
  const HRESULT hr = query.ReadDeviceValue(deviceId.c_str(), name, subName, value.put());
  if (SUCCEEDED(hr)) *out = std::u16string(value.str());
  return hr;
}

// Values that could not be read fail the run: printing defaults would pass for a result.
int PrintDevice(const std::u16string& deviceId, bool quiet, DeviceInfo* info) {
  const std::string id = platform::Utf16ToUtf8(deviceId);
  platform::ComPtr<IDeviceCapabilityQuery> query;
  std::u16string model;
  std::u16string manufacturer;
  HRESULT hr = connectivity::CreateLayerObject(CLSID_DeviceCapabilityService,
                                               IID_IDeviceCapabilityQuery, query.put_void());
  if (SUCCEEDED(hr)) hr = DeviceValue(*query, deviceId, u"Model", nullptr, &model);
  if (SUCCEEDED(hr)) hr = DeviceValue(*query, deviceId, u"Manufacturer", nullptr, &manufacturer);
  // A phone that goes quiet is detached by the layer after one query's time-out.
  if (!connectivity::IsPhoneAttached(deviceId)) {
    std::fprintf(stderr, "orbpim: reading the values of device %s failed: the phone stopped "
                 "answering\n", id.c_str());
    return kExitFailed;
  }
  if (FAILED(hr) || model.empty() || manufacturer.empty()) {
    std::fprintf(stderr, "orbpim: reading the model and manufacturer of device %s failed: "
                 "0x%08X\n", id.c_str(), static_cast<unsigned>(FAILED(hr) ? hr : E_FAIL));
    return kExitFailed;
  }
  std::u16string software;
  DeviceValue(*query, deviceId, u"SW", u"Version", &software);
  *info = {platform::Utf16ToUtf8(model), platform::Utf16ToUtf8(manufacturer),
           platform::Utf16ToUtf8(software)};
  if (quiet) return kExitDone;
  std::printf("device %s: model %s, manufacturer %s, software %s\n", id.c_str(),
              platform::Utf16ToUtf8(model).c_str(), platform::Utf16ToUtf8(manufacturer).c_str(),
              software.empty() ? "not known" : platform::Utf16ToUtf8(software).c_str());
  return kExitDone;
}

}  // namespace

namespace {

// What the codes a person meets most often mean, for the line that reports them.
std::string MeaningOf(HRESULT hr) {
  constexpr HRESULT kNotFound = MakeHResult(0x80100025);
  switch (hr) {
    case kNotFound: return "no such item (`orbpim list STORE` lists them)";
    case orbpim::ORB_E_FOLDER_NOT_FOUND: return "no such folder";
    case orbpim::ORB_E_BUSY: return "busy: another synchronisation holds the phone";
    case orbpim::ORB_E_NO_CONNECTION: return "the phone is not connected";
    case orbpim::ORB_E_TIMEOUT: return "the phone did not answer in time";
    case orbpim::ORB_E_NOT_SUPPORTED: return "not supported";
    case orbpim::ORB_E_DEVICE_NOT_SUPPORTED: return "the phone does not support this";
    default: return {};
  }
}

}  // namespace

int Fail(const char* what, HRESULT hr) {
  std::string detail = platform::LastErrorText(hr);
  if (detail.empty()) detail = MeaningOf(hr);
  std::fprintf(stderr, "orbpim: %s failed: 0x%08X%s%s\n", what, static_cast<unsigned>(hr),
               detail.empty() ? "" : ": ", detail.c_str());
  return kExitFailed;
}

std::string ConfiguredProfilesDirectory() {
  if (const char* own = std::getenv("XDG_CONFIG_HOME"); own != nullptr && own[0] == '/')
    return std::string(own) + "/orbpim/phones";
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return std::string(home) + "/.config/orbpim/phones";
  return {};
}

std::string ProfilePath(const std::string& name) {
  if (name.empty()) return phone::FindDefaultProfile(phone::ProfilesDirectory()).value_or("");
  if (name.find('/') != std::string::npos || name.ends_with(".json")) return name;
  std::error_code ec;
  if (const std::string own = ConfiguredProfilesDirectory(); !own.empty()) {
    const std::string path = own + "/" + name + ".json";
    if (std::filesystem::is_regular_file(path, ec)) return path;
  }
  return phone::ProfilesDirectory() + "/" + name + ".json";  // a shipped profile
}

std::string DefaultComponentPath() {
  std::string exe = platform::ModuleFilePathUtf8(nullptr).value_or("");
  std::string dir = exe.substr(0, exe.find_last_of('/'));
  return dir.substr(0, dir.find_last_of('/')) + "/lib/libOrbPIMAccess.so";
}

int ChangeRegistration(HMODULE component, bool doRegister) {
  const char* exportName = doRegister ? "DllRegisterServer" : "DllUnregisterServer";
  auto server = reinterpret_cast<HRESULT (*)()>(GetProcAddress(component, exportName));
  if (server == nullptr)
    return Fail(doRegister ? "looking up DllRegisterServer" : "looking up DllUnregisterServer",
                E_FAIL);
  platform::RegistryTransaction change;
  if (LONG err = change.begun(); err != ERROR_SUCCESS)
    return Fail("opening the registry", HRESULT_FROM_WIN32(err));
  if (HRESULT hr = server(); FAILED(hr)) return Fail(exportName, hr);
  HRESULT hr = doRegister ? connectivity::RegisterLayerClasses()
                          : connectivity::UnregisterLayerClasses();
  if (FAILED(hr))
    return Fail(doRegister ? "registering the connectivity layer"
                           : "unregistering the connectivity layer",
                hr);
  if (LONG err = change.Commit(); err != ERROR_SUCCESS)
    return Fail("writing the registration", HRESULT_FROM_WIN32(err));
  return kExitDone;
}

ClientSession::~ClientSession() {
  if (attached_) connectivity::DetachPhone(deviceId_);
  const bool hadHandler = static_cast<bool>(handler_);
  handler_.reset();
  link_.reset();
  if (hadHandler) connectivity::ShutdownLayer();
  simulatedStateLock_.Release();
  module_.reset();
  if (coInitialised_) {
    CoFreeUnusedLibraries();
    CoUninitialize();
  }
}

int ClientSession::LoadComponent(const std::string& componentPath, bool quiet) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  coInitialised_ = true;
  module_ = platform::Module(LoadLibraryA(componentPath.c_str()));
  if (!module_) {
    std::fprintf(stderr, "orbpim: cannot load %s\n", componentPath.c_str());
    return kExitFailed;
  }
  if (!IsRegistered(module_.get())) {
    if (int failed = ChangeRegistration(module_.get(), true)) return failed;
    if (!quiet) std::printf("registered %s\n", componentPath.c_str());
  }
  return kExitDone;
}

int ClientSession::Connect(const std::string& phoneName, bool quiet) {
  CLSID clsid{};
  if (HRESULT hr = CLSIDFromProgID(kProgIdAccessHandler, &clsid); FAILED(hr))
    return Fail("CLSIDFromProgID", hr);
  if (HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IOrbPIMAccessHandler, handler_.put_void());
      FAILED(hr))
    return Fail("creating the access handler", hr);
  if (FAILED(OpenPhone(phoneName, &link_, &simulatedStateLock_))) return kExitNoPhone;  // said why
  if (HRESULT hr = connectivity::AttachPhone(link_, handler_.get(), &deviceId_); FAILED(hr)) {
    Fail("attaching the phone", hr);
    return kExitNoPhone;
  }
  attached_ = true;
  if (!WaitForAnnouncement(*handler_)) {
    std::fprintf(stderr, "orbpim: the phone was not announced\n");
    return kExitNoPhone;
  }
  return PrintDevice(deviceId_, quiet, &device_);
}

}  // namespace orbclient
