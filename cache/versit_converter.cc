#include "versit_converter.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "orbpim/raise.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "runtime/auto_lock.h"
#include "runtime/product_settings.h"

namespace orbpim {

// One load of the library. The module is freed when the last holder lets go: the state (while
// loaded), a call in progress, a VcResult.
struct ConverterLibrary {
  explicit ConverterLibrary(platform::Module m)
      : module(std::move(m)),
        validate(Find<VcValidateFn>(kVcValidateName)),
        convert(Find<VcConvertFn>(kVcConvertName)),
        free(Find<VcFreeFn>(kVcFreeName)),
        validateConvert(Find<VcConvertFn>(kVcValidateConvertName)) {}
  platform::Module module;
  // The entry points of every item, looked up once per load (null: missing).
  const VcValidateFn validate;
  const VcConvertFn convert;
  const VcFreeFn free;
  // Our own library's one pass of validate and convert; other libraries lack it.
  const VcConvertFn validateConvert;

  template <class F>
  F Find(const char* name) const {
    return reinterpret_cast<F>(GetProcAddress(module.get(), name));
  }
};

namespace {

constexpr char16_t kPathValue[] = u"VCAPI";
constexpr char16_t kOptionsValue[] = u"Options";
constexpr char16_t kLibraryName[] = u"libVersitConverter.so";
constexpr std::size_t kMaxPathChars = 259;  // the value was read into 260 bytes
constexpr DWORD kOptionNoWatcher = 0x1;
constexpr char16_t kUnloadEvent[] = u"Global\\9D14093C-8B2C-49aa-A328-35C1BDB2BC15";
constexpr char16_t kReloadEvent[] = u"Global\\8427ACED-9495-4cb7-A13D-B98012DF6654";
constexpr DWORD kWatcherStopMs = 1000;

// One watcher thread and what it owns. `stopping` is set under the state lock before the
// thread is asked to end, so the thread, which acts only under that lock, never acts after.
struct Watcher {
  HANDLE stop = nullptr;
  HANDLE thread = nullptr;
  std::atomic<bool> stopping{false};
};

// Process-wide. It outlives every watcher: a watcher may still be ending when the module is
// unloaded, and then the state is left in place; otherwise it goes with the module.
struct State {
  CCriticalSection lock;  // guards everything below
  std::shared_ptr<ConverterLibrary> library;  // null while unloaded
  DWORD flags = 0;
  DWORD references = 0;
  std::shared_ptr<Watcher> watcher;
};

// Watcher threads that have not yet left WatcherMain.
std::atomic<int> runningWatchers{0};

State*& StatePointer() {
  static State* state = new State;
  return state;
}

State& TheState() { return *StatePointer(); }

// Frees the state when the module is unloaded (or the process ends) and no watcher thread
// can still use it. Constructed before any use of the state, so destroyed after all of them.
struct StateRelease {
  StateRelease() { StatePointer(); }
  ~StateRelease() {
    if (runningWatchers.load() != 0) return;
    State*& state = StatePointer();
    delete state;
    state = nullptr;
  }
} stateRelease;

// Requires the lock. The library loaded from the registry's path or by the loader's search.
std::shared_ptr<ConverterLibrary> LoadLibraryLocked() {
  platform::Module module;
  if (std::optional<std::u16string> path = platform::RegReadString(
          HKEY_LOCAL_MACHINE, kProductRegistryKey, kPathValue);
      path && !path->empty() && path->size() <= kMaxPathChars) {
    module = platform::Module(LoadLibraryW(path->c_str()));
  }
  // Beside the component itself: where the build and an installation put the converter.
  if (!module) {
    HMODULE self = GetModuleHandleFromAddress(reinterpret_cast<const void*>(&LoadLibraryLocked));
    if (std::optional<std::string> own = platform::ModuleFilePathUtf8(self)) {
      const std::string beside = own->substr(0, own->find_last_of('/') + 1) +
                                 platform::Utf16ToUtf8(kLibraryName);
      module = platform::Module(LoadLibraryA(beside.c_str()));
    }
  }
  if (!module) module = platform::Module(LoadLibraryW(kLibraryName));
  if (!module) return nullptr;
  return std::make_shared<ConverterLibrary>(std::move(module));
}

// Requires the lock. Terminates and lets go of the loaded library (the module itself goes
// when calls still using it are done).
void UnloadLocked(State& s) {
  std::shared_ptr<ConverterLibrary> library = std::move(s.library);
  if (!library) return;
  if (auto terminate = library->Find<VcTerminateFn>(kVcTerminateName)) terminate(0);
}

DWORD WatcherMain(void* param) {
  struct Running {
    ~Running() { runningWatchers.fetch_sub(1); }
  } running;
  std::unique_ptr<std::shared_ptr<Watcher>> owned(static_cast<std::shared_ptr<Watcher>*>(param));
  Watcher& w = **owned;
  State& s = TheState();
  auto openOrCreate = [](const char16_t* name) {
    HANDLE h = OpenEventW(0, FALSE_, name);
    return h != nullptr ? h : CreateEventW(nullptr, TRUE_, FALSE_, name);
  };
  HANDLE unload = openOrCreate(kUnloadEvent);
  HANDLE reload = openOrCreate(kReloadEvent);
  if (unload != nullptr && reload != nullptr && ResetEvent(unload) && ResetEvent(reload)) {
    for (;;) {
      HANDLE waits[] = {w.stop, unload, reload};
      DWORD r = WaitForMultipleObjects(3, waits, FALSE_, INFINITE);
      if (r == WAIT_OBJECT_0 + 1) {
        {
          CAutoLock lock(s.lock);
          if (!w.stopping) UnloadLocked(s);
        }
        if (!ResetEvent(unload)) break;
      } else if (r == WAIT_OBJECT_0 + 2) {
        {
          CAutoLock lock(s.lock);
          if (!w.stopping && !s.library) {
            s.library = LoadLibraryLocked();
            if (s.library) {
              if (auto init = s.library->Find<VcInitializeFn>(kVcInitializeName)) init(s.flags, 0);
            }
          }
        }
        if (!ResetEvent(reload)) break;
      } else {
        break;  // the stop event, or a failed wait
      }
    }
  }
  if (unload != nullptr) CloseHandle(unload);
  if (reload != nullptr) CloseHandle(reload);
  return 0;
}

// Requires the lock. A new watcher thread, or null when it cannot be started.
std::shared_ptr<Watcher> StartWatcherLocked() {
  auto w = std::make_shared<Watcher>();
  w->stop = CreateEventW(nullptr, TRUE_, FALSE_, nullptr);
  if (w->stop == nullptr) return nullptr;
  auto param = std::make_unique<std::shared_ptr<Watcher>>(w);
  runningWatchers.fetch_add(1);
  w->thread = CreateThread(nullptr, 0, &WatcherMain, param.get(), 0, nullptr);
  if (w->thread == nullptr) {
    runningWatchers.fetch_sub(1);
    CloseHandle(w->stop);
    return nullptr;
  }
  (void)param.release();  // the thread owns it now
  return w;
}

// Not under the lock (the thread may be waiting for it). `w->stopping` is already set.
void StopWatcher(const std::shared_ptr<Watcher>& w) {
  if (!w) return;
  SetEvent(w->stop);
  // A thread still busy after this ends at its next wait: its stop handle is closed below,
  // and it acts on nothing once `stopping` is set.
  WaitForSingleObject(w->thread, kWatcherStopMs);
  CloseHandle(w->thread);
  CloseHandle(w->stop);
}

std::shared_ptr<Watcher> TakeWatcherLocked(State& s) {
  std::shared_ptr<Watcher> w = std::move(s.watcher);
  if (w) w->stopping = true;
  return w;
}

// The loaded library for one call, or null.
std::shared_ptr<ConverterLibrary> Pin() {
  State& s = TheState();
  CAutoLock lock(s.lock);
  return s.library;
}

}  // namespace

HRESULT VcInitialize(DWORD flags, DWORD reserved) {
  return Guard([&]() -> HRESULT {
    State& s = TheState();
    std::shared_ptr<Watcher> old;
    {
      CAutoLock lock(s.lock);
      if (s.library) {
        ++s.references;
        return S_OK;
      }
      std::shared_ptr<ConverterLibrary> library = LoadLibraryLocked();
      if (!library) return ORB_E_CONVERTER_NOT_FOUND;
      auto init = library->Find<VcInitializeFn>(kVcInitializeName);
      if (init == nullptr) return ORB_E_CONVERTER_ENTRY_MISSING;
      s.flags = flags;
      HRESULT hr = init(flags, reserved);
      if (FAILED(hr)) return hr;
      s.library = std::move(library);
      old = TakeWatcherLocked(s);
      DWORD options = platform::RegReadDword(HKEY_LOCAL_MACHINE, kProductRegistryKey, kOptionsValue)
                          .value_or(0);
      if ((options & kOptionNoWatcher) == 0) s.watcher = StartWatcherLocked();
      ++s.references;
    }
    StopWatcher(old);
    return S_OK;
  });
}

HRESULT VcTerminate(DWORD /*reserved*/) {
  return Guard([&]() -> HRESULT {
    State& s = TheState();
    std::shared_ptr<Watcher> watcher;
    {
      CAutoLock lock(s.lock);
      if (s.references == 0) return ORB_E_NOT_READY;
      if (--s.references > 0) return S_OK;
      UnloadLocked(s);
      watcher = TakeWatcherLocked(s);
    }
    StopWatcher(watcher);
    return S_OK;
  });
}

HRESULT VcValidate(DWORD contentType, const VcInputDescriptor* input) {
  return Guard([&]() -> HRESULT {
    std::shared_ptr<ConverterLibrary> library = Pin();
    if (!library) return ORB_E_NOT_READY;
    auto validate = library->validate;
    if (validate == nullptr) return ORB_E_CONVERTER_ENTRY_MISSING;
    return validate(contentType, input);
  });
}

VcResult::VcResult() = default;

VcResult::~VcResult() { Reset(); }

HRESULT VcResult::Reset() {
  HRESULT hr = S_OK;
  if (library_) {
    void* raw = contentType_ == kVcContentGroup ? static_cast<void*>(&group_)
                                                : static_cast<void*>(&contact_);
    auto free = library_->free;
    hr = free != nullptr ? free(contentType_, raw) : ORB_E_CONVERTER_ENTRY_MISSING;
    library_.reset();
  }
  contact_ = VcContactResult{};
  group_ = VcGroupResult{};
  contentType_ = 0;
  return hr;
}

HRESULT VcResult::Fill(std::shared_ptr<ConverterLibrary> library, VcConvertFn convert,
                       DWORD contentType, const VcInputDescriptor* input) {
  void* raw = nullptr;
  if (contentType == kVcContentGroup) {
    group_.marker = kVcResultMarker;
    raw = &group_;
  } else {
    contact_.marker = kVcResultMarker;
    raw = &contact_;
  }
  HRESULT hr = convert(contentType, input, raw);
  if (FAILED(hr)) {
    contact_ = VcContactResult{};
    group_ = VcGroupResult{};
    return hr;
  }
  contentType_ = contentType;
  library_ = std::move(library);
  return hr;
}

HRESULT VcConvertFrom(DWORD contentType, const VcInputDescriptor* input, VcResult* result) {
  return Guard([&]() -> HRESULT {
    CheckPointer(result);
    result->Reset();
    std::shared_ptr<ConverterLibrary> library = Pin();
    if (!library) return ORB_E_NOT_READY;
    auto convert = library->convert;
    if (convert == nullptr) return ORB_E_CONVERTER_ENTRY_MISSING;
    return result->Fill(std::move(library), convert, contentType, input);
  });
}

HRESULT VcValidateAndConvert(DWORD contentType, const VcInputDescriptor* input,
                             VcResult* result) {
  return Guard([&]() -> HRESULT {
    CheckPointer(result);
    result->Reset();
    std::shared_ptr<ConverterLibrary> library = Pin();
    if (!library) return ORB_E_NOT_READY;
    if (auto once = library->validateConvert)
      return result->Fill(std::move(library), once, contentType, input);
    // The library the callers were written against: validate, then convert (the same load
    // for both, so a watcher's unload in between cannot mix two libraries).
    auto validate = library->validate;
    if (validate == nullptr) return ORB_E_CONVERTER_ENTRY_MISSING;
    HRESULT hr = validate(contentType, input);
    if (FAILED(hr)) return hr;
    auto convert = library->convert;
    if (convert == nullptr) return ORB_E_CONVERTER_ENTRY_MISSING;
    return result->Fill(std::move(library), convert, contentType, input);
  });
}

bool VcIsLoaded() { return Pin() != nullptr; }

DWORD VcReferenceCount() {
  State& s = TheState();
  CAutoLock lock(s.lock);
  return s.references;
}

bool VcWatcherRunning() {
  State& s = TheState();
  CAutoLock lock(s.lock);
  return s.watcher != nullptr;
}

}  // namespace orbpim
