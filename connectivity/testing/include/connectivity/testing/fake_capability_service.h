// A scripted device capability service for tests: one object with the three interfaces,
// answering from tables the test fills, counting what it was asked, and able to refuse an
// interface or fail a call. Values not scripted are answered as the layer does: an unknown
// device gives CONN_E_UNKNOWN_DEVICE, a missing value CONN_E_NO_VALUE.
//
// Thread-safe: scripting and calls may come from several threads.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "connectivity/capability.h"
#include "platform/com_object.h"
#include "platform/owners.h"

namespace orbpim_test {

// Born with one reference, which its creator adopts (ComPtr::Attach).
class FakeCapabilityService final
    : public platform::ComObject<FakeCapabilityService, IDeviceCapabilityService,
                                 IDeviceCapabilityQuery, IDeviceCapabilityAnswer> {
 public:
  explicit FakeCapabilityService(std::u16string deviceId) : deviceId_(std::move(deviceId)) {
    // This is the reference that ComPtr::Attach takes over; Attach adds none of its own.
    InternalAddRef();
  }
  ~FakeCapabilityService() = default;

  // --- Scripting ------------------------------------------------------------------------
  void SetValue(std::u16string_view name, const char16_t* subName, std::u16string value) {
    std::lock_guard hold(mutex_);
    // Replaces whatever was scripted under the same key, a FailValue entry included. A null
    // subName is a key of its own, not a wildcard.
    values_[ValueKey(name, subName)] = Answer{S_OK, {std::move(value)}};
  }
  void FailValue(std::u16string_view name, const char16_t* subName, HRESULT hr) {
    std::lock_guard hold(mutex_);
    // `hr` must be a failure code: the entry has no texts, and Give takes the first text of any
    // entry that did not fail.
    values_[ValueKey(name, subName)] = Answer{hr, {}};
  }
  void SetKeyValue(std::u16string_view key, std::u16string value) {
    std::lock_guard hold(mutex_);
    // Stored under the bare key, without the separators of the joined keys, because
    // ReadDeviceKeyValue looks it up by the key alone.
    keyValues_[std::u16string(key)] = Answer{S_OK, {std::move(value)}};
  }
  // The answer of QueryDeviceValues for exactly these arguments (null stays null).
  void SetQuery(const char16_t* object, const char16_t* element, const char16_t* attribute,
                const char16_t* attributeValue, const char16_t* field,
                std::vector<std::u16string> answer) {
    std::lock_guard hold(mutex_);
    // All five arguments form the key, so a query that differs in any one of them finds nothing
    // and gets CONN_E_NO_VALUE.
    queries_[QueryKey(object, element, attribute, attributeValue, field)] =
        Answer{S_OK, std::move(answer)};
  }
  void FailQuery(const char16_t* object, const char16_t* element, const char16_t* attribute,
                 const char16_t* attributeValue, const char16_t* field, HRESULT hr) {
    std::lock_guard hold(mutex_);
    queries_[QueryKey(object, element, attribute, attributeValue, field)] = Answer{hr, {}};
  }
  // An object's "Version" values and an "Ext" entry's "XVal" values.
  void SetVersions(const char16_t* object, std::vector<std::u16string> versions) {
    // Shares the table of SetQuery, so a SetQuery or FailQuery with the same arguments replaces
    // this entry. The query must pass null, not empty strings, for the three middle arguments.
    SetQuery(object, nullptr, nullptr, nullptr, u"Version", std::move(versions));
  }
  void SetExt(const char16_t* object, const char16_t* xnam, std::vector<std::u16string> values) {
    // Answers only a query that asks for XVal with exactly this XNam value; each xnam has its own
    // entry.
    SetQuery(object, u"Ext", u"XNam", xnam, u"XVal", std::move(values));
  }
  void SetModelValue(std::u16string_view modelKey, std::u16string_view name,
                     std::u16string value) {
    std::lock_guard hold(mutex_);
    // Model values are plain strings without a result code, so one can be present or missing but
    // cannot be scripted to fail.
    modelValues_[Join({modelKey, name})] = std::move(value);
  }
  void SetLoadManufacturerResult(HRESULT hr) { loadManufacturerResult_ = hr; }
  // ReadCapabilityAnswer: the result of each call in turn (the last one repeats), and the
  // texts it gives on success.
  void ScriptCapabilityAnswer(std::vector<HRESULT> results, std::u16string model,
                              std::u16string manufacturer) {
    // With results {E_FAIL, S_OK} the first call fails and all later ones succeed. A new script
    // replaces what was left of the old one, and an empty list makes each call return E_FAIL.
    std::lock_guard hold(mutex_);
    answerResults_ = std::move(results);
    answerModel_ = std::move(model);
    answerManufacturer_ = std::move(manufacturer);
  }
  // Interfaces the object refuses to give.
  void RefuseQueryInterface() { offerQuery_ = false; }
  // There is no way to offer the interface again; a test that needs it back makes a new fake.
  void RefuseAnswerInterface() { offerAnswer_ = false; }
  // True means only that the fake does not refuse the interface; ids that the class does not
  // implement get it as well.
  bool OffersInterface(REFIID riid) const {
    if (riid == IID_IDeviceCapabilityQuery) return offerQuery_;
    if (riid == IID_IDeviceCapabilityAnswer) return offerAnswer_;
    return true;
  }

  // --- What the fake was asked ----------------------------------------------------------
  int QueryCount(const char16_t* object, const char16_t* element, const char16_t* attribute,
                 const char16_t* attributeValue, const char16_t* field) const {
    // Counts include queries that failed, had no script or named another device, since the count
    // is raised before those checks. Calls with invalid arguments are not counted.
    std::lock_guard hold(mutex_);
    // Uses find, not the index operator, which would insert an entry and cannot be used in a const
    // method.
    auto it = queryCounts_.find(QueryKey(object, element, attribute, attributeValue, field));
    return it == queryCounts_.end() ? 0 : it->second;
  }
  int VersionQueryCount(const char16_t* object) const {
    return QueryCount(object, nullptr, nullptr, nullptr, u"Version");
  }
  int ValueReadCount(std::u16string_view name) const {
    std::lock_guard hold(mutex_);
    // Counted by name alone: reading one name with two different sub-names gives 2.
    auto it = valueCounts_.find(std::u16string(name));
    return it == valueCounts_.end() ? 0 : it->second;
  }
  int LoadManufacturerCalls() const { return loadManufacturerCalls_; }
  std::u16string LastLoadedManufacturer() const {
    // The lock covers the making of the returned copy, so a call on another thread cannot change
    // the string meanwhile.
    std::lock_guard hold(mutex_);
    return lastManufacturer_;
  }
  std::u16string LastModelKey() const {
    std::lock_guard hold(mutex_);
    return lastModelKey_;
  }
  // Whether the last ReadCapabilityAnswer was given a third out text.
  bool LastAnswerHadThird() const { return lastAnswerHadThird_; }


  // --- IDeviceCapabilityService ---------------------------------------------------------
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT ReadModelValue(LPCOLESTR modelKey, LPCOLESTR valueName, BSTR* value) override {
    if (value == nullptr) return E_INVALIDARG;
    *value = nullptr;
    // The out value is already null here, so callers see null on this and every later failure.
    if (modelKey == nullptr || valueName == nullptr) return E_INVALIDARG;
    std::lock_guard hold(mutex_);
    // Recorded before the lookup, so LastModelKey also shows keys that had no value.
    lastModelKey_ = modelKey;
    auto it = modelValues_.find(Join({modelKey, valueName}));
    if (it == modelValues_.end()) return connectivity::CONN_E_NO_VALUE;
    *value = platform::Bstr(it->second).Detach();
    return S_OK;
  }

  // --- IDeviceCapabilityQuery -----------------------------------------------------------
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT Reserved10() override { return E_NOTIMPL; }
  HRESULT Reserved12() override { return E_NOTIMPL; }
  HRESULT ReadDeviceValue(LPCOLESTR deviceId, LPCOLESTR valueName, LPCOLESTR subName,
                          BSTR* value) override {
    if (value == nullptr) return E_INVALIDARG;
    *value = nullptr;
    if (deviceId == nullptr || valueName == nullptr) return E_INVALIDARG;
    std::lock_guard hold(mutex_);
    // Counted before the device check, so reads for an unknown device show up in ValueReadCount.
    ++valueCounts_[valueName];
    if (deviceId != deviceId_) return connectivity::CONN_E_UNKNOWN_DEVICE;
    // Give runs while the mutex is held, because it reads the entry in place.
    return Give(values_, ValueKey(valueName, subName), value);
  }
  HRESULT ReadDeviceKeyValue(LPCOLESTR deviceId, LPCOLESTR key, BSTR* value) override {
    if (value == nullptr) return E_INVALIDARG;
    *value = nullptr;
    if (deviceId == nullptr || key == nullptr) return E_INVALIDARG;
    std::lock_guard hold(mutex_);
    if (deviceId != deviceId_) return connectivity::CONN_E_UNKNOWN_DEVICE;
    // Unlike ReadDeviceValue, these reads are not counted.
    return Give(keyValues_, key, value);
  }
  HRESULT QueryDeviceValues(LPCOLESTR deviceId, LPCOLESTR objectName, LPCOLESTR elementName,
                            LPCOLESTR attributeName, LPCOLESTR attributeValue, void* reserved,
                            LPCOLESTR fieldName, SAFEARRAY** values) override {
    if (values == nullptr) return E_INVALIDARG;
    *values = nullptr;
    // Only the device and object names are required. The other names may be null, and null is then
    // part of the key, while `reserved` must be null.
    if (deviceId == nullptr || objectName == nullptr || reserved != nullptr) return E_INVALIDARG;
    std::lock_guard hold(mutex_);
    const std::u16string key =
        QueryKey(objectName, elementName, attributeName, attributeValue, fieldName);
    // Raised before the device and table lookups, so a test can see queries it did not script.
    ++queryCounts_[key];
    if (deviceId != deviceId_) return connectivity::CONN_E_UNKNOWN_DEVICE;
    auto it = queries_.find(key);
    if (it == queries_.end()) return connectivity::CONN_E_NO_VALUE;
    // A scripted failure is returned before any array is built, leaving the out value null.
    if (FAILED(it->second.result)) return it->second.result;
    // Owns the array until Detach, so nothing leaks if filling it fails.
    platform::SafeArrayPtr array;
    HRESULT hr = platform::MakeStringArray(it->second.texts, array);
    if (FAILED(hr)) return hr;
    *values = array.Detach();
    return S_OK;
  }
  HRESULT LoadManufacturerData(LPCOLESTR manufacturer) override {
    if (manufacturer == nullptr) return E_INVALIDARG;
    // A null name is turned down before this and not counted. The counter is atomic and needs no
    // lock, unlike the string below.
    ++loadManufacturerCalls_;
    std::lock_guard hold(mutex_);
    // Kept even when the scripted result is a failure.
    lastManufacturer_ = manufacturer;
    return loadManufacturerResult_;
  }

  // --- IDeviceCapabilityAnswer ----------------------------------------------------------
  HRESULT ReadCapabilityAnswer(VARIANT, BSTR* model, BSTR* manufacturer, BSTR* third) override {
    if (model == nullptr || manufacturer == nullptr) return E_POINTER;
    *model = *manufacturer = nullptr;
    if (third != nullptr) *third = nullptr;
    std::lock_guard hold(mutex_);
    // Noted before the result is chosen, so it is valid after a failed call too.
    lastAnswerHadThird_ = third != nullptr;
    HRESULT hr = E_FAIL;
    if (!answerResults_.empty()) {
      hr = answerResults_.front();
      // The last result is never removed, which makes it repeat: {E_FAIL, S_OK} becomes {S_OK}
      // after one call and then stays.
      if (answerResults_.size() > 1) answerResults_.erase(answerResults_.begin());
    }
    if (FAILED(hr)) return hr;
    *model = platform::Bstr(answerModel_).Detach();
    *manufacturer = platform::Bstr(answerManufacturer_).Detach();
    // A fixed text that the script cannot change, given only when the caller passed a place for
    // it.
    if (third != nullptr) *third = platform::Bstr(u"024.0001").Detach();
    return S_OK;
  }

 private:
  // Either a failure code without texts or S_OK with texts. The two value tables store exactly one
  // text on success; queries may have several.
  struct Answer {
    HRESULT result = S_OK;
    std::vector<std::u16string> texts;
  };

  // Ends each part with a bar, so {"ab", "c"} gives "ab|c|" and {"a", "bc"} gives "a|bc|". Parts
  // must not contain a bar themselves, or different lists could give the same key.
  static std::u16string Join(std::initializer_list<std::u16string_view> parts) {
    std::u16string key;
    for (std::u16string_view p : parts) key.append(p).push_back(u'|');
    return key;
  }
  static std::u16string_view OrNull(const char16_t* text) {
    // Null gets a visible mark of its own, so it does not match an empty string.
    return text == nullptr ? std::u16string_view(u"\u2205") : std::u16string_view(text);
  }
  static std::u16string ValueKey(std::u16string_view name, const char16_t* subName) {
    return Join({name, OrNull(subName)});
  }
  // For object "X" and field "Version" with the rest null, the key is "X|∅|∅|∅|Version|".
  // Scripting, lookup and counting all build it here, which keeps them in step.
  static std::u16string QueryKey(const char16_t* object, const char16_t* element,
                                 const char16_t* attribute, const char16_t* attributeValue,
                                 const char16_t* field) {
    return Join({OrNull(object), OrNull(element), OrNull(attribute), OrNull(attributeValue),
                 OrNull(field)});
  }
  // The caller must hold mutex_ and have set *value to null, since failures leave it untouched.
  static HRESULT Give(const std::map<std::u16string, Answer>& table, const std::u16string& key,
                      BSTR* value) {
    auto it = table.find(key);
    if (it == table.end()) return connectivity::CONN_E_NO_VALUE;
    if (FAILED(it->second.result)) return it->second.result;
    *value = platform::Bstr(it->second.texts.front()).Detach();
    return S_OK;
  }

  // Never changes after construction, so it may be read without the lock.
  const std::u16string deviceId_;
  // The atomics stand outside mutex_, so OffersInterface can answer without taking it.
  std::atomic<bool> offerQuery_{true};
  std::atomic<bool> offerAnswer_{true};
  std::atomic<HRESULT> loadManufacturerResult_{S_OK};
  std::atomic<int> loadManufacturerCalls_{0};
  std::atomic<bool> lastAnswerHadThird_{false};
  // Mutable so that the const counters can lock it. It guards all the members below.
  mutable std::mutex mutex_;
  std::map<std::u16string, Answer> values_;
  std::map<std::u16string, Answer> keyValues_;
  std::map<std::u16string, Answer> queries_;
  std::map<std::u16string, std::u16string> modelValues_;
  std::map<std::u16string, int> queryCounts_;
  std::map<std::u16string, int> valueCounts_;
  std::vector<HRESULT> answerResults_;
  std::u16string answerModel_;
  std::u16string answerManufacturer_;
  std::u16string lastManufacturer_;
  std::u16string lastModelKey_;
};

}  // namespace orbpim_test
