// The PC's server-alerted notification as the phone reads it (the SDK's SanPackage).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/types.h"

namespace phone::syncml {

struct NotificationEntry {
  std::string uri;  // the store's URI on the server
  int syncType = 0; // the alert code: 206 two-way ... 210 refresh from server
};

struct Notification {
  std::string serverId;
  std::vector<NotificationEntry> syncs;  // none: every store
};

// Reads an OMA DS 1.2 notification and checks its digest against the phone's password and
// nonce for the server it names. False for a package that is no notification, or whose
// digest differs.
bool ReadNotification(std::span<const BYTE> package, const std::string& password,
                      const std::string& nonce, Notification* out);

}  // namespace phone::syncml
