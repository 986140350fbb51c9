// The connectivity layer as its host (the desktop suite's part that knows which phones are
// plugged in, or a test) drives it: phones are attached and detached here, and the layer's
// COM classes are registered for the component to create.
//
// liborbconnectivity.so is an in-process COM server for three classes: the device
// capability service (connectivity/capability.h), the ConML request object and the
// metadata decoder (connectivity/conml_request.h). The other objects (device, connection,
// session: connectivity/sl_interfaces.h) reach the access handler through ISLConnection2.
//
// What an attached phone looks like to its access handler:
//   1. AttachPhone: on a layer thread, SetDevice(device id, device object).
//   2. IDeviceConnection::Open: on a layer thread, Connect(1, connection object, null);
//      Open returns once Connect has returned.
//   3. Commands on the session complete through IQexClientNotify::OnCommandEvent on the
//      device's command thread.
//   4. DetachPhone, or the phone going away (its link lost): on a layer thread, the running
//      command fails with CONN_E_DISCONNECTED and Disconnect(0) is called.
// The layer holds a reference to the access handler while its phone is attached.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "connectivity/phone_link.h"
#include "platform/unknown.h"

namespace connectivity {

// Attaches the phone behind `link` and announces it to `accessHandler` (queried for
// ISLConnection2). Returns at once; SetDevice follows on a layer thread. *deviceId (may be
// null) receives the phone's id. CONN_E_INVALID_ARG for a null link or a handler without
// ISLConnection2, a phone without device id, or one whose id is attached already; the
// failure of link->Start.
ORB_CONN_API HRESULT AttachPhone(std::shared_ptr<PhoneLink> link, IUnknown* accessHandler,
                                 std::u16string* deviceId);

// Detaches the phone: its session closes, its access handler gets Disconnect, its threads
// end and its link is closed. Blocks until that is done (CONN_E_TIMEOUT after 180000 clock
// ms, the rest then goes on in the background). CONN_E_UNKNOWN_DEVICE when it is not
// attached. Not to be called from inside a call of the layer into an access handler.
ORB_CONN_API HRESULT DetachPhone(std::u16string_view deviceId);

// True while the phone is attached (a phone that went away is not).
ORB_CONN_API bool IsPhoneAttached(std::u16string_view deviceId);

// Detaches every phone and joins the layer's service thread. Attaching afterwards starts the
// layer again. Also run when the module is unloaded.
ORB_CONN_API void ShutdownLayer();

// Writes (or removes) the registry entries of the layer's classes, pointing at this module.
// The same as the module's DllRegisterServer and DllUnregisterServer.
ORB_CONN_API HRESULT RegisterLayerClasses();
ORB_CONN_API HRESULT UnregisterLayerClasses();

// A new object of one of the layer's classes without going through the registry, as
// DllGetClassObject and CreateInstance would give it.
ORB_CONN_API HRESULT CreateLayerObject(REFCLSID clsid, REFIID riid, void** ppv);

}  // namespace connectivity
