/*
 * Moves package and answer bytes between plain memory and COM objects. CreateRequest obtains a
 * request object from a factory, sets its content type and attaches the bytes as a stream body
 * with their length. The two answer readers differ only in how they reach a stream, through a
 * request object's body or from the source itself; both then copy it into one process-heap block
 * behind an optional prefix.
 */
#include "request_io.h"

#include <cstring>
#include <limits>
#include <string>

#include "connectivity/layer_codes.h"
#include "orbpim/raise.h"
#include "platform/clock.h"
#include "platform/com.h"

namespace orbpim {

// CoCreateInstance needs COM initialised on the thread that calls the factory, not on the one that
// obtains it here.
RequestObjectFactory DefaultRequestObjectFactory() {
  return [](IUnknown** out) {
    return CoCreateInstance(CLSID_ConmlRequest, nullptr, CLSCTX_SERVER, IID_IUnknown,
                            reinterpret_cast<void**>(out));
  };
}

namespace {

// A stream over a new movable global block holding `bytes`; the stream frees the block.
platform::ComPtr<IStream> StreamOver(DWORD length, const BYTE* bytes) {
  // CreateStreamOnHGlobal requires a movable block.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, length);
  if (block == nullptr) Raise(ORB_E_OUT_OF_MEMORY);
  platform::ComPtr<IStream> stream;
  // With TRUE_ the stream owns the block once it exists. Only when creation fails is the block
  // still ours to free; freeing it later would free it twice.
  if (FAILED(CreateStreamOnHGlobal(block, TRUE_, stream.put()))) {
    GlobalFree(block);
    Raise(ORB_E_OUT_OF_MEMORY);
  }
  ULARGE_INTEGER size{};
  // GlobalAlloc may round the block up and the stream takes its first size from the block, so the
  // exact length is set to keep stray bytes out of the package.
  size.QuadPart = length;
  ULONG written = 0;
  if (FAILED(stream->SetSize(size)) || FAILED(stream->Write(bytes, length, &written)) ||
      written != length) {
    Raise(ORB_E_OUT_OF_MEMORY);
  }
  return stream;
}

// The IStream of `source`. An object may refuse the interface for a moment while it is being
// set up, so a refused query is tried once more after a short pause.
platform::ComPtr<IStream> QueryStream(IUnknown* source) {
  platform::ComPtr<IStream> stream;
  HRESULT hr = source->QueryInterface(IID_IStream, stream.put_void());
  // Only E_NOINTERFACE earns the second try; any other failure is raised at once.
  if (hr == E_NOINTERFACE) {
    Sleep(2);
    hr = source->QueryInterface(IID_IStream, stream.put_void());
  }
  if (FAILED(hr) || !stream) Raise(ORB_E_UNEXPECTED);
  return stream;
}

HRESULT ReadStream(IStream& stream, DWORD prefixLength, const BYTE* prefix, HeapAnswer* out) {
  STATSTG stat{};
  if (FAILED(stream.Stat(&stat, STATFLAG_NONAME))) return ORB_E_UNEXPECTED;
  // The stream may have been left positioned at its end by whoever wrote it, so reading starts
  // from an explicit seek.
  LARGE_INTEGER start{};
  if (FAILED(stream.Seek(start, STREAM_SEEK_SET, nullptr))) return ORB_E_UNEXPECTED;
  const ULONGLONG size = stat.cbSize.QuadPart;
  if (size == 0) {
    out->Clear();
    return S_OK;
  }
  if (prefixLength != 0 && prefix == nullptr) return ORB_E_UNEXPECTED;
  // Subtracting from the limit avoids an overflowing sum: with a 10-byte prefix, sizes up to
  // 4294967285 pass and total still fits a DWORD.
  if (size > std::numeric_limits<DWORD>::max() - static_cast<ULONGLONG>(prefixLength))
    return ORB_E_OUT_OF_MEMORY;
  const DWORD total = prefixLength + static_cast<DWORD>(size);
  HeapBlock block(static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, total)));
  if (!block) return ORB_E_OUT_OF_MEMORY;
  if (prefixLength != 0) std::memcpy(block.get(), prefix, prefixLength);
  ULONG read = 0;
  if (FAILED(stream.Read(block.get() + prefixLength, static_cast<ULONG>(size), &read)) ||
      read != size) {
    return ORB_E_UNEXPECTED;
  }
  // The old block is released only now, after the prefix was copied, so for a non-empty answer the
  // prefix may point into out's own data.
  out->data = std::move(block);
  out->length = total;
  return S_OK;
}

}  // namespace

HRESULT CreateRequest(const RequestObjectFactory& factory, std::u16string_view contentType,
                      DWORD length, const BYTE* bytes, platform::ComPtr<IConmlRequest>* out) {
  return Guard([&]() -> HRESULT {
    CheckPointer(out);
    // Any object the caller still held is released first, so *out is null after every later
    // failure.
    out->reset();
    platform::ComPtr<IUnknown> object;
    if (!factory || FAILED(factory(object.put())) || !object) return ORB_E_UNEXPECTED;
    platform::ComPtr<IConmlRequest> request;
    if (FAILED(object.As(&request)) || !request) return ORB_E_UNEXPECTED;

    platform::Bstr type(contentType.empty() ? std::u16string_view(kDefaultPackageContentType)
                                            : contentType);
    if (FAILED(request->SetContentType(type.get()))) return ORB_E_INVALID_ARGUMENT;
    if (length != 0) {
      if (bytes == nullptr) return ORB_E_INVALID_ARGUMENT;
      platform::ComPtr<IStream> stream = StreamOver(length, bytes);
      // The body travels as a VT_UNKNOWN variant, which needs the stream's IUnknown.
      platform::ComPtr<IUnknown> streamUnknown;
      if (FAILED(stream.As(&streamUnknown)) || !streamUnknown) return ORB_E_UNEXPECTED;
      platform::Variant body = platform::Variant::FromUnknown(streamUnknown.get());
      Check(request->SetBody(*body.get()));
      stream.reset();
      Check(request->SetLength(length));
    }
    *out = std::move(request);
    return S_OK;
  });
}

HRESULT ReadAnswerFromObject(IUnknown* answer, DWORD prefixLength, const BYTE* prefix,
                             HeapAnswer* out) {
  return Guard([&]() -> HRESULT {
    if (answer == nullptr || out == nullptr) return ORB_E_UNEXPECTED;
    platform::ComPtr<IConmlRequest> request;
    HRESULT queried = answer->QueryInterface(IID_IConmlRequest, request.put_void());
    if (FAILED(queried) || !request) return ORB_E_UNEXPECTED;
    // Selecting the answer as the body first covers objects that hold a request and its
    // answer side by side; an answer object does not change.
    platform::Variant selector = platform::Variant::FromInt32(connectivity::kBodyAnswerSelector);
    // The result is not checked; whether GetBody then yields an object decides.
    request->SetBody(*selector.get());
    platform::Variant body;
    // The type is tested before punkVal is read, since it shares a union with the other value
    // kinds. The variant keeps the object alive until the stream has been read.
    if (FAILED(request->GetBody(body.put())) || body.vt() != VT_UNKNOWN ||
        body.get()->punkVal == nullptr) {
      return ORB_E_UNEXPECTED;
    }
    platform::ComPtr<IStream> stream = QueryStream(body.get()->punkVal);
    return ReadStream(*stream, prefixLength, prefix, out);
  });
}

HRESULT ReadAnswerFromStream(IUnknown* source, DWORD prefixLength, const BYTE* prefix,
                             HeapAnswer* out) {
  return Guard([&]() -> HRESULT {
    if (source == nullptr || out == nullptr) return ORB_E_UNEXPECTED;
    // The source is the stream itself, so there is no body to select or unwrap. A 100-byte prefix
    // and a 20-byte piece give a block of 120 bytes.
    platform::ComPtr<IStream> stream = QueryStream(source);
    return ReadStream(*stream, prefixLength, prefix, out);
  });
}

}  // namespace orbpim
