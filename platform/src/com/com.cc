// The COM runtime: class lookup in HKCR and the table of loaded in-process servers.
#include "platform/com.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/guid.h"
#include "platform/module.h"
#include "platform/owners.h"
#include "platform/registry.h"

namespace {

thread_local unsigned t_init_count = 0;

// The servers that class object requests loaded. Each entry owns one LoadLibrary reference,
// which keeps the module loaded until CoFreeUnusedLibraries finds it unused.
//
// The race this guards against: CoFreeUnusedLibraries asks DllCanUnloadNow while another
// thread is between loading a server and creating its first object. Every request holds its
// own module reference until its object exists, then hands it to the table (Adopt), which
// bumps the entry's `adoptions`; an unload goes ahead only when no adoption happened since the
// server was asked, so a server that said S_OK before the new object existed is kept.
//
// Locks: unload_mu_ serialises CoFreeUnusedLibraries (only it removes entries, so the modules
// it asks stay loaded meanwhile) and is taken before mu_; mu_ guards servers_ and is never
// held while server code runs.
class ServerTable {
 public:
  // Takes over the reference `module` (from a LoadLibrary), or drops it when the module is
  // already recorded.
  void Adopt(platform::Module module) {
    platform::Module duplicate;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (Server& s : servers_) {
        if (s.module.get() == module.get()) {
          ++s.adoptions;
          duplicate = std::move(module);
          break;
        }
      }
      if (module) {
        auto can_unload = reinterpret_cast<LPFNCANUNLOADNOW>(
            GetProcAddress(module.get(), ORB_DLL_CAN_UNLOAD_NOW));
        servers_.push_back(Server{std::move(module), can_unload, 0});
      }
    }
    // `duplicate` drops its reference here, outside the lock; the table's own keeps the
    // module loaded, so no finaliser runs.
  }

  void FreeUnused() {
    std::lock_guard<std::mutex> unload_lock(unload_mu_);
    struct Candidate {
      HMODULE module;
      LPFNCANUNLOADNOW can_unload;
      std::uint64_t adoptions;
    };
    std::vector<Candidate> asked;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const Server& s : servers_)
        if (s.can_unload != nullptr) asked.push_back({s.module.get(), s.can_unload, s.adoptions});
    }
    std::vector<HMODULE> unused;
    for (const Candidate& c : asked)
      if (c.can_unload() == S_OK) unused.push_back(c.module);

    std::vector<platform::Module> to_free;
    {
      std::lock_guard<std::mutex> lock(mu_);
      to_free.reserve(servers_.size());
      for (auto it = servers_.begin(); it != servers_.end();) {
        bool drop = false;
        for (const Candidate& c : asked)
          if (c.module == it->module.get())
            drop = c.adoptions == it->adoptions &&
                   std::find(unused.begin(), unused.end(), c.module) != unused.end();
        if (drop) {
          to_free.push_back(std::move(it->module));
          it = servers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // The modules' finalisers run here, outside mu_.
    to_free.clear();
  }

 private:
  struct Server {
    platform::Module module;
    LPFNCANUNLOADNOW can_unload;
    std::uint64_t adoptions;
  };

  std::mutex unload_mu_;
  std::mutex mu_;
  std::vector<Server> servers_;
};

// Never destroyed: servers stay loaded until the process ends, and a server's own finaliser
// at exit may still ask for class objects.
ServerTable& Servers() {
  static ServerTable* const table = new ServerTable;
  return *table;
}

// Loads the server of `clsid` and asks it for its class object. Whenever the server was asked,
// `module` holds a reference of the caller's that keeps it loaded until it is handed to the
// table; otherwise `module` is empty.
HRESULT GetClassObject(REFCLSID clsid, DWORD clsctx, REFIID riid, void** ppv,
                       platform::Module& module) {
  if ((clsctx & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  std::u16string key = u"CLSID\\" + platform::GuidToString(clsid) + u"\\InprocServer32";
  std::optional<std::u16string> path = platform::RegReadString(HKEY_CLASSES_ROOT, key, u"");
  if (!path || path->empty()) return REGDB_E_CLASSNOTREG;
  module = platform::Module(LoadLibraryW(path->c_str()));
  if (!module) return CO_E_DLLNOTFOUND;
  auto get_class_object =
      reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module.get(), ORB_DLL_GET_CLASS_OBJECT));
  if (get_class_object == nullptr) {
    module.reset();  // not a server: not kept
    return CO_E_ERRORINDLL;
  }
  return get_class_object(clsid, riid, ppv);
}

}  // namespace

HRESULT CoInitializeEx(void*, DWORD) { return t_init_count++ == 0 ? S_OK : S_FALSE; }

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  if (t_init_count > 0) --t_init_count;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsctx, void* reserved, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (reserved != nullptr) return E_INVALIDARG;
  try {
    platform::Module module;
    HRESULT hr = GetClassObject(clsid, clsctx, riid, ppv, module);
    if (FAILED(hr)) {
      *ppv = nullptr;
      return hr;
    }
    Servers().Adopt(std::move(module));
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    // A server broke the rule that nothing is thrown across its exports.
    return E_UNEXPECTED;
  }
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  try {
    platform::Module module;
    platform::ComPtr<IClassFactory> factory;
    HRESULT hr = GetClassObject(clsid, clsctx, IID_IClassFactory, factory.put_void(), module);
    if (SUCCEEDED(hr) && !factory) hr = E_UNEXPECTED;
    if (SUCCEEDED(hr)) hr = factory->CreateInstance(outer, riid, ppv);
    factory.reset();
    if (FAILED(hr)) *ppv = nullptr;
    // Recorded even when creation failed: the server was loaded and asked, and only
    // CoFreeUnusedLibraries decides when it goes.
    if (module) Servers().Adopt(std::move(module));
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
  if (progId == nullptr || clsid == nullptr) return E_INVALIDARG;
  try {
    std::u16string name(progId);
    if (name.empty() || name.find(u'\\') != std::u16string::npos) return CO_E_CLASSSTRING;
    std::optional<std::u16string> text =
        platform::RegReadString(HKEY_CLASSES_ROOT, name + u"\\CLSID", u"");
    if (!text) return CO_E_CLASSSTRING;
    return CLSIDFromString(text->c_str(), clsid);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

void CoFreeUnusedLibraries() {
  try {
    Servers().FreeUnused();
  } catch (const std::bad_alloc&) {
    // Nothing unloaded this time; the servers stay as they were.
  }
}
