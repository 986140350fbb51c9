// The parsed form of a registry script (syntax and meaning: platform/registrar.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registrar.h"
#include "platform/registry.h"

namespace platform::registry {

struct ScriptValue {
  std::u16string name;  // empty: the key's default value
  DWORD type = REG_SZ;  // REG_SZ or REG_DWORD
  std::u16string text;
  DWORD number = 0;
};

enum class KeyFlag { None, NoRemove, ForceRemove, Delete };

struct ScriptKey;
struct ScriptBody {
  std::vector<ScriptValue> values;  // `val` entries
  std::vector<ScriptKey> keys;
};

struct ScriptKey {
  std::u16string name;  // one path component, already checked
  KeyFlag flag = KeyFlag::None;
  std::optional<ScriptValue> defaultValue;
  ScriptBody body;
};

struct ScriptRoot {
  HKEY root = nullptr;
  ScriptBody body;
};

struct Script {
  std::vector<ScriptRoot> roots;
};

// Parses the whole script, replacing %NAME% in names and quoted texts. Null on any fault,
// with a message naming its line in `error`. Throws only std::bad_alloc.
std::optional<Script> ParseRegistryScript(std::u16string_view text,
                                          const std::vector<RegistrarReplacement>& replacements,
                                          std::string& error);

}  // namespace platform::registry
