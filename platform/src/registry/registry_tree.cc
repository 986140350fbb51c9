/*
 * Looks up keys and values in the in-memory tree and converts the tree to and from its JSON text.
 * TreeToJson writes the keys recursively through KeyToJson; TreeFromJson parses the text, checks
 * the header fields and lets KeyFromJson rebuild the keys, refusing the whole text at the first
 * fault. Both directions share field names, types and value forms, so these have to change on both
 * sides together. Lookups go through NamesEqual, which ignores ASCII case, while SameContent
 * compares names exactly.
 */
#include "registry_tree.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace platform::registry {

// Ordered, so that a file reads as name, id, time, values, keys.
using json = nlohmann::ordered_json;

namespace {

// TreeFromJson refuses a text whose format or version differs from these, so changing either makes
// files written earlier unreadable.
constexpr char kFormat[] = "orbpim-registry";
constexpr int kVersion = 1;

// Folds only a to z. Other letters pass unchanged, so names that differ in the case of an accented
// letter count as different.
char16_t FoldAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// The return type follows the constness of the list, so one body serves both overloads of each
// Find method. The pointer leads into the vector and may dangle once items are added or removed.
template <class K>
auto FindIn(K& list, std::u16string_view n) -> decltype(&list[0]) {
  for (auto& item : list)
    if (NamesEqual(item.name, n)) return &item;
  return nullptr;
}

template <class K>
bool EraseIn(std::vector<K>& list, std::u16string_view n) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (NamesEqual(it->name, n)) {
      // The loop must not go on after this, since erase invalidates `it`.
      list.erase(it);
      return true;
    }
  }
  return false;
}

// Names in the file are UTF-8; the tree only ever holds well-formed names, so a failed
// conversion here is an internal fault, not a user error.
std::string NameToUtf8(const std::u16string& name) {
  auto s = TryUtf16ToUtf8(name);
  return s ? *s : std::string();
}

json ValueToJson(const Value& v) {
  json j = json::object();
  j["name"] = NameToUtf8(v.name);
  if (v.type == REG_DWORD) {
    j["type"] = "dword";
    j["data"] = v.number;
  } else {
    j["type"] = "sz";
    // UTF-8 has no form for an unpaired surrogate, yet a text value may hold one. Such a text is
    // written as an array of its UTF-16 units: "A" followed by 0xD800 becomes [65, 55296].
    // ValueFromJson reads both forms.
    if (auto s = TryUtf16ToUtf8(v.text)) {
      j["data"] = *s;
    } else {
      json units = json::array();
      for (char16_t c : v.text) units.push_back(static_cast<unsigned>(c));
      j["data"] = std::move(units);
    }
  }
  return j;
}

json KeyToJson(const Key& k) {
  json j = json::object();
  j["name"] = NameToUtf8(k.name);
  j["id"] = k.id;
  j["time"] = k.lastWrite;
  json values = json::array();
  for (const Value& v : k.values) values.push_back(ValueToJson(v));
  j["values"] = std::move(values);
  json keys = json::array();
  for (const Key& sub : k.subkeys) keys.push_back(KeyToJson(sub));
  j["keys"] = std::move(keys);
  return j;
}

// A missing field, a wrong type and a failed conversion to UTF-16 all give null, so callers cannot
// tell them apart.
std::optional<std::u16string> StringField(const json& j, const char* field) {
  auto it = j.find(field);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return TryUtf8ToUtf16(it->get_ref<const std::string&>());
}

// The JSON parser stores integers without a minus sign as unsigned, so 7 passes while -7, 7.0 and
// "7" give null.
std::optional<std::uint64_t> UnsignedField(const json& j, const char* field) {
  auto it = j.find(field);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

bool ValueFromJson(const json& j, Value& out) {
  if (!j.is_object()) return false;
  auto name = StringField(j, "name");
  auto type = j.find("type");
  auto data = j.find("data");
  if (!name || type == j.end() || !type->is_string() || data == j.end()) return false;
  out.name = std::move(*name);
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "dword") {
    if (!data->is_number_unsigned()) return false;
    auto n = data->get<std::uint64_t>();
    // Tested before the cast, which would silently cut 4294967296 down to 0.
    if (n > std::numeric_limits<DWORD>::max()) return false;
    out.type = REG_DWORD;
    out.number = static_cast<DWORD>(n);
    return true;
  }
  if (t != "sz") return false;
  out.type = REG_SZ;
  if (data->is_string()) {
    auto text = TryUtf8ToUtf16(data->get_ref<const std::string&>());
    if (!text) return false;
    out.text = std::move(*text);
    return true;
  }
  if (!data->is_array()) return false;
  out.text.clear();
  for (const json& unit : *data) {
    if (!unit.is_number_unsigned() || unit.get<std::uint64_t>() > 0xFFFF) return false;
    out.text.push_back(static_cast<char16_t>(unit.get<std::uint64_t>()));
  }
  return true;
}

bool ValidKeyName(std::u16string_view n) {
  return !n.empty() && n.size() <= kMaxKeyNameChars && n.find(u'\\') == std::u16string_view::npos;
}

// The key's path for messages: "HKEY_CLASSES_ROOT\CLSID\{...}" style, from the hive's root.
std::string PathText(const std::string& parent, const std::u16string& name) {
  return parent.empty() ? NameToUtf8(name) : parent + "\\" + NameToUtf8(name);
}

bool KeyFromJson(const json& j, std::size_t depth, bool isRoot, const std::string& parentPath,
                 Key& out, std::uint64_t& maxId, std::string& why) {
  const std::string where = parentPath.empty() ? "the root key" : "a key below \"" + parentPath + "\"";
  // Depth is 0 at the root and grows by one per level. Testing it before anything else bounds the
  // recursion whatever the file holds.
  if (depth > kMaxDepth) {
    why = "keys are nested deeper than " + std::to_string(kMaxDepth);
    return false;
  }
  if (!j.is_object()) {
    why = where + " is not a JSON object";
    return false;
  }
  auto name = StringField(j, "name");
  auto id = UnsignedField(j, "id");
  auto time = j.find("time");
  auto values = j.find("values");
  auto keys = j.find("keys");
  if (!name || !id || time == j.end() || !time->is_number_integer() || values == j.end() ||
      !values->is_array() || keys == j.end() || !keys->is_array()) {
    why = where + " lacks one of \"name\", \"id\", \"time\", \"values\", \"keys\" or has it of the wrong type";
    return false;
  }
  // The root must have an empty name, and every other key needs a valid one.
  if (isRoot ? !name->empty() : !ValidKeyName(*name)) {
    why = where + " has a name that is empty, longer than 255 characters or holds \"\\\"";
    return false;
  }
  // A time without a minus sign is held as unsigned, so it may exceed 9223372036854775807 and
  // would turn negative when read as LONGLONG below. Negative times are held as signed and already
  // fit.
  if (time->is_number_unsigned() &&
      time->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
    why = where + " has a time out of range";
    return false;
  }
  out.name = std::move(*name);
  const std::string path = isRoot ? std::string() : PathText(parentPath, out.name);
  const std::string self = isRoot ? "the root key" : "the key \"" + path + "\"";
  out.id = *id;
  if (*id > maxId) maxId = *id;
  out.lastWrite = time->get<LONGLONG>();
  out.values.reserve(values->size());
  for (const json& vj : *values) {
    Value v;
    if (!ValueFromJson(vj, v)) {
      why = self + " holds a value that is malformed";
      return false;
    }
    // Names that differ only in ASCII case clash here, such as "Path" and "PATH". Lookups return
    // the first match, so a second one could not be reached by name. The subkeys below follow the
    // same rule.
    if (out.FindValue(v.name)) {
      why = self + " holds two values named \"" + NameToUtf8(v.name) + "\"";
      return false;
    }
    out.values.push_back(std::move(v));
  }
  out.subkeys.reserve(keys->size());
  for (const json& kj : *keys) {
    Key sub;
    if (!KeyFromJson(kj, depth + 1, false, path, sub, maxId, why)) return false;
    if (out.FindSubkey(sub.name)) {
      why = self + " holds two subkeys named \"" + NameToUtf8(sub.name) + "\"";
      return false;
    }
    out.subkeys.push_back(std::move(sub));
  }
  return true;
}

// The items of a list in the order of their names, so that two lists compare item by item
// whatever order they were stored in.
template <class T>
std::vector<const T*> ByName(const std::vector<T>& list) {
  // Sorts pointers instead of copying items, so `list` must stay unchanged while the result is in
  // use. The order is by exact UTF-16 units, not by NamesEqual.
  std::vector<const T*> sorted;
  sorted.reserve(list.size());
  for (const T& item : list) sorted.push_back(&item);
  std::sort(sorted.begin(), sorted.end(), [](const T* a, const T* b) { return a->name < b->name; });
  return sorted;
}

}  // namespace

bool NamesEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

Key* Key::FindSubkey(std::u16string_view n) { return FindIn(subkeys, n); }
const Key* Key::FindSubkey(std::u16string_view n) const { return FindIn(subkeys, n); }
Value* Key::FindValue(std::u16string_view n) { return FindIn(values, n); }
const Value* Key::FindValue(std::u16string_view n) const { return FindIn(values, n); }
bool Key::EraseSubkey(std::u16string_view n) { return EraseIn(subkeys, n); }
bool Key::EraseValue(std::u16string_view n) { return EraseIn(values, n); }

// An empty path gives the root, and a missing part gives null. The result points into the tree's
// own vectors, so adding or removing keys may invalidate it.
Key* Walk(Tree& tree, const std::vector<std::u16string>& path) {
  Key* k = &tree.root;
  for (const auto& part : path) {
    k = k->FindSubkey(part);
    if (!k) return nullptr;
  }
  return k;
}

const Key* Walk(const Tree& tree, const std::vector<std::u16string>& path) {
  // Nothing in the tree is changed through the cast: the other overload only looks keys up, and
  // the result becomes const again.
  return Walk(const_cast<Tree&>(tree), path);
}

std::string TreeToJson(const Tree& tree) {
  json j = json::object();
  j["format"] = kFormat;
  j["version"] = kVersion;
  j["generation"] = tree.generation;
  j["nextId"] = tree.nextId;
  j["root"] = KeyToJson(tree.root);
  std::string text = j.dump(1, '\t');
  text.push_back('\n');
  return text;
}

// Ignores ids, write times and the stored order. Names must match in case too, so "Path" and
// "PATH" differ here. The sizes are compared first because the loops below index both lists with
// one counter.
bool SameContent(const Key& a, const Key& b) {
  if (a.name != b.name || a.values.size() != b.values.size() ||
      a.subkeys.size() != b.subkeys.size())
    return false;
  const auto va = ByName(a.values), vb = ByName(b.values);
  for (std::size_t i = 0; i < va.size(); ++i)
    if (va[i]->name != vb[i]->name || !va[i]->SameData(*vb[i])) return false;
  const auto ka = ByName(a.subkeys), kb = ByName(b.subkeys);
  for (std::size_t i = 0; i < ka.size(); ++i)
    if (!SameContent(*ka[i], *kb[i])) return false;
  return true;
}

std::optional<Tree> TreeFromJson(std::string_view text, std::string* why) {
  std::string fault;
  auto fail = [&](std::string message) -> std::optional<Tree> {
    if (why) *why = std::move(message);
    return std::nullopt;
  };
  json j;
  try {
    j = json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    // Empty text is a parse error as well and has to be picked out first, or it would get the next
    // message. A text that stops early is reported one byte past its end: {"a" has 4 bytes and
    // fails at byte 5.
    if (text.empty()) return fail("the file is empty");
    if (e.byte > text.size()) return fail("its JSON text ends before it is complete");
    return fail("not JSON text (the fault is at byte " + std::to_string(e.byte) + " of " +
                std::to_string(text.size()) + ")");
  } catch (const json::exception& e) {
    // A number too large for any type (out_of_range) is thrown apart from parse errors.
    return fail(std::string("not a readable JSON text: ") + e.what());
  }
  if (!j.is_object()) return fail("not a JSON object");
  auto format = j.find("format");
  auto version = j.find("version");
  // Comparing the JSON values directly makes a field of another type simply unequal, where
  // fetching it as a string would throw.
  if (format == j.end() || *format != kFormat)
    return fail(std::string("its \"format\" is not \"") + kFormat + "\"");
  if (version == j.end() || *version != kVersion)
    return fail("its \"version\" is not " + std::to_string(kVersion));
  auto generation = UnsignedField(j, "generation");
  auto nextId = UnsignedField(j, "nextId");
  auto root = j.find("root");
  if (!generation || !nextId || root == j.end())
    return fail("it lacks \"generation\", \"nextId\" or \"root\"");
  Tree tree;
  // KeyFromJson raises this to the highest id it meets. With nextId 5 in the file and a key of id
  // 9, new ids start at 10.
  std::uint64_t maxId = 0;
  if (!KeyFromJson(*root, 0, true, std::string(), tree.root, maxId, fault))
    return fail(std::move(fault));
  tree.generation = *generation;
  // A hand-edited file may hand out an id twice; starting above every id in use keeps new
  // keys distinct from all existing ones.
  tree.nextId = std::max(*nextId, maxId + 1);
  return tree;
}

}  // namespace platform::registry
