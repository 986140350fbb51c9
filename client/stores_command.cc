// orbpim stores: the stores the phone supports, what the cache holds of each and how its last
// synchronisation ended; and the run without a subcommand, which shows each store's handler.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "client_data.h"
#include "commands.h"
#include "json_output.h"
#include "store_access.h"

namespace orbclient {
namespace {

// One row of the listing. RunStores fills the rows for all supported stores before it prints, so
// the JSON and the table show the same values.
struct StoreState {
  const StoreName* store;
  // Covers both steps of StoreHandler: a handler that was given but lacks the data store interface
  // leaves its failure code here too.
  HRESULT handler;      // the handler request's result
  long items = -1;      // cached items; -1 when they could not be listed
  // Stays 0 when there is no handler or the folders cannot be listed, so 0 does not prove that the
  // store has none.
  long folders = 0;
  std::optional<LastSync> last;
};

// A store whose handler or items fail still gets its row, and the exit code stays kExitDone; only
// a failed query of the supported stores ends the command.
int RunStores(ClientSession& session, bool json) {
  DWORD supported = 0;
  if (HRESULT hr = session.handler().PIMGetSupportedDataStores(0, &supported); FAILED(hr))
    return Fail("PIMGetSupportedDataStores", hr);
  // Keyed by the store's command-line word, the same word RunSync passes to RecordLastSync.
  const std::map<std::string, LastSync> last = ReadLastSyncs(DeviceFolder(session.deviceId()));
  std::vector<StoreState> states;
  for (const StoreName& store : kStores) {
    if ((supported & store.id) == 0) continue;
    StoreState state{&store, S_OK, -1, 0, std::nullopt};
    platform::ComPtr<IOrbPIMDataStoreHandler> handler =
        StoreHandler(session.handler(), store.id, &state.handler);
    if (handler) {
      std::vector<std::u16string> luids;
      // ItemLuids turns "no records" into an empty list, so an empty store counts 0 items, while a
      // real failure keeps -1.
      if (SUCCEEDED(ItemLuids(*handler, &luids))) state.items = static_cast<long>(luids.size());
      state.folders = static_cast<long>(FolderList(*handler).size());
    }
    // Looked up outside the handler check, so a store without a handler still shows how its last
    // synchronisation ended.
    if (auto found = last.find(store.word); found != last.end()) state.last = found->second;
    states.push_back(state);
  }
  if (json) {
    nlohmann::json list = nlohmann::json::array();
    for (const StoreState& s : states) {
      // Stays null for a store with no recorded synchronisation, so the "lastSync" key is present
      // in each entry.
      nlohmann::json lastSync = nullptr;
      if (s.last) lastSync = {{"time", s.last->time}, {"result", s.last->result}, {"ok", s.last->ok}};
      list.push_back({{"store", s.store->word},
                      {"id", s.store->id},
                      {"handler", Hex(s.handler)},
                      {"items", s.items >= 0 ? nlohmann::json(s.items) : nlohmann::json(nullptr)},
                      {"folders", s.folders},
                      {"lastSync", lastSync}});
    }
    PrintJson(nlohmann::json{{"device", platform::Utf16ToUtf8(session.deviceId())},
                                       {"stores", list}});
    return kExitDone;
  }
  std::printf("%-10s %7s %7s  %s\n", "store", "items", "folders", "last synchronisation");
  for (const StoreState& s : states) {
    // Made a string because the column also has to hold "-": 12 items print as "12", -1 prints as
    // "-".
    const std::string items = s.items >= 0 ? std::to_string(s.items) : "-";
    const std::string last =
        s.last ? s.last->time + " " + (s.last->ok ? "done" : "failed") + " (" + s.last->result + ")"
               : "never";
    std::printf("%-10s %7s %7ld  %s\n", s.store->word, items.c_str(), s.folders, last.c_str());
  }
  return kExitDone;
}

}  // namespace

int RunStatus(ClientSession& session) {
  DWORD stores = 0;
  if (HRESULT hr = session.handler().PIMGetSupportedDataStores(0, &stores); FAILED(hr))
    return Fail("PIMGetSupportedDataStores", hr);
  std::printf("supported data stores: 0x%X\n", static_cast<unsigned>(stores));
  for (const StoreName& store : kStores) {
    if ((stores & store.id) == 0) continue;
    HRESULT hr = S_OK;
    platform::ComPtr<IOrbPIMDataStoreHandler> handler =
        StoreHandler(session.handler(), store.id, &hr);
    // The word first: it is what the other commands take ("sms", not "text messages").
    const std::string name = std::string(store.word) == store.text
                                 ? std::string(store.word)
                                 : std::string(store.word) + " (" + store.text + ")";
    if (handler) {
      std::printf("  0x%05X %s: handler ready\n", static_cast<unsigned>(store.id), name.c_str());
    } else {
      std::printf("  0x%05X %s: no handler (%s)\n", static_cast<unsigned>(store.id),
                  name.c_str(), Hex(hr).c_str());
    }
  }
  return kExitDone;
}

void AddStoresCommand(CommandTable& table) {
  // Shared because the parser writes the flag after this function has returned; the lambdas'
  // copies keep it alive until then.
  auto json = std::make_shared<bool>(false);
  Command& c = table.Add("stores", "the stores the phone supports: cached items and folders, "
                                   "and each one's last synchronisation");
  c.app->add_flag("--json", *json, "print the stores as JSON");
  // Reads the flag when called, since it has no parsed value yet at this point.
  c.quiet = [json] { return *json; };
  c.run = [json](ClientSession& session) { return RunStores(session, *json); };
}

}  // namespace orbclient
