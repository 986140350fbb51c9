// ConfServerHelp: what kind of phone is connected and how its SyncML side is configured,
// learned from the connectivity layer's device capability service
// (connectivity/capability.h). A base of the access handler, the SyncML store and the file
// system store; each holds its own instance.
//
// Contract of every operation:
// - It holds the object's lock for its whole length, including the calls into the service,
//   so it blocks while the service asks the phone (at most the service's own time-out).
// - Every operation but OpenDevice needs an open service: ORB_E_UNEXPECTED (0x80100010)
//   otherwise. RefreshDeviceLevel then does nothing, SupportsUnicodePlaylists says false.
// - Failures: ORB_E_DEVICE_NOT_SUPPORTED (0x80100023) when the device is not known to the
//   service or a version cannot be read; ORB_E_PROFILE_UNREADABLE (0x80700506) when a sync
//   profile or folder mapping cannot be queried or lacks a value; ORB_E_FOLDER_NOT_FOUND
//   (0x80500005) when the folder mapping lacks a required folder; E_OUTOFMEMORY
//   (0x8007000E) when a text cannot be allocated. Nothing is thrown.
// - Out values are written on success only, unless an operation says otherwise.
//
// The device values (device id, model, manufacturer, deviceLevel, serviceVersion, the
// notification type) are read and set through the accessors, which take the same lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "connectivity/capability.h"
#include "platform/owners.h"
#include "platform/types.h"
#include "runtime/auto_lock.h"

namespace orbpim {

// The service's answer "application/vnd.syncml.ds.notification": the phone announces
// server-alerted notification.
inline constexpr char16_t kServerAlertedNotificationType[] =
    u"application/vnd.syncml.ds.notification";

// The phone's message folder ids ("Databases" extension of a message store).
struct MessageFolderIds {
  std::u16string drafts;
  std::u16string inbox;
  std::u16string outbox;
  std::u16string sentItems;
  // Optional: empty when the phone names none.
  std::u16string myFolders;
};

// Which store opens the device: the file system store reads model and manufacturer from a
// capability answer later, so a device without them is not an error for it, and it needs
// the capability interface as well.
enum class DeviceOpenKind { kStandard, kFileSystem };

class ConfServerHelp {
 public:
  // Creates the capability service object and returns its IDeviceCapabilityService.
  using ServiceFactory = std::function<HRESULT(IDeviceCapabilityService** service)>;
  // The tick count in milliseconds.
  using TickSource = std::function<DWORD()>;

  // What the object uses from outside; tests pass their own.
  struct Hooks {
    // Default: CoCreateInstance(CLSID_DeviceCapabilityService, in process).
    ServiceFactory createService;
    // Default: the platform clock's GetTickCount.
    TickSource tickCount;
  };

  ConfServerHelp();
  explicit ConfServerHelp(Hooks hooks);
  ConfServerHelp(const ConfServerHelp&) = delete;
  ConfServerHelp& operator=(const ConfServerHelp&) = delete;
  virtual ~ConfServerHelp();

  // Remembers the device id and opens the service for it, reading manufacturer and model.
  // S_OK at once when the service is open for the same device. For another device the
  // values of the old one are forgotten and read anew. ORB_E_UNEXPECTED when the service or
  // one of its interfaces cannot be had; ORB_E_DEVICE_NOT_SUPPORTED when manufacturer or
  // model cannot be read or are empty (kStandard only). The service is closed again after
  // either failure.
  HRESULT OpenDevice(std::u16string_view deviceId,
                     DeviceOpenKind kind = DeviceOpenKind::kStandard);

  // Brings deviceLevel and serviceVersion up to date: the level from the "MOSA" version
  // while it is 0 (1 when the phone has none); the service version of levels 21 to 30 while
  // it is 0, and on levels 21 and 22 again once 5000 ms have passed since the last read;
  // with `checkSoftware` 1, a level-23 phone whose software version starts with "024"
  // becomes level 24 (checked once 50000 ms have passed since the last service read).
  // Always S_OK.
  HRESULT RefreshDeviceLevel(DWORD checkSoftware);

  // The phone's software version ("SW" value "Version").
  HRESULT ReadSoftwareVersion(std::u16string& version);
  // The first non-empty "Version" of the object, as a number.
  HRESULT ReadObjectVersion(std::u16string_view object, double& version);
  // The server id ("HostAddress=") and database ("Database=") of the object's sync
  // profile. Both are empty after a failure.
  HRESULT ReadSyncProfile(std::u16string_view object, std::u16string& serverId,
                          std::u16string& database);
  // The SyncML version code of the object (1 = 1.0, 2 = 1.1, 4 = 1.2; any other version
  // text gives 2); when the object has no version, that of the "SyncML" object.
  HRESULT ReadSyncMLVersion(std::u16string_view object, LONG& code);
  // Sets the notification type from the object's "Ext" entries of its SyncML type (empty
  // when the phone announces no server-alerted notification). S_OK also when the query
  // fails.
  HRESULT ReadNotificationType(std::u16string_view object);
  // The message folder ids of the object's "Databases" extension. Drafts, Inbox, Outbox
  // and SentItems are required. `folders` is cleared first, so after a failure it holds
  // what was found.
  HRESULT ReadMessageFolders(std::u16string_view object, MessageFolderIds& folders);

  // The file system store's queries.
  //
  // The device's keyed number (an empty key means "DEV"); a missing or empty answer gives
  // the tick count with its low 17 bits cleared, and success.
  HRESULT ReadDeviceNumber(std::u16string_view key, LONGLONG& number);
  // The model value "KMX_UCS2_playlist" starts with "1".
  bool SupportsUnicodePlaylists();
  // The model value "Generation" times 100 (10.09 gives 1009), with the configured
  // overrides of particular models (syncml/model_config.h). ORB_E_DEVICE_NOT_SUPPORTED when
  // the query fails; 0 for an empty answer or one starting with "D".
  HRESULT ReadGeneration(DWORD& generation);
  // ORB_E_DEVICE_NOT_SUPPORTED when the phone says its media store is "NotSupported";
  // S_OK when it says nothing.
  HRESULT CheckMediaDs();
  // Takes model and manufacturer from a capability answer where they are still empty.
  // ORB_E_UNEXPECTED without the capability interface (see DeviceOpenKind);
  // ORB_E_DEVICE_NOT_SUPPORTED when the answer cannot be read.
  HRESULT TakeCapabilityAnswer(const VARIANT& answer);
  // The phone's folder of a kind ("Music", "Tones", "Playlist") from its "Folder-Browsing"
  // capability ("Folder=" entry), ending with "\"; empty when the phone names none.
  HRESULT GetBrowsingFolder(std::u16string_view kind, std::u16string& path);

  // Accessors; each takes the lock. The text getters may throw std::bad_alloc.
  std::u16string DeviceId() const;
  std::u16string Model() const;
  std::u16string Manufacturer() const;
  std::u16string NotificationType() const;
  DWORD DeviceLevel() const;
  double ServiceVersion() const;
  bool IsServiceOpen() const;
  void SetModel(std::u16string_view model);
  void SetManufacturer(std::u16string_view manufacturer);
  void SetDeviceLevel(DWORD level);
  void SetServiceVersion(double version);

 private:
  // Runs an operation under the lock, as its outermost frame.
  template <class F>
  HRESULT Locked(F&& body) const noexcept;

  // The calls into the service, each requiring the lock and an open service. Failures of
  // the service come back as they are.
  HRESULT ReadValue(std::u16string_view name, const char16_t* subName,
                    std::u16string& value) const;
  HRESULT QueryValues(std::u16string_view object, const char16_t* element,
                      const char16_t* attribute, const char16_t* attributeValue,
                      const char16_t* field, std::vector<std::u16string>& values) const;
  HRESULT ReadObjectVersionLocked(std::u16string_view object, double& version) const;
  HRESULT ReadModelValueLocked(std::u16string_view valueName, std::u16string& value);
  void CloseService();
  void RequireService() const;

  Hooks hooks_;
  mutable CCriticalSection lock_;
  // Guarded by lock_.
  std::u16string deviceId_;
  std::u16string model_;
  std::u16string manufacturer_;
  std::u16string notificationType_;
  DWORD deviceLevel_ = 0;
  DWORD serviceCheckTick_ = 0;
  double serviceVersion_ = 0.0;
  bool manufacturerDataLoaded_ = false;
  platform::ComPtr<IDeviceCapabilityService> service_;
  platform::ComPtr<IDeviceCapabilityQuery> query_;
  platform::ComPtr<IDeviceCapabilityAnswer> capability_;
};

}  // namespace orbpim
