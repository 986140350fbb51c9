// Type libraries: the description of a component's library, interfaces, records and coclasses,
// in a compact binary form of our own, and their registration under HKEY_CLASSES_ROOT.
//
// A library is written as JSON and compiled at build time by the host tool
// orb_typelib_compile (CMake: orb_compile_typelib in platform/cmake/OrbResources.cmake); a
// module usually embeds the result as resource TYPELIB 1.
//
// Binary layout. Little-endian throughout. u16/u32: unsigned integers; guid: 16 bytes (u32
// Data1, u16 Data2, u16 Data3, 8 bytes Data4); str: u32 n, then n UTF-16LE code units (no
// terminator, no NUL among them). Names are never empty; help strings and types may be.
//
//   header      4 bytes magic "OTLB" (4F 54 4C 42), u16 format version (1), u16 0,
//               u32 body size: the file is exactly 12 + body size bytes long
//   library     str name, guid LIBID, u16 major version, u16 minor version, u32 LCID,
//               u32 syskind (0..3, SYSKIND), u16 LIBFLAG_* flags, str help string
//   interfaces  u32 count, then each:
//                 str name, guid IID, guid parent IID, u16 TYPEFLAG_* flags, str help string,
//                 u16 vtable slot of the first method (3 below IUnknown),
//                 u32 method count, then each method in slot order:
//                   str name, str help string, str return type,
//                   u32 parameter count, then each: str name, str type, u16 PARAMFLAG_* flags
//   records     u32 count, then each:
//                 str name, str help string, u32 size in bytes,
//                 u32 field count, then each: str name, str type, u32 offset, u32 size
//                 (offset + size never beyond the record's size)
//   coclasses   u32 count, then each:
//                 str name, guid CLSID, u16 TYPEFLAG_* flags, str help string,
//                 u32 count, then each implemented interface: guid IID, u16 IMPLTYPEFLAG_*
//
// Method, parameter, field and implemented-interface counts are at most 65535, and so is the
// slot of an interface's last method. The data end exactly after the last coclass. The reader
// checks every length against the bytes that remain and rejects anything else (truncation,
// trailing bytes, out-of-range values) with TYPE_E_INVDATAREAD.
//
// Objects are immutable once loaded, so every method of ITypeLib and ITypeInfo is thread-safe
// and none blocks. Out-parameter rules: BSTRs returned are the caller's (SysFreeString);
// structures returned through ** are released with the matching Release...() method of the
// same object; interfaces returned hold a reference the caller releases. Null optional out
// pointers (marked below) are skipped.
#pragma once

#include "platform/oleauto.h"
#include "platform/unknown.h"


enum SYSKIND { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 };
enum TYPEKIND {
  TKIND_ENUM = 0,
  TKIND_RECORD = 1,
  TKIND_MODULE = 2,
  TKIND_INTERFACE = 3,
  TKIND_DISPATCH = 4,
  TKIND_COCLASS = 5,
  TKIND_ALIAS = 6,
  TKIND_UNION = 7,
};

constexpr WORD LIBFLAG_FRESTRICTED = 0x1;
constexpr WORD LIBFLAG_FCONTROL = 0x2;
constexpr WORD LIBFLAG_FHIDDEN = 0x4;
constexpr WORD LIBFLAG_FHASDISKIMAGE = 0x8;

constexpr WORD TYPEFLAG_FAPPOBJECT = 0x1;
constexpr WORD TYPEFLAG_FCANCREATE = 0x2;
constexpr WORD TYPEFLAG_FLICENSED = 0x4;
constexpr WORD TYPEFLAG_FHIDDEN = 0x10;
constexpr WORD TYPEFLAG_FCONTROL = 0x20;
constexpr WORD TYPEFLAG_FDUAL = 0x40;
constexpr WORD TYPEFLAG_FNONEXTENSIBLE = 0x80;
constexpr WORD TYPEFLAG_FOLEAUTOMATION = 0x100;
constexpr WORD TYPEFLAG_FRESTRICTED = 0x200;
constexpr WORD TYPEFLAG_FDISPATCHABLE = 0x1000;

constexpr USHORT PARAMFLAG_NONE = 0x0;
constexpr USHORT PARAMFLAG_FIN = 0x1;
constexpr USHORT PARAMFLAG_FOUT = 0x2;
constexpr USHORT PARAMFLAG_FLCID = 0x4;
constexpr USHORT PARAMFLAG_FRETVAL = 0x8;
constexpr USHORT PARAMFLAG_FOPT = 0x10;

constexpr INT IMPLTYPEFLAG_FDEFAULT = 0x1;
constexpr INT IMPLTYPEFLAG_FSOURCE = 0x2;
constexpr INT IMPLTYPEFLAG_FRESTRICTED = 0x4;

using MEMBERID = LONG;
// The member id that stands for the type itself.
constexpr MEMBERID MEMBERID_NIL = -1;

struct TLIBATTR {
  GUID guid;  // LIBID
  LCID lcid;
  SYSKIND syskind;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  WORD wLibFlags;
};

struct TYPEATTR {
  GUID guid;  // IID, CLSID, or GUID_NULL for a record
  LCID lcid;  // the library's
  TYPEKIND typekind;
  WORD cFuncs;      // methods of an interface
  WORD cVars;       // fields of a record
  WORD cImplTypes;  // interfaces of a coclass; 1 for an interface (its parent), 0 for a record
  WORD wTypeFlags;
  ULONG cbSizeInstance;  // a record's size; an interface or coclass: the size of a pointer
};

// One method. Its member id is its index in the interface (0 = the first after the parent's).
struct FUNCDESC {
  MEMBERID memid;
  WORD wSlot;  // vtable slot; 0..2 are IUnknown's
  SHORT cParams;
  USHORT* lprgwParamFlags;  // cParams PARAMFLAG_* values, owned by this FUNCDESC
};

// One field of a record. Its member id is its index in the record.
struct VARDESC {
  MEMBERID memid;
  ULONG oInst;   // byte offset in the record
  ULONG cbSize;  // bytes
};

struct ITypeLib;

constexpr IID IID_ITypeInfo = platform::MakeGuid("{067CBB49-E4DD-4795-A20F-73AF21126C96}");
constexpr IID IID_ITypeLib = platform::MakeGuid("{C44E6396-798A-4E1B-818E-226DEF997C4C}");

// One interface, record or coclass of a library. Failures: E_POINTER for a null required out
// pointer, TYPE_E_ELEMENTNOTFOUND for an index or member id outside the type, E_OUTOFMEMORY.
struct ITypeInfo : IUnknown {
  virtual HRESULT GetTypeAttr(TYPEATTR** ppTypeAttr) = 0;
  virtual void ReleaseTypeAttr(TYPEATTR* pTypeAttr) = 0;
  // Name and help string (both optional out pointers) of the type (MEMBERID_NIL) or of one
  // method or field.
  virtual HRESULT GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString) = 0;
  // Methods of an interface by index 0..cFuncs-1.
  virtual HRESULT GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) = 0;
  virtual void ReleaseFuncDesc(FUNCDESC* pFuncDesc) = 0;
  // Fields of a record by index 0..cVars-1.
  virtual HRESULT GetVarDesc(UINT index, VARDESC** ppVarDesc) = 0;
  virtual void ReleaseVarDesc(VARDESC* pVarDesc) = 0;
  // A method's name followed by its parameters' names, or a field's name: at most cMaxNames
  // BSTRs into rgBstrNames; *pcNames receives how many were written.
  virtual HRESULT GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) = 0;
  // The type as written in the library's source: of a method's parameter `param`, of its
  // return value (param -1), or of a record's field (param -1).
  virtual HRESULT GetMemberType(MEMBERID memid, INT param, BSTR* pBstrType) = 0;
  // The implemented interfaces of a coclass, or the parent of an interface (index 0).
  virtual HRESULT GetImplTypeGuid(UINT index, GUID* pGuid) = 0;
  virtual HRESULT GetImplTypeFlags(UINT index, INT* pImplTypeFlags) = 0;
  // The library and this type's index in it (pIndex optional).
  virtual HRESULT GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) = 0;

 protected:
  ~ITypeInfo() = default;
};

// A loaded type library. Its types are numbered interfaces first, then records, then
// coclasses, each group in the order of the library's source.
struct ITypeLib : IUnknown {
  virtual UINT GetTypeInfoCount() = 0;
  virtual HRESULT GetTypeInfo(UINT index, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT GetTypeInfoType(UINT index, TYPEKIND* pTKind) = 0;
  // TYPE_E_ELEMENTNOTFOUND when no interface or coclass has that IID or CLSID.
  virtual HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT GetLibAttr(TLIBATTR** ppTLibAttr) = 0;
  virtual void ReleaseTLibAttr(TLIBATTR* pTLibAttr) = 0;
  // Name and help string (both optional) of the library (index -1) or of type `index`.
  virtual HRESULT GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString) = 0;

 protected:
  ~ITypeLib() = default;
};

ORB_DECLARE_IID(ITypeInfo, IID_ITypeInfo);
ORB_DECLARE_IID(ITypeLib, IID_ITypeLib);

// Loading. On success *ppTLib receives a new library object that holds its own copy of the
// data; on failure it is set to null (when not null itself). Failures: E_POINTER (null
// ppTLib), E_INVALIDARG (null data or path), TYPE_E_INVDATAREAD (malformed data),
// TYPE_E_CANTLOADLIBRARY (no such file or module, or no such resource), E_OUTOFMEMORY.
ORB_API HRESULT LoadTypeLibFromMemory(const void* data, SIZE_T size, ITypeLib** ppTLib);
// Resource `resourceId` of type TYPELIB in a loaded module (null: the executable).
ORB_API HRESULT LoadTypeLibFromModule(HMODULE module, UINT resourceId, ITypeLib** ppTLib);
// A file: either a binary type library as written by orb_typelib_compile, or a module whose
// resource TYPELIB 1 is loaded (the module is loaded for the call and freed again).
ORB_API HRESULT LoadTypeLib(LPCOLESTR path, ITypeLib** ppTLib);

// Registers the library under HKEY_CLASSES_ROOT. Versions and LCIDs are written in
// lower-case hexadecimal without leading zeros, flags in decimal:
//   TypeLib\{LIBID}\<maj>.<min>              default: the library's help string
//   TypeLib\{LIBID}\<maj>.<min>\<lcid>\<sys> default: fullPath (<sys>: win16, win32, mac, win64)
//   TypeLib\{LIBID}\<maj>.<min>\FLAGS        default: the library flags
//   TypeLib\{LIBID}\<maj>.<min>\HELPDIR      default: helpDir (the key is left out when null)
// and for each interface flagged TYPEFLAG_FOLEAUTOMATION or TYPEFLAG_FDUAL:
//   Interface\{IID}                          default: the interface's name
//   Interface\{IID}\ProxyStubClsid32         default: "{00020424-0000-0000-C000-000000000046}"
//   Interface\{IID}\TypeLib                  default: "{LIBID}", value Version: "<maj>.<min>"
// Values already present are overwritten. Returns S_OK, E_INVALIDARG (null library or path,
// or an unknown system kind), TYPE_E_REGISTRYACCESS when a key cannot be written, or a failure
// of the library's methods.
// Not atomic: a failure may leave part of the keys written.
ORB_API HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR fullPath, LPCOLESTR helpDir);
// Removes the <lcid>\<sys> key of that version, then the <lcid> key when it has no other
// system kinds, and the version key when no other LCID of it remains. When the version key
// goes, so do the {LIBID} key if no versions remain, and every Interface\{IID} key whose
// TypeLib default names this LIBID and whose Version (when present) is this version. Returns
// S_OK, E_INVALIDARG for an unknown system kind, TYPE_E_LIBNOTREGISTERED when that
// <lcid>\<sys> key does not exist (nothing is removed then), or TYPE_E_REGISTRYACCESS.
ORB_API HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid,
                                  SYSKIND syskind);

#include <optional>

namespace platform {
// The library's attributes by value (GetLibAttr + ReleaseTLibAttr); nullopt on failure.
std::optional<TLIBATTR> GetLibAttrCopy(ITypeLib* lib);
}  // namespace platform
