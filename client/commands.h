// The client's commands, each on a connected session.
#pragma once

#include <string>
#include <vector>

#include "session.h"

namespace orbclient {

// Prints the stores the phone supports and what a handler request gives for each.
int RunStatus(ClientSession& session);

struct SyncRequest {
  std::vector<std::string> stores;    // words; empty: every supported store
  std::vector<std::string> adds;      // STORE=FILE
  std::vector<std::string> replaces;  // STORE:LUID=FILE
  std::vector<std::string> deletes;   // STORE:LUID
  bool json = false;
};
// kExitUsage, with a message, when the request names a store that does not exist or a change
// it cannot read; kExitDone otherwise. Needs no session.
int CheckSyncRequest(const SyncRequest& request);
// Synchronises the stores, staging the client changes; prints a summary per store.
int RunSync(ClientSession& session, const SyncRequest& request);

// kExitUsage, with a message, when `store` names no store.
int CheckStoreName(const std::string& store);
// The cached folders and items of one store.
int RunList(ClientSession& session, const std::string& store, bool json);
// One item's data, byte for byte, to standard output.
int RunShow(ClientSession& session, const std::string& store, const std::string& luid);

}  // namespace orbclient
