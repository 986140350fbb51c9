// The registry: HKEY_CLASSES_ROOT and HKEY_LOCAL_MACHINE as trees of keys. Each key has a
// default value (the empty name) and named values of type REG_SZ (UTF-16 text) or REG_DWORD.
// Key names are compared without regard to ASCII case; "\" separates path components.
//
// Persistence: each hive is one file in the registry folder: $ORB_REGISTRY_DIR, else
// $XDG_CONFIG_HOME/orbpim/registry (~/.config/orbpim/registry) for a normal user and
// /var/lib/orbpim/registry for root. Every change is written as a whole new file that
// replaces the old one by rename, under an exclusive lock on a lock file in that folder, so
// writers in several processes are serialised and a crash never leaves a torn file; readers
// reload the file when it changed since they last read it. PlatformRegistrySetDirectory
// switches the folder for the calling process (tests use a temporary folder each).
//
// Results are Win32 error codes (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ...). Thread-safe.
#pragma once

#include "platform/types.h"

struct HKEY__;
using HKEY = HKEY__*;

// The predefined roots (not closable, always open).
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))

using REGSAM = DWORD;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Sets the registry folder of this process (null: back to the default). Returns
// ERROR_SUCCESS, or ERROR_PATH_NOT_FOUND when the folder cannot be created.
ORB_API LONG PlatformRegistrySetDirectory(const char* utf8Path);

// Opens an existing key; `subKey` null or empty opens `key` itself again.
ORB_API LONG RegOpenKeyExW(HKEY key, LPCOLESTR subKey, DWORD options, REGSAM sam, HKEY* result);
// Opens or creates the key and every missing key on its path.
ORB_API LONG RegCreateKeyExW(HKEY key, LPCOLESTR subKey, DWORD reserved, LPOLESTR cls,
                             DWORD options, REGSAM sam, void* securityAttributes, HKEY* result,
                             DWORD* disposition);
ORB_API LONG RegCloseKey(HKEY key);
// Reads a value (null or empty name: the default value). `data` null asks only for type and
// size. *dataSize: in, the buffer's bytes; out, the bytes the value needs (REG_SZ: including
// the terminating NUL); a buffer too small gives ERROR_MORE_DATA. A key whose default value
// was never set gives ERROR_FILE_NOT_FOUND for the empty name.
ORB_API LONG RegQueryValueExW(HKEY key, LPCOLESTR valueName, DWORD* reserved, DWORD* type,
                              BYTE* data, DWORD* dataSize);
// Writes a value; REG_SZ data are UTF-16 bytes (a trailing NUL is optional), REG_DWORD 4 bytes.
ORB_API LONG RegSetValueExW(HKEY key, LPCOLESTR valueName, DWORD reserved, DWORD type,
                            const BYTE* data, DWORD dataSize);
ORB_API LONG RegDeleteValueW(HKEY key, LPCOLESTR valueName);
// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED when it has some).
ORB_API LONG RegDeleteKeyW(HKEY key, LPCOLESTR subKey);
// Deletes the key's subtree; with `subKey` null or empty, every subkey and value of `key`
// itself (the key stays).
ORB_API LONG RegDeleteTreeW(HKEY key, LPCOLESTR subKey);
// Enumerates subkey names in their stored order; ERROR_NO_MORE_ITEMS past the last.
// *nameChars: in, buffer size in characters; out, characters written without the NUL.
ORB_API LONG RegEnumKeyExW(HKEY key, DWORD index, LPOLESTR name, DWORD* nameChars,
                           DWORD* reserved, LPOLESTR cls, DWORD* classChars, FILETIME* lastWrite);

#include <optional>
#include <string>

namespace platform {
// Convenience reads for C++ callers: nullopt when the key or value is missing or of
// another type.
std::optional<std::u16string> RegReadString(HKEY root, std::u16string_view subKey,
                                            std::u16string_view valueName);
std::optional<DWORD> RegReadDword(HKEY root, std::u16string_view subKey,
                                  std::u16string_view valueName);

// RAII owner of an opened key.
class RegKey {
 public:
  RegKey() = default;
  explicit RegKey(HKEY k) : key_(k) {}
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  RegKey(RegKey&& o) noexcept : key_(o.key_) { o.key_ = nullptr; }
  RegKey& operator=(RegKey&& o) noexcept {
    if (this != &o) {
      reset();
      key_ = o.key_;
      o.key_ = nullptr;
    }
    return *this;
  }
  ~RegKey() { reset(); }
  void reset() {
    if (key_) RegCloseKey(key_);
    key_ = nullptr;
  }
  HKEY get() const { return key_; }
  HKEY* put() {
    reset();
    return &key_;
  }
  explicit operator bool() const { return key_ != nullptr; }

 private:
  HKEY key_ = nullptr;
};
}  // namespace platform
