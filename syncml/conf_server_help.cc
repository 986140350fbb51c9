/*
 * Asks a phone, through an in-process COM service, what it is and what it supports, and turns the
 * text answers into versions, codes, folder names and flags. OpenDevice comes first: it obtains
 * the service interfaces, stores the phone's id and reads manufacturer and model, which the later
 * queries build on. The public methods hold one lock while they use this shared state; most run
 * their body through Locked, which also turns exceptions into an HRESULT. The helpers below them
 * expect the lock to be held already. Level, service version and check time are cached between
 * calls and dropped when another phone is opened over a live service.
 */
#include "orbpim/decimal_text.h"
#include "syncml/conf_server_help.h"

#include <charconv>
#include <new>
#include <utility>

#include "orbpim/raise.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "syncml/model_config.h"

namespace orbpim {

namespace {

HRESULT CreateServiceInProcess(IDeviceCapabilityService** service) {
  return CoCreateInstance(CLSID_DeviceCapabilityService, nullptr, CLSCTX_INPROC_SERVER,
                          IID_IDeviceCapabilityService, reinterpret_cast<void**>(service));
}

// Fills only the hooks the caller left empty, so the class can call both without testing them.
ConfServerHelp::Hooks WithDefaults(ConfServerHelp::Hooks hooks) {
  if (!hooks.createService) hooks.createService = &CreateServiceInProcess;
  if (!hooks.tickCount) hooks.tickCount = [] { return GetTickCount(); };
  return hooks;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A phone's text as 8-bit characters, at most `limit` of them; a character outside ASCII
// becomes '?', which no number contains.
std::string Narrow(std::u16string_view text, size_t limit) {
  std::string out;
  for (char16_t c : text.substr(0, limit)) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// The decimal number at the start of a phone's text (blanks first, then [sign] digits
// [. digits] [exponent]); 0 when there is none or it does not fit a double. Only that form
// is read, so texts such as "inf" or "nan" give 0 too.
double ParseDecimal(std::u16string_view text) {
  // The cut at 49 characters bounds the work; a longer number is read from its first 49
  // characters, not rejected.
  const std::string s = Narrow(text, 49);
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  const size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const size_t digitsFrom = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  // Digits on both sides of the point count together, so "5." and ".5" are numbers while "." and
  // "-" alone are not.
  size_t digits = i - digitsFrom;
  if (i < s.size() && s[i] == '.') {
    const size_t fractionFrom = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    digits += i - fractionFrom;
  }
  if (digits == 0) return 0.0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    // Looks ahead with a second index so that an exponent counts only when a digit follows: "12e+"
    // gives 12, "12e2" gives 1200.
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && IsDigit(s[j])) {
      while (j < s.size() && IsDigit(s[j])) ++j;
      i = j;
    }
  }
  // from_chars takes no leading '+'.
  size_t from = start < s.size() && s[start] == '+' ? start + 1 : start;
  double value = 0.0;
  // The range ends where the scan above stopped, so trailing text such as a unit never reaches
  // from_chars. An overflowing value comes back as an error and yields 0.
  auto [end, error] = std::from_chars(s.data() + from, s.data() + i, value);
  return error == std::errc() ? value : 0.0;
}


// The integer part of a non-negative number as 32 bits: 0 below, the maximum above.
DWORD IntegerPart(double value) {
  // Written as a negation so that NaN, which fails every comparison, also gives 0. Both range
  // checks must precede the cast, because converting a double that does not fit a DWORD is
  // undefined.
  if (!(value >= 0.0)) return 0;
  if (value >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<DWORD>(value);
}

bool Contains(std::u16string_view text, std::u16string_view part) {
  return text.find(part) != std::u16string_view::npos;
}

// Sets `out` to the text after the first `key` in `value`; false (and `out` unchanged)
// when `value` lacks the key.
bool TextAfter(std::u16string_view value, std::u16string_view key, std::u16string& out) {
  // The key may stand anywhere in the value, and everything behind it is taken: "a;Folder=b;c"
  // with "Folder=" gives "b;c".
  size_t at = value.find(key);
  if (at == std::u16string_view::npos) return false;
  out.assign(value.substr(at + key.size()));
  return true;
}

// The result points into `values`, so it holds only while that vector lives unchanged; null means
// that every entry is empty or there are none.
const std::u16string* FirstNonEmpty(const std::vector<std::u16string>& values) {
  for (const std::u16string& v : values)
    if (!v.empty()) return &v;
  return nullptr;
}

}  // namespace

ConfServerHelp::ConfServerHelp() : ConfServerHelp(Hooks{}) {}

ConfServerHelp::ConfServerHelp(Hooks hooks) : hooks_(WithDefaults(std::move(hooks))) {}

ConfServerHelp::~ConfServerHelp() = default;

// Runs the body under the lock. Running out of memory becomes E_OUTOFMEMORY here; other exceptions
// leave the locked scope first and are left to Guard. Bodies use the members directly rather than
// the public getters, which take the lock themselves.
template <class F>
HRESULT ConfServerHelp::Locked(F&& body) const noexcept {
  return Guard([&]() -> HRESULT {
    CAutoLock hold(lock_);
    try {
      return body();
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  });
}

// Callers use query_ right after this without another test, so they rely on Raise not returning.
void ConfServerHelp::RequireService() const {
  if (!query_) Raise(ORB_E_UNEXPECTED);
}

// query_ and service_ are set and dropped as a pair, which is why testing query_ alone tells
// whether the service is open. Model and manufacturer are left to the caller.
void ConfServerHelp::CloseService() {
  capability_.reset();
  query_.reset();
  service_.reset();
}

HRESULT ConfServerHelp::ReadValue(std::u16string_view name, const char16_t* subName,
                                  std::u16string& value) const {
  // The interface wants terminated strings, which a view does not promise, hence the copy. On
  // failure `value` keeps what it had.
  const std::u16string valueName(name);
  platform::Bstr text;
  HRESULT hr = query_->ReadDeviceValue(deviceId_.c_str(), valueName.c_str(), subName, text.put());
  if (SUCCEEDED(hr)) value.assign(text.str());
  return hr;
}

HRESULT ConfServerHelp::QueryValues(std::u16string_view object, const char16_t* element,
                                    const char16_t* attribute, const char16_t* attributeValue,
                                    const char16_t* field,
                                    std::vector<std::u16string>& values) const {
  const std::u16string objectName(object);
  platform::SafeArrayPtr array;
  HRESULT hr = query_->QueryDeviceValues(deviceId_.c_str(), objectName.c_str(), element,
                                         attribute, attributeValue, nullptr, field, array.put());
  if (FAILED(hr)) return hr;
  // A success without an array is no answer either.
  if (!array) return ORB_E_UNEXPECTED;
  HRESULT read = platform::ReadStringArray(array.get(), values);
  // Thrown rather than returned, because callers replace a failed result with their own code; this
  // way Locked still reports E_OUTOFMEMORY.
  if (read == E_OUTOFMEMORY) throw std::bad_alloc();
  // Passes on the query's own success code, which need not be S_OK.
  return FAILED(read) ? read : hr;
}

// A failed query, an empty list and a list of blanks all count as not supported. Text that is no
// number still succeeds, with version 0.0.
HRESULT ConfServerHelp::ReadObjectVersionLocked(std::u16string_view object,
                                                double& version) const {
  std::vector<std::u16string> values;
  if (FAILED(QueryValues(object, nullptr, nullptr, nullptr, u"Version", values)))
    return ORB_E_DEVICE_NOT_SUPPORTED;
  const std::u16string* first = FirstNonEmpty(values);
  if (first == nullptr) return ORB_E_DEVICE_NOT_SUPPORTED;
  version = ParseDecimal(*first);
  return S_OK;
}

HRESULT ConfServerHelp::ReadModelValueLocked(std::u16string_view valueName,
                                             std::u16string& value) {
  // Loaded once per phone. A failure does not stop the read below, and since the flag stays false
  // the next call tries again.
  if (!manufacturerDataLoaded_ && SUCCEEDED(query_->LoadManufacturerData(manufacturer_.c_str())))
    manufacturerDataLoaded_ = true;
  // The key joins model and id, for example "M1;IMEI:123", or is the model alone when there is no
  // id.
  std::u16string key = model_;
  if (!deviceId_.empty()) key.append(u";IMEI:").append(deviceId_);
  const std::u16string name(valueName);
  platform::Bstr text;
  HRESULT hr = service_->ReadModelValue(key.c_str(), name.c_str(), text.put());
  if (SUCCEEDED(hr)) value.assign(text.str());
  return hr;
}

HRESULT ConfServerHelp::OpenDevice(std::u16string_view deviceId, DeviceOpenKind kind) {
  return Locked([&]() -> HRESULT {
    const bool sameDevice = deviceId_ == deviceId;
    // Stored before any query, because ReadValue sends deviceId_. The comparison with the old id
    // therefore has to come first.
    deviceId_.assign(deviceId);
    if (service_) {
      // Reopening the phone already open asks nothing and keeps all cached values.
      if (sameDevice) return S_OK;
      // Another phone: nothing known about the old one holds for it.
      model_.clear();
      manufacturer_.clear();
      notificationType_.clear();
      deviceLevel_ = 0;
      serviceVersion_ = 0.0;
      serviceCheckTick_ = 0;
      manufacturerDataLoaded_ = false;
    } else {
      // Held in locals until both interfaces are there, so a failure halfway leaves neither member
      // set.
      platform::ComPtr<IDeviceCapabilityService> service;
      if (FAILED(hooks_.createService(service.put())) || !service) return ORB_E_UNEXPECTED;
      platform::ComPtr<IDeviceCapabilityQuery> query;
      if (FAILED(service.As(&query)) || !query) return ORB_E_UNEXPECTED;
      service_ = std::move(service);
      query_ = std::move(query);
    }
    if (kind == DeviceOpenKind::kFileSystem && !capability_) {
      if (FAILED(service_.As(&capability_)) || !capability_) {
        CloseService();
        return ORB_E_UNEXPECTED;
      }
    }

    std::u16string manufacturer, model;
    // A standard phone must give a non-empty manufacturer before its model is asked for, and must
    // give both to be accepted.
    bool known = SUCCEEDED(ReadValue(u"Manufacturer", nullptr, manufacturer)) &&
                 !manufacturer.empty();
    // The file system store keeps whatever could be read; a capability answer fills the
    // rest later.
    if (known || kind == DeviceOpenKind::kFileSystem)
      known = SUCCEEDED(ReadValue(u"Model", nullptr, model)) && !model.empty() && known;
    if (!known && kind == DeviceOpenKind::kStandard) {
      // Closing the service makes the next OpenDevice start afresh, even for the same id;
      // otherwise it would return S_OK for a phone that was refused.
      CloseService();
      model_.clear();
      manufacturer_.clear();
      return ORB_E_DEVICE_NOT_SUPPORTED;
    }
    manufacturer_ = std::move(manufacturer);
    model_ = std::move(model);
    return S_OK;
  });
}

// The level is ten times the "MOSA" version, so 2.1 becomes 21, and 1 when that version cannot be
// read. Only levels 21 to 30 go on to the service version, and a level of 0 is read again on the
// next call.
HRESULT ConfServerHelp::RefreshDeviceLevel(DWORD checkSoftware) {
  return Locked([&]() -> HRESULT {
    // Without a service nothing can be learnt, and the level stays unknown rather than
    // being taken for an older phone's.
    if (!query_) return S_OK;
    if (deviceLevel_ == 0) {
      double version = 0.0;
      deviceLevel_ = FAILED(ReadObjectVersionLocked(u"MOSA", version))
                         ? 1
                         : IntegerPart(version * 10.0);
    }
    if (deviceLevel_ < 21 || deviceLevel_ > 30) return S_OK;

    const DWORD now = hooks_.tickCount();
    auto passed = [&](DWORD ms) {
      // A current tick below the stored one means the 32-bit counter has wrapped, which counts as
      // time passed.
      return now < serviceCheckTick_ || now - serviceCheckTick_ > ms;
    };
    // An unknown version is asked for on every call. A known one is renewed only at levels 21 and
    // 22, once more than 5 seconds have gone by.
    if (serviceVersion_ == 0.0 || ((deviceLevel_ == 21 || deviceLevel_ == 22) && passed(5000))) {
      serviceVersion_ = 0.0;
      double version = 0.0;
      if (SUCCEEDED(ReadObjectVersionLocked(u"Service Controllers", version)))
        serviceVersion_ = version;
      serviceCheckTick_ = now;
    }
    // Shares its tick with the read above, so a call that has just read the service version does
    // not get here. Level 23 rises to 24 when the software version starts with "024" and has at
    // least one more character; from then on this test no longer applies.
    if (deviceLevel_ == 23 && checkSoftware == 1 && passed(50000)) {
      std::u16string software;
      if (SUCCEEDED(ReadValue(u"SW", u"Version", software)) && software.size() > 3 &&
          software.starts_with(u"024"))
        deviceLevel_ = 24;
    }
    return S_OK;
  });
}

// `version` changes only on success, as the text is read into a local first.
HRESULT ConfServerHelp::ReadSoftwareVersion(std::u16string& version) {
  return Locked([&]() -> HRESULT {
    RequireService();
    std::u16string text;
    if (FAILED(ReadValue(u"SW", u"Version", text))) return ORB_E_DEVICE_NOT_SUPPORTED;
    version = std::move(text);
    return S_OK;
  });
}

HRESULT ConfServerHelp::ReadObjectVersion(std::u16string_view object, double& version) {
  return Locked([&]() -> HRESULT {
    RequireService();
    return ReadObjectVersionLocked(object, version);
  });
}

// Maps "1.2" to 4, "1.0" to 1 and any other text to 2. The general "SyncML" object is asked only
// when the query for `object` fails, not when it succeeds with blank values.
HRESULT ConfServerHelp::ReadSyncMLVersion(std::u16string_view object, LONG& code) {
  return Locked([&]() -> HRESULT {
    RequireService();
    std::vector<std::u16string> values;
    if (FAILED(QueryValues(object, nullptr, nullptr, nullptr, u"Version", values))) {
      Sleep(1);
      if (FAILED(QueryValues(u"SyncML", nullptr, nullptr, nullptr, u"Version", values)))
        return ORB_E_DEVICE_NOT_SUPPORTED;
    }
    const std::u16string* first = FirstNonEmpty(values);
    if (first == nullptr) return ORB_E_DEVICE_NOT_SUPPORTED;
    if (*first == u"1.2")
      code = 4;
    else if (*first == u"1.0")
      code = 1;
    else
      code = 2;
    return S_OK;
  });
}

// Both parts must be found, and on any failure both outputs are empty, so the caller never sees
// half a profile.
HRESULT ConfServerHelp::ReadSyncProfile(std::u16string_view object, std::u16string& serverId,
                                        std::u16string& database) {
  serverId.clear();
  database.clear();
  HRESULT hr = Locked([&]() -> HRESULT {
    RequireService();
    if (model_.empty()) return ORB_E_DEVICE_NOT_SUPPORTED;
    std::vector<std::u16string> values;
    if (FAILED(QueryValues(object, u"Ext", u"XNam", u"SyncProfile", u"XVal", values)))
      return ORB_E_PROFILE_UNREADABLE;
    for (const std::u16string& value : values) {
      // An entry is searched for the database only if it has no host address. When several entries
      // carry the same key, the last one wins.
      if (!TextAfter(value, u"HostAddress=", serverId)) TextAfter(value, u"Database=", database);
    }
    return serverId.empty() || database.empty() ? ORB_E_PROFILE_UNREADABLE : S_OK;
  });
  if (FAILED(hr)) {
    serverId.clear();
    database.clear();
  }
  return hr;
}

HRESULT ConfServerHelp::ReadMessageFolders(std::u16string_view object,
                                           MessageFolderIds& folders) {
  folders = MessageFolderIds{};
  return Locked([&]() -> HRESULT {
    RequireService();
    if (model_.empty()) return ORB_E_DEVICE_NOT_SUPPORTED;
    std::vector<std::u16string> values;
    if (FAILED(QueryValues(object, u"Ext", u"XNam", u"Databases", u"XVal", values)))
      return ORB_E_PROFILE_UNREADABLE;
    struct Key {
      std::u16string_view text;
      std::u16string* id;
      bool matched;
    } keys[] = {{u"Drafts=", &folders.drafts, false},
                {u"Inbox=", &folders.inbox, false},
                {u"Outbox=", &folders.outbox, false},
                {u"SentItems=", &folders.sentItems, false},
                {u"MyFolders=", &folders.myFolders, false}};
    // Each entry serves at most one folder, and the first entry for a folder wins because
    // `matched` takes its key out of the search.
    for (const std::u16string& value : values) {
      for (Key& key : keys) {
        if (!key.matched && TextAfter(value, key.text, *key.id)) {
          key.matched = true;
          break;
        }
      }
    }
    // The first four keys are required; "MyFolders=", the fifth, may be missing. The order of
    // `keys` therefore matters.
    for (int i = 0; i < 4; ++i)
      if (!keys[i].matched) return ORB_E_FOLDER_NOT_FOUND;
    return S_OK;
  });
}

// The outcome is kept in notificationType_, not returned: it is cleared first, and a failed query
// or no match leaves it empty with S_OK.
HRESULT ConfServerHelp::ReadNotificationType(std::u16string_view object) {
  return Locked([&]() -> HRESULT {
    RequireService();
    notificationType_.clear();
    std::vector<std::u16string> values;
    if (FAILED(QueryValues(object, u"Object", u"Type", u"application/vnd.syncml+wbxml", u"Ext",
                           values)))
      return S_OK;
    int looked = 0;
    for (const std::u16string& value : values) {
      if (value.empty()) continue;
      // Blank entries are skipped before counting, so up to ten entries with text are examined.
      if (++looked > 10) break;
      if (value.size() > 40 && Contains(value, u"ServerAlertedNotificationType") &&
          Contains(value, kServerAlertedNotificationType)) {
        notificationType_ = kServerAlertedNotificationType;
        break;
      }
    }
    return S_OK;
  });
}

HRESULT ConfServerHelp::ReadDeviceNumber(std::u16string_view key, LONGLONG& number) {
  return Locked([&]() -> HRESULT {
    RequireService();
    const std::u16string keyText = key.empty() ? std::u16string(u"DEV") : std::u16string(key);
    platform::Bstr text;
    if (SUCCEEDED(query_->ReadDeviceKeyValue(deviceId_.c_str(), keyText.c_str(), text.put())) &&
        !text.empty())
      number = ParseDecimalInt64(text.str());
    else
      number = static_cast<LONGLONG>(hooks_.tickCount() & ~DWORD{0x1FFFF});
    return S_OK;
  });
}

// The Locked result can be ignored: a closed service, a failed read or an exception all leave
// `supported` false.
bool ConfServerHelp::SupportsUnicodePlaylists() {
  bool supported = false;
  Locked([&]() -> HRESULT {
    if (!query_) return S_OK;
    std::u16string value;
    supported = SUCCEEDED(ReadModelValueLocked(u"KMX_UCS2_playlist", value)) &&
                value.starts_with(u"1");
    return S_OK;
  });
  return supported;
}

HRESULT ConfServerHelp::ReadGeneration(DWORD& generation) {
  return Locked([&]() -> HRESULT {
    RequireService();
    std::u16string value;
    if (FAILED(ReadModelValueLocked(u"Generation", value))) return ORB_E_DEVICE_NOT_SUPPORTED;
    DWORD g = 0;
    // The factor is slightly above 100 because IntegerPart cuts off: 0.29 * 100 falls just under
    // 29 in binary and would give 28, while this gives 29. Text that is empty or starts with 'D'
    // leaves 0 for the overrides to work on.
    if (!value.empty() && value[0] != u'D') g = IntegerPart(ParseDecimal(value) * 100.00001);
    generation = ApplyGenerationOverrides(model_, g);
    return S_OK;
  });
}

// Refuses only on an explicit "NotSupported" in the first non-empty entry; a query that fails, or
// has no text, does not count against the phone.
HRESULT ConfServerHelp::CheckMediaDs() {
  return Locked([&]() -> HRESULT {
    RequireService();
    std::vector<std::u16string> values;
    HRESULT hr = QueryValues(u"MediaDs", u"Ext", u"XNam", nullptr, nullptr, values);
    if (FAILED(hr)) return S_OK;
    const std::u16string* first = FirstNonEmpty(values);
    if (first != nullptr && *first == u"NotSupported") return ORB_E_DEVICE_NOT_SUPPORTED;
    return hr;
  });
}

// Needs the capability interface, which OpenDevice requests for the file system kind. The answer
// fills only what is still empty, so values read from the phone or set earlier stay.
HRESULT ConfServerHelp::TakeCapabilityAnswer(const VARIANT& answer) {
  return Locked([&]() -> HRESULT {
    if (!capability_) return ORB_E_UNEXPECTED;
    platform::Bstr model, manufacturer, third;
    HRESULT hr = capability_->ReadCapabilityAnswer(answer, model.put(), manufacturer.put(),
                                                   nullptr);
    // Some answers may be readable only with a third output, so a failure is tried again with one;
    // its text is not used.
    if (FAILED(hr))
      hr = capability_->ReadCapabilityAnswer(answer, model.put(), manufacturer.put(),
                                             third.put());
    if (FAILED(hr)) return ORB_E_DEVICE_NOT_SUPPORTED;
    if (manufacturer_.empty()) manufacturer_.assign(manufacturer.str());
    if (model_.empty()) model_.assign(model.str());
    return S_OK;
  });
}

// No folder is not an error: the result is S_OK with an empty path, so callers must test the path.
// A folder that is found ends in exactly the separator it had, or gets one added.
HRESULT ConfServerHelp::GetBrowsingFolder(std::u16string_view kind, std::u16string& path) {
  path.clear();
  return Locked([&]() -> HRESULT {
    RequireService();
    const std::u16string kindText(kind);
    std::vector<std::u16string> values;
    if (FAILED(QueryValues(u"Folder-Browsing", u"Ext", u"XNam", kindText.c_str(), u"XVal",
                           values)))
      return S_OK;
    for (const std::u16string& value : values) {
      if (TextAfter(value, u"Folder=", path)) {
        if (!path.ends_with(u'\\')) path.push_back(u'\\');
        break;
      }
    }
    return S_OK;
  });
}

// The getters return copies, which stay valid after the lock is released and another phone is
// opened.
std::u16string ConfServerHelp::DeviceId() const {
  CAutoLock hold(lock_);
  return deviceId_;
}
std::u16string ConfServerHelp::Model() const {
  CAutoLock hold(lock_);
  return model_;
}
std::u16string ConfServerHelp::Manufacturer() const {
  CAutoLock hold(lock_);
  return manufacturer_;
}
std::u16string ConfServerHelp::NotificationType() const {
  CAutoLock hold(lock_);
  return notificationType_;
}
DWORD ConfServerHelp::DeviceLevel() const {
  CAutoLock hold(lock_);
  return deviceLevel_;
}
double ConfServerHelp::ServiceVersion() const {
  CAutoLock hold(lock_);
  return serviceVersion_;
}
bool ConfServerHelp::IsServiceOpen() const {
  CAutoLock hold(lock_);
  return query_ != nullptr;
}
// An empty model makes ReadSyncProfile and ReadMessageFolders refuse, and lets a later capability
// answer fill it in.
void ConfServerHelp::SetModel(std::u16string_view model) {
  CAutoLock hold(lock_);
  model_.assign(model);
}
void ConfServerHelp::SetManufacturer(std::u16string_view manufacturer) {
  CAutoLock hold(lock_);
  manufacturer_.assign(manufacturer);
}
// A level other than 0 keeps RefreshDeviceLevel from asking the phone for it; 0 makes it ask
// again.
void ConfServerHelp::SetDeviceLevel(DWORD level) {
  CAutoLock hold(lock_);
  deviceLevel_ = level;
}
// Leaves the check time alone. Setting 0.0 makes the next refresh read the version again if the
// level is within 21 to 30.
void ConfServerHelp::SetServiceVersion(double version) {
  CAutoLock hold(lock_);
  serviceVersion_ = version;
}

}  // namespace orbpim
