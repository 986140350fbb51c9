// The interfaces between the connectivity layer and the access handler.
//
// ISLConnection2 and IQexClientNotify are implemented by the access handler and called by the
// layer on threads of its own. The others are the layer's objects, which the access handler
// only calls: the device object it receives by SetDevice (device connection and device session
// control), the connection object it receives by Connect (connection and connection control),
// and the session that the connection yields.
//
// Slot order is fixed: slots are counted from 0 with the three IUnknown slots. Reserved*
// methods hold slots that the access handler never calls; they return E_NOTIMPL. Interfaces
// grow only after their last slot. Every method may be called from any thread. Failures are
// the layer's own codes (connectivity/layer_codes.h); texts follow the conventions of
// connectivity/capability.h.
#pragma once

#include "connectivity/layer_codes.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

constexpr IID IID_ISLConnection2 = platform::MakeGuid("{7DC1884A-E51C-40CC-9A21-A97B2B9C6A00}");
constexpr IID IID_IQexClientNotify = platform::MakeGuid("{3EE5ED97-5FA1-41E1-95E2-54848F059CB8}");
constexpr IID IID_IConnection = platform::MakeGuid("{07C89083-CBA5-47AD-B15E-BE3DC6A5F8B0}");
constexpr IID IID_IConnectionControl =
    platform::MakeGuid("{CFD57B77-FA2B-4A75-95E2-189D03406EDD}");
constexpr IID IID_ISession = platform::MakeGuid("{E4BB41B1-0B34-4BC8-A78B-410BE24982C8}");
constexpr IID IID_IDeviceConnection =
    platform::MakeGuid("{9F672F83-9A2D-4E87-883A-993762AE9260}");
constexpr IID IID_IDeviceSessionControl =
    platform::MakeGuid("{D9765202-9699-4B14-816C-2AB994DABE9B}");

struct ISLConnection2 : IUnknown {
  virtual HRESULT Connect(DWORD connectionType, IUnknown* connection, IUnknown* ignored) = 0;
  virtual HRESULT Disconnect(DWORD ignored) = 0;
  virtual HRESULT QueryBusy(DWORD kind, DWORD mode) = 0;
  virtual HRESULT GetInfo(DWORD* a, DWORD* b, DWORD* c, DWORD ignored1, void* ignored2) = 0;
  virtual HRESULT SetDevice(BSTR deviceId, IUnknown* device) = 0;

 protected:
  ~ISLConnection2() = default;
};

struct IQexClientNotify : IUnknown {
  virtual HRESULT OnNotify2(DWORD a, DWORD b) = 0;
  virtual HRESULT OnNotify3(DWORD a, DWORD b, DWORD c) = 0;
  // Slot 5. The completion of a session command (events 3, 4, 6) or one piece of a partial
  // read (event 7; code 0x202 without data ends it). `data` is lent for the call: a receiver
  // that keeps it takes its own reference. A failure returned for an event-7 piece stops the
  // transfer; the layer then ends it with event 7 and code 0x202.
  virtual HRESULT OnCommandEvent(DWORD operation, DWORD event, HRESULT code, IUnknown* data) = 0;

 protected:
  ~IQexClientNotify() = default;
};

// The connection object handed over by ISLConnection2::Connect.
struct IConnection : IUnknown {
  // Slot 3. The connection's session: `kind` must be 4 (CONN_E_INVALID_ARG otherwise); a
  // new reference to the session object goes to *session (CONN_E_DISCONNECTED once the
  // connection was given up or the phone went away).
  virtual HRESULT GetSession(DWORD kind, IUnknown** session) = 0;

 protected:
  ~IConnection() = default;
};

// Queried from the connection object.
struct IConnectionControl : IUnknown {
  virtual HRESULT Reserved3() = 0;
  // Slot 4. Gives the connection up: `mode` must be 2. The session closes (a running command
  // completes with event 6 and CONN_E_DISCONNECTED) and the phone's device session ends.
  // Giving up a connection that is already given up succeeds.
  virtual HRESULT GiveUp(DWORD mode) = 0;

 protected:
  ~IConnectionControl() = default;
};

// The session: subscribers and one command at a time. A command that is accepted (S_OK)
// completes exactly once, through OnCommandEvent of every subscriber, on a thread of the
// layer (never on the caller's thread). A command that is refused gives its failure at once
// and no event.
struct ISession : IUnknown {
  // Slot 3. Subscribes `subscriber` (queried for IQexClientNotify, CONN_E_INVALID_ARG when it
  // has none) and gives its cookie (never 0).
  virtual HRESULT Subscribe(IUnknown* subscriber, DWORD* cookie) = 0;
  // Slot 4. CONN_E_NOT_SUBSCRIBED for a cookie that is not subscribed.
  virtual HRESULT Unsubscribe(DWORD cookie) = 0;
  virtual HRESULT Reserved5() = 0;
  // Slot 6. A ConML command: `request` is a ConML request object (connectivity/conml_request.h)
  // whose name, content type and body are taken when the call is made; `target` is the
  // phone folder (may be null for none). A command with answer completes with event 3 and an
  // answer object; its answer also replaces the request object's body. Operation 0x35 is a
  // partial read: its answer arrives as event-7 pieces and ends with event 7, code 0x202.
  // `timeoutMs` bounds the wait for the phone (0: the layer's default); after it the command
  // fails with CONN_E_TIMEOUT. Refusals: CONN_E_COMMAND_RUNNING, CONN_E_NOT_SUBSCRIBED (no
  // subscriber), CONN_E_DISCONNECTED, CONN_E_INVALID_ARG (no usable request object).
  virtual HRESULT ConmlCommand(DWORD operation, LPCOLESTR target, IUnknown* request, DWORD flags,
                               DWORD timeoutMs) = 0;
  // Slot 7. Any other command (SyncML packages 0x120 and 0x130, the probe 0x100 and the hold
  // 0xF1); `request` may be null; `reserved` must be 0. As slot 6 otherwise.
  virtual HRESULT Command(DWORD operation, IUnknown* request, DWORD reserved, DWORD timeoutMs) = 0;
  // Slot 8. Aborts the running command, which completes with event 4 and CONN_E_ABORTED.
  // CONN_E_NO_COMMAND when none runs.
  virtual HRESULT Abort(DWORD reserved1, DWORD reserved2) = 0;

 protected:
  ~ISession() = default;
};

// The device object handed over by ISLConnection2::SetDevice.
struct IDeviceConnection : IUnknown {
  // Slot 3. Opens a device session with the phone: S_OK, or S_FALSE when the phone wants the
  // connection kept open between synchronisations. Before it returns, the layer has called
  // ISLConnection2::Connect with the new connection (on a thread of its own) and that call
  // has returned. Failures: CONN_E_UNKNOWN_DEVICE for another device id, CONN_E_DISCONNECTED
  // when the phone went away, CONN_E_FAILED when Connect failed, or the phone's own answer.
  // Blocks while the phone answers and Connect runs.
  virtual HRESULT Open(LPCOLESTR deviceId, DWORD mediaCode, DWORD connectFlags, DWORD reserved1,
                       DWORD reserved2) = 0;

 protected:
  ~IDeviceConnection() = default;
};

// Queried from the device object.
struct IDeviceSessionControl : IUnknown {
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  // Slot 5. Ends the device session as giving up its connection does; S_OK also when no
  // session is open.
  virtual HRESULT EndDeviceSession() = 0;

 protected:
  ~IDeviceSessionControl() = default;
};

ORB_DECLARE_IID(ISLConnection2, IID_ISLConnection2);
ORB_DECLARE_IID(IQexClientNotify, IID_IQexClientNotify);
ORB_DECLARE_IID(IConnection, IID_IConnection);
ORB_DECLARE_IID(IConnectionControl, IID_IConnectionControl);
ORB_DECLARE_IID(ISession, IID_ISession);
ORB_DECLARE_IID(IDeviceConnection, IID_IDeviceConnection);
ORB_DECLARE_IID(IDeviceSessionControl, IID_IDeviceSessionControl);
