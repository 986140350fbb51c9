/*
 * Holds the phone's drives, folders and files in memory and answers path-based reads and changes
 * on them. A path goes through Split, which checks its form and cuts it into parts, and then
 * through Locate, which walks those parts down from a drive. Callers of Locate, TreeOf and Collect
 * hold lock_, since these helpers take no lock. Methods that change the content release lock_ and
 * then call Changed. Assign fills the tree from profile drives, and Save and Load carry it through
 * JSON in the same profile form.
 */
#include "phone/file_tree.h"

#include <algorithm>

#include "../json_read.h"
#include "connectivity/layer_codes.h"
#include "platform/text.h"

namespace phone {
namespace {

using json_read::Hex;
using json_read::Json;

std::string Utf8(std::u16string_view text) { return platform::Utf16ToUtf8(text); }

// Empty texts and zero numbers are left out, so a duration of 0 and an unknown duration are saved
// alike.
Json MetadataJson(const FileMetadata& m) {
  Json out = Json::object();
  const auto text = [&](const char* key, const std::u16string& v) {
    if (!v.empty()) out[key] = Utf8(v);
  };
  const auto number = [&](const char* key, std::uint32_t v) {
    if (v != 0) out[key] = v;
  };
  text("title", m.title);
  text("artist", m.artist);
  text("album", m.album);
  text("year", m.year);
  text("genre", m.genre);
  number("durationMs", m.durationMs);
  number("width", m.width);
  number("height", m.height);
  number("bitsPerPixel", m.bitsPerPixel);
  text("make", m.make);
  text("model", m.model);
  text("dateTime", m.dateTime);
  return out;
}

// Calls itself for each subfolder. "folders" and "files" are written even when empty, but the name
// is left out when empty, as it is for a drive's root, which Save identifies by its path.
Json FolderJson(const PhoneFolder& f) {
  Json out = Json::object();
  if (!f.name.empty()) out["name"] = Utf8(f.name);
  out["permissions"] = Utf8(f.permissions);
  Json folders = Json::array();
  for (const auto& sub : f.folders) folders.push_back(FolderJson(sub));
  Json files = Json::array();
  for (const auto& file : f.files) {
    Json j = {{"name", Utf8(file.name)},
              {"modified", file.modified},
              {"permissions", Utf8(file.permissions)},
              {"contentHex", Hex(file.content)}};
    if (!file.metadata.empty()) j["metadata"] = MetadataJson(file.metadata);
    files.push_back(std::move(j));
  }
  out["folders"] = std::move(folders);
  out["files"] = std::move(files);
  return out;
}

}  // namespace

// Tells whether a name can stand as one step of a path. Refusing separators and the colon keeps a
// name from adding a level or a drive, and refusing "." and ".." means no path can climb. Spaces
// and non-ASCII characters pass.
bool FileTree::IsPlainName(std::u16string_view name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c < 0x20 || c == 0x7F || c == u'\\' || c == u'/' || c == u':') return false;
  return true;
}

// Checks the form only and does not look at the tree, so it needs no lock. "e:\Music\a.mp3" gives
// "E:", "Music", "a.mp3"; an empty path gives nullopt.
std::optional<std::vector<std::u16string>> FileTree::Split(std::u16string_view path) {
  // Just one backslash is dropped: "E:\" is the drive, while "E:\\" leaves an empty name behind
  // and is refused below.
  if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  std::vector<std::u16string> parts;
  const std::u16string_view first = path.substr(0, path.find(u'\\'));
  if (first.size() == 2 && first[1] == u':') {
    char16_t letter = first[0];
    if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
    if (letter < u'A' || letter > u'Z') return std::nullopt;
    parts.push_back(std::u16string{letter, u':'});
  } else if (IsPlainName(first)) {
    parts.emplace_back(first);  // a root that phones of levels 15 to 19 name by its folder
  } else {
    return std::nullopt;
  }
  path.remove_prefix(first.size());
  if (path.empty()) return parts;
  // What is left starts with the backslash at which the first part ended.
  path.remove_prefix(1);
  for (;;) {
    const auto at = path.find(u'\\');
    const std::u16string_view name = path.substr(0, at);
    if (!IsPlainName(name)) return std::nullopt;
    parts.emplace_back(name);
    if (at == std::u16string_view::npos) break;
    path.remove_prefix(at + 1);
  }
  // Room for the drive, kMaxFolderDepth folders and one file name.
  if (parts.size() > json_read::kMaxFolderDepth + 2) return std::nullopt;
  return parts;
}

FileTree::FileTree(const std::vector<PhoneDrive>& drives) { Assign(drives); }

// Entries whose name is not plain are skipped, so stored names can be joined into paths that Split
// takes apart again. Of two folders with one name the first stays, because emplace does not
// overwrite; of two files the last one wins.
FileTree::Folder FileTree::FromProfile(const PhoneFolder& folder) {
  Folder out;
  out.permissions = folder.permissions;
  for (const auto& sub : folder.folders) {
    if (!IsPlainName(sub.name)) continue;
    out.folders.emplace(sub.name, FromProfile(sub));
  }
  for (const auto& file : folder.files) {
    // Folders are already in place here, so a file with the name of a folder is dropped: one name
    // never stands for both.
    if (!IsPlainName(file.name) || out.folders.count(file.name) != 0) continue;
    out.files[file.name] = StoredFile{file.content, file.modified, file.permissions, file.metadata};
  }
  return out;
}

// The way back from FromProfile. The name comes from the caller because it is the key under which
// the folder is stored.
PhoneFolder FileTree::ToProfile(std::u16string_view name, const Folder& folder) {
  PhoneFolder out;
  out.name = name;
  out.permissions = folder.permissions;
  for (const auto& [sub, f] : folder.folders) out.folders.push_back(ToProfile(sub, f));
  for (const auto& [fileName, f] : folder.files)
    out.files.push_back(PhoneFile{fileName, f.modified, f.permissions, f.content, f.metadata});
  return out;
}

// Takes no lock: Load calls it with lock_ held, and the constructor before anyone else can reach
// the tree. Entries whose path is not a single root are skipped.
void FileTree::Assign(const std::vector<PhoneDrive>& drives) {
  std::map<std::u16string, Drive, NoCaseLess> next;
  for (const auto& d : drives) {
    const auto parts = Split(d.path);
    if (!parts || parts->size() != 1) continue;
    Drive drive;
    drive.path = parts->front();
    drive.memory = d.memory;
    drive.present = d.present;
    drive.root = FromProfile(d.root);
    // The key is read before the assignment moves the drive, as std::move itself moves nothing. A
    // later drive with the same path replaces the earlier one.
    next[drive.path] = std::move(drive);
  }
  // Every phone has its own memory, where it keeps what it writes itself; one the profile
  // does not show is hidden.
  if (next.count(u"C:") == 0) {
    Drive own;
    own.path = u"C:";
    own.memory = u"DEV";
    own.root.permissions = u"RWDH";
    next[own.path] = std::move(own);
  }
  // The new map goes in only when complete, so an exception on the way leaves the old drives
  // untouched.
  drives_ = std::move(next);
}

// Walks the first n parts, where n is at most parts.size(). For "E:", "Music", "a.mp3", n = 1
// gives the root of E:, and n = 2 gives Music, the file's parent. A drive that is not present
// counts as missing. The pointer is good only while lock_ is held, since a later change may free
// the folder.
const FileTree::Folder* FileTree::Locate(const std::vector<std::u16string>& parts,
                                         std::size_t n) const {
  if (parts.empty() || n == 0) return nullptr;
  const auto drive = drives_.find(parts[0]);
  if (drive == drives_.end() || !drive->second.present) return nullptr;
  const Folder* folder = &drive->second.root;
  for (std::size_t i = 1; i < n; ++i) {
    const auto next = folder->folders.find(parts[i]);
    if (next == folder->folders.end()) return nullptr;
    folder = &next->second;
  }
  return folder;
}

FileTree::Folder* FileTree::Locate(const std::vector<std::u16string>& parts, std::size_t n) {
  // The cast takes back only the const added here; the tree itself is not const in this overload.
  return const_cast<Folder*>(static_cast<const FileTree*>(this)->Locate(parts, n));
}

std::vector<FolderEntry> FileTree::Drives() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<FolderEntry> out;
  for (const auto& [path, d] : drives_) {
    if (!d.present) continue;
    FolderEntry e;
    e.name = d.path;
    e.folder = true;
    e.permissions = d.root.permissions;
    e.memory = d.memory;
    out.push_back(std::move(e));
  }
  return out;
}

// A drive counts as a folder. A path to a file gives false, because Locate looks through folders
// alone.
bool FileTree::HasFolder(std::u16string_view path) const {
  const auto parts = Split(path);
  if (!parts) return false;
  std::lock_guard<std::mutex> hold(lock_);
  return Locate(*parts, parts->size()) != nullptr;
}

std::optional<StoredFile> FileTree::File(std::u16string_view path) const {
  const auto parts = Split(path);
  // A file needs at least a root and a name. Here and in the other methods on one entry, Locate
  // then stops one part early and the last part is looked up in the parent.
  if (!parts || parts->size() < 2) return std::nullopt;
  std::lock_guard<std::mutex> hold(lock_);
  const Folder* folder = Locate(*parts, parts->size() - 1);
  if (folder == nullptr) return std::nullopt;
  const auto it = folder->files.find(parts->back());
  if (it == folder->files.end()) return std::nullopt;
  return it->second;
}

// One level only. An empty folder gives empty lists, a missing one nullopt. Sizes are taken from
// the content itself, so they cannot disagree with what a read returns.
std::optional<FolderContents> FileTree::Contents(std::u16string_view path) const {
  const auto parts = Split(path);
  if (!parts) return std::nullopt;
  std::lock_guard<std::mutex> hold(lock_);
  const Folder* folder = Locate(*parts, parts->size());
  if (folder == nullptr) return std::nullopt;
  FolderContents out;
  for (const auto& [name, sub] : folder->folders) {
    FolderEntry e;
    e.name = name;
    e.folder = true;
    e.permissions = sub.permissions;
    out.folders.push_back(std::move(e));
  }
  for (const auto& [name, file] : folder->files) {
    FolderEntry e;
    e.name = name;
    e.permissions = file.permissions;
    e.size = file.content.size();
    e.modified = file.modified;
    out.files.push_back(std::move(e));
  }
  return out;
}

// Copies names, permissions, sizes and times of the whole subtree, but no file content.
FolderTree FileTree::TreeOf(std::u16string_view name, const Folder& folder) {
  FolderTree out;
  out.name = name;
  out.permissions = folder.permissions;
  for (const auto& [fileName, file] : folder.files) {
    FolderEntry e;
    e.name = fileName;
    e.permissions = file.permissions;
    e.size = file.content.size();
    e.modified = file.modified;
    out.files.push_back(std::move(e));
  }
  for (const auto& [sub, f] : folder.folders) out.folders.push_back(TreeOf(sub, f));
  return out;
}

std::optional<FolderTree> FileTree::Tree(std::u16string_view path) const {
  const auto parts = Split(path);
  if (!parts) return std::nullopt;
  std::lock_guard<std::mutex> hold(lock_);
  const Folder* folder = Locate(*parts, parts->size());
  if (folder == nullptr) return std::nullopt;
  // The top name is the last part of the path as asked for, with a drive letter already made a
  // capital by Split.
  return TreeOf(parts->back(), *folder);
}

// Adds a folder's files before going down into its subfolders. The path comes without a backslash
// at its end, as one is put before each name: "E:" and "a.mp3" make "E:\a.mp3".
void FileTree::Collect(const Folder& folder, const std::u16string& path,
                       std::vector<TreeFile>* out) {
  for (const auto& [name, file] : folder.files) out->push_back({path + u"\\" + name, file});
  for (const auto& [name, sub] : folder.folders) Collect(sub, path + u"\\" + name, out);
}

std::vector<TreeFile> FileTree::AllFiles() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<TreeFile> out;
  for (const auto& [path, d] : drives_)
    if (d.present) Collect(d.root, d.path, &out);
  return out;
}

// Writes as the PC does: permissions count, and missing folders are not made. Put is the way round
// both.
HRESULT FileTree::Write(std::u16string_view folderPath, std::u16string_view name,
                        std::vector<BYTE> content, const std::string& modified) {
  const auto parts = Split(folderPath);
  if (!parts || !IsPlainName(name)) return connectivity::CONN_E_NOT_FOUND;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Tested apart from the full path so that a missing drive or an absent card gives
    // CONN_E_NOT_FOUND, and a missing folder on a present drive gives kFolderNotFound.
    if (Locate(*parts, 1) == nullptr) return connectivity::CONN_E_NOT_FOUND;  // no such drive
    Folder* folder = Locate(*parts, parts->size());
    if (folder == nullptr) return kFolderNotFound;
    if (folder->folders.count(name) != 0) return E_ACCESSDENIED;
    const auto it = folder->files.find(name);
    if (it != folder->files.end()) {
      // Overwriting needs "W" among the file's permissions, which then stay as they were; a new
      // file starts with "RWD".
      if (it->second.permissions.find(u'W') == std::u16string::npos) return E_ACCESSDENIED;
      it->second.content = std::move(content);
      it->second.modified = modified;
      it->second.metadata = {};  // what the phone knew was of the old content
    } else {
      folder->files.emplace(std::u16string(name), StoredFile{std::move(content), modified, u"RWD", {}});
    }
  }
  Changed();
  return S_OK;
}

HRESULT FileTree::Delete(std::u16string_view folderPath, std::u16string_view name) {
  const auto parts = Split(folderPath);
  if (!parts || !IsPlainName(name)) return connectivity::CONN_E_NOT_FOUND;
  {
    std::lock_guard<std::mutex> hold(lock_);
    Folder* folder = Locate(*parts, parts->size());
    if (folder == nullptr) return connectivity::CONN_E_NOT_FOUND;
    // Only files are searched, so naming a folder here gives CONN_E_NOT_FOUND and leaves it alone.
    const auto it = folder->files.find(name);
    if (it == folder->files.end()) return connectivity::CONN_E_NOT_FOUND;
    if (it->second.permissions.find(u'D') == std::u16string::npos) return E_ACCESSDENIED;
    folder->files.erase(it);
  }
  Changed();
  return S_OK;
}

HRESULT FileTree::MakeFolder(std::u16string_view parentPath, std::u16string_view name) {
  const auto parts = Split(parentPath);
  if (!parts || !IsPlainName(name)) return connectivity::CONN_E_NOT_FOUND;
  // The parent's parts and the new folder may make up the drive and kMaxFolderDepth folders, one
  // part less than Split allows, which leaves room for a file name inside the deepest folder.
  if (parts->size() + 1 > json_read::kMaxFolderDepth + 1) return E_ACCESSDENIED;
  {
    std::lock_guard<std::mutex> hold(lock_);
    Folder* folder = Locate(*parts, parts->size());
    if (folder == nullptr) return kFolderNotFound;
    if (folder->files.count(name) != 0) return E_ACCESSDENIED;
    // An existing folder is a success, but nothing changed, so Changed is not called.
    if (folder->folders.count(name) != 0) return S_OK;
    Folder made;
    made.permissions = u"RWD";
    folder->folders.emplace(std::u16string(name), std::move(made));
  }
  Changed();
  return S_OK;
}

// Stores a file without asking for permissions, making missing folders on the way, but never a
// drive. An existing file is replaced whole, with its permissions and metadata.
HRESULT FileTree::Put(std::u16string_view path, StoredFile file) {
  const auto parts = Split(path);
  if (!parts || parts->size() < 2) return E_INVALIDARG;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const auto drive = drives_.find(parts->front());
    if (drive == drives_.end() || !drive->second.present) return E_INVALIDARG;
    Folder* folder = &drive->second.root;
    for (std::size_t i = 1; i + 1 < parts->size(); ++i) {
      // A refusal leaves the tree as it was: a folder made in this loop is empty, so once one has
      // been made neither this test nor the one after the loop can fail.
      if (folder->files.count((*parts)[i]) != 0) return E_INVALIDARG;
      auto it = folder->folders.find((*parts)[i]);
      if (it == folder->folders.end()) {
        Folder made;
        made.permissions = u"RWD";
        it = folder->folders.emplace((*parts)[i], std::move(made)).first;
      }
      folder = &it->second;
    }
    if (folder->folders.count(parts->back()) != 0) return E_INVALIDARG;
    auto it = folder->files.find(parts->back());
    if (it == folder->files.end())
      folder->files.emplace(parts->back(), std::move(file));
    else
      it->second = std::move(file);
  }
  Changed();
  return S_OK;
}

// Takes a file away without looking for "D" in its permissions, unlike Delete. False means a
// malformed path or no such file.
bool FileTree::Remove(std::u16string_view path) {
  const auto parts = Split(path);
  if (!parts || parts->size() < 2) return false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    Folder* folder = Locate(*parts, parts->size() - 1);
    if (folder == nullptr || folder->files.erase(parts->back()) == 0) return false;
  }
  Changed();
  return true;
}

// Erasing the entry takes everything below it along, whatever the permissions. A drive's root has
// only one part and is refused.
HRESULT FileTree::RemoveFolder(std::u16string_view path) {
  const auto parts = Split(path);
  if (!parts || parts->size() < 2) return E_INVALIDARG;
  {
    std::lock_guard<std::mutex> hold(lock_);
    Folder* parent = Locate(*parts, parts->size() - 1);
    if (parent == nullptr || parent->folders.erase(parts->back()) == 0)
      return connectivity::CONN_E_NOT_FOUND;
  }
  Changed();
  return S_OK;
}

HRESULT FileTree::SetPresent(std::u16string_view drivePath, bool present) {
  const auto parts = Split(drivePath);
  if (!parts || parts->size() != 1) return E_INVALIDARG;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Looked up directly, since Locate treats an absent drive as missing and could never bring it
    // back. The content stays in drives_ while the drive is absent.
    const auto drive = drives_.find(parts->front());
    if (drive == drives_.end()) return E_INVALIDARG;
    if (drive->second.present == present) return S_OK;
    drive->second.present = present;
  }
  Changed();
  return S_OK;
}

std::string FileTree::Save() const {
  std::lock_guard<std::mutex> hold(lock_);
  Json drives = Json::array();
  for (const auto& [path, d] : drives_) {
    // Absent drives are saved too, with their content. The empty name keeps "name" out of the
    // object, and the path below takes its place.
    Json j = FolderJson(ToProfile(u"", d.root));
    j["path"] = Utf8(d.path);
    j["memory"] = Utf8(d.memory);
    j["present"] = d.present;
    drives.push_back(std::move(j));
  }
  return drives.dump();
}

HRESULT FileTree::Load(std::string_view json, std::string* error) {
  try {
    const std::vector<PhoneDrive> drives = json_read::Drives(Json::parse(json), {"", ""});
    // Assign would skip such a drive silently; here it fails the whole load. Parsing and this test
    // come before the lock and the assignment, so bad input leaves the current tree in place.
    for (const auto& d : drives)
      if (const auto parts = Split(d.path); !parts || parts->size() != 1)
        throw json_read::ProfileError("drives.path: not a drive");
    {
      std::lock_guard<std::mutex> hold(lock_);
      Assign(drives);
    }
    Changed();
    return S_OK;
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return E_INVALIDARG;
  }
}

bool FileTree::MalformedListings() const {
  std::lock_guard<std::mutex> hold(lock_);
  return malformedListings_;
}

// Does not call Changed: the switch alters how listings are written, not the content, and Save
// leaves it out.
void FileTree::SetMalformedListings(bool malformed) {
  std::lock_guard<std::mutex> hold(lock_);
  malformedListings_ = malformed;
}

// Holds one callback; a new one replaces the last, and an empty one turns notices off. It is
// stored without lock_, so set it before other threads use the tree.
void FileTree::OnChanged(std::function<void()> changed) { changed_ = std::move(changed); }

// Runs the callback on the thread that made the change. Call it only after releasing lock_:
// std::mutex is not recursive, and a callback that reads the tree, for instance through Save,
// takes the lock again.
void FileTree::Changed() {
  if (changed_) changed_();
}

}  // namespace phone
