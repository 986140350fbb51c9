/*
 * Carries out one control message on the phone's file tree, with the message's single key choosing
 * the operation. A message of the wrong form throws ProfileError, while a request the tree turns
 * down returns a failure code and a text in the reply. Paths pass through PathOf before the tree
 * sees them, which the helpers rely on when they split a path again.
 */
#include "file_control.h"

#include "../json_read.h"
#include "connectivity/layer_codes.h"
#include "platform/text.h"

namespace phone {
namespace {

using json_read::Json;
using json_read::ProfileError;

// Because a path that does not split throws here, PutFile and MakeFolders can dereference the
// result of Split without testing it.
std::u16string PathOf(const Json& v, const char* what) {
  const std::u16string path = json_read::Text(v, what);
  if (!FileTree::Split(path)) throw ProfileError(std::string(what) + ": not a phone path");
  return path;
}

HRESULT PutFile(FileTree& files, const Json& put) {
  if (!put.is_object() || !put.contains("path")) throw ProfileError("files.put: a path");
  // A control message names no file of the phone's host.
  if (put.contains("contentFile") || put.contains("sample"))
    throw ProfileError("files.put: no contentFile or sample here");
  const std::u16string path = PathOf(put["path"], "files.put.path");
  const auto parts = FileTree::Split(path);
  if (parts->size() < 2) throw ProfileError("files.put.path: names no file");
  // The entry reader expects a file name, not a path, so it gets a copy of the message with the
  // last path part in place of the path.
  Json entry = put;
  entry.erase("path");
  entry["name"] = platform::Utf16ToUtf8(parts->back());
  const PhoneFile read = json_read::File(entry, {"", ""}, "files.put");
  StoredFile file{read.content, read.modified, read.permissions, read.metadata};
  // A change keeps what it does not name.
  if (const auto old = files.File(path)) {
    const bool content = put.contains("content") || put.contains("contentHex") ||
                         put.contains("contentBase64") || put.contains("size") ||
                         put.contains("generate");
    if (!content) file.content = old->content;
    if (!put.contains("modified")) file.modified = old->modified;
    if (!put.contains("permissions")) file.permissions = old->permissions;
    // Old metadata stays only if the content stays too. A put with just "modified" keeps the bytes
    // and their metadata; one with new "content" and no "metadata" drops the old metadata but
    // still keeps the old time and permissions.
    if (!put.contains("metadata") && !content) file.metadata = old->metadata;
  }
  return files.Put(path, std::move(file));
}

// Works down from the first part, which it does not create. For parts P, a and b it makes a in P,
// then b in P\a. A failure stops the walk and leaves the folders already made.
HRESULT MakeFolders(FileTree& files, const std::u16string& path) {
  const auto parts = FileTree::Split(path);
  if (parts->size() < 2) return files.HasFolder(path) ? S_OK : E_INVALIDARG;
  std::u16string parent = (*parts)[0];
  for (std::size_t i = 1; i < parts->size(); ++i) {
    const HRESULT hr = files.MakeFolder(parent, (*parts)[i]);
    if (FAILED(hr)) return hr;
    parent += u"\\" + (*parts)[i];
  }
  return S_OK;
}

}  // namespace

HRESULT FilesControl(FileTree& files, const Json& message, std::string* reply) {
  // Exactly one key is required, so the order of the tests below cannot decide between two
  // operations.
  if (!message.is_object() || message.size() != 1)
    throw ProfileError("files: one of put, remove, folder, removeFolder, drive, malformedListings, dump");
  *reply = "{}";
  HRESULT hr = S_OK;
  if (message.contains("put")) {
    hr = PutFile(files, message["put"]);
  } else if (message.contains("remove")) {
    hr = files.Remove(PathOf(message["remove"], "files.remove")) ? S_OK
                                                                  : connectivity::CONN_E_NOT_FOUND;
  } else if (message.contains("folder")) {
    hr = MakeFolders(files, PathOf(message["folder"], "files.folder"));
  } else if (message.contains("removeFolder")) {
    hr = files.RemoveFolder(PathOf(message["removeFolder"], "files.removeFolder"));
  } else if (message.contains("drive")) {
    const Json& d = message["drive"];
    if (!d.is_object() || !d.contains("path") || !d.contains("present") ||
        !d["present"].is_boolean())
      throw ProfileError("files.drive: a path and present");
    hr = files.SetPresent(PathOf(d["path"], "files.drive.path"), d["present"].get<bool>());
  } else if (message.contains("malformedListings")) {
    if (!message["malformedListings"].is_boolean())
      throw ProfileError("files.malformedListings: true or false");
    files.SetMalformedListings(message["malformedListings"].get<bool>());
  } else if (message.contains("dump")) {
    *reply = files.Save();
  } else {
    throw ProfileError("files: one of put, remove, folder, removeFolder, drive, malformedListings, dump");
  }
  // Each failure gets the same text; the returned code tells them apart.
  if (FAILED(hr)) *reply = "files: the phone refused it (no such file, folder or drive)";
  return hr;
}

}  // namespace phone
