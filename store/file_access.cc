#include "store/file_access.h"

#include <optional>

#include "access/state_file_format.h"
#include "orbpim/raise.h"
#include "orbpim/result_codes.h"

namespace orbpim {

CFileAccess::~CFileAccess() { Close(); }

HRESULT CFileAccess::LocateFile(std::u16string_view fileName, std::u16string_view deviceFolder,
                                bool asUser) {
  if (!path_.empty()) return S_OK;
  std::u16string folder;
  HRESULT hr = session_.GetDeviceDataFolder(&folder, deviceFolder, true);
  if (FAILED(hr) && !asUser) {
    ImpersonationScope asUser(session_);
    hr = session_.GetDeviceDataFolder(&folder, deviceFolder, true);
  }
  if (FAILED(hr)) return hr;
  path_ = std::move(folder);
  path_ += fileName;
  return S_OK;
}

std::u16string CFileAccess::NextPath() const { return path_ + u".new"; }

HRESULT CFileAccess::OpenFile(DWORD mode, bool asUser) {
  // A rewrite goes to a file of its own that Close puts in the old one's place: a process
  // killed at any point leaves the old state or the new one, whole, never a mix.
  const FileOpenMode how =
      mode == kFileModeRead ? FileOpenMode::kReadExisting : FileOpenMode::kCreateAnew;
  const std::u16string path = mode == kFileModeRead ? path_ : NextPath();
  ISessionPlatform& platform = session_.Platform();
  LONG err = platform.OpenFile(path, how, &file_);
  if (err != ERROR_SUCCESS && !asUser) {
    ImpersonationScope asUser(session_);
    err = platform.OpenFile(path, how, &file_);
  }
  return err == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(err);
}

bool CFileAccess::PutInPlace() {
  ISessionPlatform& platform = session_.Platform();
  LONG err = platform.ReplaceFile(NextPath(), path_);
  if (err != ERROR_SUCCESS) {
    ImpersonationScope asUser(session_);
    err = platform.ReplaceFile(NextPath(), path_);
  }
  return err == ERROR_SUCCESS;
}

HRESULT CFileAccess::LoadHeader() {
  if (!file_.ReadAll(&readBuffer_)) return ORB_E_UNEXPECTED;
  HRESULT hr = statefile::DecodeFileStart(readBuffer_, &header_);
  open_ = SUCCEEDED(hr);
  return hr;
}

HRESULT CFileAccess::WriteFileStart() {
  header_ = statefile::NewFileHeader();
  const statefile::FileStart start = statefile::EncodeFileStart(header_);
  open_ = file_.WriteAt(0, start) && file_.Truncate(start.size());
  return open_ ? S_OK : ORB_E_UNEXPECTED;
}

void CFileAccess::CloseFile() {
  file_.Close();
  readBuffer_ = std::vector<BYTE>();
  open_ = false;
  mode_ = kFileModeClosed;
}

HRESULT CFileAccess::Open(std::u16string_view fileName, DWORD mode,
                          std::u16string_view deviceFolder) {
  return Guard([&]() -> HRESULT {
    if (mode != kFileModeRead && mode != kFileModeWrite) return ORB_E_INVALID_ARGUMENT;
    // Both names may come from the phone (its device id, a name from its sync profile):
    // neither may lead out of the phone's folder.
    if (!IsSafePathComponent(fileName) || !IsSafePathComponent(deviceFolder)) {
      return ORB_E_INVALID_ARGUMENT;
    }
    Close();
    // A process that works for the desktop user (root, a service) makes and opens the
    // user's files as that user, so they never belong to the process's account.
    if (!servesAnotherUser_) servesAnotherUser_ = session_.ServesAnotherUser();
    std::optional<ImpersonationScope> asUser;
    if (*servesAnotherUser_) {
      // Resolving the data folder impersonates on its own and ends acting as itself, so it
      // is done before.
      UserDataRecord resolved;
      session_.GetUserDataFolder(&resolved);
      asUser.emplace(session_);
    }
    const bool impersonating = asUser && SUCCEEDED(asUser->Result());
    HRESULT hr = LocateFile(fileName, deviceFolder, impersonating);
    if (SUCCEEDED(hr)) hr = OpenFile(mode, impersonating);
    if (SUCCEEDED(hr)) {
      mode_ = mode;
      hr = LoadHeader();
      if (FAILED(hr) && mode == kFileModeWrite) hr = WriteFileStart();
    }
    if (FAILED(hr)) CloseFile();
    return hr;
  });
}

HRESULT CFileAccess::Close() {
  HRESULT hr = S_OK;
  const bool rewrite = mode_ == kFileModeWrite && file_.IsOpen();
  if (rewrite && !(open_ && file_.WriteAt(0, statefile::EncodeFileStart(header_))))
    hr = ORB_E_UNEXPECTED;
  CloseFile();
  // The old state stays when the new one could not be written whole.
  if (rewrite && SUCCEEDED(hr) && !PutInPlace()) hr = ORB_E_UNEXPECTED;
  if (rewrite && FAILED(hr)) session_.Platform().DeleteFile(NextPath());
  return hr;
}

HRESULT CFileAccess::GetHeader(SyncAnchorState* header) const {
  if (header == nullptr) return ORB_E_INVALID_ARGUMENT;
  *header = header_;
  return S_OK;
}

HRESULT CFileAccess::SetHeader(const SyncAnchorState* header) {
  if (header == nullptr) return ORB_E_INVALID_ARGUMENT;
  header_ = *header;
  return S_OK;
}

HRESULT CFileAccess::LoadRecords(std::vector<SyncItemRecord>* records) {
  return Guard([&]() -> HRESULT {
    if (records == nullptr) return ORB_E_INVALID_ARGUMENT;
    if (!file_.IsOpen()) return ORB_E_UNEXPECTED;
    // In mode 2 the file may have changed since Open; in mode 1 it is what Open read.
    if (mode_ == kFileModeWrite && !file_.ReadAll(&readBuffer_)) return ORB_E_UNEXPECTED;
    return statefile::DecodeRecords(readBuffer_, header_.recordCount, records);
  });
}

HRESULT CFileAccess::StoreRecords(std::span<const SyncItemRecord> records) {
  return Guard([&]() -> HRESULT {
    if (!open_) return ORB_E_TOO_SHORT;
    if (mode_ != kFileModeWrite) return ORB_E_UNEXPECTED;
    std::vector<BYTE> bytes;
    for (const SyncItemRecord& record : records) Check(statefile::AppendRecord(record, &bytes));
    if (!file_.WriteAt(statefile::kRecordsOffset, bytes) ||
        !file_.Truncate(statefile::kRecordsOffset + bytes.size())) {
      return ORB_E_UNEXPECTED;
    }
    header_.recordCount = static_cast<DWORD>(records.size());
    return S_OK;
  });
}

}  // namespace orbpim
