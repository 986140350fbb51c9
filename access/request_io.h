// The bytes of one session command: building the request object that carries a SyncML
// package to the layer, and reading an answer (an answer object or a stream of one piece)
// into a block of the process heap.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "connectivity/conml_request.h"
#include "platform/owners.h"
#include "store/convert_data.h"

namespace orbpim {

// An answer block: a block of the process heap (store/convert_data.h) and its length.
struct HeapAnswer {
  HeapBlock data;
  DWORD length = 0;

  bool empty() const noexcept { return !data; }
  void Clear() noexcept {
    data.reset();
    length = 0;
  }
  // Hands the block to an out-parameter pair (both 0/null when it holds nothing).
  void DetachTo(DWORD* outLength, BYTE** outData) noexcept {
    *outLength = std::exchange(length, 0);
    *outData = data.release();
  }
};

// Makes a new ConML request object (its IUnknown in *out). The default creates class
// CLSID_ConmlRequest in process or in a local or remote server.
using RequestObjectFactory = std::function<HRESULT(IUnknown** out)>;
RequestObjectFactory DefaultRequestObjectFactory();

// The content type of SyncML packages when the preparation named none.
inline constexpr char16_t kDefaultPackageContentType[] = u"application/vnd.syncml+wbxml";

// A request object for one SyncML package: content type `contentType` (the default when it
// is empty), and, unless `length` is 0, a body of the `length` bytes at `bytes` in a stream
// over a movable global block that the stream frees. *out receives the object.
// ORB_E_UNEXPECTED (0x80100010) when the object cannot be made or has no request interface;
// ORB_E_INVALID_ARGUMENT (0x80100013) when the content type is refused or `bytes` is null
// with a length; ORB_E_OUT_OF_MEMORY (0x80100015) when the stream cannot be made or
// filled; the failure of setting the body or the length. Nothing is handed out on failure.
HRESULT CreateRequest(const RequestObjectFactory& factory, std::u16string_view contentType,
                      DWORD length, const BYTE* bytes, platform::ComPtr<IConmlRequest>* out);

// Reads the answer of a command into a new heap block: the `prefixLength` bytes at `prefix`
// first (may be 0/null), then the answer's bytes. An empty answer gives an empty block (and
// no prefix). ORB_E_UNEXPECTED when the source has no readable answer or the read is short;
// ORB_E_OUT_OF_MEMORY when the block cannot be had or would pass 4 GB. `*out` is changed on
// success only.
//
// From an answer object (its IConmlRequest body, selected as the answer).
HRESULT ReadAnswerFromObject(IUnknown* answer, DWORD prefixLength, const BYTE* prefix,
                             HeapAnswer* out);
// From a stream (one piece of a partial read).
HRESULT ReadAnswerFromStream(IUnknown* stream, DWORD prefixLength, const BYTE* prefix,
                             HeapAnswer* out);

}  // namespace orbpim
