/*
 * Packs ConML commands, files and capability requests into one reused request object and passes
 * them to the transport. A public call first marks preparation as failed, then builds name and
 * body, lets Prepare reset and fill the object, and calls Send, which clears the mark right before
 * the transport call. So PrepareFailed tells a request that could not be built from one that went
 * out and failed. Because the object is shared, what a request holds lasts until the next Prepare.
 */
#include "session_request.h"

#include <limits>

#include "connectivity/capability.h"
#include "connectivity/conml_request.h"
#include "orbpim/raise.h"
#include "platform/com.h"

namespace orbpim::conmlsession {
namespace {

// A command's name: its bytes as they stand (the BSTR's byte length is the name's length).
platform::Bstr NameOfBytes(std::span<const BYTE> name) {
  if (name.size() > std::numeric_limits<UINT>::max()) Raise(ORB_E_INVALID_ARGUMENT);
  platform::Bstr out;
  // The bytes are copied without any text conversion, and zeros inside the name survive because
  // the BSTR stores its length. A 28-byte name counts as 14 characters but keeps its byte length
  // of 28.
  out.Attach(SysAllocStringByteLen(reinterpret_cast<const char*>(name.data()),
                                   static_cast<UINT>(name.size())));
  if (out.get() == nullptr) Raise(ORB_E_OUT_OF_MEMORY);
  return out;
}

}  // namespace

platform::ComPtr<IConmlRequest> SessionRequests::Prepare(Kind kind, BSTR name,
                                                         const VARIANT* body, DWORD size) {
  // request_ refers to the caller's pointer, so an object made here stays with the session and
  // serves later requests too.
  if (!request_) {
    if (!objects_.createRequest || FAILED(objects_.createRequest(request_.put())) || !request_)
      Raise(ORB_E_UNEXPECTED);
  }
  platform::ComPtr<IConmlRequest> request;
  if (FAILED(request_.As(&request)) || !request) Raise(ORB_E_UNEXPECTED);
  // The reset must come before the setters: a kind that sets no content type, name or body would
  // otherwise depend on what the last request left.
  request->Reset();

  HRESULT hr = S_OK;
  if (kind == Kind::kCommand) {
    platform::Bstr type(connectivity::kConmlContentType);
    hr = request->SetContentType(type.get());
  } else if (kind == Kind::kCapability) {
    platform::Bstr type(connectivity::kCapabilityContentType);
    hr = request->SetContentType(type.get());
  }
  // A failed content type skips the name, and both failures end in the same code. The capability
  // request passes a null name.
  if (SUCCEEDED(hr) && name != nullptr) hr = request->SetName(name);
  if (FAILED(hr)) Raise(ORB_E_INVALID_ARGUMENT);

  if (body != nullptr) {
    if (FAILED(request->SetBody(*body))) Raise(ORB_E_UNEXPECTED);
    Check(request->SetLength(size));
  }
  return request;
}

HRESULT SessionRequests::Send(LPCOLESTR target, IConmlRequest& request, DWORD operation,
                              DWORD timeoutMs, conmlwire::AnswerBlock* answer,
                              std::span<const BYTE> remainder) {
  // Cleared before the call, so a failure of the transport itself does not count as a failed
  // preparation.
  prepareFailed_ = false;
  DWORD length = 0;
  BYTE* bytes = nullptr;
  const bool reads = answer != nullptr;
  const HRESULT hr = transport_.SendRequest(
      target, &request, operation, timeoutMs, &transfer_, reads ? &length : nullptr,
      reads ? &bytes : nullptr, static_cast<DWORD>(remainder.size()),
      remainder.empty() ? nullptr : remainder.data(), 0);
  if (reads) {
    // The answer takes over the buffer even when the call failed, so whatever came back is
    // released with it. Without a buffer the length is forced to 0.
    answer->data.reset(bytes);
    answer->length = bytes != nullptr ? length : 0;
  }
  return hr;
}

HRESULT SessionRequests::Command(std::span<const BYTE> name, conmlwire::AnswerBlock* answer,
                                 DWORD timeoutMs, std::span<const BYTE> remainder) {
  // Cleared by Send: whatever fails before it is the preparation's.
  prepareFailed_ = true;
  return Guard([&]() -> HRESULT {
    if (remainder.size() > std::numeric_limits<DWORD>::max()) return ORB_E_UNEXPECTED;
    platform::Bstr bytes = NameOfBytes(name);
    platform::ComPtr<IConmlRequest> request = Prepare(Kind::kCommand, bytes.get(), nullptr, 0);
    return Send(kConnMLRequestFolder, *request, kConnMLOperationWithAnswer, timeoutMs, answer, remainder);
  });
}

HRESULT SessionRequests::CommandWithBody(std::span<const BYTE> name, std::span<const BYTE> body) {
  // Cleared by Send: whatever fails before it is the preparation's.
  prepareFailed_ = true;
  return Guard([&]() -> HRESULT {
    if (body.size() > std::numeric_limits<DWORD>::max()) return ORB_E_OUT_OF_MEMORY;
    platform::Variant value;
    Check(platform::MakeByteArrayVariant(body, value));
    platform::Bstr bytes = NameOfBytes(name);
    platform::ComPtr<IConmlRequest> request =
        Prepare(Kind::kCommand, bytes.get(), value.get(), static_cast<DWORD>(body.size()));
    return Send(kConnMLRequestFolder, *request, kConnMLOperationNoAnswer, kRequestTimeoutMs, nullptr, {});
  });
}

HRESULT SessionRequests::CommandWithStream(std::span<const BYTE> name, IStream* stream,
                                           DWORD size) {
  // Cleared by Send: whatever fails before it is the preparation's.
  prepareFailed_ = true;
  return Guard([&]() -> HRESULT {
    if (stream == nullptr) return ORB_E_INVALID_ARGUMENT;
    platform::Variant value = platform::Variant::FromUnknown(stream);
    platform::Bstr bytes = NameOfBytes(name);
    platform::ComPtr<IConmlRequest> request =
        Prepare(Kind::kCommand, bytes.get(), value.get(), size);
    return Send(kConnMLRequestFolder, *request, kConnMLOperationNoAnswer, kRequestTimeoutMs, nullptr, {});
  });
}

HRESULT SessionRequests::SendFile(std::u16string_view folder, std::u16string_view fileName,
                                  IStream* stream, DWORD size) {
  // Cleared by Send: whatever fails before it is the preparation's.
  prepareFailed_ = true;
  return Guard([&]() -> HRESULT {
    if (stream == nullptr) return ORB_E_INVALID_ARGUMENT;
    platform::Variant value = platform::Variant::FromUnknown(stream);
    platform::Bstr name(fileName);
    platform::ComPtr<IConmlRequest> request = Prepare(Kind::kFile, name.get(), value.get(), size);
    // A string_view need not end in a zero, which the target passed to Send must. This copy still
    // belongs to the preparation.
    const std::u16string target(folder);
    return Send(target.c_str(), *request, kConnMLOperationNoAnswer, kRequestTimeoutMs, nullptr, {});
  });
}

HRESULT SessionRequests::Capability(platform::Variant* answer) {
  // Cleared by Send: whatever fails before it is the preparation's.
  prepareFailed_ = true;
  return Guard([&]() -> HRESULT {
    platform::ComPtr<IConmlRequest> request = Prepare(Kind::kCapability, nullptr, nullptr, 0);
    const HRESULT hr =
        Send(kConnMLRequestFolder, *request, kConnMLOperationCapability, kRequestTimeoutMs, nullptr, {});
    // The answer of this request comes back as the body of the same request object, so it is read
    // before another Prepare resets it. On failure *answer is not touched.
    if (FAILED(hr)) return hr;
    return request->GetBody(answer->put());
  });
}

}  // namespace orbpim::conmlsession
