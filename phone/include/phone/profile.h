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
};

struct PhoneStore {
  std::u16string name;          // the device store name ("C:Contacts.cdb")
  std::uint32_t type = 0;       // the store type (1 contacts, 2 calendar, ...)
  std::uint32_t provider = 0;   // data provider identifier
  std::uint32_t context = 0;
  std::vector<StoreItem> items;
};

struct PhoneFile {
  std::u16string name;
  std::string modified;         // "YYYYMMDDTHHMMSS"
  std::u16string permissions;   // letters of "RWDH"
  std::vector<BYTE> content;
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
  PhoneFolder root;             // its folders and files; the name is empty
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
  std::vector<PhoneDrive> drives;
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
