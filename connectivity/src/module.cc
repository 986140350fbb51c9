// The module's exports: class objects, unloading, self-registration, and the host API of
// connectivity/layer.h.
#include <string>

#include "connectivity/capability.h"
#include "connectivity/conml_request.h"
#include "connectivity/layer.h"
#include "capability_service.h"
#include "layer_core.h"
#include "request_object.h"
#include "platform/com.h"
#include "platform/com_object.h"
#include "platform/module.h"
#include "platform/registrar.h"
#include "platform/text.h"

namespace connectivity {
namespace {

// %MODULE% is filled in by RunScript with the path of this module. A class added here also needs a
// branch in CreatorOf, or it would be registered and then refused with CLASS_E_CLASSNOTAVAILABLE.
// NoRemove keeps the shared CLSID key in place when the three class keys are removed.
constexpr char kRegistryScript[] = R"(HKCR
{
  NoRemove CLSID
  {
    ForceRemove {9046A0F4-D1C9-438F-AC10-4C1B550368B3} = s 'Device capability service'
    {
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Free'
      }
    }
    ForceRemove {78CC20E7-4205-4E77-B1D8-AF419682A438} = s 'ConML request'
    {
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Free'
      }
    }
    ForceRemove {0E1660AF-3ED3-4E22-B200-42599FD583EE} = s 'Metadata decoder'
    {
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Free'
      }
    }
  }
}
)";

HRESULT CreateRequest(IUnknown* outer, REFIID riid, void** ppv) noexcept {
  return platform::CreateComInstance<RequestObject>(outer, riid, ppv);
}
HRESULT CreateDecoder(IUnknown* outer, REFIID riid, void** ppv) noexcept {
  return platform::CreateComInstance<MetadataDecoder>(outer, riid, ppv);
}
// CreateCapabilityService takes no outer object, so aggregation is refused here, after the out
// pointer has been cleared.
HRESULT CreateService(IUnknown* outer, REFIID riid, void** ppv) noexcept {
  if (ppv != nullptr) *ppv = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  return CreateCapabilityService(riid, ppv);
}

// Both ways to an object, CreateLayerObject and DllGetClassObject, look the class up here and turn
// null into CLASS_E_CLASSNOTAVAILABLE.
platform::CreateInstanceFn CreatorOf(REFCLSID clsid) {
  if (clsid == CLSID_DeviceCapabilityService) return &CreateService;
  if (clsid == CLSID_ConmlRequest) return &CreateRequest;
  if (clsid == CLSID_MetadataDecoder) return &CreateDecoder;
  return nullptr;
}

HRESULT RunScript(platform::RegistrarMode mode) {
  // Looking up the module by the address of a function inside it gives the module that holds this
  // code, not the host's executable.
  HMODULE self = GetModuleHandleFromAddress(reinterpret_cast<const void*>(&RunScript));
  auto path = self != nullptr ? platform::ModuleFilePathUtf8(self) : std::nullopt;
  // An unknown module and an unreadable path both end here, before the registry script runs.
  if (!path) return E_UNEXPECTED;
  const std::u16string modulePath = platform::Utf8ToUtf16(*path);
  return platform::RunRegistryScript(std::string_view(kRegistryScript), mode,
                                     {{u"MODULE", modulePath}});
}

// The layer's threads end before the module goes.
__attribute__((destructor)) void OnUnload() { Layer::Get().Shutdown(); }

}  // namespace

// Anything thrown while attaching becomes a result code, so no exception reaches the host.
HRESULT AttachPhone(std::shared_ptr<PhoneLink> link, IUnknown* accessHandler,
                    std::u16string* deviceId) {
  try {
    return Layer::Get().Attach(std::move(link), accessHandler, deviceId);
  } catch (...) {
    return CONN_E_OUT_OF_MEMORY;
  }
}

HRESULT DetachPhone(std::u16string_view deviceId) {
  try {
    return Layer::Get().Detach(deviceId);
  } catch (...) {
    return CONN_E_OUT_OF_MEMORY;
  }
}

// Being found in the table is not enough: a device already marked gone counts as not attached. The
// answer is a snapshot, as the device may go away right after it.
bool IsPhoneAttached(std::u16string_view deviceId) {
  auto device = Layer::Get().Find(deviceId);
  return device && !device->gone();
}

void ShutdownLayer() { Layer::Get().Shutdown(); }

HRESULT RegisterLayerClasses() {
  try {
    return RunScript(platform::RegistrarMode::Register);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT UnregisterLayerClasses() {
  try {
    return RunScript(platform::RegistrarMode::Unregister);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// Creates the object directly, without a class factory or a registry entry. The outer object is
// null, so this path never aggregates.
HRESULT CreateLayerObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  auto create = CreatorOf(clsid);
  if (create == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
  return create(nullptr, riid, ppv);
}

}  // namespace connectivity

// Here `riid` names the interface wanted from the factory; the interface of the object itself is
// asked for later, through the factory.
ORB_API HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  auto create = connectivity::CreatorOf(clsid);
  if (create == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
  // The layer never unloads (below), so its objects and factories hold no module lock.
  return platform::ClassFactory<platform::NoModuleLock>::Create(create, riid, ppv);
}

// The layer keeps process-wide state (the attached phones and their threads): it stays
// loaded once loaded.
ORB_API HRESULT DllCanUnloadNow() { return S_FALSE; }

ORB_API HRESULT DllRegisterServer() { return connectivity::RegisterLayerClasses(); }
ORB_API HRESULT DllUnregisterServer() { return connectivity::UnregisterLayerClasses(); }
