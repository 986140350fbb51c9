// The handle table, the name table and the parts of every waitable object they share.
//
// Handle values are never reused (a 64-bit counter, times 4 like the handles callers know),
// so a stale or closed handle is reliably refused instead of reaching another object.
#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "kernel_object.h"
#include "no_destructor.h"

namespace platform::sync {
namespace {

struct NamedEntry {
  const KernelObject* object;  // identity only: the entry belongs to this object
  std::weak_ptr<KernelObject> ref;
};

struct Tables {
  std::mutex lock;  // TablesLock: guards the members below
  std::uintptr_t nextHandle = 1;
  std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> handles;
  std::unordered_map<std::u16string, NamedEntry> names;
};

Tables& TheTables() {
  static NoDestructor<Tables> tables;
  return tables.get();
}

std::u16string NameOf(LPCOLESTR name) {
  return name == nullptr ? std::u16string() : std::u16string(name);
}

// Requires TablesLock.
HANDLE InsertLocked(Tables& t, std::shared_ptr<KernelObject> object) {
  std::uintptr_t key = t.nextHandle++;
  t.handles.emplace(key, std::move(object));
  return reinterpret_cast<HANDLE>(key << 2);
}

// Requires TablesLock. The living object of that name, or null.
std::shared_ptr<KernelObject> FindNamedLocked(Tables& t, const std::u16string& name) {
  auto it = t.names.find(name);
  return it == t.names.end() ? nullptr : it->second.ref.lock();
}

}  // namespace

std::mutex& WaitLock() {
  static NoDestructor<std::mutex> lock;
  return lock.get();
}

KernelObject::~KernelObject() {
  if (name_.empty()) return;
  Tables& t = TheTables();
  std::lock_guard lock(t.lock);
  auto it = t.names.find(name_);
  // A new object of the same name may already have replaced this one's entry.
  if (it != t.names.end() && it->second.object == this) t.names.erase(it);
}

void KernelObject::RemoveWaiter(Waiter* w) {
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

void KernelObject::WakeWaiters() {
  for (Waiter* w : waiters_) w->wake.notify_one();
}

HANDLE NewHandle(std::shared_ptr<KernelObject> object) {
  Tables& t = TheTables();
  std::lock_guard lock(t.lock);
  return InsertLocked(t, std::move(object));
}

std::shared_ptr<KernelObject> ObjectFromHandle(HANDLE h) {
  auto value = reinterpret_cast<std::uintptr_t>(h);
  if (value == 0 || (value & 3) != 0) return nullptr;
  Tables& t = TheTables();
  std::lock_guard lock(t.lock);
  auto it = t.handles.find(value >> 2);
  return it == t.handles.end() ? nullptr : it->second;
}

HANDLE CreateObject(KernelObject::Kind kind, LPCOLESTR name, const ObjectFactory& make) {
  std::u16string key = NameOf(name);
  std::shared_ptr<KernelObject> object;  // declared before the lock: dropped after it
  DWORD lastError = 0;
  HANDLE handle = nullptr;
  {
    Tables& t = TheTables();
    std::lock_guard lock(t.lock);
    if (!key.empty()) object = FindNamedLocked(t, key);
    if (object) {
      if (object->kind() != kind) {
        lastError = ERROR_INVALID_HANDLE;
      } else {
        lastError = ERROR_ALREADY_EXISTS;
        handle = InsertLocked(t, object);
      }
    } else {
      object = make(key, &lastError);
      if (object) {
        if (!key.empty()) t.names[key] = NamedEntry{object.get(), object};
        handle = InsertLocked(t, object);
      }
    }
  }
  SetLastError(lastError);
  return handle;
}

HANDLE OpenObject(KernelObject::Kind kind, LPCOLESTR name, const ObjectFactory* openElsewhere) {
  if (name == nullptr || *name == u'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string key(name);
  std::shared_ptr<KernelObject> object;  // declared before the lock: dropped after it
  HANDLE handle = nullptr;
  DWORD lastError = 0;
  {
    Tables& t = TheTables();
    std::lock_guard lock(t.lock);
    object = FindNamedLocked(t, key);
    if (!object && openElsewhere != nullptr) {
      lastError = ERROR_FILE_NOT_FOUND;
      object = (*openElsewhere)(key, &lastError);
      if (object) t.names[key] = NamedEntry{object.get(), object};
    }
    if (!object) {
      if (lastError == 0) lastError = ERROR_FILE_NOT_FOUND;
    } else if (object->kind() != kind) {
      lastError = ERROR_INVALID_HANDLE;
    } else {
      handle = InsertLocked(t, object);
    }
  }
  if (handle == nullptr) SetLastError(lastError);
  return handle;
}

}  // namespace platform::sync

BOOL CloseHandle(HANDLE h) {
  using namespace platform::sync;
  auto value = reinterpret_cast<std::uintptr_t>(h);
  std::shared_ptr<KernelObject> object;  // declared before the lock: dropped after it
  if (value != 0 && (value & 3) == 0) {
    Tables& t = TheTables();
    std::lock_guard lock(t.lock);
    auto it = t.handles.find(value >> 2);
    if (it != t.handles.end()) {
      object = std::move(it->second);
      t.handles.erase(it);
    }
  }
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE_;
  }
  return TRUE_;
}
