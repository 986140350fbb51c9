// The run as a whole, the open with its retries, the store-format exchange and the close.
#include <string>

#include "access/store_ids.h"
#include "connectivity/capability.h"
#include "orbpim/raise.h"
#include "platform/clock.h"
#include "session_run.h"
#include "syncml/store_format.h"

namespace orbpim::conmlsession {
namespace w = conmlwire;

namespace {

// The phone's older MMS store, opened unless the newer one is asked for.
constexpr char16_t kLegacyMmsStore[] = u"MmsSyncLocalDb";

constexpr DWORD kRetryAfterSearchMs = 100;
constexpr DWORD kRetryMs = 3000;

}  // namespace

HRESULT SessionRun::Run() {
  HRESULT hr = Guard([&] { return Open(); });
  if (!opened_) return hr;
  if (SUCCEEDED(hr) && fullListing_) hr = Guard([&] { return ResetChangeInfo(); });
  if (SUCCEEDED(hr) && formatFlag_) hr = Guard([&] { return FormatExchange(); });
  if (SUCCEEDED(hr)) hr = Guard([&] { return Listing(); });
  if (SUCCEEDED(hr)) hr = Guard([&] { return SendChanges(); });
  // What the close meets does not change the run's result.
  Guard([&] { return Close(hr); });
  return hr;
}

HRESULT SessionRun::Open() {
  DWORD type = 0, dataProviderId = 0, contextValue = 0;
  platform::Bstr storeInfoName;
  HRESULT hr = store_.GetStoreInfo(&type, &storeInfoName, &dataProviderId, &contextValue);
  if (FAILED(hr)) return hr;
  storeType_ = type;
  std::u16string name(storeInfoName.str());
  if (IsMms()) {
    if (!newMmsStore_) name = kLegacyMmsStore;
    platform::Bstr opened(name);
    store_.SetOpenedStore(dataProviderId, opened.get());
  }

  for (int attempt = 1;; ++attempt) {
    bool final = false;
    hr = OpenAttempt(dataProviderId, contextValue, name, &final);
    if (SUCCEEDED(hr) || final) return hr;
    if (attempt == 1 && hr == ORB_E_PHONE_STORE_NOT_FOUND) {
      hr = SearchStoreList(&dataProviderId, &name);
      if (SUCCEEDED(hr)) {
        platform::Bstr found(name);
        store_.SetOpenedStore(dataProviderId, found.get());
        Sleep(kRetryAfterSearchMs);
        continue;
      }
    } else if (attempt == 1 && hr != ORB_E_TIMEOUT && hr != ORB_E_NO_CONNECTION) {
      Sleep(kRetryMs);
      continue;
    }
    return CheckCapability(hr);
  }
}

HRESULT SessionRun::OpenAttempt(DWORD dataProviderId, DWORD contextValue,
                                const std::u16string& name, bool* final) {
  std::vector<BYTE> command;
  HRESULT hr = Guard([&] {
    command = w::OpenStoreCommand(dataProviderId, contextValue, name, deviceLevel_,
                                  objects_.onlineServiceDomain);
  });
  w::AnswerBlock answer;
  if (SUCCEEDED(hr)) hr = requests_.Command(command, &answer);
  if (FAILED(hr)) {
    *final = requests_.PrepareFailed();
    return hr;
  }
  if (answer.length < 2) {
    *final = true;
    return ORB_E_FIRST_PACKAGE;
  }
  w::OpenAnswer open;
  hr = w::ReadOpenAnswer(answer.bytes(), storeType_, &open);
  if (FAILED(hr)) return hr;

  opened_ = true;
  everOpened_ = true;
  anchorPresent_ = open.anchorPresent;
  if (IsMms() && newMmsStore_) w::ApplyMmsAnchorRule(&open.anchor);
  bool format = open.formatWanted;
  bool full = false;
  hr = store_.BeginSync(open.anchorPresent, platform::Bstr(open.anchor), &format, &full);
  formatFlag_ = format;
  fullListing_ = full;
  return hr;
}

HRESULT SessionRun::SearchStoreList(DWORD* dataProviderId, std::u16string* name) {
  w::AnswerBlock answer;
  const HRESULT hr = requests_.Command(w::PlainCommand(w::kListStores), &answer);
  if (FAILED(hr)) return hr;
  if (answer.length < 4) return ORB_E_UNEXPECTED;
  return w::SearchStoreList(answer.bytes(), dataProviderId, name);
}

// A phone that refuses the capability request as well cannot be used over ConML at all; one
// that answers it is a ConML phone whose store could not be opened.
HRESULT SessionRun::CheckCapability(HRESULT openResult) {
  platform::Variant answer;
  const HRESULT hr = requests_.Capability(&answer);
  if (hr == ORB_E_UNMAPPED_RESULT) return ORB_E_CONML_UNUSABLE;
  if (FAILED(hr) || !objects_.createCapabilityService) return openResult;
  // The service reads what it knows of the phone from the answer; the session uses none of
  // it, so its failures change nothing.
  Guard([&] {
    platform::ComPtr<IUnknown> object;
    if (FAILED(objects_.createCapabilityService(object.put())) || !object) return;
    platform::ComPtr<IDeviceCapabilityAnswer> service;
    if (FAILED(object.As(&service)) || !service) return;
    platform::Bstr model, manufacturer, third;
    if (FAILED(service->ReadCapabilityAnswer(*answer.get(), model.put(), manufacturer.put(),
                                             nullptr))) {
      service->ReadCapabilityAnswer(*answer.get(), model.put(), manufacturer.put(), third.put());
    }
  });
  return openResult;
}

HRESULT SessionRun::FormatExchange() {
  w::AnswerBlock answer;
  HRESULT hr = requests_.Command(w::PlainCommand(w::kGetStoreFormat), &answer);
  if (FAILED(hr)) return hr;
  std::span<const BYTE> phoneFormat;
  if (FAILED(StoreFormatOfAnswer(answer.bytes(), &phoneFormat))) return ORB_E_UNEXPECTED;

  // The phones describe contacts and calendar entries in ways the converter does not write:
  // they are told the formats it does.
  std::span<const BYTE> builtIn;
  if (storeType_ == kStoreCalendar) builtIn = BuiltInCalendarStoreFormat();
  if (storeType_ == kStoreContacts) builtIn = BuiltInContactsStoreFormat();
  const std::vector<BYTE> command = w::PlainCommand(w::kSetRemoteStoreFormat);
  if (!builtIn.empty()) hr = requests_.CommandWithBody(command, builtIn);
  if (builtIn.empty() || FAILED(hr)) hr = requests_.CommandWithBody(command, phoneFormat);

  std::string document;
  if (StoreFormatDocument(phoneFormat, &document) == S_OK) {
    store_.SaveStoreFormat(reinterpret_cast<const BYTE*>(document.data()),
                           static_cast<DWORD>(document.size()));
  }
  return hr;
}

HRESULT SessionRun::ResetChangeInfo() {
  return requests_.Command(w::PlainCommand(w::kResetChangeInfo), nullptr,
                           kResetChangeInfoTimeoutMs);
}

HRESULT SessionRun::Close(HRESULT resultSoFar) {
  if (!everOpened_) return S_OK;
  store_.EndSync(resultSoFar);
  // A reopen under the calendar rule that failed left nothing open on the phone.
  if (!opened_) return S_OK;
  opened_ = false;
  w::AnswerBlock answer;
  const HRESULT sent = requests_.Command(w::PlainCommand(w::kCloseStore), &answer);
  if (FAILED(sent)) return sent;
  std::u16string anchor;
  const HRESULT hr = w::ReadCloseAnswer(answer.bytes(), &anchor);
  if (FAILED(hr)) return hr;
  if (IsMms() && newMmsStore_) w::ApplyMmsAnchorRule(&anchor);
  return store_.StoreClosed(sent, platform::Bstr(anchor));
}

}  // namespace orbpim::conmlsession
