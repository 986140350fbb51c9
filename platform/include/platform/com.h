// The COM runtime: finds in-process servers through HKEY_CLASSES_ROOT, loads them and asks
// them for class objects.
//
// Class lookup: HKCR\CLSID\{clsid}\InprocServer32, default value = the server module's path
// (platform/module.h decides how it is searched). ProgIDs: HKCR\<ProgID>\CLSID, default
// value = the braced CLSID; a version-independent ProgID carries its own CLSID key as well.
//
// Loaded servers. The first class object request for a module loads it and records it in the
// process's server table, which keeps it loaded; CoFreeUnusedLibraries asks each recorded
// server's DllCanUnloadNow and unloads those that answer S_OK. A caller that holds only a
// class object (no instance) keeps its server by IClassFactory::LockServer, as usual.
//
// Initialisation is counted per thread only: no function here requires it. All functions are
// thread-safe. They block for as long as loading the module and the server's own exports
// take; the runtime's table lock is never held while server code or a module's finalisers
// run (calls of CoFreeUnusedLibraries are serialised among themselves).
#pragma once

#include "platform/unknown.h"

// Server contexts; only in-process servers exist here.
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr DWORD CLSCTX_ALL = CLSCTX_SERVER | CLSCTX_INPROC_HANDLER;

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// The exports of an in-process server, as the runtime calls them.
using LPFNGETCLASSOBJECT = HRESULT (*)(REFCLSID clsid, REFIID riid, void** ppv);
using LPFNCANUNLOADNOW = HRESULT (*)();
#define ORB_DLL_GET_CLASS_OBJECT "DllGetClassObject"
#define ORB_DLL_CAN_UNLOAD_NOW "DllCanUnloadNow"

// S_OK for the first call on a thread, S_FALSE for every further one. `reserved` and
// `coinit` are accepted and ignored: every object here is free-threaded.
ORB_API HRESULT CoInitializeEx(void* reserved, DWORD coinit);
ORB_API HRESULT CoInitialize(void* reserved);
// Balances one CoInitialize(Ex) of the thread; extra calls do nothing.
ORB_API void CoUninitialize();

// The class object of `clsid`, queried for `riid`. On success *ppv holds a reference the
// caller releases; on failure *ppv is null. Failures: E_POINTER (null ppv),
// REGDB_E_CLASSNOTREG (no CLSID key, no InprocServer32 path, or `clsctx` without
// CLSCTX_INPROC_SERVER), CO_E_DLLNOTFOUND (the module cannot be loaded), CO_E_ERRORINDLL (it
// exports no DllGetClassObject), E_OUTOFMEMORY, E_UNEXPECTED when the server throws, else
// whatever DllGetClassObject returns. `reserved` must be null (E_INVALIDARG otherwise: there
// are no remote servers).
ORB_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsctx, void* reserved, REFIID riid,
                                 void** ppv);
// CoGetClassObject for IClassFactory, then IClassFactory::CreateInstance(outer, riid, ppv);
// the factory's result is returned (CLASS_E_NOAGGREGATION for a refused aggregate, ...).
// *ppv is null on every failure.
ORB_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID riid,
                                 void** ppv);
// The CLSID a ProgID names. E_INVALIDARG for null arguments; CO_E_CLASSSTRING when the text
// is empty or contains "\", the ProgID is not registered, or its CLSID value is no braced
// GUID (*clsid is left untouched on failure).
ORB_API HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid);

// Unloads every recorded server whose DllCanUnloadNow returns S_OK (a server without that
// export stays loaded). A server that answers S_OK while a class object request for it is
// under way is kept. Blocks while the servers answer and while their finalisers run.
//
// The unload is immediate. A thread that has just released a server's last object may still
// be running the last instructions of that Release in the server's code, so call this only
// when no other thread is using the server's objects (as at the end of a client's session).
ORB_API void CoFreeUnusedLibraries();
