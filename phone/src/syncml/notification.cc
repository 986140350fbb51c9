#include "notification.h"

// The SDK's header declares a global "byte" that meets std::byte through its own "using
// namespace std"; the standard headers it needs come first, and its "byte" gets a name of
// its own.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>
#define byte orb_san_byte
#include <synthesis/san.h>
#undef byte

namespace phone::syncml {

bool ReadNotification(std::span<const BYTE> package, const std::string& password,
                      const std::string& nonce, Notification* out) {
  if (package.empty()) return false;
  std::vector<BYTE> copy(package.begin(), package.end());
  sysync::SanPackage san;
  if (san.PassSan(copy.data(), copy.size(), 2) != 0 || san.GetHeader() != 0) return false;
  // The digest hashes "server-id:password" even for an empty password; the SDK's own
  // two-text form leaves the colon out then, so the phone builds that text itself.
  const std::string secret = san.B64_H(san.fServerID + ":" + password);
  if (san.CreateDigest(secret.c_str(), nonce.c_str(), copy.data(), copy.size()) != 0 ||
      !san.DigestOK(copy.data()))
    return false;
  Notification n;
  n.serverId = san.fServerID;
  for (int i = 1; i <= san.fNSync; ++i) {
    int syncType = 0;
    sysync::uInt32 contentType = 0;
    std::string uri;
    if (san.GetNthSync(i, syncType, contentType, uri) != 0) return false;
    n.syncs.push_back({uri, syncType < 200 ? syncType + 200 : syncType});
  }
  *out = std::move(n);
  return true;
}

}  // namespace phone::syncml
