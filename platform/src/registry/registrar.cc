// Applies parsed registry scripts through the registry functions.
#include "platform/registrar.h"

#include <new>

#include "../sync/error_text.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "registry_script.h"
#include "registry_tree.h"

namespace platform::registry {
namespace {

// An empty name is passed as null, which names the key's default value. Every type other than
// REG_DWORD is written as REG_SZ.
LONG WriteValue(HKEY key, const ScriptValue& v) {
  const char16_t* name = v.name.empty() ? nullptr : v.name.c_str();
  if (v.type == REG_DWORD)
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v.number),
                          sizeof v.number);
  // The size counts the terminating NUL: "abc" gives (3 + 1) * 2 = 8 bytes.
  const std::size_t bytes = (v.text.size() + 1) * sizeof(char16_t);
  if (bytes > 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.text.c_str()),
                        static_cast<DWORD>(bytes));
}

bool Tolerated(LONG err, LONG allowed) { return err == ERROR_SUCCESS || err == allowed; }

// Applies the values of `parent` first, then each key in script order, going down recursively. It
// stops at the first error and undoes nothing itself; that is left to the transaction Run opened.
LONG RegisterBody(HKEY parent, const ScriptBody& body) {
  for (const ScriptValue& v : body.values)
    if (LONG err = WriteValue(parent, v); err != ERROR_SUCCESS) return err;
  for (const ScriptKey& k : body.keys) {
    // Both flags remove the whole subtree, and a key that is not there is fine. Delete ends there,
    // while ForceRemove goes on to create the key again, now empty.
    if (k.flag == KeyFlag::Delete || k.flag == KeyFlag::ForceRemove) {
      LONG err = RegDeleteTreeW(parent, k.name.c_str());
      if (!Tolerated(err, ERROR_FILE_NOT_FOUND)) return err;
      if (k.flag == KeyFlag::Delete) continue;
    }
    RegKey key;
    LONG err = RegCreateKeyExW(parent, k.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
    if (err != ERROR_SUCCESS) return err;
    if (k.defaultValue)
      if (err = WriteValue(key.get(), *k.defaultValue); err != ERROR_SUCCESS) return err;
    if (err = RegisterBody(key.get(), k.body); err != ERROR_SUCCESS) return err;
  }
  return ERROR_SUCCESS;
}

// Undoes a script from the inside out: the contents of a key go before the key itself, because
// RegDeleteKeyW refuses a key that has subkeys. The values of `parent` go last.
LONG UnregisterBody(HKEY parent, const ScriptBody& body) {
  for (const ScriptKey& k : body.keys) {
    // Registering only removed such a key, so there is nothing to take back.
    if (k.flag == KeyFlag::Delete) continue;
    // The whole subtree goes, including entries the script does not mention.
    if (k.flag == KeyFlag::ForceRemove) {
      LONG err = RegDeleteTreeW(parent, k.name.c_str());
      if (!Tolerated(err, ERROR_FILE_NOT_FOUND)) return err;
      continue;
    }
    RegKey key;
    LONG err = RegOpenKeyExW(parent, k.name.c_str(), 0, KEY_ALL_ACCESS, key.put());
    // With the key gone, everything the script put below it is gone too.
    if (err == ERROR_FILE_NOT_FOUND) continue;
    if (err != ERROR_SUCCESS) return err;
    if (err = UnregisterBody(key.get(), k.body); err != ERROR_SUCCESS) return err;
    // The script's entries inside the key have been removed by now; only the key itself stays.
    if (k.flag == KeyFlag::NoRemove) continue;
    char16_t name[kMaxKeyNameChars + 1];
    DWORD chars = kMaxKeyNameChars + 1;
    // Asks for the first subkey only to learn whether there is one; ERROR_MORE_DATA also proves
    // that. Values are not looked at, so a key without subkeys is deleted together with any values
    // left in it.
    err = RegEnumKeyExW(key.get(), 0, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (err == ERROR_SUCCESS || err == ERROR_MORE_DATA) continue;  // still holds subkeys
    if (err != ERROR_NO_MORE_ITEMS) return err;
    key.reset();
    // ERROR_ACCESS_DENIED: another writer gave it a subkey meanwhile, so it stays.
    err = RegDeleteKeyW(parent, k.name.c_str());
    if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND && err != ERROR_ACCESS_DENIED)
      return err;
  }
  for (const ScriptValue& v : body.values) {
    LONG err = RegDeleteValueW(parent, v.name.empty() ? nullptr : v.name.c_str());
    if (!Tolerated(err, ERROR_FILE_NOT_FOUND)) return err;
  }
  return ERROR_SUCCESS;
}

// Parses the whole script before opening the transaction, so a syntax error touches neither the
// lock nor a hive. `diagnostic` may be null and is set only when parsing fails.
HRESULT Run(std::u16string_view text, RegistrarMode mode,
            const std::vector<RegistrarReplacement>& replacements, std::string* diagnostic) {
  std::string error;
  std::optional<Script> script = ParseRegistryScript(text, replacements, error);
  if (!script) {
    // Builds its text from `error` before the next line moves the string away.
    SetLastErrorText(E_INVALIDARG, "the registry script does not parse: " + error);
    if (diagnostic) *diagnostic = std::move(error);
    return E_INVALIDARG;
  }
  // One change of the registry: every key of the script or none, in one write per hive.
  RegistryTransaction change;
  if (change.begun() != ERROR_SUCCESS) return HRESULT_FROM_WIN32(change.begun());
  for (const ScriptRoot& root : script->roots) {
    LONG err = mode == RegistrarMode::Register ? RegisterBody(root.root, root.body)
                                               : UnregisterBody(root.root, root.body);
    // Leaves before Commit, the one call here that writes, so roots already applied in memory do
    // not reach the files.
    if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(err);
  }
  return HRESULT_FROM_WIN32(change.Commit());
}

// Turns exceptions into HRESULTs, so none crosses the exported function. Being noexcept, it would
// end the process if one escaped.
template <class F>
HRESULT Guarded(F&& body) noexcept {
  platform::sync::ErrorTextFrame frame;
  HRESULT hr;
  try {
    hr = body();
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  } catch (...) {
    hr = E_UNEXPECTED;
  }
  if (FAILED(hr)) frame.Failed();
  return hr;
}

}  // namespace
}  // namespace platform::registry

ORB_API HRESULT PlatformRunRegistryScript(LPCOLESTR script, BOOL registerMode,
                                          const ORB_REGISTRAR_REPLACEMENT* replacements,
                                          ULONG replacementCount) {
  // A null array is accepted when the count is 0. A null name or value inside the array is a
  // different error, E_INVALIDARG.
  if (!script || (replacementCount > 0 && !replacements)) return E_POINTER;
  return platform::registry::Guarded([&]() -> HRESULT {
    // Built inside Guarded because growing the list and copying strings can throw.
    std::vector<platform::RegistrarReplacement> list;
    list.reserve(replacementCount);
    for (ULONG i = 0; i < replacementCount; ++i) {
      if (!replacements[i].name || !replacements[i].value) return E_INVALIDARG;
      list.push_back({replacements[i].name, replacements[i].value});
    }
    // No diagnostic is passed, so callers of this function learn the cause of a parse error from
    // the last-error text.
    return platform::registry::Run(
        script, registerMode ? platform::RegistrarMode::Register : platform::RegistrarMode::Unregister,
        list, nullptr);
  });
}

namespace platform {

HRESULT RunRegistryScript(std::u16string_view script, RegistrarMode mode,
                          const std::vector<RegistrarReplacement>& replacements,
                          std::string* diagnostic) {
  return registry::Guarded([&] { return registry::Run(script, mode, replacements, diagnostic); });
}

HRESULT RunRegistryScript(std::string_view utf8Script, RegistrarMode mode,
                          const std::vector<RegistrarReplacement>& replacements,
                          std::string* diagnostic) {
  return registry::Guarded([&]() -> HRESULT {
    // Converted before Run, so malformed UTF-8 fails without taking the registry's lock. `text`
    // outlives the call, as Run takes only a view of it.
    std::optional<std::u16string> text = TryUtf8ToUtf16(utf8Script);
    if (!text) {
      SetLastErrorText(E_INVALIDARG, "the registry script is not UTF-8 text");
      if (diagnostic) *diagnostic = "the script is not UTF-8 text";
      return E_INVALIDARG;
    }
    return registry::Run(*text, mode, replacements, diagnostic);
  });
}

}  // namespace platform
