// The ConML request object and the answer objects of completed commands (one class: an
// answer object is a request object whose body is an answer), and the metadata decoder.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connectivity/conml_request.h"
#include "connectivity/phone_link.h"
#include "platform/com_object.h"
#include "platform/owners.h"

namespace connectivity {

// What the session uses to put an answer into a request object of this layer.
constexpr IID IID_IConmlRequestPrivate =
    platform::MakeGuid("{2D3C8E51-7A40-4F5B-9C61-0B7E5A9D4C13}");
struct IConmlRequestPrivate : IUnknown {
  // The answer becomes the body (and the length its size).
  virtual void SetAnswer(const std::vector<BYTE>& answer) = 0;

 protected:
  ~IConmlRequestPrivate() = default;
};

}  // namespace connectivity

ORB_DECLARE_IID(connectivity::IConmlRequestPrivate, connectivity::IID_IConmlRequestPrivate);

namespace connectivity {

class RequestObject final
    : public platform::ComObject<RequestObject, IConmlRequest, IConmlRequestPrivate> {
 public:
  static constexpr bool kAllowsAggregation = false;

  // A new answer object over `answer`; `listing` makes it offer IFolderListingAnswer.
  static HRESULT CreateAnswer(std::vector<BYTE> answer, bool listing,
                              platform::ComPtr<IUnknown>* out) noexcept;

  HRESULT SetName(BSTR name) override;
  HRESULT GetName(BSTR* name) override;
  HRESULT SetContentType(BSTR contentType) override;
  HRESULT GetContentType(BSTR* contentType) override;
  HRESULT SetLength(DWORD length) override;
  HRESULT GetLength(DWORD* length) override;
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT Reserved10() override { return E_NOTIMPL; }
  HRESULT Reserved11() override { return E_NOTIMPL; }
  HRESULT Reserved12() override { return E_NOTIMPL; }
  HRESULT SetBody(VARIANT body) override;
  HRESULT GetBody(VARIANT* body) override;
  HRESULT Reserved15() override { return E_NOTIMPL; }
  HRESULT Reserved16() override { return E_NOTIMPL; }
  HRESULT Reset() override;

  void SetAnswer(const std::vector<BYTE>& answer) override;

  void* QueryExtraInterface(REFIID riid);

 private:
  // The folder-listing interface of an answer: a part of this object that answers for it.
  class ListingPart final : public IFolderListingAnswer {
   public:
    explicit ListingPart(RequestObject* owner) : owner_(owner) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
      return owner_->QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return owner_->AddRef(); }
    ULONG Release() override { return owner_->Release(); }
    HRESULT GetListing(IUnknown** listing) override;

   private:
    RequestObject* owner_;
  };

  std::mutex lock_;
  std::vector<BYTE> name_;
  std::optional<std::u16string> contentType_;
  DWORD length_ = 0;
  std::optional<std::vector<BYTE>> body_;
  bool answer_ = false;
  bool listing_ = false;
  ListingPart listingPart_{this};
};

// Reads what a command sends from a request object (any implementation of IConmlRequest):
// name bytes, content type and body, the body cut to the stated length. CONN_E_INVALID_ARG
// when the object has no IConmlRequest or its body cannot be read.
HRESULT SnapshotRequest(IUnknown* request, PhoneRequest* out) noexcept;

class MetadataDecoder final : public platform::ComObject<MetadataDecoder, IMetadataDecoder> {
 public:
  static constexpr bool kAllowsAggregation = false;
  HRESULT Decode(SAFEARRAY* answer, LONG* status, SAFEARRAY** decoded) override;
};

}  // namespace connectivity
