// The registrar: runs registry scripts, the text in which a component lists the keys it
// writes when it registers itself and removes when it unregisters.
//
// Script form (keywords, value types and root names in any ASCII case):
//
//   HKCR                                   root: HKCR, HKEY_CLASSES_ROOT, HKLM,
//   {                                            HKEY_LOCAL_MACHINE, HKCU, HKEY_CURRENT_USER
//     NoRemove CLSID                       flags: NoRemove, ForceRemove, Delete (at most one)
//     {
//       ForceRemove {GUID} = s 'Text'      `= s '...'`: the key's default value (REG_SZ)
//       {
//         'Quoted Name' = d '0x10'         `= d '...'`: REG_DWORD, decimal or 0x hex
//         InprocServer32 = s '%MODULE%'
//         {
//           val ThreadingModel = s 'Free'  a named value of the enclosing key
//         }
//       }
//     }
//   }
//
// Braces stand apart from names by white space ("Key {" and "{GUID}" are told apart that
// way). Key names are bare words (no white space, "=" or "'") or quoted with '...'; inside
// quotes '' stands for one quote. A name never holds "\" (one key per entry). In quoted
// texts and names, %NAME% is replaced by the caller's value for NAME (names match exactly)
// and %% by one %; the replaced text is data, never script syntax. Roots may hold `val`
// entries too.
//
// Register mode: a Delete key is deleted with its subtree (its body is not used); a
// ForceRemove key has its subtree deleted first; then each key is created (with every key on
// its path) and its values written, children after their parent.
// Unregister mode: a NoRemove key is never removed but its children are processed; a
// ForceRemove key is deleted with its subtree; any other key has its children processed
// first and is then deleted if it has no subkeys left (its values do not keep it); the
// values named by `val` entries are deleted; Delete keys are left alone. Keys and values that
// are missing are not errors.
//
// Each run is one registry transaction (platform/registry.h): the script applies whole or
// not at all, in one write of each hive it changes (none when nothing changed), and no
// other process sees it half-applied. Inside a transaction of the caller's it joins that one.
//
// Results: S_OK; E_POINTER for a null script (or a null replacement array with a
// non-zero count); E_INVALIDARG when the script does not parse,
// names a %NAME% the caller did not give, holds a DWORD out of range, a text longer than a
// registry value may hold (1 MiB) or a value type other than s and d, or a replacement has
// a null name or value; nothing is written then, as the whole script is parsed before
// anything is applied. A script that does not parse sets the thread's last-error text
// (platform/sync.h) to the fault and its line. Otherwise the first registry failure ends the
// run, returned as HRESULT_FROM_WIN32, and nothing of the run is written (inside a caller's
// transaction: that transaction is doomed).
//
// Thread-safe; blocks while the registry writes (platform/registry.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

// One replacement: %name% (name given without the % signs) becomes value.
struct ORB_REGISTRAR_REPLACEMENT {
  LPCOLESTR name;
  LPCOLESTR value;
};

// Runs the NUL-terminated `script` in register mode (`registerMode` TRUE_) or unregister
// mode. `replacements` points to `replacementCount` entries (may be null when the count is
// 0); the caller keeps ownership of everything passed.
ORB_API HRESULT PlatformRunRegistryScript(LPCOLESTR script, BOOL registerMode,
                                          const ORB_REGISTRAR_REPLACEMENT* replacements,
                                          ULONG replacementCount);

namespace platform {

enum class RegistrarMode { Register, Unregister };

struct RegistrarReplacement {
  std::u16string_view name;  // without the % signs
  std::u16string_view value;
};

// As PlatformRunRegistryScript. When the script does not parse and `diagnostic` is not
// null, it receives a UTF-8 message with the line of the fault ("line 3: expected '{'").
HRESULT RunRegistryScript(std::u16string_view script, RegistrarMode mode,
                          const std::vector<RegistrarReplacement>& replacements,
                          std::string* diagnostic = nullptr);
// The same for a script in UTF-8 (as kept in resource files); text that is not UTF-8 gives
// E_INVALIDARG.
HRESULT RunRegistryScript(std::string_view utf8Script, RegistrarMode mode,
                          const std::vector<RegistrarReplacement>& replacements,
                          std::string* diagnostic = nullptr);

}  // namespace platform
