// Loadable modules: shared libraries opened with the dynamic loader.
//
// An HMODULE is the loader's handle of one loaded object (a shared library, or the executable
// itself). A module stays loaded while at least one LoadLibrary reference to it is open; each
// successful LoadLibraryW/LoadLibraryA is balanced by one FreeLibrary. Handles obtained from
// GetModuleHandleFromAddress carry no reference of their own.
//
// Every symbol is resolved when the module is loaded (a missing dependency or symbol fails
// the load) and the module's symbols do not join the global namespace, so two modules may
// export the same names. GetProcAddress finds only what the module itself exports, not what
// its dependencies export.
//
// Failures set the thread's last error (platform/sync.h: GetLastError). All functions are
// thread-safe; none of them waits except on the loader's own lock.
#pragma once

#include "platform/types.h"


// Loads the module at `path` (UTF-16) and returns a new reference to it. A path with a "/" is
// taken relative to the current folder when it is not absolute; a bare file name goes through
// the loader's normal library search (LD_LIBRARY_PATH, the cache, the system folders). Loading
// an already loaded module returns the same handle and adds a reference; its initialisers do
// not run again. Null on failure: ERROR_INVALID_PARAMETER for a null or empty path,
// ERROR_MOD_NOT_FOUND when the file is missing, is no loadable module, or one of its
// dependencies or symbols cannot be resolved, ERROR_NOT_ENOUGH_MEMORY.
ORB_API HMODULE LoadLibraryW(LPCOLESTR path);
// The same with a UTF-8 path.
ORB_API HMODULE LoadLibraryA(const char* path);

// Drops one reference; the module is unloaded (its finalisers run) when none remain. The
// loader keeps for good a module that defines GNU unique symbols (static variables of inline
// functions and templates, unless it is built with -fno-gnu-unique).
// FALSE_ with ERROR_INVALID_HANDLE for a null handle. The handle must come from
// LoadLibraryW/LoadLibraryA (or be one of theirs obtained otherwise, with a reference the
// caller owns).
ORB_API BOOL FreeLibrary(HMODULE module);

// The address of the function or variable `name` exported by `module` itself (null
// `module`: the executable). Null on failure: ERROR_INVALID_PARAMETER for a null name,
// ERROR_PROC_NOT_FOUND when the module exports no such symbol.
ORB_API void* GetProcAddress(HMODULE module, const char* name);

// Writes the full (absolute) file path of `module` (null: the executable) to `buffer`,
// `size` characters including the terminating NUL. Returns the count of characters written
// without the NUL. When the path does not fit, it is cut to size - 1 characters and
// terminated, the result is `size`, and the last error is ERROR_INSUFFICIENT_BUFFER. Returns
// 0 (ERROR_INVALID_PARAMETER) for a null buffer or a zero size; 0 (ERROR_INVALID_HANDLE,
// with an empty buffer) when the path cannot be found. `module` must be null or the handle of
// a module that is loaded: a stale handle cannot be told from a live one.
ORB_API DWORD GetModuleFileNameW(HMODULE module, LPOLESTR buffer, DWORD size);

// The module that contains `address` (code or static data), without adding a reference:
// the way a shared library finds its own handle, e.g. from the address of one of its
// functions. Null (ERROR_MOD_NOT_FOUND) when the address lies in no loaded module.
ORB_API HMODULE GetModuleHandleFromAddress(const void* address);

#include <optional>
#include <string>

namespace platform {
// The module's full file path in UTF-8 (null module: the executable); nullopt when it cannot
// be found. The same requirement on `module` as GetModuleFileNameW. Throws std::bad_alloc.
std::optional<std::string> ModuleFilePathUtf8(HMODULE module);

// RAII owner of one LoadLibrary reference.
class Module {
 public:
  Module() = default;
  explicit Module(HMODULE m) : module_(m) {}
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  Module(Module&& o) noexcept : module_(o.module_) { o.module_ = nullptr; }
  Module& operator=(Module&& o) noexcept {
    if (this != &o) {
      reset();
      module_ = o.module_;
      o.module_ = nullptr;
    }
    return *this;
  }
  ~Module() { reset(); }
  void reset() {
    if (module_) FreeLibrary(module_);
    module_ = nullptr;
  }
  HMODULE get() const { return module_; }
  // Gives up ownership of the reference without dropping it.
  HMODULE release() {
    HMODULE m = module_;
    module_ = nullptr;
    return m;
  }
  explicit operator bool() const { return module_ != nullptr; }

 private:
  HMODULE module_ = nullptr;
};
}  // namespace platform
