// The phone's file system: drives (C:, a memory card E: that may be taken out), folders and
// files with their times, permissions and what the phone knows of their content. It starts
// as the profile's "files" describe it; the PC's file requests, the ConML side's batch files
// and control messages change it, and `orbphone-server --state DIR` keeps it.
//
// Paths are as the phone names them: a drive ("C:") and names joined by "\" ("C:\Data\a.jpg"),
// compared without case for ASCII letters. Phones of platform levels 15 to 19 name their roots
// by folder ("Audio clips", "Memory card"): a root may be a plain name instead of a drive. A path is only taken when every name in it is a
// plain name (IsPlainName): no "." or "..", no "/", "\" or ":" inside a name, no control
// characters. Nothing here touches the host's files, so no name of the phone can reach them.
//
// Thread-safety: every method may be called from any thread; each takes the object's lock
// for its whole work. The change callback runs after the lock is released.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phone/profile.h"
#include "platform/types.h"

namespace phone {

// A write into a folder that is not there: the component's own code, which the layer passes
// on and on which the PC creates the folder (docs/phone-files.md).
inline constexpr HRESULT kFolderNotFound = MakeHResult(0x80500005);

struct StoredFile {
  std::vector<BYTE> content;
  std::string modified;        // "YYYYMMDDTHHMMSS"
  std::u16string permissions;  // letters of "RWDH"
  FileMetadata metadata;
};

// One entry of a folder's contents.
struct FolderEntry {
  std::u16string name;
  bool folder = false;
  std::u16string permissions;
  std::u16string memory;       // drives only
  std::uint64_t size = 0;      // files only
  std::string modified;        // files only
};

struct FolderContents {
  std::vector<FolderEntry> folders;  // by name
  std::vector<FolderEntry> files;    // by name
};

// A file with its full path, for walks over the tree.
struct TreeFile {
  std::u16string path;
  StoredFile file;
};

// A whole folder tree, for the binary listing.
struct FolderTree {
  std::u16string name;
  std::u16string permissions;
  std::vector<FolderEntry> files;
  std::vector<FolderTree> folders;
};

class FileTree {
 public:
  // The tree of `drives`; a phone always has "C:", made empty and hidden when the drives
  // have none.
  explicit FileTree(const std::vector<PhoneDrive>& drives);
  FileTree(const FileTree&) = delete;
  FileTree& operator=(const FileTree&) = delete;

  // A name the phone takes as one component of a path (the drive's "X:" aside).
  static bool IsPlainName(std::u16string_view name);
  // The components of a phone path (the drive first, its letter upper-cased, or a root's
  // name); nullopt for anything else.
  // One trailing "\" is allowed.
  static std::optional<std::vector<std::u16string>> Split(std::u16string_view path);

  // ---- Reading ----
  // The drives that are present, as listed at the top (name "C:", memory).
  std::vector<FolderEntry> Drives() const;
  bool HasFolder(std::u16string_view path) const;
  std::optional<StoredFile> File(std::u16string_view path) const;
  std::optional<FolderContents> Contents(std::u16string_view path) const;
  std::optional<FolderTree> Tree(std::u16string_view path) const;
  // Every file of the present drives, by path.
  std::vector<TreeFile> AllFiles() const;

  // ---- Requests of the PC ----
  // Writes a file into an existing folder with the time `modified`: S_OK; CONN_E_NOT_FOUND
  // for a path that is none or a drive that is not there; kFolderNotFound when the drive is
  // there but the folder is not; E_ACCESSDENIED over a file without "W" or onto a folder.
  HRESULT Write(std::u16string_view folder, std::u16string_view name, std::vector<BYTE> content,
                const std::string& modified);
  // Deletes a file: S_OK; CONN_E_NOT_FOUND when it is not there; E_ACCESSDENIED without "D".
  HRESULT Delete(std::u16string_view folder, std::u16string_view name);
  // Makes a folder in an existing one: S_OK (also when it is there); kFolderNotFound without
  // the parent; E_ACCESSDENIED when a file has the name.
  HRESULT MakeFolder(std::u16string_view parent, std::u16string_view name);

  // ---- The phone's own changes (its user, the ConML side) ----
  // Puts a file, making the folders on its way: S_OK; E_INVALIDARG for a path that is none
  // or names no drive of the phone (a drive taken out counts), or that a file is in the way of.
  HRESULT Put(std::u16string_view path, StoredFile file);
  // Removes a file; false when there is none.
  bool Remove(std::u16string_view path);
  // Removes a folder with everything in it: S_OK, CONN_E_NOT_FOUND, E_INVALIDARG for a drive.
  HRESULT RemoveFolder(std::u16string_view path);
  // Takes a drive out or puts it back with what it held: S_OK, E_INVALIDARG for no drive.
  HRESULT SetPresent(std::u16string_view drive, bool present);

  // ---- JSON ----
  // The tree in the profile's "drives" form (contents as "contentHex", "metadata" when known),
  // which Load (and a profile) reads back. Load replaces the whole tree; E_INVALIDARG with
  // nothing changed for text that is no tree.
  std::string Save() const;
  HRESULT Load(std::string_view json, std::string* error);

  // Whether folder listings leave names unescaped (FileSettings::malformedListings); the
  // profile's value at start, changed by a control message. Not part of the saved tree.
  bool MalformedListings() const;
  void SetMalformedListings(bool malformed);

  // Called after every change; set once before the tree is used.
  void OnChanged(std::function<void()> changed);

 private:
  // Keys are the names as first given; lookups ignore case.
  struct Folder {
    std::u16string permissions;
    std::map<std::u16string, Folder, NoCaseLess> folders;
    std::map<std::u16string, StoredFile, NoCaseLess> files;
  };
  struct Drive {
    std::u16string path;
    std::u16string memory;
    bool present = true;
    Folder root;
  };
  static Folder FromProfile(const PhoneFolder& folder);
  static PhoneFolder ToProfile(std::u16string_view name, const Folder& folder);
  static FolderTree TreeOf(std::u16string_view name, const Folder& folder);
  static void Collect(const Folder& folder, const std::u16string& path,
                      std::vector<TreeFile>* out);
  void Assign(const std::vector<PhoneDrive>& drives);
  const Folder* Locate(const std::vector<std::u16string>& parts, std::size_t n) const;
  Folder* Locate(const std::vector<std::u16string>& parts, std::size_t n);
  void Changed();

  mutable std::mutex lock_;
  std::map<std::u16string, Drive, NoCaseLess> drives_;  // guarded by lock_
  bool malformedListings_ = false;                      // guarded by lock_
  std::function<void()> changed_;                       // set before use
};

}  // namespace phone
