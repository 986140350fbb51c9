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
// Transactions: PlatformRegistryBeginTransaction makes the calling thread's following calls
// one change of the registry, written when PlatformRegistryCommitTransaction ends it: each
// hive it changed is written once (a hive whose content came out as before is not written
// at all), and no other process sees any part of it before that. Rollback, a failure that
// dooms it, or a crash before the commit leaves the files as they were. Several hives are
// written one after another, each whole or not at all. From Begin to its end the thread holds
// the writers' lock of every process (a transaction is meant to be short: other writers wait
// up to 30 s for it) and the registry of this process (its other threads wait for the
// end). Transactions nest: an inner Commit only counts down (it gives the error that doomed
// the transaction, if one did), an inner Rollback dooms the whole transaction, and the
// outermost end decides. The thread that began a transaction must end it; while it is open
// the registry folder cannot be switched (ERROR_BUSY).
//
// Bounds: a value holds at most kRegMaxValueBytes of data (1 MiB: Windows' own limit for
// its standard hive format, far above any registration or setting); a larger one is refused
// with ERROR_INVALID_PARAMETER. A hive file holds at most kRegMaxHiveBytes (64 MiB): a larger
// file is neither read nor overwritten (ERROR_FILE_TOO_LARGE), and a change that would make
// one is not written (ERROR_FILE_TOO_LARGE). Each hive is read and written whole, so these
// bounds also bound the memory and time of every write.
//
// Results are Win32 error codes (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ...). A damaged hive
// file (ERROR_BADDB: it does not parse; the file is left as it is), a refused size and a lock
// time-out (ERROR_TIMEOUT) come with the thread's last-error text (platform/sync.h) naming the
// file and the cause; other failures clear it. Thread-safe.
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

constexpr DWORD kRegMaxValueBytes = 1u << 20;
constexpr DWORD kRegMaxHiveBytes = 64u << 20;

// Sets the registry folder of this process (null: back to the default). Returns
// ERROR_SUCCESS, or ERROR_PATH_NOT_FOUND when the folder cannot be created.
ORB_API LONG PlatformRegistrySetDirectory(const char* utf8Path);

// Begins a transaction of the calling thread (or a nested one). ERROR_SUCCESS; ERROR_TIMEOUT
// when another process kept the writers' lock for 30 s; ERROR_PATH_NOT_FOUND when the
// registry folder cannot be made. Blocks while another thread of this process has one open.
ORB_API LONG PlatformRegistryBeginTransaction();
// Ends the thread's innermost transaction. The outermost one writes what changed:
// ERROR_SUCCESS; the error that doomed it (ERROR_TRANSACTION_ALREADY_ABORTED after a nested
// rollback), then nothing is written; or the failure of a write. ERROR_TRANSACTION_NOT_ACTIVE
// when the thread has none open.
ORB_API LONG PlatformRegistryCommitTransaction();
// Ends the thread's innermost transaction and dooms the whole (the outermost one forgets
// every change at once). ERROR_SUCCESS, or ERROR_TRANSACTION_NOT_ACTIVE.
ORB_API LONG PlatformRegistryRollbackTransaction();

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

// RAII owner of a transaction: begins one, and rolls it back unless committed.
class RegistryTransaction {
 public:
  RegistryTransaction() : begun_(PlatformRegistryBeginTransaction()) {}
  RegistryTransaction(const RegistryTransaction&) = delete;
  RegistryTransaction& operator=(const RegistryTransaction&) = delete;
  ~RegistryTransaction() {
    if (open()) PlatformRegistryRollbackTransaction();
  }
  // ERROR_SUCCESS when the transaction began, else the reason it did not (nothing to end).
  LONG begun() const { return begun_; }
  LONG Commit() {
    if (!open()) return begun_ != ERROR_SUCCESS ? begun_ : ERROR_TRANSACTION_NOT_ACTIVE;
    ended_ = true;
    return PlatformRegistryCommitTransaction();
  }

 private:
  bool open() const { return begun_ == ERROR_SUCCESS && !ended_; }
  LONG begun_;
  bool ended_ = false;
};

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
