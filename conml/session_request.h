// The requests of one ConML sync session: the one request object a run reuses, prepared for
// each command, file transfer or capability request and sent through the transport.
#pragma once

#include <span>
#include <string_view>

#include "access/conml_transport.h"
#include "conml/cmd_notify.h"
#include "conml/conml_handler.h"
#include "conml/sync_wire.h"
#include "connectivity/conml_request.h"
#include "platform/owners.h"
#include "platform/types.h"

namespace orbpim::conmlsession {

// Every request goes to kConnMLRequestFolder, except a batch file that could not be put there.
inline constexpr char16_t kMemoryCardFolder[] = u"E:";

inline constexpr DWORD kRequestTimeoutMs = 300000;
inline constexpr DWORD kResetChangeInfoTimeoutMs = 600000;


class SessionRequests {
 public:
  // All lent for the run; `request` is the session's request object, made here when null.
  SessionRequests(ConnMLPackageNotify& transport, ConnMLCmdNotify& store,
                  const ConnMLSessionObjects& objects, platform::ComPtr<IUnknown>& request)
      : transport_(transport), transfer_(store), objects_(objects), request_(request) {}

  // A command (its name bytes, conml/sync_wire.h) whose answer is read into *answer, or not
  // read when `answer` is null. `remainder` goes before the answer ("SYNC: GetRestOfData").
  HRESULT Command(std::span<const BYTE> name, conmlwire::AnswerBlock* answer,
                  DWORD timeoutMs = kRequestTimeoutMs, std::span<const BYTE> remainder = {});
  // A command without answer whose body is `body` (bytes, copied) or `stream` (`size` bytes).
  HRESULT CommandWithBody(std::span<const BYTE> name, std::span<const BYTE> body);
  HRESULT CommandWithStream(std::span<const BYTE> name, IStream* stream, DWORD size);
  // A file `fileName` with the `size` bytes of `stream` into `folder`.
  HRESULT SendFile(std::u16string_view folder, std::u16string_view fileName, IStream* stream,
                   DWORD size);
  // The capability request; on success *answer is the phone's capability answer.
  HRESULT Capability(platform::Variant* answer);

  // Whether the last request failed before it was sent (the request object could not be
  // made or filled).
  bool PrepareFailed() const { return prepareFailed_; }

 private:
  enum class Kind { kFile = 0, kCommand = 1, kCapability = 2 };
  // The request object, reset and filled; raises the preparation's codes.
  platform::ComPtr<IConmlRequest> Prepare(Kind kind, BSTR name, const VARIANT* body, DWORD size);
  HRESULT Send(LPCOLESTR target, IConmlRequest& request, DWORD operation, DWORD timeoutMs,
               conmlwire::AnswerBlock* answer, std::span<const BYTE> remainder);

  ConnMLPackageNotify& transport_;
  ConnMLCmdTransfer transfer_;
  const ConnMLSessionObjects& objects_;
  platform::ComPtr<IUnknown>& request_;
  bool prepareFailed_ = false;
};

}  // namespace orbpim::conmlsession
