/*
 * Turns byte vectors into IStream objects and back, reporting failures as CONN_E codes.
 * ReadBodyVariant chooses the source by the variant's type and hands streams to ReadWholeStream.
 */
#include "streams.h"

#include "platform/heap.h"

namespace connectivity {

HRESULT MakeStream(std::span<const BYTE> bytes, platform::ComPtr<IStream>* out) noexcept {
  out->reset();
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  if (block == nullptr) return CONN_E_OUT_OF_MEMORY;
  platform::ComPtr<IStream> stream;
  // With TRUE_ the stream owns the block and frees it on its last release; only when creation
  // fails must it be freed here.
  if (FAILED(CreateStreamOnHGlobal(block, TRUE_, stream.put()))) {
    GlobalFree(block);
    return CONN_E_OUT_OF_MEMORY;
  }
  if (!bytes.empty()) {
    ULONG written = 0;
    if (FAILED(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written)) ||
        written != bytes.size())
      return CONN_E_OUT_OF_MEMORY;
  }
  LARGE_INTEGER start{};
  // Writing left the position at the end, where a reader would get nothing.
  if (FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr))) return CONN_E_OUT_OF_MEMORY;
  *out = std::move(stream);
  return S_OK;
}

HRESULT ReadWholeStream(IUnknown* object, std::vector<BYTE>* out) noexcept {
  if (object == nullptr) return CONN_E_INVALID_ARG;
  platform::ComPtr<IStream> stream;
  if (FAILED(object->QueryInterface(IID_IStream, stream.put_void()))) return CONN_E_INVALID_ARG;
  STATSTG stat{};
  if (FAILED(stream->Stat(&stat, STATFLAG_NONAME))) return CONN_E_INVALID_ARG;
  // Checked before the vector is allocated, so the stated size cannot ask for more than the limit.
  if (stat.cbSize.QuadPart > kMaxBodyBytes) return CONN_E_INVALID_ARG;
  LARGE_INTEGER start{};
  if (FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr))) return CONN_E_INVALID_ARG;
  try {
    std::vector<BYTE> bytes(static_cast<std::size_t>(stat.cbSize.QuadPart));
    std::size_t done = 0;
    // Read may deliver less than asked. If Stat says 10 and the reads give 6 and then 0, the
    // result is 6 bytes.
    while (done < bytes.size()) {
      ULONG read = 0;
      if (FAILED(stream->Read(bytes.data() + done, static_cast<ULONG>(bytes.size() - done),
                              &read)))
        return CONN_E_INVALID_ARG;
      if (read == 0) break;  // shorter than it said: take what is there
      done += read;
    }
    bytes.resize(done);
    *out = std::move(bytes);
  } catch (...) {
    return CONN_E_OUT_OF_MEMORY;
  }
  return S_OK;
}

HRESULT ReadBodyVariant(const VARIANT& v, std::vector<BYTE>* out) noexcept {
  if (v.vt == VT_EMPTY) {
    out->clear();
    return S_OK;
  }
  // A null pointer in the variant is turned down by ReadWholeStream.
  if (v.vt == VT_UNKNOWN) return ReadWholeStream(v.punkVal, out);
  if (v.vt == (VT_ARRAY | VT_UI1)) {
    if (FAILED(platform::ReadByteArray(v.parray, *out))) return CONN_E_INVALID_ARG;
    return S_OK;
  }
  return CONN_E_INVALID_ARG;
}

}  // namespace connectivity
