// What a simulated phone's SyncML side is: the protocol version it speaks, its encoding and
// message size, the stores it offers over SyncML, and the item failures it answers. Read
// from the "syncml" entry of a profile (phone/profiles/README.md).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace phone {

struct SyncMLStoreSettings {
  std::string name;         // the phone's own URI of the store ("Contacts")
  std::string remote;       // the PC's URI of the store; empty: the same as `name`
  std::string mimeType;     // "text/x-vcard"
  std::string mimeVersion;  // "2.1"
  // The device store name of the phone's store it serves ("C:Contacts.cdb").
  std::u16string store;
  // The store keeps folders (SMS, bookmarks): the phone's own SyncML engine serves it, with
  // parents and folder items (docs/syncml-protocol.md), instead of the flat libsynthesis one.
  bool folders = false;
};

// One item the phone refuses: the status its plugin answers for a matching change.
struct SyncMLItemFailure {
  enum class On { kAdd, kReplace, kDelete, kAny };
  std::string store;        // the store's `name`
  On on = On::kAny;
  std::string luid;         // the phone's id of the item; empty: any item
  std::string contains;     // bytes the item's data must contain; empty: any data
  std::uint32_t status = 0; // 404, 410, 413, 416, 420, 500
};

struct SyncMLSettings {
  bool present = false;     // the profile has a "syncml" entry
  std::string version = "1.2";  // "1.0", "1.1", "1.2"
  bool wbxml = true;
  std::uint32_t maxMsgSize = 20000;
  std::uint32_t maxObjSize = 4000000;
  // The phone's secret for the PC's server-alerted notification, and its nonce: the
  // notification's digest must be the one they give.
  std::string notificationPassword;
  std::string notificationNonce;
  std::vector<SyncMLStoreSettings> stores;
  std::vector<SyncMLItemFailure> failures;
};

// Reads the "syncml" entry (its JSON text). S_OK; E_INVALIDARG with a message in *error
// (may be null).
HRESULT ParseSyncMLSettings(std::string_view json, SyncMLSettings* out, std::string* error);

}  // namespace phone
