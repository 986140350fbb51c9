// Modules over the dynamic loader (glibc: dlopen, dladdr1, dlinfo).
#include "platform/module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "platform/text.h"

namespace {
// The handle of the executable; dlopen(nullptr) adds no reference that matters, and the
// executable is never unloaded.
void* MainProgram() {
  static void* const handle = dlopen(nullptr, RTLD_NOW);
  return handle;
}

// The loader keeps one link_map per loaded object, so the functions below compare these pointers
// to tell whether two handles or addresses mean the same module. Null means dlinfo refused the
// handle.
link_map* LinkMapOf(void* handle) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) return nullptr;
  return map;
}

link_map* MainLinkMap() {
  static link_map* const map = LinkMapOf(MainProgram());
  return map;
}

std::optional<std::string> CurrentFolder() {
  std::vector<char> buf(256);
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    // Only ERANGE means the buffer was too small; another errno ends the search. The size doubles
    // from 256 bytes, and 1 MiB still passes this test, so the last try uses 2 MiB.
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

// A path with a "/" made absolute against the current folder, so the loader records (and
// GetModuleFileNameW later reports) the full path.
std::optional<std::string> Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  auto cwd = CurrentFolder();
  if (!cwd) return std::nullopt;
  // Joined, not normalised: "./a.so" in /opt becomes "/opt/./a.so".
  return *cwd + "/" + path;
}

std::optional<std::string> ExecutablePath() {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target silently and adds no NUL, so a completely filled buffer may hold
    // a shortened path: a 256-byte target fills the first buffer and is read again with 512.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}
}  // namespace

// A name without "/" goes to dlopen unchanged and is looked up on the loader's search path; one
// with "/" is made absolute first, so "plugins/a.so" in /opt opens "/opt/plugins/a.so".
HMODULE LoadLibraryA(const char* path) {
  if (path == nullptr || *path == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    std::string name(path);
    if (name.find('/') != std::string::npos) {
      auto absolute = Absolute(name);
      if (!absolute) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
      }
      name = std::move(*absolute);
    }
    // RTLD_NOW makes an unresolved symbol fail here instead of at its first call; RTLD_LOCAL keeps
    // the module's symbols from resolving references in modules loaded later.
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    return handle;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

HMODULE LoadLibraryW(LPCOLESTR path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string utf8;
  try {
    utf8 = platform::Utf16ToUtf8(platform::ViewOf(path));
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return LoadLibraryA(utf8.c_str());
}

BOOL FreeLibrary(HMODULE module) {
  if (module == nullptr || dlclose(module) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE_;
  }
  return TRUE_;
}

void* GetProcAddress(HMODULE module, const char* name) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* handle = module != nullptr ? module : MainProgram();
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  // dlsym also searches the module's dependencies; only the module's own exports count.
  Dl_info info;
  link_map* owner = nullptr;
  // A libc function found through the executable's handle has libc's link_map as its owner, so it
  // is reported as not found.
  if (dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0 ||
      owner != LinkMapOf(handle)) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return symbol;
}

HMODULE GetModuleHandleFromAddress(const void* address) {
  Dl_info info;
  link_map* map = nullptr;
  if (address == nullptr ||
      dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Must come before the reopening below: glibc records an empty name for the executable.
  if (map == MainLinkMap()) return MainProgram();
  // Reopening by the name the loader recorded yields the module's handle; the extra
  // reference is dropped at once (the module stays loaded: the address lies inside it).
  void* handle = map->l_name != nullptr && *map->l_name != '\0'
                     ? dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD)
                     : nullptr;
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // The handle is borrowed: it holds no reference for the caller, who must not pass it to
  // FreeLibrary.
  dlclose(handle);
  return handle;
}

namespace platform {
// Null and the executable's own handle both lead to /proc/self/exe, as the loader has no name for
// the executable.
std::optional<std::string> ModuleFilePathUtf8(HMODULE module) {
  if (module == nullptr) return ExecutablePath();
  link_map* map = LinkMapOf(module);
  if (map == nullptr) return std::nullopt;
  if (map == MainLinkMap() || map->l_name == nullptr || *map->l_name == '\0')
    return ExecutablePath();
  return Absolute(map->l_name);
}
}  // namespace platform

DWORD GetModuleFileNameW(HMODULE module, LPOLESTR buffer, DWORD size) {
  if (size == 0 || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::optional<std::u16string> path;
  try {
    if (auto utf8 = platform::ModuleFilePathUtf8(module)) path = platform::Utf8ToUtf16(*utf8);
  } catch (const std::bad_alloc&) {
  }
  // An invalid handle, an unreadable path and a failed allocation all arrive here as an empty
  // `path`.
  if (!path) {
    buffer[0] = u'\0';
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // `size` counts UTF-16 units including the NUL. A path of 10 units needs a size of 11; with 10
  // the caller gets 9 units, a NUL and the return value 10, which a complete copy never returns.
  if (path->size() >= size) {
    std::memcpy(buffer, path->data(), (size - 1) * sizeof(char16_t));
    buffer[size - 1] = u'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, path->data(), path->size() * sizeof(char16_t));
  buffer[path->size()] = u'\0';
  return static_cast<DWORD>(path->size());
}
