// A simulated phone's description: who it is, what its capability description holds, its
// stores with their items, its drives with folders and files, and the faults it is to
// show. Read from JSON (the profiles in phone/profiles/; phone/profiles/README.md gives the
// schema).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectivity/phone_link.h"
#include "phone/faults.h"
#include "phone/syncml_settings.h"

namespace phone {

using TextMap = std::map<std::u16string, std::u16string, std::less<>>;
using ValueList = std::vector<std::u16string>;

// One entry of an element of a capability object: attribute name -> its values.
struct CapabilityEntry {
  std::map<std::u16string, ValueList, std::less<>> attributes;
};

// An object of the capability description ("MOSA", "Contacts", "MediaDs", ...).
struct CapabilityObject {
  std::map<std::u16string, ValueList, std::less<>> fields;                     // "Version"
  std::map<std::u16string, std::vector<CapabilityEntry>, std::less<>> elements;  // "Ext"
};

struct StoreItem {
  std::uint32_t id = 0;
  std::uint32_t parent = 0;
  std::string mime;
  std::vector<BYTE> content;
  std::optional<std::uint8_t> status;  // stores with status bytes: 0 unread, 1 read
};

// A phone result the phone gives for one item of a command instead of success (ConML):
// for `command` "read", "parents", "delete", "replace", "move" or "create"; for the item of
// that id, or (creates, whose ids are the phone's to give) the Nth create of the store from
// 1; `times` answers then succeed (0: every time).
struct ItemResultRule {
  std::string command;
  std::optional<std::uint32_t> id;
  std::optional<std::uint32_t> nth;
  std::int32_t result = 0;
  std::uint32_t times = 0;
};

// One property (or parameter, without params) of a store format.
struct FormatProperty {
  std::string name;
  std::string displayName;
  std::string dataType;
  std::uint16_t maxSize = 0;
  std::uint16_t maxOccur = 0;
  std::vector<std::string> values;
  std::vector<FormatProperty> params;
};

struct ContentFormat {
  std::string mime;
  std::string version;
  std::vector<FormatProperty> properties;
};

// The store format the phone answers to "SYNC: GetStoreFormat".
struct StoreFormat {
  std::string displayName;
  std::vector<ContentFormat> formats;
};

struct PhoneStore {
  std::u16string name;          // the device store name ("C:Contacts.cdb")
  std::uint32_t type = 0;       // the store type (1 contacts, 2 calendar, ...)
  std::uint32_t provider = 0;   // data provider identifier
  std::uint32_t context = 0;
  std::string mime;             // the store's content type (its items' unless given)
  std::uint32_t rootParent = 0; // the parent of an item outside any folder
  // Folders the store always has and never lists (the message folders): valid parents.
  std::vector<std::uint32_t> fixedFolders;
  bool statusByte = false;      // items keep a status byte (MMS)
  bool formatWanted = false;    // the open answer asks for the store format exchange
  std::optional<StoreFormat> format;  // none: one format of the items' MIME type
  std::vector<ItemResultRule> itemResults;
  std::vector<StoreItem> items;
  // The media data store: its items are the songs and playlists of the file tree (parents
  // 1 and 2), changed as the files change (docs/phone-files.md).
  bool fromFiles = false;
};

// How the phone's ConML side paces its answers.
struct ConmlSettings {
  bool served = true;                 // false: ConML requests and the capability request
                                      // are refused (a phone that speaks no ConML)
  std::uint32_t answerLimit = 32768;  // bytes of an items answer before it is cut
  std::uint32_t itemsPerPoll = 40;    // batch items the phone processes between two polls
};

// What the phone knows of a media file's content (songs: texts and duration; images: size
// and camera): it answers metadata requests and builds its media data store's items from
// it. A generated file carries the same values in its bytes.
struct FileMetadata {
  std::u16string title, artist, album, year, genre;
  std::uint32_t durationMs = 0;
  std::uint32_t width = 0, height = 0, bitsPerPixel = 0;
  std::u16string make, model, dateTime;  // dateTime as "YYYY:MM:DD HH:MM:SS"
  bool empty() const {
    return title.empty() && artist.empty() && album.empty() && year.empty() && genre.empty() &&
           durationMs == 0 && width == 0 && height == 0 && bitsPerPixel == 0 && make.empty() &&
           model.empty() && dateTime.empty();
  }
};

struct PhoneFile {
  std::u16string name;
  std::string modified;         // "YYYYMMDDTHHMMSS"
  std::u16string permissions;   // letters of "RWDH"
  std::vector<BYTE> content;
  FileMetadata metadata;
};

struct PhoneFolder {
  std::u16string name;
  std::u16string permissions;
  std::vector<PhoneFolder> folders;
  std::vector<PhoneFile> files;
};

struct PhoneDrive {
  std::u16string path;          // "C:", "E:"
  std::u16string memory;        // "DEV", "MMC"
  bool present = true;          // false: a memory card taken out (not listed, probes fail)
  PhoneFolder root;             // its folders and files; the name is empty
};

// How the phone answers file requests (docs/phone-files.md).
struct FileSettings {
  // Folder listings write names and values without XML escapes, as some phones do: a name
  // with a quote, "&" or "<" then makes the listing malformed.
  bool malformedListings = false;
};

// Orders phone paths and names as the phone compares them: ASCII letters without case.
struct NoCaseLess {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const;
};

struct Profile {
  std::string description;
  bool isDefault = false;
  connectivity::PhoneIdentity identity;
  bool keepConnection = false;  // device opens answer S_FALSE
  DWORD pieceSize = 0;          // bytes per piece of a partial read; 0: the layer's default
  TextMap deviceValues;         // "Name" or "Name/Sub" -> value, besides the identity
  TextMap keyValues;            // "DEV" -> value
  TextMap modelValues;          // "Generation" -> value
  std::map<std::u16string, CapabilityObject, std::less<>> objects;
  std::vector<PhoneStore> stores;
  ConmlSettings conml;
  std::vector<PhoneDrive> drives;  // the file tree at start ("files" in the JSON)
  FileSettings files;
  std::vector<FaultRule> faults;
  SyncMLSettings syncml;        // the phone's SyncML side; not present: it has none
};

// Parses a profile. `baseDirectory` resolves "contentFile" entries (empty: the current
// folder). S_OK; E_INVALIDARG with a message in *error (may be null) for text that is no
// valid profile.
HRESULT ParseProfile(std::string_view json, const std::string& baseDirectory, Profile* out,
                     std::string* error);
// Reads and parses a profile file. E_INVALIDARG also when it cannot be read.
HRESULT LoadProfile(const std::string& path, Profile* out, std::string* error);

// The folder of the shipped profiles.
std::string ProfilesDirectory();
// The path of the profile marked default in `directory` (the first by file name when
// several are), or nullopt when none is.
std::optional<std::string> FindDefaultProfile(const std::string& directory);

// A file or folder of a drive by its full path ("C:\Data\Images\a.jpg"); null when absent.
const PhoneFile* FindFile(const Profile& profile, std::u16string_view path);
const PhoneFolder* FindFolder(const Profile& profile, std::u16string_view path);

}  // namespace phone
