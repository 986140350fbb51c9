// The phone's folder listings: the XML folder listing ("x-obex/folder-listing") of one folder
// with its escape-and-retry loop, the binary listing of a whole folder tree (the answer of
// "LISTP:-:"), the rules that skip folders and files, the walk of a folder tree and the
// refresh of the root folders (drives) between synchronisations.
//
// Listings are phone data: every reader takes hostile bytes. A phone-supplied folder or file
// name is accepted only as one path component (IsSafeListedName): it never names a parent,
// never carries a separator, so a listed path always lies below the folder that was listed.
//
// Binary listing (every integer little-endian):
//   u16 version (below 5), u8 (skipped), then the folder entry of the listed folder
//   folder entry: u8 n, n UTF-16 units name, u8 m, m units second name (skipped),
//     u8 memory information present, [18 bytes skipped when present],
//     u16 year, u8 month, day, hour, minute, second, u32 attributes,
//     u16 file count, file entries, u16 subfolder count, folder entries
//   file entry: u8 n, n units name, u16 year, u8 month, day, hour, minute, second,
//     u32 attributes, u32 size
//
// Pure functions are thread-safe; a CRootFolders is used by one thread at a time.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/file_types.h"
#include "platform/types.h"

namespace orbpim {

// What the listing rules need to know of the phone.
struct ListingPhone {
  DWORD platformLevel = 1;
  bool metadataCommand = false;  // the phone answers "METADATA:" requests
  bool phoneTimeIsUtc = false;   // listed times are UTC, else the PC's local time
  std::u16string model;
};

inline constexpr DWORD kFolderAttrRoot = 0x1000;
inline constexpr DWORD kFolderAttrHidden = 0x2000;

struct ListedFile {
  std::u16string name;
  DWORD formatCode = 0;
  LONGLONG category = 0;
  ULONGLONG size = 0;
  LONGLONG modifiedTime = 0;  // FILETIME, UTC
  DWORD permissions = 0;      // kPerm... bits

  friend bool operator==(const ListedFile&, const ListedFile&) = default;
};

// Root folder states.
inline constexpr DWORD kRootToList = 0;
inline constexpr DWORD kRootKept = 5;
inline constexpr DWORD kRootListed = 9;
inline constexpr DWORD kRootListedEarlierBit = 0x1;
inline constexpr DWORD kRootNotSeenBit = 0x2;

struct DeviceFolder {
  std::u16string path;    // full device path (E:, C:\Data\Images)
  std::u16string memory;  // "DEV", "MMC" or the listing's "mem-type"
  DWORD attributes = kPermRead;
  std::array<DWORD, 2> changeMarker{};
  DWORD state = kRootToList;  // roots only
  DWORD skipCount = 0;        // roots only
  std::vector<ListedFile> files;

  friend bool operator==(const DeviceFolder&, const DeviceFolder&) = default;
};

// True when `name` can stand as one component of a device path: not empty, not "." or
// "..", no "\" or "/", no control character; a ":" only when `root` (a drive "E:").
bool IsSafeListedName(std::u16string_view name, bool root);

// The FILETIME of a listed time; a year outside 1980..2038 becomes 1980. Local time is
// taken as the PC's local time. A date that does not exist gives 0.
LONGLONG ListingTime(int year, int month, int day, int hour, int minute, int second,
                     bool phoneTimeIsUtc);

// Reads one XML folder listing of `listedPath` (empty for the root listing). Malformed
// text is mended by escaping the character where the parse stopped ("<", ">", "&", or the
// quote before it) and parsed again, at most 30 times. Subfolders not skipped go to
// *subfolders, accepted files to *files (both replaced). S_OK; ORB_E_MALFORMED_ANSWER
// (0x80500000) for text that is not UTF-8 or cannot be mended; ORB_E_OUT_OF_MEMORY.
HRESULT ParseFolderListing(std::string_view utf8, std::u16string_view listedPath,
                           const ListingPhone& phone, std::vector<DeviceFolder>* subfolders,
                           std::vector<ListedFile>* files);

// The command text of a binary listing of `folderPath`.
std::u16string BinaryListingCommand(std::u16string_view folderPath);

// Reads a binary listing of `folderPath`: each folder of the tree with accepted files goes
// to *folders (replaced), in the order of the answer. S_OK (also for an answer of 10 bytes
// or fewer, which lists nothing); ORB_E_NOT_SUPPORTED (0x80100024) for a version of 5 or
// more; ORB_E_UNMAPPED_RESULT (0x80100011) for an entry that runs past the answer;
// ORB_E_OUT_OF_MEMORY. A folder whose name is unusable is excluded with everything below
// it; a file whose name is unusable is dropped.
// *folders is untouched on failure.
HRESULT ReadBinaryListing(std::span<const BYTE> answer, std::u16string_view folderPath,
                          const ListingPhone& phone, std::vector<DeviceFolder>* folders);

// What a folder tree walk asks of the phone and of its owner.
class FolderListingSource {
 public:
  // ReportProgress of the media store; a failure cancels the walk.
  virtual HRESULT ReportProgress() = 0;
  // One XML listing of `path`: its files are posted by the callee, its subfolders returned.
  virtual HRESULT ListFolder(std::u16string_view path, std::vector<DeviceFolder>* subfolders) = 0;
  // One binary listing of the tree below `path`, its folders posted by the callee.
  virtual HRESULT ListFolderTreeBinary(std::u16string_view path) = 0;

 protected:
  ~FolderListingSource() = default;
};

// The playlist folder that platform level 1 phones have listed with its drive.
struct PendingPlaylistFolder {
  std::u16string path;
  bool pending = false;
};

// Lists `path` and every folder below it. *cancelled is set when progress reporting fails.
// Failures of subfolders are retried and passed over as the walk rules say; a folder path
// longer than kMaxHashedTextChars is not listed (no record could name its files).
HRESULT ListFolderTree(FolderListingSource& source, const ListingPhone& phone,
                       std::u16string_view path, PendingPlaylistFolder* playlist,
                       bool* cancelled);

// The root folders of one handler, kept from one synchronisation to the next.
class CRootFolders {
 public:
  // Ordered by KeyOf(path); roots of one drive that share the key (the fixed roots of the
  // "K70-3RD" all begin "C:") are told apart by their paths.
  using Roots = std::map<std::pair<WORD, std::u16string>, DeviceFolder>;

  struct Refresh {
    bool listRoots = true;
    bool fullListing = false;
    DWORD options = 0;
    DWORD previousOptions = 0;
    // The root listing (ListFolder with an empty path).
    std::function<HRESULT(std::vector<DeviceFolder>* roots)> rootListing;
    // ListFolderTree of one folder.
    std::function<HRESULT(std::u16string_view path)> listTree;
  };

  // The map key of a root path: its first two characters' low bytes, the second high.
  static WORD KeyOf(std::u16string_view path);

  // Refreshes the roots and lists those that need it. S_OK; the root listing's failure;
  // ORB_E_CANCELLED or ORB_E_NO_CONNECTION from a tree listing, which stops the loop.
  HRESULT RefreshRootFolders(const Refresh& refresh, const ListingPhone& phone,
                             PendingPlaylistFolder* playlist);

  // Adds `delta` to the first change marker value of the root that holds `path` (else of
  // the first root of its drive), so that the next refresh lists it again.
  void BumpChangeMarker(std::u16string_view path, DWORD delta);

  const Roots& roots() const { return roots_; }
  Roots& roots() { return roots_; }
  std::set<char16_t>& relistDrives() { return relistDrives_; }

 private:
  Roots roots_;
  std::set<char16_t> relistDrives_;
};

}  // namespace orbpim
