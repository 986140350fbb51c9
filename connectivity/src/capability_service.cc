// The device capability service: every question goes to the attached phone it names.
#include <pugixml.hpp>

#include "connectivity/capability.h"
#include "layer_core.h"
#include "streams.h"
#include "capability_service.h"
#include "platform/com_object.h"
#include "platform/text.h"

namespace connectivity {
namespace {

// A null argument becomes nullopt, while an empty text becomes a present but empty string, so a
// query can tell "not given" from "given as empty".
std::optional<std::u16string> Optional(LPCOLESTR text) {
  if (text == nullptr) return std::nullopt;
  return std::u16string(platform::ViewOf(text));
}

// The length is passed explicitly, so `text` needs no terminator. An empty text still gives an
// allocated BSTR; a null result is reported as memory running out.
HRESULT ToBstr(std::u16string_view text, BSTR* out) {
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out != nullptr ? S_OK : CONN_E_OUT_OF_MEMORY;
}

// One value from the phone of `device`.
HRESULT AskOne(const std::shared_ptr<DeviceCore>& device, const CapabilityQuery& query,
               BSTR* out) {
  std::vector<std::u16string> values;
  HRESULT hr = device->link().Query(query, &values);
  if (FAILED(hr)) return hr;
  // A query can succeed and find nothing. That gets its own code, and front() on an empty vector
  // would be undefined.
  if (values.empty()) return CONN_E_NO_VALUE;
  // Further values in the answer are ignored; QueryDeviceValues is the method that returns them
  // all.
  return ToBstr(values.front(), out);
}

// One object serves three interfaces and keeps no state between calls. Each question looks its
// phone up in the Layer table again, so a phone detached meanwhile is noticed at the next call.
// The shared pointer from the lookup keeps the device core alive while its link is being asked.
class CapabilityService final
    : public platform::ComObject<CapabilityService, IDeviceCapabilityService,
                               IDeviceCapabilityQuery, IDeviceCapabilityAnswer> {
 public:
  static constexpr bool kAllowsAggregation = false;

  // These methods fill slots of the COM interfaces, whose order is a binary contract with callers,
  // so they stay even though they only refuse.
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT Reserved10() override { return E_NOTIMPL; }
  HRESULT Reserved12() override { return E_NOTIMPL; }

  HRESULT ReadModelValue(LPCOLESTR modelKey, LPCOLESTR valueName, BSTR* value) override {
    // The out pointer is checked and cleared before the other arguments, so a later failure leaves
    // null in it and the caller can free it unconditionally.
    if (value == nullptr) return E_INVALIDARG;
    *value = nullptr;
    if (modelKey == nullptr || valueName == nullptr) return E_INVALIDARG;
    return Guarded([&] {
      // No phone for the model counts as a missing value here, whereas the methods that take a
      // device id answer CONN_E_UNKNOWN_DEVICE.
      auto device = DeviceOfModel(platform::ViewOf(modelKey));
      if (!device) return CONN_E_NO_VALUE;
      CapabilityQuery q;
      q.kind = QueryKind::ModelValue;
      q.name = platform::ViewOf(valueName);
      return AskOne(device, q, value);
    });
  }

  HRESULT ReadDeviceValue(LPCOLESTR deviceId, LPCOLESTR valueName, LPCOLESTR subName,
                          BSTR* value) override {
    if (value == nullptr) return E_INVALIDARG;
    *value = nullptr;
    if (deviceId == nullptr || valueName == nullptr) return E_INVALIDARG;
    // The query strings are copied inside Guarded because these copies can throw, and no exception
    // may cross the COM boundary.
    return Guarded([&] {
      auto device = Layer::Get().Find(platform::ViewOf(deviceId));
      if (!device) return CONN_E_UNKNOWN_DEVICE;
      CapabilityQuery q;
      q.kind = QueryKind::DeviceValue;
      q.name = platform::ViewOf(valueName);
      // `subName` may be null and then stays absent from the query; only the first two names are
      // required.
      q.subName = Optional(subName);
      return AskOne(device, q, value);
    });
  }

  HRESULT ReadDeviceKeyValue(LPCOLESTR deviceId, LPCOLESTR key, BSTR* value) override {
    if (value == nullptr) return E_INVALIDARG;
    *value = nullptr;
    if (deviceId == nullptr || key == nullptr) return E_INVALIDARG;
    return Guarded([&] {
      auto device = Layer::Get().Find(platform::ViewOf(deviceId));
      if (!device) return CONN_E_UNKNOWN_DEVICE;
      CapabilityQuery q;
      q.kind = QueryKind::DeviceKeyValue;
      q.name = platform::ViewOf(key);
      return AskOne(device, q, value);
    });
  }

  HRESULT QueryDeviceValues(LPCOLESTR deviceId, LPCOLESTR objectName, LPCOLESTR elementName,
                            LPCOLESTR attributeName, LPCOLESTR attributeValue, void* reserved,
                            LPCOLESTR fieldName, SAFEARRAY** values) override {
    if (values == nullptr) return E_INVALIDARG;
    *values = nullptr;
    // Only the device and the object name are required. `reserved` must be null, and the four
    // remaining names are optional filters that stay nullopt when null.
    if (deviceId == nullptr || objectName == nullptr || reserved != nullptr) return E_INVALIDARG;
    return Guarded([&] {
      auto device = Layer::Get().Find(platform::ViewOf(deviceId));
      if (!device) return CONN_E_UNKNOWN_DEVICE;
      CapabilityQuery q;
      q.kind = QueryKind::DeviceValues;
      q.name = platform::ViewOf(objectName);
      q.element = Optional(elementName);
      q.attribute = Optional(attributeName);
      q.attributeValue = Optional(attributeValue);
      q.field = Optional(fieldName);
      std::vector<std::u16string> found;
      HRESULT hr = device->link().Query(q, &found);
      if (FAILED(hr)) return hr;
      // The wrapper owns the array until Detach hands it to the caller. An empty result is not
      // turned into CONN_E_NO_VALUE here, unlike in AskOne.
      platform::SafeArrayPtr array;
      if (FAILED(platform::MakeStringArray(found, array))) return CONN_E_OUT_OF_MEMORY;
      *values = array.Detach();
      return S_OK;
    });
  }

  // Nothing is loaded: the call succeeds when at least one attached phone reports exactly this
  // manufacturer, compared case by case, character for character.
  HRESULT LoadManufacturerData(LPCOLESTR manufacturer) override {
    if (manufacturer == nullptr) return E_INVALIDARG;
    return Guarded([&] {
      for (const auto& device : Layer::Get().All())
        if (device->identity().manufacturer == platform::ViewOf(manufacturer)) return S_OK;
      return CONN_E_NO_VALUE;
    });
  }

  // Decodes an answer the caller already has, without asking a phone. `third` receives the
  // software version and may be null; the other two outputs are required.
  HRESULT ReadCapabilityAnswer(VARIANT answer, BSTR* model, BSTR* manufacturer,
                               BSTR* third) override {
    if (model == nullptr || manufacturer == nullptr) return E_POINTER;
    *model = nullptr;
    *manufacturer = nullptr;
    if (third != nullptr) *third = nullptr;
    return Guarded([&] {
      std::vector<BYTE> bytes;
      if (FAILED(ReadBodyVariant(answer, &bytes))) return CONN_E_BAD_ANSWER;
      CapabilityGeneral general;
      HRESULT hr = ParseCapabilityGeneral(bytes, &general);
      if (FAILED(hr)) return hr;
      // All three strings are built before the first Detach, so if building one throws, the
      // caller's outputs are still null.
      platform::Bstr m(general.model), f(general.manufacturer), s(general.softwareVersion);
      *model = m.Detach();
      *manufacturer = f.Detach();
      if (third != nullptr) *third = s.Detach();
      return S_OK;
    });
  }

 private:
  // Runs a query body; memory running out inside it gives the layer's code.
  template <class F>
  static HRESULT Guarded(F&& body) noexcept {
    // Every exception, not just a failed allocation, ends as this one code; without the catch it
    // would terminate the process, since the function is noexcept.
    try {
      return body();
    } catch (...) {
      return CONN_E_OUT_OF_MEMORY;
    }
  }

  // The attached phone of a model key: the model, or the model, ";IMEI:" and a device id.
  static std::shared_ptr<DeviceCore> DeviceOfModel(std::u16string_view key) {
    constexpr std::u16string_view kImei = u";IMEI:";
    std::u16string_view model = key;
    std::optional<std::u16string_view> id;
    // For "ABC;IMEI:123" the marker is found at 3 and is 6 long, so the model is "ABC" and the id
    // is what starts at 9, "123". Without the marker the whole key is the model.
    if (auto at = key.find(kImei); at != std::u16string_view::npos) {
      model = key.substr(0, at);
      id = key.substr(at + kImei.size());
    }
    // With an id both parts must match: an attached phone with that id but another model gives
    // null, with no fallback to a search by model.
    if (id) {
      auto device = Layer::Get().Find(*id);
      return device && device->identity().model == model ? device : nullptr;
    }
    // Without an id the first phone of that model wins, so a caller with two phones of one model
    // needs the longer key to choose.
    for (const auto& device : Layer::Get().All())
      if (device->identity().model == model) return device;
    return nullptr;
  }
};

}  // namespace

// `out` is written only after every check has passed, so a bad document leaves it unchanged. The
// string copies may throw; ReadCapabilityAnswer calls this under Guarded.
HRESULT ParseCapabilityGeneral(std::span<const BYTE> document, CapabilityGeneral* out) {
  pugi::xml_document doc;
  if (!doc.load_buffer(document.data(), document.size(), pugi::parse_default,
                       pugi::encoding_utf8))
    return CONN_E_BAD_ANSWER;
  // pugixml gives an empty node for a missing child, and an empty node yields "" for its values.
  // Missing elements therefore need no checks here and are caught by the emptiness test below.
  const pugi::xml_node general = doc.child("Capability").child("General");
  const auto manufacturer = platform::TryUtf8ToUtf16(general.child_value("Manufacturer"));
  const auto model = platform::TryUtf8ToUtf16(general.child_value("Model"));
  // A missing SW element or Version attribute reads as "" and is accepted; only a failed text
  // conversion makes the version reject the document.
  const auto software =
      platform::TryUtf8ToUtf16(general.child("SW").attribute("Version").as_string());
  if (!manufacturer || !model || !software || manufacturer->empty() || model->empty())
    return CONN_E_BAD_ANSWER;
  out->manufacturer = *manufacturer;
  out->model = *model;
  out->softwareVersion = *software;
  return S_OK;
}

// The outer object is null, in keeping with kAllowsAggregation being false.
HRESULT CreateCapabilityService(REFIID riid, void** ppv) noexcept {
  return platform::CreateComInstance<CapabilityService>(nullptr, riid, ppv);
}

}  // namespace connectivity
