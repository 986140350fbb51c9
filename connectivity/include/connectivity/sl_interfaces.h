// The callback interfaces of the connectivity layer that the access handler implements and
// the layer calls on threads of its own. Slot order is fixed.
#pragma once

#include "platform/oleauto.h"
#include "platform/unknown.h"

constexpr IID IID_ISLConnection2 = platform::MakeGuid("{7DC1884A-E51C-40CC-9A21-A97B2B9C6A00}");
constexpr IID IID_IQexClientNotify = platform::MakeGuid("{3EE5ED97-5FA1-41E1-95E2-54848F059CB8}");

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
  virtual HRESULT OnCommandEvent(DWORD operation, DWORD event, HRESULT code, IUnknown* data) = 0;

 protected:
  ~IQexClientNotify() = default;
};

ORB_DECLARE_IID(ISLConnection2, IID_ISLConnection2);
ORB_DECLARE_IID(IQexClientNotify, IID_IQexClientNotify);
