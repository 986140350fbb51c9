// The OMA DS 1.2 server-alerted notification package ("application/vnd.syncml.ds.notification"),
// which a SyncML 1.2 server sends to make the phone open a client session.
//
// Layout (bits, most significant first, big-endian across bytes):
//   digest              128   MD5, see below
//   version              10   12 for 1.2
//   ui-mode               2   UiMode
//   initiator             1   Initiator
//   future use           27   0
//   session id           16
//   server id length      8   then that many bytes of server identifier
//   number of syncs       4   then 4 bits future use, then per sync:
//     sync type           4   alert code - 200 (206 two-way ... 210 refresh from server)
//     future use          4   0
//     content type       24   the MIME type's registered number, 0 for any
//     server URI length   8   then that many bytes: the store's URI on the server
//   vendor specific           the rest
// digest = H(B64(H(server-identifier ":" password)) ":" nonce ":" B64(H(notification)))
// where H is MD5, B64 base64, and notification everything after the digest.
//
// Pure functions; none throws.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace syncengine::syncml {

inline constexpr char kNotificationContentType[] = "application/vnd.syncml.ds.notification";
inline constexpr std::uint16_t kNotificationVersion12 = 12;

enum class UiMode : std::uint8_t {
  kNotSpecified = 0,
  kBackground = 1,
  kInformative = 2,
  kUserInteraction = 3,
};
enum class Initiator : std::uint8_t { kUser = 0, kServer = 1 };

struct NotificationSync {
  std::uint32_t alertCode = 206;    // 200..215 fit; 206 to 210 are the defined ones
  std::uint32_t contentType = 0;    // below 2^24
  std::string serverUri;            // at most 255 bytes
  friend bool operator==(const NotificationSync&, const NotificationSync&) = default;
};

struct Notification {
  std::uint16_t version = kNotificationVersion12;  // below 1024
  UiMode uiMode = UiMode::kNotSpecified;
  Initiator initiator = Initiator::kServer;
  std::uint16_t sessionId = 0;
  std::string serverId;                   // at most 255 bytes
  std::vector<NotificationSync> syncs;    // at most 15; none: every store
  std::vector<std::uint8_t> vendorSpecific;
  friend bool operator==(const Notification&, const Notification&) = default;
};

// The package with its digest over `password` and `nonce` (the nonce the phone expects,
// empty when it has none). Returns S_OK and fills `out`, or E_INVALIDARG (a field beyond
// its width) or E_OUTOFMEMORY with `out` empty.
HRESULT EncodeNotification(const Notification& notification, std::string_view password,
                           std::string_view nonce, std::vector<std::uint8_t>& out);

// Reads a package; `digest` receives its digest field. S_OK, or SYNCML_E_NOTIFICATION (too
// short, a length past the end, a version other than 1.2) with `out` reset.
HRESULT DecodeNotification(std::span<const std::uint8_t> bytes, Notification& out,
                           std::array<std::uint8_t, 16>& digest);

// S_OK when the package's digest is the one `password` and `nonce` give;
// SYNCML_E_NOTIFICATION_DIGEST when not, SYNCML_E_NOTIFICATION when it is too short.
HRESULT CheckNotificationDigest(std::span<const std::uint8_t> bytes, std::string_view serverId,
                                std::string_view password, std::string_view nonce);

}  // namespace syncengine::syncml
