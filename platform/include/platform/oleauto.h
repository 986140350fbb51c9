// OLE Automation types: BSTR, VARIANT and SAFEARRAY, task memory, and streams over global
// memory.
//
// Ownership follows the Automation rules: [in] arguments stay the caller's; [out] results
// become the caller's, who frees them with SysFreeString, VariantClear, SafeArrayDestroy or
// Release. The C++ owners for all of these are in platform/owners.h.
//
// BSTR layout: a 32-bit byte length immediately before the text, then two NUL bytes after the
// text (also when the byte length is odd). Texts may hold embedded NULs; their length comes
// from the prefix. A null BSTR is the empty string everywhere.
//
// BSTR, VARIANT and SAFEARRAY functions are thread-safe for distinct values; one value is not
// to be changed by two threads at once (array lock counts are atomic).
#pragma once

#include "platform/heap.h"
#include "platform/types.h"
#include "platform/unknown.h"

// Task memory (STATSTG names and the like): any thread may free what another allocated.
// CoTaskMemAlloc(0) gives a unique block; null when memory runs out. CoTaskMemRealloc(null, n)
// allocates, CoTaskMemRealloc(p, 0) frees p and returns null, and a failed resize returns
// null leaving the old block valid. CoTaskMemFree(null) does nothing.
ORB_API void* CoTaskMemAlloc(SIZE_T size);
ORB_API void* CoTaskMemRealloc(void* mem, SIZE_T size);
ORB_API void CoTaskMemFree(void* mem);

// ---------------------------------------------------------------------------------------
// BSTR

using BSTR = OLECHAR*;

// A copy of the NUL-terminated `text`; null for null text or when memory runs out.
ORB_API BSTR SysAllocString(const OLECHAR* text);
// A BSTR of `length` characters copied from `text` (which may hold NULs); with `text` null,
// `length` zero characters. Null when memory runs out or the byte length would not fit in
// 32 bits.
ORB_API BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// A BSTR of `byteLength` bytes copied from `bytes` (zero bytes when null); SysStringLen is
// then byteLength / 2.
ORB_API BSTR SysAllocStringByteLen(const char* bytes, UINT byteLength);
// Replaces *bstr with a copy of `text` (null text: *bstr becomes null). `text` may point into
// the old *bstr. TRUE_ on success; FALSE_ (and *bstr unchanged) when `bstr` is null or memory
// runs out.
ORB_API INT SysReAllocString(BSTR* bstr, const OLECHAR* text);
// As SysReAllocString with `length` characters of `text`; with `text` null the old text is
// kept up to `length` characters and the rest is zero.
ORB_API INT SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT length);
// Frees a BSTR of this layer; null is ignored.
ORB_API void SysFreeString(BSTR bstr);
// Length in characters (byte length / 2) and in bytes; 0 for null.
ORB_API UINT SysStringLen(BSTR bstr);
ORB_API UINT SysStringByteLen(BSTR bstr);

// ---------------------------------------------------------------------------------------
// VARIANT

using VARTYPE = USHORT;
using VARIANT_BOOL = SHORT;
using SCODE = LONG;
using DATE = double;
using CHAR = char;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_NULL = 1;
constexpr VARTYPE VT_I2 = 2;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_R4 = 4;
constexpr VARTYPE VT_R8 = 5;
constexpr VARTYPE VT_DATE = 7;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_ERROR = 10;
constexpr VARTYPE VT_BOOL = 11;
constexpr VARTYPE VT_VARIANT = 12;
constexpr VARTYPE VT_UNKNOWN = 13;
constexpr VARTYPE VT_I1 = 16;
constexpr VARTYPE VT_UI1 = 17;
constexpr VARTYPE VT_UI2 = 18;
constexpr VARTYPE VT_UI4 = 19;
constexpr VARTYPE VT_I8 = 20;
constexpr VARTYPE VT_UI8 = 21;
constexpr VARTYPE VT_INT = 22;
constexpr VARTYPE VT_UINT = 23;
constexpr VARTYPE VT_RECORD = 36;  // named for callers; records are not supported
constexpr VARTYPE VT_ARRAY = 0x2000;
constexpr VARTYPE VT_BYREF = 0x4000;
constexpr VARTYPE VT_TYPEMASK = 0x0FFF;

struct SAFEARRAY;
struct VARIANT;

// vt selects the member of the union that is meaningful. With VT_BYREF the value is a
// pointer to storage the VARIANT does not own.
struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;     // VT_I8
    LONG lVal;          // VT_I4
    BYTE bVal;          // VT_UI1
    SHORT iVal;         // VT_I2
    float fltVal;       // VT_R4
    double dblVal;      // VT_R8
    VARIANT_BOOL boolVal;  // VT_BOOL
    SCODE scode;        // VT_ERROR
    DATE date;          // VT_DATE
    BSTR bstrVal;       // VT_BSTR (owned)
    IUnknown* punkVal;  // VT_UNKNOWN (one reference owned)
    SAFEARRAY* parray;  // VT_ARRAY | t (owned)
    CHAR cVal;          // VT_I1
    USHORT uiVal;       // VT_UI2
    ULONG ulVal;        // VT_UI4
    ULONGLONG ullVal;   // VT_UI8
    INT intVal;         // VT_INT
    UINT uintVal;       // VT_UINT
    BYTE* pbVal;        // VT_BYREF | VT_UI1
    SHORT* piVal;
    LONG* plVal;
    LONGLONG* pllVal;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    SAFEARRAY** pparray;
    VARIANT* pvarVal;   // VT_BYREF | VT_VARIANT
    void* byref;        // any VT_BYREF
    struct {
      void* pvRecord;
      void* pRecInfo;
    } record;  // keeps the union at its usual two-pointer size
  };
};
using VARIANTARG = VARIANT;
static_assert(sizeof(VARIANT) == 8 + 2 * sizeof(void*));

// Sets vt to VT_EMPTY (and the reserved words to 0); the old content is not freed.
ORB_API void VariantInit(VARIANT* v);
// Frees what the VARIANT owns (BSTR freed, IUnknown released, array destroyed; nothing for
// VT_BYREF) and sets it to VT_EMPTY. E_INVALIDARG for null; DISP_E_BADVARTYPE for a type
// this layer does not know, and DISP_E_ARRAYISLOCKED for a locked array: the VARIANT is then
// left as it was.
ORB_API HRESULT VariantClear(VARIANT* v);
// Makes *dest a deep copy of *src: BSTR copied, IUnknown AddRef-ed, array copied (VT_BYREF
// values are copied as the pointer). *dest is cleared first (it must be initialised).
// E_INVALIDARG for null, DISP_E_BADVARTYPE for an unknown type, E_OUTOFMEMORY; on failure
// *dest is unchanged. dest == src does nothing.
ORB_API HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);

// ---------------------------------------------------------------------------------------
// SAFEARRAY
//
// Descriptors come from SafeArrayCreate, SafeArrayCreateVector or SafeArrayCopy. The data
// holds the elements with dimension 1 varying fastest. rgsabound keeps the bounds in reverse
// order: rgsabound[cDims - 1] is dimension 1 (the first bound given to SafeArrayCreate), and
// rgsabound[0] is the last dimension, the one SafeArrayRedim changes. Index vectors
// (rgIndices) name dimension 1 first. For a one-dimensional array all of this is simply
// rgsabound[0] and rgIndices[0]. New elements are zero (empty BSTR, null IUnknown,
// VT_EMPTY).
//
// A locked array (SafeArrayLock or SafeArrayAccessData) cannot be destroyed or resized.

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];  // cDims entries
};
using LPSAFEARRAY = SAFEARRAY*;

constexpr USHORT FADF_AUTO = 0x1;       // data not owned: not freed by the array
constexpr USHORT FADF_STATIC = 0x2;     // data not owned
constexpr USHORT FADF_EMBEDDED = 0x4;   // data not owned
constexpr USHORT FADF_FIXEDSIZE = 0x10;  // SafeArrayRedim refuses
constexpr USHORT FADF_RECORD = 0x20;
constexpr USHORT FADF_HAVEIID = 0x40;
constexpr USHORT FADF_HAVEVARTYPE = 0x80;  // the VARTYPE is stored in the 4 bytes before the descriptor
constexpr USHORT FADF_BSTR = 0x100;
constexpr USHORT FADF_UNKNOWN = 0x200;
constexpr USHORT FADF_DISPATCH = 0x400;
constexpr USHORT FADF_VARIANT = 0x800;

// A new array of element type `vt` (VT_I1, VT_UI1, VT_I2, VT_UI2, VT_BOOL, VT_I4, VT_UI4,
// VT_INT, VT_UINT, VT_ERROR, VT_R4, VT_I8, VT_UI8, VT_R8, VT_DATE, VT_BSTR, VT_UNKNOWN,
// VT_VARIANT) with `cDims` >= 1 dimensions. Null for another type, a null bound list, an
// upper bound beyond the LONG range, or when memory runs out.
ORB_API SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound);
// A one-dimensional array of `cElements` elements from index `lLbound`.
ORB_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// Frees the elements (BSTRs freed, IUnknowns released, VARIANTs cleared), the data and the
// descriptor. S_OK for null; DISP_E_ARRAYISLOCKED (nothing freed) while locked.
ORB_API HRESULT SafeArrayDestroy(SAFEARRAY* psa);
// Frees the elements and the data, keeping the descriptor (pvData becomes null).
// E_INVALIDARG for null; DISP_E_ARRAYISLOCKED while locked.
ORB_API HRESULT SafeArrayDestroyData(SAFEARRAY* psa);
// Number of dimensions and element size; 0 for null.
ORB_API UINT SafeArrayGetDim(SAFEARRAY* psa);
ORB_API UINT SafeArrayGetElemsize(SAFEARRAY* psa);
// Bounds of dimension nDim (1-based). E_INVALIDARG for null pointers, DISP_E_BADINDEX for a
// dimension out of range. The upper bound of an empty dimension is lLbound - 1.
ORB_API HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
ORB_API HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
// The element type; E_INVALIDARG for null pointers or an array that does not record it.
ORB_API HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
// Lock count up / down. E_INVALIDARG for null; Unlock of an unlocked array: E_UNEXPECTED.
ORB_API HRESULT SafeArrayLock(SAFEARRAY* psa);
ORB_API HRESULT SafeArrayUnlock(SAFEARRAY* psa);
// Locks the array and gives its data address (valid until SafeArrayUnaccessData).
ORB_API HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
ORB_API HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
// Copies one element out into `pv`, which is treated as uninitialised storage: a BSTR* gets a
// new copy, an IUnknown** an AddRef-ed pointer, a VARIANT* a deep copy, anything else the
// element's bytes. E_INVALIDARG for null pointers, DISP_E_BADINDEX out of bounds,
// E_OUTOFMEMORY.
ORB_API HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv);
// Stores a copy of `pv` into one element, freeing the element's old value. For VT_BSTR `pv`
// is the BSTR itself and for VT_UNKNOWN the IUnknown* itself (copied / AddRef-ed); for
// VT_VARIANT a VARIANT*; otherwise a pointer to the value. Errors as SafeArrayGetElement;
// on failure the element is unchanged.
ORB_API HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv);
// A deep copy of `psa` in *ppsaOut (null when `psa` is null). E_INVALIDARG for a null
// ppsaOut, E_OUTOFMEMORY (then *ppsaOut is null).
ORB_API HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
// Changes the bounds of the last dimension (rgsabound[0]); elements cut off are freed, new
// ones are zero. E_INVALIDARG for null pointers or a fixed-size array, DISP_E_ARRAYISLOCKED,
// E_OUTOFMEMORY (array unchanged).
ORB_API HRESULT SafeArrayRedim(SAFEARRAY* psa, const SAFEARRAYBOUND* psaboundNew);

// ---------------------------------------------------------------------------------------
// Streams over global memory

// A stream over the global block `h`; a null `h` makes a new, empty movable block. The
// stream's size is the block's size; writing past the end and SetSize resize the block
// (which may then get a new handle if it was fixed: see GetHGlobalFromStream). With
// `deleteOnRelease` the block is freed when the stream and all its clones are released.
// *out receives the stream with one reference. E_INVALIDARG for a null `out`, E_HANDLE for
// an unknown `h`, E_OUTOFMEMORY.
//
// The stream is thread-safe; clones share the block and each has its own seek position.
// Seek accepts any position from 0 to 2^63 - 1 (negative: STG_E_INVALIDFUNCTION); reads past
// the end read nothing. Stat gives no name. Commit and Revert do nothing; LockRegion and
// UnlockRegion are not supported (STG_E_INVALIDFUNCTION). A block that cannot grow gives
// STG_E_MEDIUMFULL.
ORB_API HRESULT CreateStreamOnHGlobal(HGLOBAL h, BOOL deleteOnRelease, IStream** out);
// The block under a stream made by CreateStreamOnHGlobal (or a clone); the stream still owns
// it when it was made with deleteOnRelease. E_INVALIDARG for null pointers or another kind of
// stream.
ORB_API HRESULT GetHGlobalFromStream(IStream* stream, HGLOBAL* out);
