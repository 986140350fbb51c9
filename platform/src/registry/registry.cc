// The registry functions: handles, paths and the operations on keys and values, over the
// hive files of hive_store.h.
//
// An opened HKEY names a hive, the path of its key and the key's id. Every use walks the
// path afresh in the current state of the hive, so a key deleted meanwhile (also by another
// process, also when a new key of that name took its place) gives ERROR_KEY_DELETED.
// Handle values are never reused within a process, so a stale handle is not confused with
// a newer one (ERROR_INVALID_HANDLE).
//
// One mutex serialises every call of the process; it is held while a write waits for the
// writers' lock of other processes (at most kLockTimeoutMs) and while it syncs the file, and
// from the beginning of a transaction to its end, by the thread that began it (so the mutex
// is recursive).
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "../sync/error_text.h"
#include "hive_store.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace platform::registry {
namespace {

struct OpenKey {
  Hive hive = kClassesRoot;
  std::vector<std::u16string> path;  // names as stored
  std::uint64_t id = 0;              // 0: the hive's root
};

struct Registry {
  std::recursive_mutex mu;
  HiveStore store;
  std::unordered_map<std::uintptr_t, OpenKey> handles;
  std::uintptr_t nextHandle = 0x1000;
};

// Never destroyed: handles may be closed by static destructors of any module at exit.
Registry& TheRegistry() {
  static Registry& r = *new Registry;
  return r;
}

// How deep the calling thread is in nested transactions; > 0 while it holds r.mu for one.
thread_local int t_transactionDepth = 0;

// The outermost frame of every call: nothing thrown leaves, and a failure that says nothing
// more drops an older last-error text (platform/sync.h).
template <class F>
LONG Guarded(F&& body) noexcept {
  platform::sync::ErrorTextFrame frame;
  LONG err;
  try {
    err = body();
  } catch (const std::bad_alloc&) {
    err = ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    err = ERROR_BADDB;
  }
  if (err != ERROR_SUCCESS) frame.Failed();
  return err;
}

std::u16string_view View(LPCOLESTR s) {
  return s ? std::u16string_view(s) : std::u16string_view();
}

// Splits a subkey path at "\" (one trailing "\" is allowed). Components must be non-empty,
// at most kMaxKeyNameChars long, free of NUL and well-formed UTF-16.
LONG SplitPath(std::u16string_view sub, std::vector<std::u16string>& parts) {
  parts.clear();
  if (!sub.empty() && sub.back() == u'\\') sub.remove_suffix(1);
  if (sub.empty()) return ERROR_SUCCESS;
  for (;;) {
    std::size_t cut = sub.find(u'\\');
    std::u16string_view part = sub.substr(0, cut);
    if (part.empty() || part.size() > kMaxKeyNameChars ||
        part.find(u'\0') != std::u16string_view::npos || !IsWellFormedUtf16(part))
      return ERROR_INVALID_PARAMETER;
    parts.emplace_back(part);
    if (cut == std::u16string_view::npos) return ERROR_SUCCESS;
    sub.remove_prefix(cut + 1);
  }
}

LONG CheckValueName(std::u16string_view name) {
  return IsWellFormedUtf16(name) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

// Must hold r.mu.
LONG BaseOf(Registry& r, HKEY key, OpenKey& out) {
  switch (reinterpret_cast<std::uintptr_t>(key)) {
    case 0x80000000u:
      out = OpenKey{kClassesRoot, {}, 0};
      return ERROR_SUCCESS;
    case 0x80000001u:
      out = OpenKey{kCurrentUser, {}, 0};
      return ERROR_SUCCESS;
    case 0x80000002u:
      out = OpenKey{kLocalMachine, {}, 0};
      return ERROR_SUCCESS;
    default:
      break;
  }
  auto it = r.handles.find(reinterpret_cast<std::uintptr_t>(key));
  if (it == r.handles.end()) return ERROR_INVALID_HANDLE;
  out = it->second;
  return ERROR_SUCCESS;
}

// The key a handle names, or null when it was deleted.
Key* KeyOf(Tree& tree, const OpenKey& base) {
  Key* k = Walk(tree, base.path);
  return (k && k->id == base.id) ? k : nullptr;
}
const Key* KeyOf(const Tree& tree, const OpenKey& base) {
  return KeyOf(const_cast<Tree&>(tree), base);
}

HKEY NewHandle(Registry& r, OpenKey key) {
  std::uintptr_t id = r.nextHandle;
  r.nextHandle += 4;
  if (r.nextHandle >= 0x80000000u && r.nextHandle <= 0x800000FFu) r.nextHandle = 0x80000100u;
  r.handles.emplace(id, std::move(key));
  return reinterpret_cast<HKEY>(id);
}

// Reads under the lock: runs `f(target, key)` on the key `parts` below `key`, where
// `target` names that key as a handle would.
template <class F>
LONG WithKey(Registry& r, HKEY key, const std::vector<std::u16string>& parts, F&& f) {
  OpenKey target;
  LONG err = BaseOf(r, key, target);
  if (err != ERROR_SUCCESS) return err;
  const Tree* tree = nullptr;
  err = r.store.Read(target.hive, &tree);
  if (err != ERROR_SUCCESS) return err;
  const Key* k = KeyOf(*tree, target);
  if (!k) return ERROR_KEY_DELETED;
  for (const auto& p : parts) {
    k = k->FindSubkey(p);
    if (!k) return ERROR_FILE_NOT_FOUND;
    target.path.push_back(k->name);
  }
  target.id = k->id;
  return f(target, *k);
}

// Changes under the lock: runs `f(tree, key, changed)` on the key `base` names.
template <class F>
LONG ChangeKey(Registry& r, HKEY key, F&& f) {
  OpenKey base;
  LONG err = BaseOf(r, key, base);
  if (err != ERROR_SUCCESS) return err;
  return r.store.Modify(base.hive, [&](Tree& tree, bool& changed) -> LONG {
    Key* k = KeyOf(tree, base);
    if (!k) return ERROR_KEY_DELETED;
    return f(tree, base, *k, changed);
  });
}

// The subkey at `parts` below `k` and its parent; null parent when a key on the way is
// missing, null target when only the last one is.
struct Located {
  Key* parent = nullptr;
  Key* target = nullptr;
};
Located Locate(Key& k, const std::vector<std::u16string>& parts) {
  Located at{nullptr, &k};
  for (const auto& p : parts) {
    if (!at.target) return {};
    at.parent = at.target;
    at.target = at.parent->FindSubkey(p);
  }
  return at;
}

Value MakeValue(std::u16string_view name, DWORD type, const BYTE* data, DWORD size, LONG& err) {
  Value v;
  v.name = std::u16string(name);
  v.type = type;
  err = ERROR_SUCCESS;
  if (size > kRegMaxValueBytes) {
    std::string shown = TryUtf16ToUtf8(name).value_or("?");
    platform::SetLastErrorText(ERROR_INVALID_PARAMETER,
                               "the registry value \"" + shown + "\" was given " +
                                   std::to_string(size) + " bytes; a value holds at most " +
                                   std::to_string(kRegMaxValueBytes) + " bytes (1 MiB)");
    err = ERROR_INVALID_PARAMETER;
    return v;
  }
  if (type == REG_SZ) {
    if (size % 2 != 0 || (size != 0 && !data)) {
      err = ERROR_INVALID_PARAMETER;
      return v;
    }
    v.text.resize(size / 2);
    if (size) std::memcpy(v.text.data(), data, size);
    if (!v.text.empty() && v.text.back() == u'\0') v.text.pop_back();
  } else if (type == REG_DWORD) {
    if (size != sizeof(DWORD) || !data) {
      err = ERROR_INVALID_PARAMETER;
      return v;
    }
    std::memcpy(&v.number, data, sizeof(DWORD));
  } else {
    err = ERROR_INVALID_PARAMETER;  // only REG_SZ and REG_DWORD are kept
  }
  return v;
}

}  // namespace
}  // namespace platform::registry

using namespace platform::registry;

ORB_API LONG PlatformRegistrySetDirectory(const char* utf8Path) {
  return Guarded([&]() -> LONG {
    if (utf8Path && !*utf8Path) return ERROR_PATH_NOT_FOUND;
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    return r.store.SetFolder(utf8Path ? utf8Path : "");
  });
}

ORB_API LONG PlatformRegistryBeginTransaction() {
  return Guarded([&]() -> LONG {
    Registry& r = TheRegistry();
    if (t_transactionDepth > 0) {
      ++t_transactionDepth;
      return ERROR_SUCCESS;
    }
    std::unique_lock lock(r.mu);
    LONG err = r.store.Begin();
    if (err != ERROR_SUCCESS) return err;
    lock.release();  // held until the transaction ends
    t_transactionDepth = 1;
    return ERROR_SUCCESS;
  });
}

ORB_API LONG PlatformRegistryCommitTransaction() {
  return Guarded([&]() -> LONG {
    if (t_transactionDepth == 0) return ERROR_TRANSACTION_NOT_ACTIVE;
    Registry& r = TheRegistry();
    if (t_transactionDepth > 1) {
      --t_transactionDepth;
      return r.store.Doomed();
    }
    std::unique_lock lock(r.mu, std::adopt_lock);
    t_transactionDepth = 0;
    return r.store.Commit();
  });
}

ORB_API LONG PlatformRegistryRollbackTransaction() {
  return Guarded([&]() -> LONG {
    if (t_transactionDepth == 0) return ERROR_TRANSACTION_NOT_ACTIVE;
    Registry& r = TheRegistry();
    if (t_transactionDepth > 1) {
      --t_transactionDepth;
      r.store.Abandon();
      return ERROR_SUCCESS;
    }
    std::unique_lock lock(r.mu, std::adopt_lock);
    t_transactionDepth = 0;
    r.store.Rollback();
    return ERROR_SUCCESS;
  });
}

ORB_API LONG RegOpenKeyExW(HKEY key, LPCOLESTR subKey, DWORD, REGSAM, HKEY* result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  return Guarded([&]() -> LONG {
    std::vector<std::u16string> parts;
    LONG err = SplitPath(View(subKey), parts);
    if (err != ERROR_SUCCESS) return err;
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    return WithKey(r, key, parts, [&](OpenKey& target, const Key&) {
      *result = NewHandle(r, std::move(target));
      return ERROR_SUCCESS;
    });
  });
}

ORB_API LONG RegCreateKeyExW(HKEY key, LPCOLESTR subKey, DWORD, LPOLESTR, DWORD, REGSAM, void*,
                             HKEY* result, DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  return Guarded([&]() -> LONG {
    std::vector<std::u16string> parts;
    LONG err = SplitPath(View(subKey), parts);
    if (err != ERROR_SUCCESS) return err;
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    // Most calls find the key in place: that needs no writers' lock and no write.
    err = WithKey(r, key, parts, [&](OpenKey& target, const Key&) {
      *result = NewHandle(r, std::move(target));
      return ERROR_SUCCESS;
    });
    if (err != ERROR_FILE_NOT_FOUND) {
      if (err == ERROR_SUCCESS && disposition) *disposition = REG_OPENED_EXISTING_KEY;
      return err;
    }
    OpenKey target;
    bool createdLast = false;
    err = ChangeKey(r, key, [&](Tree& tree, const OpenKey& base, Key& k, bool& changed) -> LONG {
      if (base.path.size() + parts.size() > kMaxDepth) return ERROR_INVALID_PARAMETER;
      target = base;
      const LONGLONG now = platform::NowFileTime();
      Key* at = &k;
      for (const auto& p : parts) {
        Key* next = at->FindSubkey(p);
        createdLast = next == nullptr;
        if (!next) {
          Key fresh;
          fresh.name = p;
          fresh.id = tree.nextId++;
          fresh.lastWrite = now;
          at->subkeys.push_back(std::move(fresh));
          at->lastWrite = now;
          next = &at->subkeys.back();
          changed = true;
        }
        target.path.push_back(next->name);
        at = next;
      }
      target.id = at->id;
      return ERROR_SUCCESS;
    });
    if (err != ERROR_SUCCESS) return err;
    *result = NewHandle(r, std::move(target));
    if (disposition) *disposition = createdLast ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  });
}

ORB_API LONG RegCloseKey(HKEY key) {
  return Guarded([&]() -> LONG {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    OpenKey base;
    LONG err = BaseOf(r, key, base);
    if (err != ERROR_SUCCESS) return err;
    r.handles.erase(reinterpret_cast<std::uintptr_t>(key));  // no-op for the roots
    return ERROR_SUCCESS;
  });
}

ORB_API LONG RegQueryValueExW(HKEY key, LPCOLESTR valueName, DWORD*, DWORD* type, BYTE* data,
                              DWORD* dataSize) {
  if (data && !dataSize) return ERROR_INVALID_PARAMETER;
  return Guarded([&]() -> LONG {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    return WithKey(r, key, {}, [&](const OpenKey&, const Key& k) -> LONG {
      const Value* v = k.FindValue(View(valueName));
      if (!v) return ERROR_FILE_NOT_FOUND;
      const std::uint64_t needed =
          v->type == REG_SZ ? (static_cast<std::uint64_t>(v->text.size()) + 1) * 2 : sizeof(DWORD);
      if (needed > 0xFFFFFFFFu) return ERROR_BADDB;
      if (type) *type = v->type;
      if (data) {
        if (*dataSize < needed) {
          *dataSize = static_cast<DWORD>(needed);
          return ERROR_MORE_DATA;
        }
        if (v->type == REG_SZ) {
          std::memcpy(data, v->text.data(), v->text.size() * 2);
          std::memset(data + v->text.size() * 2, 0, 2);
        } else {
          std::memcpy(data, &v->number, sizeof(DWORD));
        }
      }
      if (dataSize) *dataSize = static_cast<DWORD>(needed);
      return ERROR_SUCCESS;
    });
  });
}

ORB_API LONG RegSetValueExW(HKEY key, LPCOLESTR valueName, DWORD, DWORD type, const BYTE* data,
                            DWORD dataSize) {
  return Guarded([&]() -> LONG {
    LONG err = CheckValueName(View(valueName));
    if (err != ERROR_SUCCESS) return err;
    Value fresh = MakeValue(View(valueName), type, data, dataSize, err);
    if (err != ERROR_SUCCESS) return err;
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    return ChangeKey(r, key, [&](Tree&, const OpenKey&, Key& k, bool& changed) -> LONG {
      Value* v = k.FindValue(fresh.name);
      if (v && v->SameData(fresh)) return ERROR_SUCCESS;  // nothing to write
      if (v) {
        v->type = fresh.type;  // the name keeps the case it was first written with
        v->text = std::move(fresh.text);
        v->number = fresh.number;
      } else {
        k.values.push_back(std::move(fresh));
      }
      k.lastWrite = platform::NowFileTime();
      changed = true;
      return ERROR_SUCCESS;
    });
  });
}

ORB_API LONG RegDeleteValueW(HKEY key, LPCOLESTR valueName) {
  return Guarded([&]() -> LONG {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    return ChangeKey(r, key, [&](Tree&, const OpenKey&, Key& k, bool& changed) -> LONG {
      if (!k.EraseValue(View(valueName))) return ERROR_FILE_NOT_FOUND;
      k.lastWrite = platform::NowFileTime();
      changed = true;
      return ERROR_SUCCESS;
    });
  });
}

ORB_API LONG RegDeleteKeyW(HKEY key, LPCOLESTR subKey) {
  if (!subKey) return ERROR_INVALID_PARAMETER;
  return Guarded([&]() -> LONG {
    std::vector<std::u16string> parts;
    LONG err = SplitPath(View(subKey), parts);
    if (err != ERROR_SUCCESS) return err;
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    return ChangeKey(r, key, [&](Tree& tree, const OpenKey& base, Key& k, bool& changed) -> LONG {
      // An empty subkey names the handle's own key; its parent is found from the root.
      std::vector<std::u16string> full = base.path;
      full.insert(full.end(), parts.begin(), parts.end());
      if (full.empty()) return ERROR_ACCESS_DENIED;  // a hive's root stays
      Located at = parts.empty() ? Locate(tree.root, full) : Locate(k, parts);
      if (!at.target) return ERROR_FILE_NOT_FOUND;
      if (!at.target->subkeys.empty()) return ERROR_ACCESS_DENIED;
      at.parent->EraseSubkey(full.back());
      at.parent->lastWrite = platform::NowFileTime();
      changed = true;
      return ERROR_SUCCESS;
    });
  });
}

ORB_API LONG RegDeleteTreeW(HKEY key, LPCOLESTR subKey) {
  return Guarded([&]() -> LONG {
    std::vector<std::u16string> parts;
    LONG err = SplitPath(View(subKey), parts);
    if (err != ERROR_SUCCESS) return err;
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    return ChangeKey(r, key, [&](Tree&, const OpenKey&, Key& k, bool& changed) -> LONG {
      const LONGLONG now = platform::NowFileTime();
      if (parts.empty()) {
        if (k.subkeys.empty() && k.values.empty()) return ERROR_SUCCESS;
        k.subkeys.clear();
        k.values.clear();
        k.lastWrite = now;
        changed = true;
        return ERROR_SUCCESS;
      }
      Located at = Locate(k, parts);
      if (!at.target) return ERROR_FILE_NOT_FOUND;
      at.parent->EraseSubkey(parts.back());
      at.parent->lastWrite = now;
      changed = true;
      return ERROR_SUCCESS;
    });
  });
}

ORB_API LONG RegEnumKeyExW(HKEY key, DWORD index, LPOLESTR name, DWORD* nameChars, DWORD*,
                           LPOLESTR cls, DWORD* classChars, FILETIME* lastWrite) {
  if (!name || !nameChars || (cls && !classChars)) return ERROR_INVALID_PARAMETER;
  return Guarded([&]() -> LONG {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    return WithKey(r, key, {}, [&](const OpenKey&, const Key& k) -> LONG {
      if (index >= k.subkeys.size()) return ERROR_NO_MORE_ITEMS;
      const Key& sub = k.subkeys[index];
      if (*nameChars <= sub.name.size()) return ERROR_MORE_DATA;
      std::memcpy(name, sub.name.data(), sub.name.size() * sizeof(char16_t));
      name[sub.name.size()] = u'\0';
      *nameChars = static_cast<DWORD>(sub.name.size());
      // Keys carry no class names here.
      if (cls && *classChars > 0) cls[0] = u'\0';
      if (classChars) *classChars = 0;
      if (lastWrite) *lastWrite = platform::FileTimeFromInt64(sub.lastWrite);
      return ERROR_SUCCESS;
    });
  });
}

namespace platform {

namespace {
template <class T, class F>
std::optional<T> ReadValue(HKEY root, std::u16string_view subKey, std::u16string_view valueName,
                           F&& pick) noexcept {
  std::optional<T> out;
  Guarded([&]() -> LONG {
    std::vector<std::u16string> parts;
    LONG err = SplitPath(subKey, parts);
    if (err != ERROR_SUCCESS) return err;
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    return WithKey(r, root, parts, [&](const OpenKey&, const Key& k) -> LONG {
      if (const Value* v = k.FindValue(valueName)) out = pick(*v);
      return ERROR_SUCCESS;
    });
  });
  return out;
}
}  // namespace

std::optional<std::u16string> RegReadString(HKEY root, std::u16string_view subKey,
                                            std::u16string_view valueName) {
  return ReadValue<std::u16string>(root, subKey, valueName,
                                   [](const Value& v) -> std::optional<std::u16string> {
                                     if (v.type != REG_SZ) return std::nullopt;
                                     return v.text;
                                   });
}

std::optional<DWORD> RegReadDword(HKEY root, std::u16string_view subKey,
                                  std::u16string_view valueName) {
  return ReadValue<DWORD>(root, subKey, valueName, [](const Value& v) -> std::optional<DWORD> {
    if (v.type != REG_DWORD) return std::nullopt;
    return v.number;
  });
}

}  // namespace platform
