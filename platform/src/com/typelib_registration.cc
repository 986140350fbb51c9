// Type library registration under HKEY_CLASSES_ROOT\TypeLib and \Interface.
#include <new>
#include <string>
#include <vector>

#include "platform/guid.h"
#include "platform/owners.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/typelib.h"

namespace {

// Writes and removes the registry entries that describe a type library. Register reads the
// library's attributes, writes the version key and the keys below it, then walks the type infos so
// that RegisterInterface can add an Interface key for each qualifying interface. Unregister works
// from the deepest key upwards and turns to the interface keys only once the whole version is
// gone. Both build their paths with Version, Hex and SysKindName, so a key written by one is found
// by the other. The two exported functions turn bad_alloc into E_OUTOFMEMORY.
constexpr char16_t kProxyStubClsid[] = u"{00020424-0000-0000-C000-000000000046}";

// Takes the lowest digit first and puts each new one in front, so there are no leading zeros: 1033
// gives 9, then 0, then 4, hence "409". The do-while makes zero come out as "0" and not as an
// empty key name.
std::u16string Hex(std::uint32_t v) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::u16string out;
  do {
    out.insert(out.begin(), kDigits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  return out;
}

// Both parts are hexadecimal: version 1.10 becomes "1.a".
std::u16string Version(WORD major, WORD minor) { return Hex(major) + u"." + Hex(minor); }

const char16_t* SysKindName(SYSKIND kind) {
  switch (kind) {
    case SYS_WIN16:
      return u"win16";
    case SYS_WIN32:
      return u"win32";
    case SYS_MAC:
      return u"mac";
    case SYS_WIN64:
      return u"win64";
  }
  // Reached for a value outside the four cases; the callers answer E_INVALIDARG before they touch
  // the registry.
  return nullptr;
}

// Writes a REG_SZ value (null name: the default value).
bool SetString(HKEY key, const char16_t* name, std::u16string_view value) {
  // A view need not end in NUL, but REG_SZ data is stored with its terminator, hence the copy. The
  // size is in bytes and counts the NUL: "1.0" takes (3 + 1) * 2 = 8.
  std::u16string text(value);
  auto bytes = static_cast<DWORD>((text.size() + 1) * sizeof(char16_t));
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), bytes) ==
         ERROR_SUCCESS;
}

// Creates HKCR\<path> and sets its default value.
bool SetDefault(const std::u16string& path, std::u16string_view value,
                platform::RegKey* opened = nullptr) {
  platform::RegKey key;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, key.put(), nullptr) != ERROR_SUCCESS ||
      !SetString(key.get(), nullptr, value))
    return false;
  // Lets the caller add more values without opening the key again; on failure `opened` is left as
  // it was.
  if (opened) *opened = std::move(key);
  return true;
}

bool KeyExists(const std::u16string& path) {
  platform::RegKey key;
  return RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

// The names of a key's subkeys (empty when the key is missing).
std::vector<std::u16string> SubkeyNames(const std::u16string& path) {
  std::vector<std::u16string> names;
  platform::RegKey key;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS)
    return names;
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    // Must be set anew for each call: it goes in as the buffer's capacity and comes back as the
    // name's length without the NUL.
    DWORD chars = 256;
    LONG rc = RegEnumKeyExW(key.get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_MORE_DATA) continue;  // too long for a name of ours
    if (rc != ERROR_SUCCESS) break;
    names.emplace_back(name, chars);
  }
  return names;
}

// Deletes HKCR\<path> with everything below it; a key already gone is no failure.
bool DeleteTree(const std::u16string& path) {
  LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

HRESULT RegisterInterface(ITypeLib* lib, UINT index, const std::u16string& libid,
                          const std::u16string& version) {
  platform::ComPtr<ITypeInfo> info;
  HRESULT hr = lib->GetTypeInfo(index, info.put());
  if (FAILED(hr)) return hr;
  TYPEATTR* attr = nullptr;
  hr = info->GetTypeAttr(&attr);
  if (FAILED(hr)) return hr;
  // What is needed is copied out first, because the attributes may not be read after
  // ReleaseTypeAttr.
  GUID iid = attr->guid;
  WORD flags = attr->wTypeFlags;
  info->ReleaseTypeAttr(attr);
  // Other interfaces get no registry entry. S_OK lets the loop in Register carry on with the next
  // one.
  if ((flags & (TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDUAL)) == 0) return S_OK;

  platform::Bstr name;
  hr = info->GetDocumentation(MEMBERID_NIL, name.put(), nullptr);
  if (FAILED(hr)) return hr;
  std::u16string key = u"Interface\\" + platform::GuidToString(iid);
  platform::RegKey typelib_key;
  // The order matters: the third SetDefault fills typelib_key, which SetString then uses, and ||
  // stops at the first failure.
  if (!SetDefault(key, name.str()) || !SetDefault(key + u"\\ProxyStubClsid32", kProxyStubClsid) ||
      !SetDefault(key + u"\\TypeLib", libid, &typelib_key) ||
      !SetString(typelib_key.get(), u"Version", version))
    return TYPE_E_REGISTRYACCESS;
  return S_OK;
}

HRESULT Register(ITypeLib* lib, LPCOLESTR fullPath, LPCOLESTR helpDir) {
  TLIBATTR* raw = nullptr;
  HRESULT hr = lib->GetLibAttr(&raw);
  if (FAILED(hr)) return hr;
  // With a copy the original can be released at once, so none of the returns below has to do it.
  const TLIBATTR attr_copy = *raw;
  lib->ReleaseTLibAttr(raw);
  const TLIBATTR* attr = &attr_copy;
  const char16_t* sys = SysKindName(attr->syskind);
  if (sys == nullptr) return E_INVALIDARG;
  platform::Bstr help;
  // Index -1 asks for the documentation of the library itself; its help text becomes the version
  // key's default value.
  hr = lib->GetDocumentation(-1, nullptr, help.put());
  if (FAILED(hr)) return hr;

  std::u16string libid = platform::GuidToString(attr->guid);
  std::u16string version = Version(attr->wMajorVerNum, attr->wMinorVerNum);
  // For version 1.0, LCID 0 and win32 the file path ends up in <key>\0\win32, where <key> ends in
  // \1.0. FLAGS is written in decimal, unlike the version and the LCID.
  std::u16string key = u"TypeLib\\" + libid + u"\\" + version;
  if (!SetDefault(key, help.str()) ||
      !SetDefault(key + u"\\" + Hex(attr->lcid) + u"\\" + sys, platform::ViewOf(fullPath)) ||
      !SetDefault(key + u"\\FLAGS", platform::FromAscii(std::to_string(attr->wLibFlags))) ||
      (helpDir != nullptr && !SetDefault(key + u"\\HELPDIR", platform::ViewOf(helpDir))))
    return TYPE_E_REGISTRYACCESS;

  UINT count = lib->GetTypeInfoCount();
  for (UINT i = 0; i < count; ++i) {
    TYPEKIND kind{};
    // A type whose kind cannot be read is passed over like one of another kind, whereas a failure
    // in RegisterInterface ends the registration.
    if (FAILED(lib->GetTypeInfoType(i, &kind)) || kind != TKIND_INTERFACE) continue;
    hr = RegisterInterface(lib, i, libid, version);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Does Interface\<name> belong to this library version?
bool PointsTo(const std::u16string& interfaceKey, REFGUID libid, const std::u16string& version) {
  auto lib = platform::RegReadString(HKEY_CLASSES_ROOT, interfaceKey + u"\\TypeLib", u"");
  if (!lib) return false;
  auto guid = platform::GuidFromString(*lib);
  // Compared as GUIDs and not as text, so the case of the hex digits in the registry does not
  // matter.
  if (!guid || !(*guid == libid)) return false;
  auto registered =
      platform::RegReadString(HKEY_CLASSES_ROOT, interfaceKey + u"\\TypeLib", u"Version");
  // A key without a Version value matches on the library's GUID alone.
  return !registered || platform::AsciiEqualsNoCase(*registered, version);
}

HRESULT Unregister(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind) {
  const char16_t* sys = SysKindName(syskind);
  if (sys == nullptr) return E_INVALIDARG;
  std::u16string version = Version(major, minor);
  std::u16string lib_key = u"TypeLib\\" + platform::GuidToString(libid);
  std::u16string version_key = lib_key + u"\\" + version;
  std::u16string lcid_key = version_key + u"\\" + Hex(lcid);
  std::u16string sys_key = lcid_key + u"\\" + sys;
  // This exact LCID and system kind must be registered; otherwise nothing is deleted.
  if (!KeyExists(sys_key)) return TYPE_E_LIBNOTREGISTERED;

  if (!DeleteTree(sys_key)) return TYPE_E_REGISTRYACCESS;
  // The LCID key stays while another system kind is below it, for example win64 after win32 has
  // gone.
  if (SubkeyNames(lcid_key).empty() && !DeleteTree(lcid_key)) return TYPE_E_REGISTRYACCESS;
  // The version stays while another LCID of it is registered; its FLAGS and HELPDIR belong
  // to the version, not to an LCID.
  for (const std::u16string& name : SubkeyNames(version_key))
    if (!platform::AsciiEqualsNoCase(name, u"FLAGS") &&
        !platform::AsciiEqualsNoCase(name, u"HELPDIR"))
      return S_OK;
  // Nothing but FLAGS and HELPDIR can have been listed below the version by now, so they go with
  // it.
  if (!DeleteTree(version_key)) return TYPE_E_REGISTRYACCESS;
  if (SubkeyNames(lib_key).empty() && !DeleteTree(lib_key)) return TYPE_E_REGISTRYACCESS;

  // An interface whose key now names another library or version is kept, since PointsTo reads the
  // key's present contents.
  std::vector<std::u16string> stale;
  for (const std::u16string& name : SubkeyNames(u"Interface")) {
    std::u16string key = u"Interface\\" + name;
    if (PointsTo(key, libid, version)) stale.push_back(std::move(key));
  }
  for (const std::u16string& key : stale)
    if (!DeleteTree(key)) return TYPE_E_REGISTRYACCESS;
  return S_OK;
}

}  // namespace

HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR fullPath, LPCOLESTR helpDir) {
  // helpDir may be null, in which case Register writes no HELPDIR key.
  if (ptlib == nullptr || fullPath == nullptr) return E_INVALIDARG;
  try {
    return Register(ptlib, fullPath, helpDir);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid,
                          SYSKIND syskind) {
  try {
    return Unregister(libID, wVerMajor, wVerMinor, lcid, syskind);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}
