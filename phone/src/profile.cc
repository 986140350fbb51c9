/*
 * Turns a JSON phone profile into a Profile and finds folders and files in the result by path.
 * LoadProfile reads the text and passes it, with the directory it lies in, to ParseProfile, which
 * runs Read; Read hands the larger sections to helpers that check values while converting them.
 * Helpers report bad input by throwing, and ParseProfile turns the exception into E_INVALIDARG and
 * a message. Rules that span several keys are checked after the loop over those keys, so key order
 * in the JSON does not matter to them. FindFolder and FindFile return pointers into the Profile,
 * which must outlive them.
 */
#include "phone/profile.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "files/file_format.h"
#include "phone/file_tree.h"
#include "json_read.h"
#include "platform/text.h"

#ifndef ORB_PHONE_PROFILES_DIR
// A build can define another directory. A relative one, like this, is resolved against the working
// directory of the running process, not against the source tree.
#define ORB_PHONE_PROFILES_DIR "phone/profiles"
#endif

namespace phone {
namespace {

using json_read::Json;
using json_read::Number;
using json_read::ProfileError;
using json_read::Text;
using json_read::TextList;

// The largest file or item content a profile may describe.
constexpr std::uint64_t kMaxContentBytes = connectivity::kMaxBodyBytes;

// Names that become XML element names in the capability answer.
bool IsXmlName(std::u16string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    const bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
    const bool other = (c >= u'0' && c <= u'9') || c == u'-' || c == u'.';
    // Digits, hyphens and dots pass only after the first character: "a-1" is accepted, "1a" and
    // "-a" are refused, and so is anything outside ASCII.
    if (!letter && (i == 0 || !other)) return false;
  }
  return true;
}

// The key is wrapped in a Json because Text converts JSON values. Callers use the result directly
// as a map key, so a name that would break the XML answer is stopped here.
std::u16string XmlName(const std::string& key, const std::string& what) {
  std::u16string name = Text(Json(key), what);
  if (!IsXmlName(name)) throw ProfileError(what + ": \"" + key + "\" is no plain name");
  return name;
}

// Keys and values both go through Text. An error in a value names its key, as in "deviceValues.x",
// while an error in a key names just the map.
TextMap ReadTextMap(const Json& v, const std::string& what) {
  if (!v.is_object()) throw ProfileError(what + ": not an object");
  TextMap out;
  for (const auto& [key, value] : v.items())
    out[Text(Json(key), what)] = Text(value, what + "." + key);
  return out;
}

// Sorts each key into one of two maps by the shape of its value: a list that starts with an object
// becomes elements, anything else becomes a text list in fields.
CapabilityObject ReadObject(const Json& v, const std::string& what) {
  if (!v.is_object()) throw ProfileError(what + ": not an object");
  CapabilityObject object;
  for (const auto& [key, value] : v.items()) {
    const std::u16string name = XmlName(key, what);
    // The first entry decides for the whole list. An empty list has no first entry, so it takes
    // the fields branch; the test for empty must come before front(), which is undefined on an
    // empty array.
    if (value.is_array() && !value.empty() && value.front().is_object()) {
      auto& entries = object.elements[name];
      for (const auto& e : value) {
        // Reached when a list starts with an object and a later entry is something else, so mixed
        // lists are refused rather than partly read.
        if (!e.is_object()) throw ProfileError(what + "." + key + ": entries are objects");
        CapabilityEntry entry;
        for (const auto& [attr, values] : e.items())
          entry.attributes[XmlName(attr, what + "." + key)] =
              TextList(values, what + "." + key + "." + attr);
        entries.push_back(std::move(entry));
      }
    } else {
      object.fields[name] = TextList(value, what + "." + key);
    }
  }
  return object;
}

// Calls itself for subfolders and leaves files to json_read::File. Drives starts it at depth 0
// with the drive's own JSON object, so keys that are not folder keys, such as path or memory, are
// ignored here instead of refused.
PhoneFolder ReadFolder(const Json& v, const json_read::FileSources& sources,
                       const std::string& what, int depth) {
  if (!v.is_object()) throw ProfileError(what + ": not an object");
  // Bounds the recursion, and with it the stack use, for deeply nested input. The drive root
  // counts as depth 0, so a folder at depth kMaxFolderDepth is still accepted and one below it is
  // not.
  if (depth > json_read::kMaxFolderDepth) throw ProfileError(what + ": folders nested too deep");
  PhoneFolder folder;
  if (v.contains("name")) folder.name = Text(v["name"], what + ".name");
  folder.permissions = v.contains("permissions") ? Text(v["permissions"], what) : u"RWD";
  if (v.contains("folders")) {
    for (const auto& f : v["folders"])
      folder.folders.push_back(
          ReadFolder(f, sources, what + "/" + f.value("name", ""), depth + 1));
  }
  if (v.contains("files")) {
    for (const auto& f : v["files"])
      folder.files.push_back(json_read::File(f, sources, what + "/" + f.value("name", "")));
  }
  return folder;
}

// The limit passed to Number is what the narrowing cast relies on; callers with smaller fields
// pass 0xFF or 0xFFFF in the same way.
std::uint32_t U32(const Json& v, const std::string& what) {
  return static_cast<std::uint32_t>(Number(v, what, UINT32_MAX));
}

bool Flag(const Json& v, const std::string& what) {
  if (!v.is_boolean()) throw ProfileError(what + ": not true or false");
  return v.get<bool>();
}

// Keeps the text as the UTF-8 bytes of the JSON, for fields stored as std::string; fields stored
// as UTF-16 go through Text instead.
std::string Plain(const Json& v, const std::string& what) {
  if (!v.is_string()) throw ProfileError(what + ": not a text");
  return v.get<std::string>();
}

std::vector<std::string> PlainList(const Json& v, const std::string& what) {
  std::vector<std::string> out;
  if (!v.is_array()) throw ProfileError(what + ": not a list");
  for (const auto& e : v) out.push_back(Plain(e, what));
  return out;
}

// Reads a property or one of its parameters, which share a type. withParams is true for a property
// and false for the nested call, so parameters cannot have parameters: there the key "params"
// falls through to the unknown field error, as does a "params" that is not a list.
FormatProperty ReadProperty(const Json& v, const std::string& what, bool withParams) {
  if (!v.is_object()) throw ProfileError(what + ": not an object");
  FormatProperty f;
  for (const auto& [key, value] : v.items()) {
    if (key == "name")
      f.name = Plain(value, what + ".name");
    else if (key == "displayName")
      f.displayName = Plain(value, what + ".displayName");
    else if (key == "dataType")
      f.dataType = Plain(value, what + ".dataType");
    else if (key == "maxSize")
      f.maxSize = static_cast<std::uint16_t>(Number(value, what + ".maxSize", 0xFFFF));
    else if (key == "maxOccur")
      f.maxOccur = static_cast<std::uint16_t>(Number(value, what + ".maxOccur", 0xFFFF));
    else if (key == "values")
      f.values = PlainList(value, what + ".values");
    else if (key == "params" && withParams && value.is_array())
      for (const auto& param : value)
        f.params.push_back(ReadProperty(param, what + ".params", false));
    else
      throw ProfileError(what + ": unknown field \"" + key + "\"");
  }
  return f;
}

// displayName, formats, mime and version are required: at() throws when one is absent, and
// ParseProfile catches that like any other error. A format without properties gets an empty list.
StoreFormat ReadFormat(const Json& v, const std::string& what) {
  if (!v.is_object()) throw ProfileError(what + ": not an object");
  StoreFormat f;
  f.displayName = Plain(v.at("displayName"), what + ".displayName");
  for (const auto& c : v.at("formats")) {
    ContentFormat format;
    format.mime = Plain(c.at("mime"), what + ".mime");
    format.version = Plain(c.at("version"), what + ".version");
    for (const auto& prop : c.value("properties", Json::array()))
      format.properties.push_back(ReadProperty(prop, what + ".properties", true));
    f.formats.push_back(std::move(format));
  }
  return f;
}

// Reads one rule that makes a store command give a chosen result. The fields are collected first
// and judged together afterwards, since whether id or nth is right depends on the command.
ItemResultRule ReadItemResult(const Json& v, const std::string& what) {
  static const char* const kCommands[] = {"read", "parents", "delete", "replace", "move",
                                          "create"};
  if (!v.is_object()) throw ProfileError(what + ": not an object");
  ItemResultRule r;
  for (const auto& [key, value] : v.items()) {
    if (key == "command")
      r.command = Plain(value, what + ".command");
    else if (key == "id")
      r.id = U32(value, what + ".id");
    else if (key == "nth")
      r.nth = U32(value, what + ".nth");
    else if (key == "times")
      r.times = U32(value, what + ".times");
    else if (key == "result") {
      if (!value.is_number_integer()) throw ProfileError(what + ".result: not a number");
      const auto n = value.get<std::int64_t>();
      // The value is read as 64 bits so that the range can be tested before the cast to 32 bits.
      // Zero is refused because a rule has to stand for a failure.
      if (n < INT32_MIN || n > INT32_MAX || n == 0)
        throw ProfileError(what + ".result: not a phone failure");
      r.result = static_cast<std::int32_t>(n);
    } else {
      throw ProfileError(what + ": unknown field \"" + key + "\"");
    }
  }
  if (std::find(std::begin(kCommands), std::end(kCommands), r.command) == std::end(kCommands))
    throw ProfileError(what + ".command: read, parents, delete, replace, move or create");
  // A zero that was given has been refused above, so this catches a rule with no result key.
  if (r.result == 0) throw ProfileError(what + ": no result");
  // Exactly one of id and nth must be set, which the equality test ensures by refusing both and
  // neither. A create goes by nth and the other commands by id: "delete" with id 12 passes,
  // "delete" with nth 1 and "create" with id 12 do not.
  if (r.id.has_value() == r.nth.has_value() || (r.nth && r.command != "create") ||
      (r.id && r.command == "create"))
    throw ProfileError(what + ": an id, or for creates an nth");
  return r;
}

// Works in three passes: the settings, then the items, then the order of the items. The items wait
// because their default parent and the ids they may not use come from rootParent and fixedFolders,
// which may stand anywhere in the object.
PhoneStore ReadStore(const Json& s, const std::string& baseDirectory) {
  if (!s.is_object()) throw ProfileError("stores: entries are objects");
  PhoneStore store;
  store.name = Text(s.at("name"), "stores.name");
  // The name is part of the error prefix from here on, so that a message tells which store is
  // meant.
  const std::string what = "stores." + s.at("name").get<std::string>();
  for (const auto& [key, value] : s.items()) {
    if (key == "name" || key == "items") continue;
    if (key == "type")
      store.type = U32(value, what + ".type");
    else if (key == "provider")
      store.provider = U32(value, what + ".provider");
    else if (key == "context")
      store.context = U32(value, what + ".context");
    else if (key == "mime")
      store.mime = Plain(value, what + ".mime");
    else if (key == "rootParent")
      store.rootParent = U32(value, what + ".rootParent");
    else if (key == "fixedFolders")
      for (const auto& f : value) store.fixedFolders.push_back(U32(f, what + ".fixedFolders"));
    else if (key == "statusByte")
      store.statusByte = Flag(value, what + ".statusByte");
    else if (key == "formatWanted")
      store.formatWanted = Flag(value, what + ".formatWanted");
    else if (key == "fromFiles")
      store.fromFiles = Flag(value, what + ".fromFiles");
    else if (key == "format")
      store.format = ReadFormat(value, what + ".format");
    else if (key == "itemResults")
      for (const auto& r : value)
        store.itemResults.push_back(ReadItemResult(r, what + ".itemResults"));
    else
      throw ProfileError(what + ": unknown field \"" + key + "\"");
  }
  if (store.fromFiles &&
      (std::count(store.fixedFolders.begin(), store.fixedFolders.end(), 1u) == 0 ||
       std::count(store.fixedFolders.begin(), store.fixedFolders.end(), 2u) == 0))
    throw ProfileError(what + ".fromFiles: needs the fixed folders 1 (songs) and 2 (playlists)");
  // ids collects the item ids seen so far; folders collects the ids that can hold items, starting
  // with the fixed folders and the root parent and growing with each folder item.
  std::set<std::uint32_t> ids, folders(store.fixedFolders.begin(), store.fixedFolders.end());
  folders.insert(store.rootParent);
  for (const auto& i : s.value("items", Json::array())) {
    StoreItem item;
    item.id = U32(i.at("id"), what + ".id");
    item.parent = i.contains("parent") ? U32(i["parent"], what + ".parent") : store.rootParent;
    item.mime = i.value("mime", "");
    if (i.contains("status"))
      item.status = static_cast<std::uint8_t>(Number(i["status"], what + ".status", 0xFF));
    item.content = json_read::Content(i, baseDirectory, what);
    // An item id must be nonzero and differ from the fixed folders, the root parent and earlier
    // items. With fixedFolders 1 and 2, an item with id 2 is refused. The insert both records the
    // id and, through second, reports a repeat.
    if (item.id == 0 || folders.count(item.id) != 0 || !ids.insert(item.id).second)
      throw ProfileError(what + ": item id " + std::to_string(item.id) + " is 0 or repeats");
    if (item.mime == "application/vnd.omads-folder+xml") folders.insert(item.id);
    store.items.push_back(std::move(item));
  }
  // Without a mime of its own, the store takes that of the first item that has one and is no
  // folder. If there is no such item it stays empty.
  if (store.mime.empty()) {
    for (const auto& item : store.items)
      if (item.mime != "application/vnd.omads-folder+xml" && !item.mime.empty()) {
        store.mime = item.mime;
        break;
      }
  }
  // Folders are listed before what they hold.
  std::set<std::uint32_t> seen(store.fixedFolders.begin(), store.fixedFolders.end());
  // seen starts with the folders that exist without being listed and gains each folder item only
  // after its own check. With fixed folder 1, item 10 (a folder in 1) followed by item 11 in 10
  // passes; the other way round, 11 fails because 10 is not yet seen. This also rules out a folder
  // that lies in itself and loops of folders.
  seen.insert(store.rootParent);
  for (const auto& item : store.items) {
    if (seen.count(item.parent) == 0 || folders.count(item.parent) == 0)
      throw ProfileError(what + ": item " + std::to_string(item.id) +
                         " lies in no folder listed before it");
    if (folders.count(item.id) != 0) seen.insert(item.id);
  }
  return store;
}

// Builds the whole profile in a local and returns it only when all checks have passed. Unknown
// keys are errors, so a misspelt setting is reported and not silently left at its default.
Profile Read(const Json& v, const std::string& baseDirectory) {
  if (!v.is_object()) throw ProfileError("profile: not an object");
  Profile p;
  for (const auto& [key, value] : v.items()) {
    if (key == "description") {
      if (!value.is_string()) throw ProfileError("description: not a text");
      p.description = value.get<std::string>();
    } else if (key == "default") {
      if (!value.is_boolean()) throw ProfileError("default: not true or false");
      p.isDefault = value.get<bool>();
    } else if (key == "identity") {
      // All four fields must be present once identity is given, since at() throws otherwise. The
      // check after the loop also refuses empty texts, except for softwareVersion.
      p.identity.deviceId = Text(value.at("deviceId"), "identity.deviceId");
      p.identity.model = Text(value.at("model"), "identity.model");
      p.identity.manufacturer = Text(value.at("manufacturer"), "identity.manufacturer");
      p.identity.softwareVersion = Text(value.at("softwareVersion"), "identity.softwareVersion");
    } else if (key == "keepConnection") {
      if (!value.is_boolean()) throw ProfileError("keepConnection: not true or false");
      p.keepConnection = value.get<bool>();
    } else if (key == "pieceSize") {
      p.pieceSize = static_cast<DWORD>(Number(value, "pieceSize", kMaxContentBytes));
    } else if (key == "deviceValues") {
      p.deviceValues = ReadTextMap(value, key);
    } else if (key == "keyValues") {
      p.keyValues = ReadTextMap(value, key);
    } else if (key == "modelValues") {
      p.modelValues = ReadTextMap(value, key);
    } else if (key == "objects") {
      if (!value.is_object()) throw ProfileError("objects: not an object");
      for (const auto& [name, object] : value.items())
        p.objects[Text(Json(name), "objects")] = ReadObject(object, "objects." + name);
    } else if (key == "stores") {
      if (!value.is_array()) throw ProfileError("stores: not a list");
      for (const auto& store : value) p.stores.push_back(ReadStore(store, baseDirectory));
    } else if (key == "conml") {
      if (!value.is_object()) throw ProfileError("conml: not an object");
      for (const auto& [field, v] : value.items()) {
        if (field == "served")
          p.conml.served = Flag(v, "conml.served");
        else if (field == "answerLimit")
          p.conml.answerLimit =
              static_cast<std::uint32_t>(Number(v, "conml.answerLimit", kMaxContentBytes));
        else if (field == "itemsPerPoll")
          p.conml.itemsPerPoll =
              static_cast<std::uint32_t>(Number(v, "conml.itemsPerPoll", UINT32_MAX));
        else
          throw ProfileError("conml: unknown field \"" + field + "\"");
      }
      // These limits are tested after the loop, so they cover the values in force whether or not
      // the profile set them.
      if (p.conml.answerLimit < 64) throw ProfileError("conml.answerLimit: at least 64");
      if (p.conml.itemsPerPoll == 0) throw ProfileError("conml.itemsPerPoll: at least 1");
    } else if (key == "drives") {
      // The file tree without the other file settings (older profiles).
      p.drives = json_read::Drives(value, {baseDirectory, ""});
    } else if (key == "files") {
      if (!value.is_object()) throw ProfileError("files: not an object");
      // samples is settled before the loop over the fields because Drives needs it, and "drives"
      // may come first. A relative samples path is taken from the profile's directory.
      json_read::FileSources sources{baseDirectory, ""};
      if (value.contains("samples")) {
        std::filesystem::path samples(Plain(value["samples"], "files.samples"));
        if (samples.is_relative() && !baseDirectory.empty())
          samples = std::filesystem::path(baseDirectory) / samples;
        sources.samples = samples.string();
      }
      for (const auto& [field, v] : value.items()) {
        if (field == "drives")
          p.drives = json_read::Drives(v, sources);
        else if (field == "malformedListings")
          p.files.malformedListings = Flag(v, "files.malformedListings");
        else if (field != "samples")
          throw ProfileError("files: unknown field \"" + field + "\"");
      }
    } else if (key == "syncml") {
      std::string error;
      // ParseSyncMLSettings takes JSON text, so the parsed section is written out again. Its
      // HRESULT failure becomes an exception here to join the error path of the other sections.
      if (FAILED(ParseSyncMLSettings(value.dump(), &p.syncml, &error))) throw ProfileError(error);
    } else if (key == "faults") {
      for (const auto& f : value) p.faults.push_back(json_read::Fault(f));
    } else {
      throw ProfileError("unknown field \"" + key + "\"");
    }
  }
  // Also catches a profile without any identity section, provided nothing else has filled these
  // fields.
  if (p.identity.deviceId.empty() || p.identity.model.empty() || p.identity.manufacturer.empty())
    throw ProfileError("identity: deviceId, model and manufacturer are required");
  // Each syncml store must refer by exact name to an entry of stores. Both sections have to be
  // complete for this, hence its place after the loop.
  for (const auto& s : p.syncml.stores) {
    const bool served = std::any_of(p.stores.begin(), p.stores.end(),
                                    [&](const PhoneStore& store) { return store.name == s.store; });
    if (!served) throw ProfileError("syncml.stores." + s.name + ".store: no such store");
  }
  return p;
}

// Standard base64 with padding; whitespace between the groups is allowed.
bool Base64(std::string_view text, std::vector<BYTE>* out) {
  // Gathers four characters of 6 bits into 24 bits and writes up to three bytes. "TWE=" gives 19,
  // 22, 4 and 0, which is 0x4D6100; with one padding sign only 0x4D and 0x61 are written. On
  // failure out may hold the bytes decoded so far, so use it only after true.
  out->clear();
  std::uint32_t bits = 0;
  int count = 0, padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    int value;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+') value = 62;
    else if (c == '/') value = 63;
    else if (c == '=') { ++padding; value = 0; }
    else return false;
    if (padding != 0 && c != '=') return false;  // nothing after the padding
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out->push_back(static_cast<BYTE>(bits >> 16));
      if (padding < 2) out->push_back(static_cast<BYTE>(bits >> 8));
      if (padding < 1) out->push_back(static_cast<BYTE>(bits));
      bits = 0;
      count = 0;
    }
  }
  // Refuses an unfinished last group, such as "TWE", and more than two padding signs. Empty text
  // passes and gives no bytes.
  return count == 0 && padding <= 2;
}

// The parts are views into path and are valid only as long as its characters are. Empty parts are
// dropped, so leading, trailing and doubled backslashes make no difference.
std::vector<std::u16string_view> SplitPath(std::u16string_view path) {
  std::vector<std::u16string_view> parts;
  while (!path.empty()) {
    const auto at = path.find(u'\\');
    const auto part = path.substr(0, at);
    if (!part.empty()) parts.push_back(part);
    // The last part has no backslash after it. Without this exit, npos + 1 would wrap to 0,
    // nothing would be removed and the loop would not end.
    if (at == std::u16string_view::npos) break;
    path.remove_prefix(at + 1);
  }
  return parts;
}

// The folder at parts[0..n) of a drive path, or null.
const PhoneFolder* Walk(const Profile& profile, const std::vector<std::u16string_view>& parts,
                        std::size_t n) {
  // parts[0] names the drive and the rest are folder names, so n = 1 gives the drive's root
  // folder. n may be less than the number of parts, which lets FindFile leave out the file name.
  if (parts.empty() || n == 0) return nullptr;
  const PhoneFolder* folder = nullptr;
  for (const auto& d : profile.drives)
    if (platform::AsciiEqualsNoCase(d.path, parts[0])) folder = &d.root;
  // Goes down one level per part, ignoring ASCII case. A name that is not found sets folder to
  // null, which ends the loop and becomes the result.
  for (std::size_t i = 1; folder != nullptr && i < n; ++i) {
    const PhoneFolder* next = nullptr;
    for (const auto& f : folder->folders)
      if (platform::AsciiEqualsNoCase(f.name, parts[i])) next = &f;
    folder = next;
  }
  return folder;
}

}  // namespace

// Reads the list of drives, each of which is also the root folder of its own tree: the same JSON
// object is read here for path, memory and present and by ReadFolder for permissions, folders and
// files.
std::vector<PhoneDrive> json_read::Drives(const Json& v, const FileSources& sources) {
  if (!v.is_array()) throw ProfileError("drives: not a list");
  std::vector<PhoneDrive> drives;
  for (const auto& d : v) {
    if (!d.is_object()) throw ProfileError("drives: entries are objects");
    PhoneDrive drive;
    drive.path = Text(d.at("path"), "drives.path");
    // The path must be a single part because Walk compares it whole with the first part of a path;
    // a drive path of two parts could never match.
    if (const auto parts = FileTree::Split(drive.path); !parts || parts->size() != 1)
      throw ProfileError("drives.path: a drive letter and a colon, or a root folder's name");
    // Case is ignored as in Walk, so two drives that a lookup could not tell apart are refused.
    for (const auto& other : drives)
      if (platform::AsciiEqualsNoCase(other.path, drive.path))
        throw ProfileError("drives.path: given twice");
    drive.memory = d.contains("memory") ? Text(d["memory"], "drives.memory") : u"DEV";
    if (d.contains("present")) drive.present = Flag(d["present"], "drives.present");
    drive.root = ReadFolder(d, sources, d.at("path").get<std::string>(), 0);
    // The drive is known by its path, so a name given in the drive object is not kept on the root
    // folder.
    drive.root.name.clear();
    drives.push_back(std::move(drive));
  }
  return drives;
}

// Fields that are not given keep the defaults of FileMetadata. In File the result is both stored
// with the file and passed to the media generator.
FileMetadata json_read::Metadata(const Json& v, const std::string& what) {
  if (!v.is_object()) throw ProfileError(what + ": not an object");
  FileMetadata m;
  for (const auto& [key, value] : v.items()) {
    const std::string field = what + "." + key;
    if (key == "title") m.title = Text(value, field);
    else if (key == "artist") m.artist = Text(value, field);
    else if (key == "album") m.album = Text(value, field);
    else if (key == "year") m.year = Text(value, field);
    else if (key == "genre") m.genre = Text(value, field);
    else if (key == "make") m.make = Text(value, field);
    else if (key == "model") m.model = Text(value, field);
    else if (key == "dateTime") m.dateTime = Text(value, field);
    else if (key == "durationMs") m.durationMs = U32(value, field);
    else if (key == "width") m.width = U32(value, field);
    else if (key == "height") m.height = U32(value, field);
    else if (key == "bitsPerPixel") m.bitsPerPixel = U32(value, field);
    else throw ProfileError(what + ": unknown field \"" + key + "\"");
  }
  return m;
}

// Takes the content from one of three places: made by GenerateMedia, read from the samples folder,
// or given in the profile through Content. Name is the only required key.
PhoneFile json_read::File(const Json& f, const FileSources& sources, const std::string& what) {
  if (!f.is_object()) throw ProfileError(what + ": not an object");
  PhoneFile file;
  file.name = Text(f.at("name"), what + ".name");
  file.modified = f.contains("modified") ? Plain(f["modified"], what + ".modified")
                                         : "20240101T120000";
  if (!files::IsListingTime(file.modified))
    throw ProfileError(what + ".modified: not YYYYMMDDTHHMMSS");
  file.permissions = f.contains("permissions") ? Text(f["permissions"], what) : u"RWD";
  // Must come before the generate branch, which passes file.metadata to GenerateMedia.
  if (f.contains("metadata")) file.metadata = Metadata(f["metadata"], what + ".metadata");
  if (f.contains("generate")) {
    for (const char* other : {"content", "contentHex", "contentBase64", "contentFile", "sample"})
      if (f.contains(other)) throw ProfileError(what + ": generate and a content");
    // Here size is an input to the generator, 0 when absent, and is not compared with the bytes
    // that come out, as Content does for given content.
    const std::uint64_t size =
        f.contains("size") ? Number(f["size"], what + ".size", kMaxContentBytes) : 0;
    const std::uint32_t seed =
        f.contains("seed") ? static_cast<std::uint32_t>(Number(f["seed"], what, UINT32_MAX)) : 1;
    std::string error;
    if (!files::GenerateMedia(Plain(f["generate"], what + ".generate"), file.metadata, size, seed,
                              &file.content, &error))
      throw ProfileError(what + ".generate: " + error);
  } else if (f.contains("sample")) {
    // The top-level "drives" section passes an empty samples folder, so samples can be used only
    // under "files" with "samples" set.
    if (sources.samples.empty()) throw ProfileError(what + ".sample: the profile names no samples");
    const std::string name = Plain(f["sample"], what + ".sample");
    // A sample is a file of the samples folder itself, never a path out of it.
    if (name.empty() || name.find_first_of("/\\") != std::string::npos || name == "." ||
        name == "..")
      throw ProfileError(what + ".sample: a file name of the samples folder");
    for (const char* other : {"content", "contentHex", "contentBase64", "contentFile"})
      if (f.contains(other)) throw ProfileError(what + ": sample and a content");
    // The nested braces make a JSON object with the single key contentFile. Content then reads the
    // sample as an ordinary content file, with the samples folder as its base.
    Json file_ref = {{"contentFile", name}};
    file.content = Content(file_ref, sources.samples, what);
  } else {
    file.content = Content(f, sources.base, what);
  }
  return file;
}

// Two digits make one byte, so an odd length is refused first. Each pair is given a 0x prefix and
// read by Number: "1fA0" becomes 0x1F and 0xA0.
std::vector<BYTE> json_read::HexBytes(const Json& v, const std::string& what) {
  if (!v.is_string() || v.get<std::string>().size() % 2 != 0)
    throw ProfileError(what + ": not hexadecimal");
  const std::string s = v.get<std::string>();
  std::vector<BYTE> out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2)
    out.push_back(static_cast<BYTE>(Number(Json("0x" + s.substr(i, 2)), what, 0xFF)));
  return out;
}

// Each source that is present fills out and raises given; more than one is refused at the end.
// With no source and no size the content is empty, which is allowed. Used for files and store
// items alike.
std::vector<BYTE> json_read::Content(const Json& v, const std::string& baseDirectory,
                                     const std::string& what) {
  std::vector<BYTE> out;
  int given = 0;
  if (v.contains("content")) {
    ++given;
    if (!v["content"].is_string()) throw ProfileError(what + ".content: not a text");
    const std::string s = v["content"].get<std::string>();
    out.assign(s.begin(), s.end());
  }
  if (v.contains("contentHex")) {
    ++given;
    out = json_read::HexBytes(v["contentHex"], what + ".contentHex");
  }
  if (v.contains("contentBase64")) {
    ++given;
    if (!v["contentBase64"].is_string() || !Base64(v["contentBase64"].get<std::string>(), &out))
      throw ProfileError(what + ".contentBase64: not base64");
  }
  if (v.contains("contentFile")) {
    ++given;
    if (!v["contentFile"].is_string()) throw ProfileError(what + ".contentFile: not a text");
    std::filesystem::path p(v["contentFile"].get<std::string>());
    // An absolute path is used as it is. With an empty base directory a relative path is left to
    // the working directory.
    if (p.is_relative() && !baseDirectory.empty()) p = std::filesystem::path(baseDirectory) / p;
    std::ifstream in(p, std::ios::binary);
    if (!in) throw ProfileError(what + ".contentFile: cannot be read");
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (v.contains("size")) {
    const std::uint64_t size = Number(v["size"], what + ".size", kMaxContentBytes);
    if (given == 0) {
      // Made-up content of the given size, the same on every run.
      out.resize(size);
      // The cast keeps the low 8 bits, so the bytes start 7, 138, 13, 144: for i = 2, 2 * 131 + 7
      // = 269, less 256 is 13.
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<BYTE>(i * 131 + 7);
      ++given;
    } else if (size != out.size()) {
      throw ProfileError(what + ".size: differs from the content");
    }
  }
  if (given > 1) throw ProfileError(what + ": more than one content");
  // Number has already limited size, but text, hexadecimal, base64 and file contents have their
  // length tested only here.
  if (out.size() > kMaxContentBytes) throw ProfileError(what + ": content too large");
  return out;
}

// The boundary where exceptions end: those of the JSON parser, of at() and of the helpers are all
// caught here. Read finishes before the assignment, so on an error in the profile *out keeps its
// old value. error may be null.
HRESULT ParseProfile(std::string_view json, const std::string& baseDirectory, Profile* out,
                     std::string* error) {
  try {
    *out = Read(Json::parse(json), baseDirectory);
    return S_OK;
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return E_INVALIDARG;
  }
}

// Relative paths in the profile are resolved against the directory of the profile file, so a
// profile and its content files can be moved together. Parse errors get the path put in front.
HRESULT LoadProfile(const std::string& path, Profile* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = path + ": cannot be read";
    return E_INVALIDARG;
  }
  std::stringstream text;
  text << in.rdbuf();
  const std::string base = std::filesystem::path(path).parent_path().string();
  HRESULT hr = ParseProfile(text.str(), base, out, error);
  if (FAILED(hr) && error != nullptr) *error = path + ": " + *error;
  return hr;
}

std::string ProfilesDirectory() { return ORB_PHONE_PROFILES_DIR; }

// Returns the first profile in path order that loads and has default set. Files that fail to load
// are passed over without a message, and each candidate is loaded in full, including the content
// files it names.
std::optional<std::string> FindDefaultProfile(const std::string& directory) {
  std::vector<std::string> files;
  std::error_code ec;
  // With the error code given, a directory that cannot be opened yields an empty range instead of
  // an exception, and the result is then nullopt.
  for (const auto& e : std::filesystem::directory_iterator(directory, ec))
    if (e.path().extension() == ".json") files.push_back(e.path().string());
  // Directory iteration has no fixed order; sorting makes the choice the same each time when
  // several profiles are marked as default.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    Profile p;
    if (SUCCEEDED(LoadProfile(f, &p, nullptr)) && p.isDefault) return f;
  }
  return std::nullopt;
}

// A path of just a drive gives its root folder. An empty path or an unknown part gives null.
const PhoneFolder* FindFolder(const Profile& profile, std::u16string_view path) {
  const auto parts = SplitPath(path);
  return Walk(profile, parts, parts.size());
}

const PhoneFile* FindFile(const Profile& profile, std::u16string_view path) {
  const auto parts = SplitPath(path);
  // A file needs at least a drive and a name. This also guards the subtraction below and the call
  // to back().
  if (parts.size() < 2) return nullptr;
  const PhoneFolder* folder = Walk(profile, parts, parts.size() - 1);
  if (folder == nullptr) return nullptr;
  for (const auto& f : folder->files)
    if (platform::AsciiEqualsNoCase(f.name, parts.back())) return &f;
  return nullptr;
}

}  // namespace phone
