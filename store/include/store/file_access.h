// CFileAccess: reads and writes one store state file (layout in access/state_file_format.h)
// in the phone's folder inside the user's data folder.
//
// Open finds the phone's folder and opens the file, each step tried once more while
// impersonating the interactive user when it fails as the caller; in a process that works
// for the desktop user (CUserSession::ServesAnotherUser) both steps run as that user. Mode 1 reads an existing
// file; mode 2 makes the file anew with a fresh header (status 201, counter 0, anchor A
// "20050202T000000Z", no records), and Close writes the header back.
//
// One object is used by one thread at a time, under its owner's store lock. Other readers
// and writers of the same file are not locked out (the file system here has no share
// modes); the owners' locks keep them apart.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/store_records.h"
#include "platform/types.h"
#include "runtime/session_platform.h"
#include "runtime/user_session.h"

namespace orbpim {

inline constexpr DWORD kFileModeClosed = 0;
inline constexpr DWORD kFileModeRead = 1;
inline constexpr DWORD kFileModeWrite = 2;

class CFileAccess {
 public:
  // `session` finds the data folder and impersonates; it must outlive the object.
  explicit CFileAccess(CUserSession& session = ProcessUserSession()) : session_(session) {}
  CFileAccess(const CFileAccess&) = delete;
  CFileAccess& operator=(const CFileAccess&) = delete;
  // Closes the file as Close does.
  ~CFileAccess();

  // Opens `fileName` in the phone's folder `deviceFolder` (created when missing). The path
  // is worked out by the first Open and kept for the object's life; later calls reuse it
  // whatever names they pass. A file already open is closed first.
  // S_OK with the header loaded; ORB_E_INVALID_ARGUMENT (0x80100013) for another mode, an
  // empty name, or a name that is not a plain file or folder name (IsSafePathComponent);
  // the failure of GetDeviceDataFolder; HRESULT_FROM_WIN32 of a file that cannot be
  // opened; mode 1: ORB_E_TOO_SHORT (0x8040000C) for a file shorter than its header,
  // ORB_E_WRONG_FORMAT (0x80400009) for another signature or header marker; mode 2:
  // ORB_E_UNEXPECTED (0x80100010) when the new header cannot be written. On failure the
  // file is closed.
  HRESULT Open(std::u16string_view fileName, DWORD mode, std::u16string_view deviceFolder);

  // In mode 2 writes the header back and only then puts the rewritten file in the old one's
  // place (until then the path holds the old state); closes the file. S_OK (also when nothing
  // is open), or ORB_E_UNEXPECTED when the new state could not be written or put in place
  // (the file is closed anyway, the old state left at the path).
  HRESULT Close();

  // Copy the header fields, the record count included, out of and into the object.
  // ORB_E_INVALID_ARGUMENT for a null target.
  HRESULT GetHeader(SyncAnchorState* header) const;
  HRESULT SetHeader(const SyncAnchorState* header);

  // Appends the header's record count of records, read from offset 288, to `*records`.
  // S_OK; ORB_E_INVALID_ARGUMENT for a null list; ORB_E_UNEXPECTED when no file is open or
  // it cannot be read; the codes of the record layout (ORB_E_WRONG_FORMAT,
  // ORB_E_EMPTY_LUID, ORB_E_TOO_SHORT), the records read before the failure staying
  // appended.
  HRESULT LoadRecords(std::vector<SyncItemRecord>* records);

  // Writes every record from offset 288 on (the file ends after the last one) and sets the
  // header's record count to their number; Close writes that header. S_OK;
  // ORB_E_TOO_SHORT when no valid header is present; ORB_E_UNEXPECTED when the file is not
  // open for writing or the write fails; ORB_E_EMPTY_LUID (0x80700531) or
  // ORB_E_INVALID_ARGUMENT for a record that could not be read back (nothing is written).
  HRESULT StoreRecords(std::span<const SyncItemRecord> records);

  bool IsOpen() const { return open_; }
  DWORD Mode() const { return mode_; }
  const std::u16string& Path() const { return path_; }

 private:
  // `asUser`: the thread already acts as the interactive user (no second try then).
  HRESULT LocateFile(std::u16string_view fileName, std::u16string_view deviceFolder,
                     bool asUser);
  HRESULT OpenFile(DWORD mode, bool asUser);
  // Where a rewrite is written until Close puts it at path_.
  std::u16string NextPath() const;
  bool PutInPlace();
  HRESULT LoadHeader();
  HRESULT WriteFileStart();
  void CloseFile();

  CUserSession& session_;
  FileHandle file_;
  std::vector<BYTE> readBuffer_;  // the file's bytes as read by Open (mode 1)
  SyncAnchorState header_;
  bool open_ = false;  // a valid header is present
  DWORD mode_ = kFileModeClosed;
  std::u16string path_;  // built by the first Open
  std::optional<bool> servesAnotherUser_;  // learned by the first Open
};

}  // namespace orbpim
