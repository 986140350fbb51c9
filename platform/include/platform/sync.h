// Threads, events, mutexes, critical sections and waits.
//
// Handles are reference-counted kernel-like objects: CloseHandle drops one reference; an
// object lives while any handle or running wait uses it. All functions are thread-safe and
// all time-outs are clock milliseconds (platform/clock.h); INFINITE waits for ever.
//
// Events: manual-reset (stays set until ResetEvent) or auto-reset (released to exactly one
// waiter, then reset). Mutexes: recursive for their owning thread; a thread that ends while it
// owns one abandons it, and the next wait that obtains it returns WAIT_ABANDONED_0 + i (the
// mutex is then owned by that waiter). Named objects: within the process one name gives one
// object to every caller (a second create of an existing name returns a new handle to it and
// GetLastError() == ERROR_ALREADY_EXISTS). A named mutex is also exclusive across processes
// of the same user: it holds an fcntl/flock lock on a file named after it in the runtime
// folder ($ORB_RUNTIME_DIR, else $XDG_RUNTIME_DIR/orbpim, else /tmp/orbpim-<uid>), taken by
// the one in-process owner, so threads of one process still exclude each other through the
// in-process object (file locks belong to the whole process). A process that dies releases
// its file locks, so across processes an abandoned mutex is seen as free.
//
// A named event is one event for every process of the same user that has it open: its state
// lives in a small file "event-<encoded name>" in the runtime folder (a set flag and a count
// of sets, changed under a record lock). The first process to create the name (or the first
// after every process that had it has closed it or ended) gives it its kind and initial
// state; later creates in any process get ERROR_ALREADY_EXISTS and the existing event, and
// OpenEventW finds an event that any process has open. A SetEvent in this process wakes this
// process's waiters at once; a waiter sees a SetEvent made by another process within about
// 50 clock ms (it looks at the file again at that interval, so such waits cost a few file
// operations per look). A manual-reset event releases every waiter that was waiting when it
// was set, even one that looks only after another process has reset it again. The files stay
// in the runtime folder after use; a stale one is made anew by the next create. Event and
// mutex names are separate namespaces across processes (within the process they share one).
// Named events and mutexes need the runtime folder: where it cannot be used, creating them
// fails (ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND).
#pragma once

#include "platform/types.h"

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED_0 = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
constexpr DWORD STILL_ACTIVE = 259;

using LPTHREAD_START_ROUTINE = DWORD (*)(void* param);

// The thread's last error (ERROR_*), set by the functions of this header that fail.
ORB_API DWORD GetLastError();
ORB_API void SetLastError(DWORD err);

// The thread's last-error text: what a failure's code alone cannot say (which file, what was
// wrong with it), in words for a person. The calls whose contracts say so (the registry and
// the registrar) set it together with the code it explains, and drop it when they fail
// without one, so a text never outlives its failure unnoticed. A code is matched in its
// Win32 form or its HRESULT form alike (ERROR_BADDB and 0x800703F1 are the same code).
//
// PlatformGetLastErrorText: when the thread's text belongs to `code`, copies as much of it as
// fits into `buffer` (always NUL-terminated when `bufferChars` > 0) and returns the number of
// characters the whole text needs with its NUL; returns 0, touching nothing, when the thread
// has no text for `code`. `buffer` may be null when `bufferChars` is 0.
ORB_API DWORD PlatformGetLastErrorText(HRESULT code, LPOLESTR buffer, DWORD bufferChars);
// Sets the thread's text for `code`; a null or empty text clears it.
ORB_API void PlatformSetLastErrorText(HRESULT code, LPCOLESTR text);

// A 32-bit identifier of the calling thread: non-zero, unique among the threads alive in
// the process, also for threads not started through CreateThread.
ORB_API DWORD GetCurrentThreadId();

// Starts `fn(param)` on a new thread. `securityAttributes` is ignored; `stackSize` 0 means
// the default; `flags` must be 0 (suspended creation is not offered). Returns a handle that
// is signalled when the thread has ended, or null (GetLastError set) on failure. *threadId
// (if not null) receives the new thread's identifier. The thread runs detached: closing the
// handle does not stop or join it.
ORB_API HANDLE CreateThread(void* securityAttributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE fn,
                            void* param, DWORD flags, DWORD* threadId);
// STILL_ACTIVE while the thread runs, then the value its function returned.
ORB_API BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);

ORB_API HANDLE CreateEventW(void* securityAttributes, BOOL manualReset, BOOL initialState,
                            LPCOLESTR name);
// Null when no process has an event of that name open (GetLastError() ==
// ERROR_FILE_NOT_FOUND).
ORB_API HANDLE OpenEventW(DWORD access, BOOL inherit, LPCOLESTR name);
ORB_API BOOL SetEvent(HANDLE event);
ORB_API BOOL ResetEvent(HANDLE event);

ORB_API HANDLE CreateMutexW(void* securityAttributes, BOOL initialOwner, LPCOLESTR name);
ORB_API HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCOLESTR name);
// FALSE_ (GetLastError() == ERROR_NOT_OWNER) when the caller does not own it.
ORB_API BOOL ReleaseMutex(HANDLE mutex);

ORB_API BOOL CloseHandle(HANDLE h);

// Waits until the object is signalled: WAIT_OBJECT_0, WAIT_ABANDONED_0 (mutex), WAIT_TIMEOUT,
// or WAIT_FAILED for a null or closed handle.
ORB_API DWORD WaitForSingleObject(HANDLE h, DWORD ms);
// Waits for any (waitAll FALSE_) or all of `count` objects (1..MAXIMUM_WAIT_OBJECTS). For
// wait-any the result names the lowest-indexed object that was signalled; only that one is
// acquired (auto-reset event reset, mutex owned). WAIT_FAILED for a bad count or handle.
ORB_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms);

// A recursive lock owned by one thread at a time. The struct is opaque storage.
struct CRITICAL_SECTION {
  void* impl;
  DWORD ownerThreadId;
  LONG recursionCount;
};
ORB_API void InitializeCriticalSection(CRITICAL_SECTION* cs);
ORB_API void DeleteCriticalSection(CRITICAL_SECTION* cs);
ORB_API void EnterCriticalSection(CRITICAL_SECTION* cs);
ORB_API BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs);
ORB_API void LeaveCriticalSection(CRITICAL_SECTION* cs);

// Atomic helpers with the usual names. Increment and Decrement return the new value;
// Exchange and CompareExchange return the value *p held before the call.
ORB_API LONG InterlockedIncrement(volatile LONG* p);
ORB_API LONG InterlockedDecrement(volatile LONG* p);
ORB_API LONG InterlockedExchange(volatile LONG* p, LONG v);
ORB_API LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand);

#include <memory>
#include <string>
#include <string_view>

namespace platform {
// The same in UTF-8 for C++ callers: the thread's text for `code`, empty when it has none.
std::string LastErrorText(HRESULT code);
void SetLastErrorText(HRESULT code, std::string_view utf8Text);
void ClearLastErrorText();

// Closes a handle (null allowed).
struct HandleCloser {
  void operator()(void* h) const noexcept {
    if (h != nullptr) CloseHandle(h);
  }
};
// Owns one handle reference; closed when the owner goes.
using UniqueHandle = std::unique_ptr<void, HandleCloser>;
}  // namespace platform
