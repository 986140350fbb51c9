// The component's exports: class objects, unloading, and self-registration.
#include <string>

#include "OrbPIMAccess.h"
#include "access/access_classes.h"
#include "orbpim/raise.h"
#include "platform/module.h"
#include "platform/registrar.h"
#include "platform/registry.h"
#include "platform/resource.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/typelib.h"
#include "backends.h"
#include "class_factory.h"
#include "class_table.h"
#include "store/store_classes.h"

namespace orbpim {
namespace {

// The class table, in registration order.
const ClassEntry kClasses[] = {
    {&CLSID_OrbPIMAccessHandler, kRegistryScriptAccessHandler, &CreateShippedAccessHandler},
    {&CLSID_OrbPIMDataStoreHandler, kRegistryScriptDataStoreHandler, &CreateDataStoreHandler},
    {&CLSID_OrbPIMDataItem, kRegistryScriptDataItem, &CreateDataItem},
};
constexpr size_t kClassCount = sizeof(kClasses) / sizeof(kClasses[0]);

struct ModuleState {
  CRITICAL_SECTION lock;              // serialises the creation of class factories
  IClassFactory* factories[kClassCount] = {};  // one reference each, for the module's life
};
ModuleState g_module;

// Loading the module prepares the lock; nothing else runs at load time.
__attribute__((constructor)) void OnProcessAttach() { InitializeCriticalSection(&g_module.lock); }

// The module's own handle. Looked up on first use: while the loader is still running the
// module's initialisers it cannot yet hand out a handle to it.
HMODULE Self() {
  static HMODULE self = GetModuleHandleFromAddress(reinterpret_cast<const void*>(&Self));
  if (self == nullptr) Raise(E_UNEXPECTED);
  return self;
}

__attribute__((destructor)) void OnProcessDetach() {
  for (IClassFactory*& f : g_module.factories) {
    if (f != nullptr) f->Release();
    f = nullptr;
  }
  DeleteCriticalSection(&g_module.lock);
}

std::u16string ModulePath() {
  auto path = platform::ModuleFilePathUtf8(Self());
  if (!path) Raise(E_UNEXPECTED);
  return platform::Utf8ToUtf16(*path);
}

// Runs the registry script of every class in table order; stops at the first failure.
void RunRegistryScripts(bool doRegister) {
  const std::u16string modulePath = ModulePath();
  for (const ClassEntry& c : kClasses) {
    auto script = platform::FindResourceBytes(Self(), c.registryScriptId, u"REGISTRY");
    if (!script) Raise(HRESULT_FROM_WIN32(static_cast<LONG>(GetLastError())));
    std::string_view text(reinterpret_cast<const char*>(script->data()), script->size());
    Check(platform::RunRegistryScript(
        text, doRegister ? platform::RegistrarMode::Register : platform::RegistrarMode::Unregister,
        {{u"MODULE", modulePath}}));
  }
}

class TypeLibRef {
 public:
  TypeLibRef() { Check(LoadTypeLibFromModule(Self(), 1, &lib_)); }
  ~TypeLibRef() { lib_->Release(); }
  TypeLibRef(const TypeLibRef&) = delete;
  TypeLibRef& operator=(const TypeLibRef&) = delete;
  ITypeLib* get() const { return lib_; }

 private:
  ITypeLib* lib_ = nullptr;
};

}  // namespace
}  // namespace orbpim

using namespace orbpim;

ORB_API HRESULT DllCanUnloadNow() { return ModuleLockCount().load() == 0 ? S_OK : S_FALSE; }

ORB_API HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  return Guard([&]() -> HRESULT {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    for (size_t i = 0; i < kClassCount; ++i) {
      if (*kClasses[i].clsid != clsid) continue;
      IClassFactory* factory = nullptr;
      EnterCriticalSection(&g_module.lock);
      if (g_module.factories[i] == nullptr) {
        auto* f = new (std::nothrow) ClassFactory(kClasses[i].create);
        if (f != nullptr) {
          f->AddRef();
          g_module.factories[i] = f;
        }
      }
      factory = g_module.factories[i];
      if (factory != nullptr) factory->AddRef();
      LeaveCriticalSection(&g_module.lock);
      if (factory == nullptr) return E_OUTOFMEMORY;
      HRESULT hr = factory->QueryInterface(riid, ppv);
      factory->Release();
      return hr;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
  });
}

// Registration is one registry transaction: other processes see the component registered
// whole or not at all, a registration that fails or dies half-way leaves the registry as it
// was, and registering what is already registered writes nothing.
ORB_API HRESULT DllRegisterServer() {
  return Guard([] {
    platform::RegistryTransaction change;
    Check(HRESULT_FROM_WIN32(change.begun()));
    RunRegistryScripts(true);
    // The type library is registered with the component's folder as its help folder.
    std::u16string path = ModulePath();
    std::u16string helpDir = path.substr(0, path.find_last_of(u'/'));
    TypeLibRef lib;
    Check(RegisterTypeLib(lib.get(), path.c_str(), helpDir.c_str()));
    Check(HRESULT_FROM_WIN32(change.Commit()));
  });
}

ORB_API HRESULT DllUnregisterServer() {
  return Guard([] {
    platform::RegistryTransaction change;
    Check(HRESULT_FROM_WIN32(change.begun()));
    RunRegistryScripts(false);
    // The registration to remove is named by the library's own attributes. Its failure
    // (a type library not registered) is reported, but the classes are removed all the same.
    HRESULT typeLib = [] {
      TypeLibRef lib;
      TLIBATTR* attr = nullptr;
      HRESULT hr = lib.get()->GetLibAttr(&attr);
      if (FAILED(hr)) return hr;
      TLIBATTR a = *attr;
      lib.get()->ReleaseTLibAttr(attr);
      return UnRegisterTypeLib(a.guid, a.wMajorVerNum, a.wMinorVerNum, a.lcid, a.syskind);
    }();
    Check(HRESULT_FROM_WIN32(change.Commit()));
    Check(typeLib);
  });
}
