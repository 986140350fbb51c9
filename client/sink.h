// The client's sink on a data store handler's connection point: it keeps the progress the
// component reports and counts the changes the phone made. Calls come on the component's
// threads (progress on the synchronising thread, items on the sink's notification thread).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "OrbPIMAccess.h"
#include "platform/com_object.h"
#include "platform/owners.h"

namespace orbclient {

struct PhoneChange {
  const char* kind;  // "added", "replaced", "deleted", "moved"
  bool folder;
  std::u16string luid;
  std::u16string folderName;
};

class StoreSink final : public platform::ComObject<StoreSink, IOrbPIMDataStoreHandlerNotify> {
 public:
  // `progress` is called with each new percentage (0..100), on the component's thread;
  // while `cancelled` says true the sink answers progress with the cancel code, which is how
  // a client cancels a synchronisation.
  StoreSink(std::function<void(DWORD percent)> progress, std::function<bool()> cancelled)
      : progress_(std::move(progress)), cancelled_(std::move(cancelled)) {}

  HRESULT NotifySyncState(DWORD /*dwStatus*/, DWORD dwState, DWORD /*dwValue*/) override {
    if (cancelled_ && cancelled_()) return orbpim::ORB_E_CANCELLED;
    // The second argument carries the percentage; the component never lets it go back.
    if (dwState <= 100 && progress_) progress_(dwState);
    return S_OK;
  }
  HRESULT NotifyAddedItem(BSTR luid, BSTR folder, DWORD status, VARIANT*) override {
    return Record("added", luid, folder, status);
  }
  HRESULT NotifyReplacedItem(BSTR luid, BSTR folder, DWORD status, VARIANT*) override {
    return Record("replaced", luid, folder, status);
  }
  HRESULT NotifyDeletedItem(BSTR luid, BSTR folder, DWORD status, VARIANT*) override {
    return Record("deleted", luid, folder, status);
  }
  HRESULT NotifyMovedItem(BSTR luid, BSTR /*source*/, BSTR target, DWORD status,
                          VARIANT*) override {
    return Record("moved", luid, target, status);
  }

  std::vector<PhoneChange> Changes() {
    std::lock_guard lock(mutex_);
    return changes_;
  }

 private:
  // Folder events carry this flag in their status word.
  static constexpr DWORD kFolderFlag = 0x10000000;

  HRESULT Record(const char* kind, BSTR luid, BSTR folder, DWORD status) {
    PhoneChange c{kind, (status & kFolderFlag) != 0,
                  std::u16string(luid ? luid : u"", SysStringLen(luid)),
                  std::u16string(folder ? folder : u"", SysStringLen(folder))};
    std::lock_guard lock(mutex_);
    changes_.push_back(std::move(c));
    return S_OK;
  }

  std::function<void(DWORD)> progress_;
  std::function<bool()> cancelled_;
  std::mutex mutex_;
  std::vector<PhoneChange> changes_;
};

}  // namespace orbclient
