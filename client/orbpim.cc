// orbpim: the command-line client of the component. It registers the component and the
// connectivity layer's classes into the configured registry, creates the access handler
// through the COM runtime, attaches a simulated phone to it and reports what the component
// found: the device and the stores it supports, and a data store handler for each.
//
//   orbpim [--component PATH] [--phone PROFILE|SOCKET]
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
#include "connectivity/layer.h"
#include "connectivity/remote_phone_link.h"
#include "phone/sim_phone.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/owners.h"
#include "platform/text.h"
#include "syncml/conf_server_help.h"

namespace {

// How long the client waits for the layer to announce the phone, in clock ms.
constexpr DWORD kAnnounceWait = 10000;
// How long it waits for a phone server to listen.
constexpr DWORD kServerWait = 10000;
constexpr HRESULT kNoDevice = MakeHResult(0x80100013);

struct StoreName {
  DWORD id;
  const char* name;
};
constexpr StoreName kStores[] = {
    {0x1, "contacts"},      {0x2, "calendar"},        {0x4, "notes"},
    {0x8, "text messages"}, {0x10, "multimedia messages"}, {0x20, "bookmarks"},
    {0x40, "e-mail"},       {0x80, "contact groups"}, {0x400, "landmarks"},
    {0x20000, "files and media"},
};

std::string DefaultComponentPath() {
  std::string exe = platform::ModuleFilePathUtf8(nullptr).value_or("");
  std::string dir = exe.substr(0, exe.find_last_of('/'));
  return dir.substr(0, dir.find_last_of('/')) + "/lib/libOrbPIMAccess.so";
}

int Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "orbpim: %s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
  return 1;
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
    if (handler.PIMGetDataStoreHandler(0x1, 0, probe.put()) != kNoDevice) return true;
    if (GetTickCount64() - start > kAnnounceWait) return false;
    Sleep(20);
  }
}

// What the device capability service says about the phone, read as the component reads it.
// Values that could not be read fail the run: printing defaults would pass for a result.
int PrintDevice(const std::u16string& deviceId) {
  const std::string id = platform::Utf16ToUtf8(deviceId);
  orbpim::ConfServerHelp config;
  const HRESULT hr = config.OpenDevice(deviceId);
  if (SUCCEEDED(hr)) config.RefreshDeviceLevel(0);
  // A phone that goes quiet is detached by the layer; the level read would have fallen back
  // to its lowest value.
  if (!connectivity::IsPhoneAttached(deviceId)) {
    std::fprintf(stderr, "orbpim: reading the values of device %s failed: the phone stopped "
                 "answering\n", id.c_str());
    return 1;
  }
  if (FAILED(hr)) {
    std::fprintf(stderr, "orbpim: reading the model and manufacturer of device %s failed: "
                 "0x%08X\n", id.c_str(), static_cast<unsigned>(hr));
    return 1;
  }
  std::printf("device %s: model %s, manufacturer %s, level %u, service version %.2f\n",
              id.c_str(), platform::Utf16ToUtf8(config.Model()).c_str(),
              platform::Utf16ToUtf8(config.Manufacturer()).c_str(),
              static_cast<unsigned>(config.DeviceLevel()), config.ServiceVersion());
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
  std::string component = DefaultComponentPath();
  std::string phoneName;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--component") == 0 && i + 1 < argc) {
      component = argv[++i];
    } else if (std::strcmp(argv[i], "--phone") == 0 && i + 1 < argc) {
      phoneName = argv[++i];
    } else {
      std::fprintf(stderr, "usage: orbpim [--component PATH] [--phone PROFILE|SOCKET]\n");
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
    auto registerServer =
        reinterpret_cast<HRESULT (*)()>(GetProcAddress(module.get(), "DllRegisterServer"));
    if (registerServer == nullptr) return Fail("looking up DllRegisterServer", E_FAIL);
    if (HRESULT hr = registerServer(); FAILED(hr)) return Fail("DllRegisterServer", hr);
    if (HRESULT hr = connectivity::RegisterLayerClasses(); FAILED(hr))
      return Fail("registering the connectivity layer", hr);
    std::printf("registered %s\n", component.c_str());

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
