/*
 * Keeps one request's fields behind a single mutex and lets the same class serve as an answer
 * object once an answer's bytes are installed as its body. Bodies are held as plain bytes: SetBody
 * converts an incoming VARIANT through ReadBodyVariant, and GetBody wraps a copy in a new stream
 * on each call. SnapshotRequest gathers the fields through the interface getters, so the reads are
 * separate calls and not one atomic view. MetadataDecoder shares no state with the requests.
 */
#include "request_object.h"

#include "streams.h"

namespace connectivity {
namespace {

BSTR BytesToBstr(const std::vector<BYTE>& bytes) {
  // The length counts bytes, so odd sizes and embedded zeros survive. An empty vector gives a
  // zero-length BSTR, which leaves null to mean a failed allocation.
  return SysAllocStringByteLen(reinterpret_cast<const char*>(bytes.data()),
                               static_cast<UINT>(bytes.size()));
}

}  // namespace

HRESULT RequestObject::CreateAnswer(std::vector<BYTE> answer, bool listing,
                                    platform::ComPtr<IUnknown>* out) noexcept {
  out->reset();
  platform::ComPtr<IUnknown> object;
  HRESULT hr = platform::CreateComInstance<RequestObject>(nullptr, IID_IUnknown, object.put_void());
  if (FAILED(hr)) return CONN_E_OUT_OF_MEMORY;
  // The class has two interface bases, each with its own IUnknown, so a direct downcast would be
  // ambiguous; the path goes through IConmlRequest.
  auto* self = static_cast<RequestObject*>(static_cast<IConmlRequest*>(object.get()));
  {
    std::lock_guard<std::mutex> hold(self->lock_);
    // The size must be read before the move empties `answer`.
    self->length_ = static_cast<DWORD>(answer.size());
    self->body_ = std::move(answer);
    self->answer_ = true;
    self->listing_ = listing;
  }
  *out = std::move(object);
  return S_OK;
}

void* RequestObject::QueryExtraInterface(REFIID riid) {
  if (riid != IID_IFolderListingAnswer) return nullptr;
  std::lock_guard<std::mutex> hold(lock_);
  // The part forwards its reference counting to the owner, so holding this pointer keeps the whole
  // object alive. After Reset the interface is no longer offered.
  return listing_ ? static_cast<IFolderListingAnswer*>(&listingPart_) : nullptr;
}

HRESULT RequestObject::SetName(BSTR name) {
  try {
    const auto* p = reinterpret_cast<const BYTE*>(name);
    // The BSTR is taken as raw bytes, and a null one has length 0, giving an empty name. Copying
    // before the lock means a failed allocation leaves the old name.
    std::vector<BYTE> bytes(p, p + SysStringByteLen(name));
    std::lock_guard<std::mutex> hold(lock_);
    name_ = std::move(bytes);
  } catch (...) {
    return CONN_E_OUT_OF_MEMORY;
  }
  return S_OK;
}

HRESULT RequestObject::GetName(BSTR* name) {
  if (name == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> hold(lock_);
  *name = BytesToBstr(name_);
  return *name != nullptr ? S_OK : CONN_E_OUT_OF_MEMORY;
}

HRESULT RequestObject::SetContentType(BSTR contentType) {
  try {
    std::optional<std::u16string> text;
    // Null and empty stay distinct: null leaves the optional unset and reads back as null, while
    // an empty string reads back as an empty BSTR.
    if (contentType != nullptr) text.emplace(contentType, SysStringLen(contentType));
    std::lock_guard<std::mutex> hold(lock_);
    contentType_ = std::move(text);
  } catch (...) {
    return CONN_E_OUT_OF_MEMORY;
  }
  return S_OK;
}

HRESULT RequestObject::GetContentType(BSTR* contentType) {
  if (contentType == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> hold(lock_);
  *contentType = nullptr;
  if (!contentType_) return S_OK;
  *contentType = SysAllocStringLen(contentType_->data(), static_cast<UINT>(contentType_->size()));
  return *contentType != nullptr ? S_OK : CONN_E_OUT_OF_MEMORY;
}

HRESULT RequestObject::SetLength(DWORD length) {
  std::lock_guard<std::mutex> hold(lock_);
  length_ = length;
  return S_OK;
}

HRESULT RequestObject::GetLength(DWORD* length) {
  if (length == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> hold(lock_);
  *length = length_;
  return S_OK;
}

HRESULT RequestObject::SetBody(VARIANT body) {
  if (body.vt == VT_I4 && body.lVal == kBodyAnswerSelector) {
    // The answer is the body already once one has arrived; before that there is none.
    return S_OK;
  }
  std::vector<BYTE> bytes;
  // Converted before locking because a VT_UNKNOWN body calls into a foreign object, which might
  // call back into this request. A failure leaves the old body.
  HRESULT hr = ReadBodyVariant(body, &bytes);
  if (FAILED(hr)) return hr;
  std::lock_guard<std::mutex> hold(lock_);
  // VT_EMPTY means no body at all, which GetBody gives back as VT_EMPTY; a body of zero bytes is
  // kept and comes back as a stream.
  if (body.vt == VT_EMPTY)
    body_.reset();
  else
    body_ = std::move(bytes);
  answer_ = false;
  return S_OK;
}

HRESULT RequestObject::GetBody(VARIANT* body) {
  if (body == nullptr) return E_POINTER;
  VariantInit(body);
  std::vector<BYTE> copy;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!body_) return S_OK;
    try {
      copy = *body_;
    } catch (...) {
      return CONN_E_OUT_OF_MEMORY;
    }
  }
  platform::ComPtr<IStream> stream;
  HRESULT hr = MakeStream(copy, &stream);
  if (FAILED(hr)) return hr;
  body->vt = VT_UNKNOWN;
  body->punkVal = stream.Detach();
  return S_OK;
}

HRESULT RequestObject::Reset() {
  std::lock_guard<std::mutex> hold(lock_);
  name_.clear();
  contentType_.reset();
  length_ = 0;
  body_.reset();
  answer_ = false;
  listing_ = false;
  return S_OK;
}

void RequestObject::SetAnswer(const std::vector<BYTE>& answer) {
  try {
    // The copy is the step that can run out of memory, so it comes before any field changes and
    // length and body change together.
    std::vector<BYTE> copy = answer;
    std::lock_guard<std::mutex> hold(lock_);
    length_ = static_cast<DWORD>(copy.size());
    body_ = std::move(copy);
    answer_ = true;
  } catch (...) {
    // Out of memory: the request keeps its old body; the answer object still has the answer.
  }
}

HRESULT RequestObject::ListingPart::GetListing(IUnknown** listing) {
  if (listing == nullptr) return E_POINTER;
  *listing = nullptr;
  VARIANT body;
  // GetBody takes the owner's lock, so this must not be called with that lock held.
  HRESULT hr = owner_->GetBody(&body);
  if (FAILED(hr)) return hr;
  if (body.vt != VT_UNKNOWN) return CONN_E_NO_VALUE;
  *listing = body.punkVal;  // the reference of the VARIANT goes to the caller
  return S_OK;
}

HRESULT SnapshotRequest(IUnknown* request, PhoneRequest* out) noexcept {
  if (request == nullptr) return CONN_E_INVALID_ARG;
  platform::ComPtr<IConmlRequest> r;
  if (FAILED(request->QueryInterface(IID_IConmlRequest, r.put_void()))) return CONN_E_INVALID_ARG;
  try {
    platform::Bstr name, contentType;
    DWORD length = 0;
    platform::Variant body;
    if (FAILED(r->GetName(name.put())) || FAILED(r->GetContentType(contentType.put())) ||
        FAILED(r->GetLength(&length)) || FAILED(r->GetBody(body.put())))
      return CONN_E_INVALID_ARG;
    const auto* p = reinterpret_cast<const BYTE*>(name.get());
    out->name.assign(p, p + SysStringByteLen(name.get()));
    out->contentType = std::u16string(contentType.str());
    HRESULT hr = ReadBodyVariant(*body.get(), &out->body);
    if (FAILED(hr)) return hr;
    // The length can only shorten: a 10-byte body with length 4 is cut to 4 bytes, while length 0
    // or 20 leaves all 10.
    if (length != 0 && length < out->body.size()) out->body.resize(length);
  } catch (...) {
    return CONN_E_OUT_OF_MEMORY;
  }
  return S_OK;
}

HRESULT MetadataDecoder::Decode(SAFEARRAY* answer, LONG* status, SAFEARRAY** decoded) {
  if (status == nullptr || decoded == nullptr) return E_POINTER;
  *decoded = nullptr;
  std::vector<BYTE> bytes;
  if (answer == nullptr || FAILED(platform::ReadByteArray(answer, bytes)))
    return CONN_E_INVALID_ARG;
  std::span<const BYTE> entries;
  if (!bytes.empty()) {
    // u16 status (little-endian), then the entries.
    if (bytes.size() < 2) return CONN_E_BAD_ANSWER;
    *status = static_cast<LONG>(bytes[0] | (bytes[1] << 8));
    // Entries are passed on for status 200 alone. Bytes C8 00 07 give status 200 and the single
    // byte 07; any other status gives an empty array with S_OK, so callers must look at the status
    // too.
    if (*status == 200) entries = std::span<const BYTE>(bytes).subspan(2);
  }
  platform::SafeArrayPtr out;
  if (FAILED(platform::MakeByteArray(entries, out))) return CONN_E_OUT_OF_MEMORY;
  *decoded = out.Detach();
  return S_OK;
}

}  // namespace connectivity
