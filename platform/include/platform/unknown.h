// The core COM interfaces. Each is a class of pure virtual methods in the standard slot order
// and has no virtual destructor, so its vtable holds exactly QueryInterface, AddRef, Release
// and then its own methods. Objects live by their reference counts (changed atomically by
// the implementations) and are destroyed by their own Release.
#pragma once

#include "platform/guid.h"
#include "platform/types.h"

#define STDMETHODCALLTYPE

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  // Protected here and in the interfaces below, so `delete` on an interface pointer does not
  // compile and a caller can only give up its reference with Release.
  ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
  // CoCreateInstance passes its own outer, riid and ppv straight on to this and then drops the
  // factory, so the new object must be able to outlive the caller's factory reference.
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// Declared ahead because IConnectionPoint and its container name each other in their methods.
struct IConnectionPointContainer;

struct CONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
};

struct IEnumConnections : IUnknown {
  // By COM convention a short batch returns S_FALSE, which SUCCEEDED accepts, so callers have to
  // check the fetched count. Each pUnk handed out carries a reference that the caller releases.
  virtual HRESULT Next(ULONG count, CONNECTDATA* items, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnections** ppEnum) = 0;

 protected:
  ~IEnumConnections() = default;
};

struct IConnectionPoint : IUnknown {
  virtual HRESULT GetConnectionInterface(IID* piid) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
  virtual HRESULT Advise(IUnknown* sink, DWORD* pdwCookie) = 0;
  virtual HRESULT Unadvise(DWORD dwCookie) = 0;
  virtual HRESULT EnumConnections(IEnumConnections** ppEnum) = 0;

 protected:
  ~IConnectionPoint() = default;
};

struct IEnumConnectionPoints : IUnknown {
  virtual HRESULT Next(ULONG count, IConnectionPoint** items, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnectionPoints** ppEnum) = 0;

 protected:
  ~IEnumConnectionPoints() = default;
};

struct IConnectionPointContainer : IUnknown {
  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
  virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};

// Only the 64-bit member exists, without the LowPart and HighPart halves known from Win32. The
// signed form carries the distance for Seek, which may be negative; the unsigned one carries
// positions and sizes.
union LARGE_INTEGER {
  LONGLONG QuadPart;
};
union ULARGE_INTEGER {
  ULONGLONG QuadPart;
};

constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;
constexpr DWORD STGTY_STREAM = 2;
constexpr DWORD STATFLAG_DEFAULT = 0;
// With this flag the caller of Stat has no name to free; with the default one it frees pwcsName
// with CoTaskMemFree.
constexpr DWORD STATFLAG_NONAME = 1;

struct STATSTG {
  LPOLESTR pwcsName;  // allocated with CoTaskMemAlloc unless STATFLAG_NONAME
  DWORD type;
  ULARGE_INTEGER cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD grfMode;
  DWORD grfLocksSupported;
  CLSID clsid;
  DWORD grfStateBits;
  DWORD reserved;
};

struct ISequentialStream : IUnknown {
  virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
  virtual HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;

 protected:
  ~ISequentialStream() = default;
};

// Slots continue from the bases: 0 to 2 belong to IUnknown, Read is 3, Write is 4 and Seek is 5.
// Inserting or reordering a method, here or in a base, shifts the later slots and breaks callers
// already compiled against them.
struct IStream : ISequentialStream {
  virtual HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) = 0;
  virtual HRESULT SetSize(ULARGE_INTEGER newSize) = 0;
  virtual HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                         ULARGE_INTEGER* pcbWritten) = 0;
  virtual HRESULT Commit(DWORD flags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD lockType) = 0;
  virtual HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD lockType) = 0;
  virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;
  virtual HRESULT Clone(IStream** ppstm) = 0;

 protected:
  ~IStream() = default;
};

// Being constexpr at namespace scope, these are built at compile time and each translation unit
// has its own copy, so IIDs are compared by value, not by address.
constexpr IID IID_IUnknown = platform::MakeGuid("{00000000-0000-0000-C000-000000000046}");
constexpr IID IID_IClassFactory = platform::MakeGuid("{00000001-0000-0000-C000-000000000046}");
constexpr IID IID_IConnectionPointContainer =
    platform::MakeGuid("{B196B284-BAB4-101A-B69C-00AA00341D07}");
constexpr IID IID_IEnumConnectionPoints =
    platform::MakeGuid("{B196B285-BAB4-101A-B69C-00AA00341D07}");
constexpr IID IID_IConnectionPoint = platform::MakeGuid("{B196B286-BAB4-101A-B69C-00AA00341D07}");
constexpr IID IID_IEnumConnections = platform::MakeGuid("{B196B287-BAB4-101A-B69C-00AA00341D07}");
constexpr IID IID_ISequentialStream =
    platform::MakeGuid("{0C733A30-2A1C-11CE-ADE5-00AA0044773D}");
constexpr IID IID_IStream = platform::MakeGuid("{0000000C-0000-0000-C000-000000000046}");

// The IID that goes with an interface type, for ComPtr and QueryInterface helpers.
// Specialised next to each interface declaration by ORB_DECLARE_IID.
template <class T>
struct InterfaceId;
// The primary template stays undefined, so asking for the IID of an interface without such a line
// fails to compile. `value` refers to the constant instead of copying it. Use the macro at global
// scope, where InterfaceId lives.
#define ORB_DECLARE_IID(Iface, iidConstant)            \
  template <>                                          \
  struct InterfaceId<Iface> {                          \
    static constexpr const IID& value = iidConstant;   \
  }

// The compiler cannot tell whether a pair matches: with the wrong constant, QueryInterface would
// be asked for one interface and its result used as another.
ORB_DECLARE_IID(IUnknown, IID_IUnknown);
ORB_DECLARE_IID(IClassFactory, IID_IClassFactory);
ORB_DECLARE_IID(IConnectionPointContainer, IID_IConnectionPointContainer);
ORB_DECLARE_IID(IEnumConnectionPoints, IID_IEnumConnectionPoints);
ORB_DECLARE_IID(IConnectionPoint, IID_IConnectionPoint);
ORB_DECLARE_IID(IEnumConnections, IID_IEnumConnections);
ORB_DECLARE_IID(ISequentialStream, IID_ISequentialStream);
ORB_DECLARE_IID(IStream, IID_IStream);
