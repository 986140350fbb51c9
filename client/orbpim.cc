// orbpim: the command-line client of the component. It registers the component into the
// configured registry, creates the access handler through the COM runtime and reports what
// it found.
//
//   orbpim [--component PATH]
//
// PATH defaults to libOrbPIMAccess.so in the lib folder beside the client's own bin folder.
// The registry folder is ORB_REGISTRY_DIR, else the user's default.
#include <cstdio>
#include <cstring>
#include <string>

#include "OrbPIMAccess.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/owners.h"
#include "platform/text.h"

namespace {

std::string DefaultComponentPath() {
  std::string exe = platform::ModuleFilePathUtf8(nullptr).value_or("");
  std::string dir = exe.substr(0, exe.find_last_of('/'));
  return dir.substr(0, dir.find_last_of('/')) + "/lib/libOrbPIMAccess.so";
}

int Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "orbpim: %s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string component = DefaultComponentPath();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--component") == 0 && i + 1 < argc) {
      component = argv[++i];
    } else {
      std::fprintf(stderr, "usage: orbpim [--component PATH]\n");
      return 2;
    }
  }

  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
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

    DWORD stores = 0;
    HRESULT hr = handler->PIMGetSupportedDataStores(0, &stores);
    if (SUCCEEDED(hr))
      std::printf("supported data stores: 0x%X\n", static_cast<unsigned>(stores));
    else
      std::printf("supported data stores: not known (0x%08X, no phone connected)\n",
                  static_cast<unsigned>(hr));
    handler.reset();
    std::printf("released the access handler\n");
  }
  CoFreeUnusedLibraries();
  CoUninitialize();
  return 0;
}
