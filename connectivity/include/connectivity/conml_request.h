// The layer's request and answer objects, and its metadata decoder.
//
// ConML request object: class CLSID_ConmlRequest, created in process for IUnknown and used
// through IConmlRequest. It carries one request (name, content type, length, body) to
// ISession::ConmlCommand or ISession::Command. After a command with answer its body is the
// phone's answer. The answer objects that completions hand over (OnCommandEvent, event 3)
// offer IConmlRequest too, with the answer as body; the answer of a folder listing
// (operation 0x34) also offers IFolderListingAnswer.
//
// Metadata decoder: class CLSID_MetadataDecoder, interface IMetadataDecoder; turns the answer
// of a "METADATA:" request into the metadata entries (docs/phone-protocol.md gives both
// layouts).
//
// Slot order is fixed (slots counted from 0 with the IUnknown slots; Reserved* slots return
// E_NOTIMPL). Objects are free-threaded; one request object is meant for one request at a
// time. Failures are the layer's codes (connectivity/layer_codes.h).
#pragma once

#include "connectivity/layer_codes.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

constexpr CLSID CLSID_ConmlRequest = platform::MakeGuid("{78CC20E7-4205-4E77-B1D8-AF419682A438}");
constexpr IID IID_IConmlRequest = platform::MakeGuid("{07E02719-157C-44DC-8248-C72A88EFC4D1}");
constexpr IID IID_IFolderListingAnswer =
    platform::MakeGuid("{5B96CD30-B94E-4A7F-A6A9-6FEB45C26AD1}");
constexpr CLSID CLSID_MetadataDecoder =
    platform::MakeGuid("{0E1660AF-3ED3-4E22-B200-42599FD583EE}");
constexpr IID IID_IMetadataDecoder = platform::MakeGuid("{7AC050DE-941C-4D4D-8F67-E052195F2DB1}");

namespace connectivity {
// The content types of requests.
inline constexpr char16_t kConmlContentType[] = u"application/vnd.kelto.conml+wbxml";
inline constexpr char16_t kCapabilityContentType[] = u"x-obex/capability";
inline constexpr char16_t kSyncmlContentType[] = u"application/vnd.syncml+wbxml";
}  // namespace connectivity

struct IConmlRequest : IUnknown {
  // Slot 3. The request's name, kept as the BSTR's bytes (SysStringByteLen): a ConML command
  // is its command text in 8-bit characters followed by binary parameters; a file request
  // names the file as ordinary UTF-16 text. Null sets the empty name.
  virtual HRESULT SetName(BSTR name) = 0;
  // Slot 4. A copy of the name's bytes as a BSTR (SysAllocStringByteLen).
  virtual HRESULT GetName(BSTR* name) = 0;
  // Slot 5. Null sets none.
  virtual HRESULT SetContentType(BSTR contentType) = 0;
  virtual HRESULT GetContentType(BSTR* contentType) = 0;
  // Slot 7. The body's length as the sender states it: the layer sends at most that many
  // bytes of the body; 0 (the initial value) sends the whole body.
  virtual HRESULT SetLength(DWORD length) = 0;
  virtual HRESULT GetLength(DWORD* length) = 0;
  virtual HRESULT Reserved9() = 0;
  virtual HRESULT Reserved10() = 0;
  virtual HRESULT Reserved11() = 0;
  virtual HRESULT Reserved12() = 0;
  // Slot 13. The body: VT_UNKNOWN holding an object with IStream (its whole content is read
  // from its start when this is called), or VT_ARRAY | VT_UI1, or VT_EMPTY for none. VT_I4
  // with kBodyAnswerSelector selects the answer as the body (nothing changes when the
  // object holds an answer already, which answer objects always do). `body` stays the
  // caller's. CONN_E_INVALID_ARG for any other value or an unreadable stream.
  virtual HRESULT SetBody(VARIANT body) = 0;
  // Slot 14. The body as VT_UNKNOWN holding a new stream over a copy of its bytes (its
  // position at the start), or VT_EMPTY when there is none. E_POINTER for null.
  virtual HRESULT GetBody(VARIANT* body) = 0;
  virtual HRESULT Reserved15() = 0;
  virtual HRESULT Reserved16() = 0;
  // Slot 17. Clears name, content type, length and body.
  virtual HRESULT Reset() = 0;

 protected:
  ~IConmlRequest() = default;
};

struct IFolderListingAnswer : IUnknown {
  // Slot 3. A new stream over the listing's bytes, positioned at the start: *listing
  // receives its IUnknown (query it for IStream). E_POINTER for null.
  virtual HRESULT GetListing(IUnknown** listing) = 0;

 protected:
  ~IFolderListingAnswer() = default;
};

struct IMetadataDecoder : IUnknown {
  // Slot 3. Decodes a "METADATA:" answer (`answer`: VT_UI1 array). *status comes in with the
  // status to report for an empty answer and goes out with the phone's status (200 when the
  // entries are valid). *decoded receives the entries as a new VT_UI1 array (empty unless
  // the status is 200). CONN_E_INVALID_ARG for a null or non-byte array, E_POINTER for null
  // outs, CONN_E_BAD_ANSWER for an answer too short for its status.
  virtual HRESULT Decode(SAFEARRAY* answer, LONG* status, SAFEARRAY** decoded) = 0;

 protected:
  ~IMetadataDecoder() = default;
};

ORB_DECLARE_IID(IConmlRequest, IID_IConmlRequest);
ORB_DECLARE_IID(IFolderListingAnswer, IID_IFolderListingAnswer);
ORB_DECLARE_IID(IMetadataDecoder, IID_IMetadataDecoder);
