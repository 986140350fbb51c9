// orbpim: the command-line client of the component. It creates the access handler through
// the COM runtime, attaches a simulated phone to it and reports what the component found:
// the device and the stores it supports, and a data store handler for each. It registers the
// component and the connectivity layer's classes into the configured registry first when
// their registration is missing or names other libraries; `orbpim register` and `orbpim
// unregister` only register or unregister them.
//
//   orbpim [register | unregister] [--component PATH] [--phone PROFILE|SOCKET]
//
// PATH defaults to libOrbPIMAccess.so in the lib folder beside the client's own bin folder.
// Without --phone the default profile of the shipped phones runs in this process; --phone
// names another profile (a file, or the name of a shipped one such as "level16"), or the
// socket of a phone served by orbphone-server. The registry folder is ORB_REGISTRY_DIR, else
// the user's default.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "OrbPIMAccess.h"
#include "connectivity/capability.h"
#include "connectivity/conml_request.h"
#include "connectivity/layer.h"
#include "connectivity/remote_phone_link.h"
#include "phone/sim_phone.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/owners.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace {

// How long the client waits for the layer to announce the phone, in clock ms.
constexpr DWORD kAnnounceWait = 10000;
// How long it waits for a phone server to listen.
constexpr DWORD kServerWait = 10000;
// What an access handler answers for a store while it knows no phone yet.
constexpr HRESULT kNoDevice = orbpim::ORB_E_INVALID_ARGUMENT;

struct StoreName {
  DWORD id;
  const char* name;
};
constexpr StoreName kStores[] = {
    {orbpim::kStoreContacts, "contacts"},
    {orbpim::kStoreCalendar, "calendar"},
    {orbpim::kStoreNotes, "notes"},
    {orbpim::kStoreSms, "text messages"},
    {orbpim::kStoreMms, "multimedia messages"},
    {orbpim::kStoreBookmarks, "bookmarks"},
    {orbpim::kStoreEmail, "e-mail"},
    {orbpim::kStoreContactGroups, "contact groups"},
    {orbpim::kStoreLandmarks, "landmarks"},
    {orbpim::kStoreFilesAndMedia, "files and media"},
};

std::string DefaultComponentPath() {
  std::string exe = platform::ModuleFilePathUtf8(nullptr).value_or("");
  std::string dir = exe.substr(0, exe.find_last_of('/'));
  return dir.substr(0, dir.find_last_of('/')) + "/lib/libOrbPIMAccess.so";
}

// Reports a failure with what the platform knows of its cause (which file, what is wrong).
int Fail(const char* what, HRESULT hr) {
  const std::string detail = platform::LastErrorText(hr);
  std::fprintf(stderr, "orbpim: %s failed: 0x%08X%s%s\n", what, static_cast<unsigned>(hr),
               detail.empty() ? "" : ": ", detail.c_str());
  return 1;
}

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
  HMODULE layer =
      GetModuleHandleFromAddress(reinterpret_cast<const void*>(&connectivity::RegisterLayerClasses));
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

// Registers (or unregisters) the component and the layer's classes as one change of the
// registry: another client started meanwhile sees all of it or none.
int ChangeRegistration(HMODULE component, bool doRegister) {
  const char* exportName = doRegister ? "DllRegisterServer" : "DllUnregisterServer";
  auto server = reinterpret_cast<HRESULT (*)()>(GetProcAddress(component, exportName));
  if (server == nullptr) return Fail(doRegister ? "looking up DllRegisterServer"
                                                : "looking up DllUnregisterServer", E_FAIL);
  platform::RegistryTransaction change;
  if (LONG err = change.begun(); err != ERROR_SUCCESS)
    return Fail("opening the registry", HRESULT_FROM_WIN32(err));
  if (HRESULT hr = server(); FAILED(hr)) return Fail(exportName, hr);
  HRESULT hr = doRegister ? connectivity::RegisterLayerClasses()
                          : connectivity::UnregisterLayerClasses();
  if (FAILED(hr))
    return Fail(doRegister ? "registering the connectivity layer"
                           : "unregistering the connectivity layer", hr);
  if (LONG err = change.Commit(); err != ERROR_SUCCESS)
    return Fail("writing the registration", HRESULT_FROM_WIN32(err));
  return 0;
}

// The phone named on the command line (empty: the default profile).
HRESULT OpenPhone(const std::string& name, std::shared_ptr<connectivity::PhoneLink>* link) {
  std::error_code ec;
  if (!name.empty() && std::filesystem::is_socket(name, ec)) {
    std::shared_ptr<connectivity::RemotePhoneLink> remote;
    HRESULT hr = connectivity::RemotePhoneLink::Connect(name, kServerWait, &remote);
    if (SUCCEEDED(hr)) *link = remote;
    return hr;
  }
  std::string path = name;
  if (path.empty()) {
    path = phone::FindDefaultProfile(phone::ProfilesDirectory()).value_or("");
  } else if (name.find('/') == std::string::npos && !name.ends_with(".json")) {
    path = phone::ProfilesDirectory() + "/" + name + ".json";  // a shipped profile
  }
  std::shared_ptr<phone::SimPhone> sim;
  std::string error;
  HRESULT hr = phone::SimPhone::FromFile(path, &sim, &error);
  if (FAILED(hr)) {
    std::fprintf(stderr, "orbpim: no phone profile %s: %s\n", path.c_str(), error.c_str());
    return hr;
  }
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
int PrintDevice(const std::u16string& deviceId) {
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
    return 1;
  }
  if (FAILED(hr) || model.empty() || manufacturer.empty()) {
    std::fprintf(stderr, "orbpim: reading the model and manufacturer of device %s failed: "
                 "0x%08X\n", id.c_str(), static_cast<unsigned>(FAILED(hr) ? hr : E_FAIL));
    return 1;
  }
  std::u16string software;
  DeviceValue(*query, deviceId, u"SW", u"Version", &software);
  std::printf("device %s: model %s, manufacturer %s, software %s\n", id.c_str(),
              platform::Utf16ToUtf8(model).c_str(), platform::Utf16ToUtf8(manufacturer).c_str(),
              software.empty() ? "not known" : platform::Utf16ToUtf8(software).c_str());
  return 0;
}

int Run(IOrbPIMAccessHandler& handler, const std::string& phoneName) {
  std::shared_ptr<connectivity::PhoneLink> link;
  if (HRESULT hr = OpenPhone(phoneName, &link); FAILED(hr)) return Fail("opening the phone", hr);
  std::u16string deviceId;
  if (HRESULT hr = connectivity::AttachPhone(link, &handler, &deviceId); FAILED(hr))
    return Fail("attaching the phone", hr);
  int status = 0;
  if (!WaitForAnnouncement(handler)) {
    std::fprintf(stderr, "orbpim: the phone was not announced\n");
    status = 1;
  } else if ((status = PrintDevice(deviceId)) == 0) {
    DWORD stores = 0;
    if (HRESULT hr = handler.PIMGetSupportedDataStores(0, &stores); FAILED(hr)) {
      status = Fail("PIMGetSupportedDataStores", hr);
    } else {
      std::printf("supported data stores: 0x%X\n", static_cast<unsigned>(stores));
      for (const StoreName& store : kStores) {
        if ((stores & store.id) == 0) continue;
        platform::ComPtr<IUnknown> storeHandler;
        HRESULT hr = handler.PIMGetDataStoreHandler(store.id, 0, storeHandler.put());
        if (SUCCEEDED(hr)) {
          std::printf("  0x%05X %s: handler ready\n", static_cast<unsigned>(store.id),
                      store.name);
        } else {
          std::printf("  0x%05X %s: no handler (0x%08X)\n", static_cast<unsigned>(store.id),
                      store.name, static_cast<unsigned>(hr));
        }
      }
    }
  }
  connectivity::DetachPhone(deviceId);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  enum class Command { Run, Register, Unregister } command = Command::Run;
  std::string component = DefaultComponentPath();
  std::string phoneName;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--component") == 0 && i + 1 < argc) {
      component = argv[++i];
    } else if (std::strcmp(argv[i], "--phone") == 0 && i + 1 < argc) {
      phoneName = argv[++i];
    } else if (i == 1 && std::strcmp(argv[i], "register") == 0) {
      command = Command::Register;
    } else if (i == 1 && std::strcmp(argv[i], "unregister") == 0) {
      command = Command::Unregister;
    } else {
      std::fprintf(stderr,
                   "usage: orbpim [register | unregister] [--component PATH] "
                   "[--phone PROFILE|SOCKET]\n");
      return 2;
    }
  }

  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  int status = 0;
  {
    platform::Module module(LoadLibraryA(component.c_str()));
    if (!module) {
      std::fprintf(stderr, "orbpim: cannot load %s\n", component.c_str());
      return 1;
    }
    if (command == Command::Unregister) {
      if (int failed = ChangeRegistration(module.get(), false)) return failed;
      std::printf("unregistered %s\n", component.c_str());
      return 0;
    }
    if (command == Command::Register || !IsRegistered(module.get())) {
      if (int failed = ChangeRegistration(module.get(), true)) return failed;
      std::printf("registered %s\n", component.c_str());
      if (command == Command::Register) return 0;
    }

    CLSID clsid{};
    if (HRESULT hr = CLSIDFromProgID(kProgIdAccessHandler, &clsid); FAILED(hr))
      return Fail("CLSIDFromProgID", hr);
    std::printf("%s is %s\n", platform::Utf16ToUtf8(kProgIdAccessHandler).c_str(),
                platform::GuidToUtf8(clsid).c_str());

    platform::ComPtr<IOrbPIMAccessHandler> handler;
    if (HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IOrbPIMAccessHandler, handler.put_void());
        FAILED(hr))
      return Fail("creating the access handler", hr);
    std::printf("created the access handler\n");

    status = Run(*handler, phoneName);
    handler.reset();
    std::printf("released the access handler\n");
    connectivity::ShutdownLayer();
  }
  CoFreeUnusedLibraries();
  CoUninitialize();
  return status;
}
