// The vCard converter library as the contacts and contact-group handlers use it: found and
// loaded at run time, shared by a process-wide reference count, and let go of or loaded
// again when another program signals one of the two global events (an installer replacing
// the library, say).
//
// Finding it: the path in the registry value "VCAPI" (HKEY_LOCAL_MACHINE
// "SOFTWARE\Tandemly\API\", at most 259 characters), else "libVersitConverter.so" in the
// component's own folder, else that name through the loader's normal library search. Every
// entry point is looked up by name once per load of the library.
//
// The watcher: while the library is loaded through VcInitialize and bit 0 of the DWORD value
// "Options" of the same key is clear, a thread waits for the named events
// "Global\9D14093C-8B2C-49aa-A328-35C1BDB2BC15" (unload: the library is terminated and
// unloaded, the reference count stays) and "Global\8427ACED-9495-4cb7-A13D-B98012DF6654"
// (reload: loaded and initialised again with the flags of the last load). The events are
// visible across processes (platform/sync.h).
//
// Threads: every function may be called from any thread. One process-wide lock keeps the
// count, the loading and unloading and the watcher's work consistent; a call into the
// library holds a reference to the loaded module instead of the lock, so a watcher's unload
// during a call lets the module go only when the call (or the VcResult it filled) is done.
// A call already under way when the watcher terminates the library gets the library's own
// answer (VC_E_NOT_INITIALIZED); calls made after it get ORB_E_NOT_READY. No function waits
// for long: stopping a watcher waits at most 1,000 clock ms.
#pragma once

#include <memory>

#include "platform/types.h"
#include "versit/versit_api.h"

namespace orbpim {

// The flags the handlers initialise the library with: contacts and groups.
inline constexpr DWORD kConverterFlags = 0x11;

struct ConverterLibrary;  // one load of the library

// Takes one reference; loads and initialises the library when it is not loaded. S_OK;
// ORB_E_CONVERTER_NOT_FOUND (0x80100100) when it is found neither way;
// ORB_E_CONVERTER_ENTRY_MISSING (0x80100101) without VCAPI_Initialize; a failure of
// VCAPI_Initialize as it is (the library is then unloaded). A failure takes no reference.
HRESULT VcInitialize(DWORD flags, DWORD reserved);
// Gives back one reference; the last one terminates and unloads the library and stops the
// watcher. S_OK; ORB_E_NOT_READY (0x80100004) when no reference is held.
HRESULT VcTerminate(DWORD reserved);

// ValidateVersitData: its result; ORB_E_NOT_READY while the library is not loaded,
// ORB_E_CONVERTER_ENTRY_MISSING when the entry point is missing.
HRESULT VcValidate(DWORD contentType, const VcInputDescriptor* input);

// A converter result (contact or group) and the module it must be freed by. Reset (and the
// destructor) frees it through FreeConverterData. One thread at a time.
class VcResult {
 public:
  VcResult();
  VcResult(const VcResult&) = delete;
  VcResult& operator=(const VcResult&) = delete;
  ~VcResult();

  // S_OK, or the result of FreeConverterData (ORB_E_CONVERTER_ENTRY_MISSING without it);
  // the result is empty afterwards in every case.
  HRESULT Reset();
  const VcContactResult& contact() const { return contact_; }
  const VcGroupResult& group() const { return group_; }

 private:
  friend HRESULT VcConvertFrom(DWORD, const VcInputDescriptor*, VcResult*);
  friend HRESULT VcValidateAndConvert(DWORD, const VcInputDescriptor*, VcResult*);
  // Calls `convert` of `library` into this (empty) result; keeps the library on success.
  HRESULT Fill(std::shared_ptr<ConverterLibrary> library, VcConvertFn convert, DWORD contentType,
               const VcInputDescriptor* input);
  DWORD contentType_ = 0;
  VcContactResult contact_{};
  VcGroupResult group_{};
  std::shared_ptr<ConverterLibrary> library_;  // set while a result is held
};

// ConvertFromVersit into *result (emptied first): its result; ORB_E_NOT_READY while the
// library is not loaded, ORB_E_CONVERTER_ENTRY_MISSING when the entry point is missing,
// ORB_E_POINTER for a null result.
HRESULT VcConvertFrom(DWORD contentType, const VcInputDescriptor* input, VcResult* result);

// VcValidate and VcConvertFrom in one: the code VcValidate gives the document when it refuses
// it, else what VcConvertFrom gives. With a library that has ValidateAndConvertVersitData
// (ours) the document is read once; with one that has only the entry points above, it is
// validated, then converted. ORB_E_NOT_READY while the library is not loaded,
// ORB_E_CONVERTER_ENTRY_MISSING when an entry point it needs is missing, ORB_E_POINTER for a
// null result.
HRESULT VcValidateAndConvert(DWORD contentType, const VcInputDescriptor* input,
                             VcResult* result);

// The state, for tests: whether the library is loaded, the references held, whether a
// watcher thread runs.
bool VcIsLoaded();
DWORD VcReferenceCount();
bool VcWatcherRunning();

}  // namespace orbpim
