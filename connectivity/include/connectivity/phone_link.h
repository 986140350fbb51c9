// A phone as the connectivity layer sees it: the one interface through which the layer asks
// a phone for its values and carries the session's commands to it. The simulated phone
// implements it in process (phone/sim_phone.h); RemotePhoneLink (remote_phone_link.h)
// implements it for a phone in another process, over the framing of docs/phone-protocol.md.
// Any other phone implementation plugs in here without touching the layer or the component.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "connectivity/layer_codes.h"
#include "platform/types.h"

#define ORB_CONN_API __attribute__((visibility("default")))

namespace connectivity {

struct PhoneIdentity {
  std::u16string deviceId;
  std::u16string model;
  std::u16string manufacturer;
  std::u16string softwareVersion;
};

// The capability questions of the device capability service (connectivity/capability.h).
enum class QueryKind : std::uint8_t {
  // name = value name, subName = its sub-name or none; one value.
  DeviceValue = 1,
  // name = key; one value.
  DeviceKeyValue = 2,
  // name = object; element, attribute, attributeValue, field select the entries (see
  // IDeviceCapabilityQuery::QueryDeviceValues); any number of values.
  DeviceValues = 3,
  // name = value name of the phone's model; one value.
  ModelValue = 4,
};

struct CapabilityQuery {
  QueryKind kind = QueryKind::DeviceValue;
  std::u16string name;
  std::optional<std::u16string> subName;
  std::optional<std::u16string> element;
  std::optional<std::u16string> attribute;
  std::optional<std::u16string> attributeValue;
  std::optional<std::u16string> field;
};

// One session command as the phone receives it.
struct ORB_CONN_API PhoneRequest {
  std::uint32_t commandId = 0;  // the layer's number of the command, for Cancel
  DWORD operation = 0;          // the operation code (connectivity/layer_codes.h)
  DWORD flags = 0;
  DWORD timeoutMs = 0;          // the phone must have answered by then
  std::u16string target;        // phone folder of a ConML command; empty when none
  std::u16string contentType;   // empty when none was set
  std::vector<BYTE> name;       // the request object's name, its bytes as set
  std::vector<BYTE> body;

  // The name read as UTF-16 text (file requests); an odd last byte is dropped.
  std::u16string NameText() const;
};

struct PhoneAnswer {
  HRESULT code = S_OK;          // a failure: the layer code the command fails with
  std::vector<BYTE> bytes;      // the answer (a partial read: the bytes to stream)
  DWORD pieceSize = 0;          // partial reads: bytes per event-7 piece; 0 = the default
};

inline constexpr DWORD kDefaultPieceSize = 8192;

// Called once when the link to the phone is lost (the phone went away, a fault dropped it,
// the socket closed). May be called on any thread, also inside Execute; it must not block.
using LinkLostHandler = std::function<void()>;

// Thread-safety: every method may be called from any thread. The layer runs at most one
// Execute at a time per link; Cancel, Query, OpenSession and EndSession may come while it
// runs.
class ORB_CONN_API PhoneLink {
 public:
  virtual ~PhoneLink();

  // Who the phone is. Fixed for the life of the link.
  virtual PhoneIdentity Identity() const = 0;
  // Makes the link usable and names the handler of its loss; the layer calls it when the
  // phone is attached. CONN_E_DISCONNECTED when the link cannot be used (a remote link
  // whose socket closed).
  virtual HRESULT Start(LinkLostHandler onLost) = 0;
  // Ends the use of the link: later calls fail with CONN_E_DISCONNECTED and a running
  // Execute returns. Blocks until the link's own threads have ended. The loss handler is
  // not called for it.
  virtual void Close() = 0;

  // Answers a capability question. S_OK with the values, CONN_E_NO_VALUE when the phone has
  // no such value, CONN_E_DISCONNECTED, CONN_E_TIMEOUT (remote phones: kQueryTimeoutMs).
  // A phone that leaves a query, open or end of session unanswered that long is taken for
  // gone: the link is lost (the loss handler runs) and later calls fail at once.
  virtual HRESULT Query(const CapabilityQuery& query, std::vector<std::u16string>* values) = 0;
  // Starts and ends a device session. OpenSession gives S_OK, S_FALSE (keep the connection
  // open) or a failure code.
  virtual HRESULT OpenSession(DWORD mediaCode, DWORD connectFlags) = 0;
  virtual HRESULT EndSession() = 0;
  // Runs one command and returns the phone's answer. Blocks until the phone answers, the
  // command is cancelled (code CONN_E_ABORTED), its time-out passes (CONN_E_TIMEOUT) or the
  // link is lost (CONN_E_DISCONNECTED).
  virtual PhoneAnswer Execute(const PhoneRequest& request) = 0;
  // Cancels the command of that number if it still runs; otherwise does nothing.
  virtual void Cancel(std::uint32_t commandId) = 0;
};

}  // namespace connectivity
