// The device capability service of the connectivity layer: answers questions about a
// connected phone by its device identifier (single values, lists of values from the phone's
// capability description, values of the phone's model) and reads a capability answer that
// a ConML capability request brought back.
//
// One object, class CLSID_DeviceCapabilityService, created in process with CoCreateInstance
// (the layer's module registers it; see connectivity/layer.h). It carries three interfaces.
// Slot order is fixed: slots are counted from 0 with the three IUnknown slots, and the
// Reserved* methods hold slots that callers never use (they return E_NOTIMPL). New methods
// go after the last slot only.
//
// Text conventions of every method:
// - [in] texts are NUL-terminated UTF-16 and stay the caller's; a null [in] text is the
//   "not given" value where a method says so, else E_INVALIDARG.
// - [out] texts are BSTRs that become the caller's (SysFreeString); on failure the out value
//   is null. Arrays are one-dimensional SAFEARRAYs of VT_BSTR that become the caller's
//   (SafeArrayDestroy); on failure the out value is null.
// - A device identifier the layer does not know gives CONN_E_UNKNOWN_DEVICE; a value the
//   phone does not have gives CONN_E_NO_VALUE (connectivity/layer_codes.h).
//
// Thread-safety: every method may be called from any thread; each call runs to its end on
// the caller's thread. A call may block while the phone is asked (a phone in another process
// answers over its socket): at most the layer's request time-out (layer_codes.h), after
// which the call returns CONN_E_TIMEOUT and the phone counts as gone (it is detached; later
// calls about it fail at once with CONN_E_UNKNOWN_DEVICE).
#pragma once

#include "connectivity/layer_codes.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

constexpr CLSID CLSID_DeviceCapabilityService =
    platform::MakeGuid("{9046A0F4-D1C9-438F-AC10-4C1B550368B3}");
// The service object: values of the phone's model.
constexpr IID IID_IDeviceCapabilityService =
    platform::MakeGuid("{5B3947E6-2760-4F4C-97BE-939267CD07EA}");
// The query interface: values of one connected device.
constexpr IID IID_IDeviceCapabilityQuery =
    platform::MakeGuid("{18CAC2B1-36F4-4AE3-B7D5-81897C5EB5E0}");
// The capability interface: reads a capability answer.
constexpr IID IID_IDeviceCapabilityAnswer =
    platform::MakeGuid("{E76071FE-7312-4197-B2E2-22D300C755A2}");

struct IDeviceCapabilityService : IUnknown {
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  virtual HRESULT Reserved7() = 0;
  // Slot 8. A value of a phone model. `modelKey` is the model text, optionally followed by
  // ";IMEI:" and a device identifier (which then selects that phone); `valueName` names the
  // value (for instance "KMX_UCS2_playlist", "Generation"). E_INVALIDARG for a null text or
  // out pointer; CONN_E_NO_VALUE when no attached phone has that model or the model has no
  // such value.
  virtual HRESULT ReadModelValue(LPCOLESTR modelKey, LPCOLESTR valueName, BSTR* value) = 0;

 protected:
  ~IDeviceCapabilityService() = default;
};

struct IDeviceCapabilityQuery : IUnknown {
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  // Slot 6. A single value of the device: `valueName` "Manufacturer", "Model", or a value
  // with a sub-name ("SW" with "Version"); `subName` may be null.
  virtual HRESULT ReadDeviceValue(LPCOLESTR deviceId, LPCOLESTR valueName, LPCOLESTR subName,
                                  BSTR* value) = 0;
  // Slot 7. A keyed value of the device ("DEV" and the like).
  virtual HRESULT ReadDeviceKeyValue(LPCOLESTR deviceId, LPCOLESTR key, BSTR* value) = 0;
  virtual HRESULT Reserved8() = 0;
  virtual HRESULT Reserved9() = 0;
  virtual HRESULT Reserved10() = 0;
  // Slot 11. Values from the device's capability description. `objectName` names the object
  // ("MOSA", "Contacts", "MediaDs", ...). With `elementName`, `attributeName` and
  // `attributeValue` null and `fieldName` "Version": the object's version values. With
  // element "Ext", attribute "XNam" and value "SyncProfile", field "XVal": the values of
  // that extension of the object. A null `attributeValue` (or `fieldName`) matches every
  // entry of the element and yields the attribute's own values. `reserved` must be null.
  // An object or entry that the device does not describe gives CONN_E_NO_VALUE.
  virtual HRESULT QueryDeviceValues(LPCOLESTR deviceId, LPCOLESTR objectName,
                                    LPCOLESTR elementName, LPCOLESTR attributeName,
                                    LPCOLESTR attributeValue, void* reserved,
                                    LPCOLESTR fieldName, SAFEARRAY** values) = 0;
  virtual HRESULT Reserved12() = 0;
  // Slot 13. Readies the model values of a manufacturer's phones; S_OK when the
  // manufacturer is known, CONN_E_NO_VALUE otherwise. E_INVALIDARG for null.
  virtual HRESULT LoadManufacturerData(LPCOLESTR manufacturer) = 0;

 protected:
  ~IDeviceCapabilityQuery() = default;
};

struct IDeviceCapabilityAnswer : IUnknown {
  // Slot 3. Reads the model and manufacturer from a capability answer (the VARIANT the
  // ConML request object's get-body gave after a capability request: VT_UNKNOWN holding a
  // stream of the answer's bytes, or VT_ARRAY | VT_UI1). `answer` stays the caller's.
  // `third` may be null; when given it receives the phone's software version. E_POINTER for
  // null `model` or `manufacturer`; CONN_E_BAD_ANSWER when the answer cannot be read.
  virtual HRESULT ReadCapabilityAnswer(VARIANT answer, BSTR* model, BSTR* manufacturer,
                                       BSTR* third) = 0;

 protected:
  ~IDeviceCapabilityAnswer() = default;
};

ORB_DECLARE_IID(IDeviceCapabilityService, IID_IDeviceCapabilityService);
ORB_DECLARE_IID(IDeviceCapabilityQuery, IID_IDeviceCapabilityQuery);
ORB_DECLARE_IID(IDeviceCapabilityAnswer, IID_IDeviceCapabilityAnswer);
