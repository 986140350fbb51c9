// The in-memory form of one hive and its file format.
//
// A hive file is one JSON object (UTF-8):
//   {"format": "orbpim-registry", "version": 1, "generation": G, "nextId": N, "root": KEY}
//   KEY   = {"name": "...", "id": I, "time": T, "values": [VALUE...], "keys": [KEY...]}
//   VALUE = {"name": "...", "type": "sz", "data": "text" | [u16 code units...]}
//         | {"name": "...", "type": "dword", "data": 0..4294967295}
// "generation" counts the writes of the file; "id" is unique per key within the hive (never
// reused, "nextId" is the next one to give), so a handle can tell a deleted key from a
// newer key that took its name; "time" is the key's last write as a FILETIME integer. The
// default value is the value whose name is empty. A REG_SZ text that is not well-formed
// UTF-16 (an unpaired surrogate) is kept as its array of code units. Arrays keep the stored
// order, which is the order in which enumeration reports keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace platform::registry {

// Windows' limits, kept so that files stay sane: key name length and path depth.
constexpr std::size_t kMaxKeyNameChars = 255;
constexpr std::size_t kMaxDepth = 512;

// ASCII-case-insensitive equality of names.
bool NamesEqual(std::u16string_view a, std::u16string_view b);

struct Value {
  std::u16string name;  // empty: the key's default value
  DWORD type = REG_SZ;  // REG_SZ or REG_DWORD
  std::u16string text;  // REG_SZ, without a terminating NUL
  DWORD number = 0;     // REG_DWORD

  bool SameData(const Value& o) const {
    return type == o.type && (type == REG_SZ ? text == o.text : number == o.number);
  }
};

struct Key {
  std::u16string name;
  std::uint64_t id = 0;
  LONGLONG lastWrite = 0;
  std::vector<Value> values;
  std::vector<Key> subkeys;

  Key* FindSubkey(std::u16string_view n);
  const Key* FindSubkey(std::u16string_view n) const;
  Value* FindValue(std::u16string_view n);
  const Value* FindValue(std::u16string_view n) const;
  // Removes the subkey (and its subtree); false when there is none of that name.
  bool EraseSubkey(std::u16string_view n);
  bool EraseValue(std::u16string_view n);
};

struct Tree {
  Key root;  // name empty, id 0
  std::uint64_t nextId = 1;
  std::uint64_t generation = 0;
};

// Follows `path` from the root; null when a component is missing.
Key* Walk(Tree& tree, const std::vector<std::u16string>& path);
const Key* Walk(const Tree& tree, const std::vector<std::u16string>& path);

// Serialises the tree (may throw std::bad_alloc).
std::string TreeToJson(const Tree& tree);
// Parses a hive file; null when it is not a well-formed hive (bad JSON, wrong shapes or
// types, duplicate names, names that are empty, too long or hold "\", nesting beyond
// kMaxDepth), with the first fault found in words in `*why` (when not null). May throw
// std::bad_alloc.
std::optional<Tree> TreeFromJson(std::string_view text, std::string* why = nullptr);

// Whether two keys hold the same names, values and subkeys, whatever their stored order (a
// key deleted and written again goes to the end of its parent's list). Key ids and write
// times do not count.
bool SameContent(const Key& a, const Key& b);

}  // namespace platform::registry
