// orbpim sync: one PIMSynchronize per store, with the client's changes staged in data items,
// a progress bar on a terminal and a summary per store.
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <algorithm>
#include <set>

#include "cancel.h"
#include "versit.h"
#include "client_data.h"
#include "commands.h"
#include "json_output.h"
#include "files.h"
#include "platform/com.h"
#include "sink.h"
#include "store_access.h"

namespace orbclient {
namespace {

// The medium of the synchronisation: the cable, as the simulated phone is attached.
constexpr DWORD kMediumCable = 1;

struct SyncRequest {
  std::vector<std::string> stores;    // words; empty: every supported store
  std::vector<std::string> adds;      // STORE=FILE
  std::vector<std::string> replaces;  // STORE:LUID=FILE
  std::vector<std::string> deletes;   // STORE:LUID
  std::string status;                 // a message status word for the adds and replaces
  bool json = false;
};

struct Change {
  DWORD command;
  std::string luid;  // replace and delete
  std::string file;  // add and replace; for a staged change, the file it was imported from
  std::optional<std::vector<BYTE>> data;  // a staged change's data (else read from `file`)
  int staged = -1;   // its index among the staged changes taken, or -1
  std::string folder;  // add: the folder path it goes into ("" the store's root)
  DWORD status = 0;    // a message's status number (0: none, a replace keeps the current one)
};

// The status numbers of messages, by the word the command line takes.
constexpr std::pair<const char*, DWORD> kMessageStatuses[] = {
    {"sent", 2}, {"unread", 4}, {"read", 5}, {"send", 7}};

// The status number a word names; false for no such word. An empty word names none (0).
bool MessageStatus(const std::string& word, DWORD* status) {
  *status = 0;
  if (word.empty()) return true;
  for (const auto& [name, number] : kMessageStatuses)
    if (word == name) {
      *status = number;
      return true;
    }
  return false;
}

const char* CommandWord(DWORD command) {
  switch (command) {
    case kCommandAdd: return "add";
    case kCommandDelete: return "delete";
    case kCommandReplace: return "replace";
    default: return "other";
  }
}

// Splits "STORE=FILE", "STORE:FOLDER=FILE", "STORE:LUID=FILE" or "STORE:LUID" (a delete, or
// a replace of a message's status alone) into the store and the rest.
bool ParseChange(const std::string& text, DWORD command, DWORD* store, Change* change) {
  std::size_t storeEnd = text.find(':');
  if (command == kCommandAdd) {
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos) return false;
    if (storeEnd == std::string::npos || storeEnd > eq) {
      storeEnd = eq;
    } else {
      change->folder = text.substr(storeEnd + 1, eq - storeEnd - 1);
      if (change->folder.empty()) return false;
    }
  }
  if (storeEnd == std::string::npos) return false;
  const StoreName* name = FindStore(text.substr(0, storeEnd));
  if (name == nullptr) return false;
  *store = name->id;
  change->command = command;
  const std::string rest = text.substr(storeEnd + 1);
  if (command == kCommandAdd) {
    change->file = text.substr(text.find('=') + 1);
  } else if (command == kCommandReplace) {
    // Without a file: only the message's status changes (given with --status).
    const std::size_t eq = rest.find('=');
    if (eq == 0) return false;
    change->luid = rest.substr(0, eq);
    if (eq != std::string::npos) {
      change->file = rest.substr(eq + 1);
      if (change->file.empty()) return false;
    }
  } else {
    change->luid = rest;
  }
  return !(change->file.empty() && command == kCommandAdd) &&
         !(change->luid.empty() && command != kCommandAdd);
}

// One staged change in a data item of the store's handler.
struct StagedItem {
  Change change;
  platform::ComPtr<IOrbPIMDataItem> item;
};

HRESULT Stage(IOrbPIMDataStoreHandler& handler, const Change& change, StagedItem* out) {
  out->change = change;
  platform::Bstr target(platform::Utf8ToUtf16(change.luid));
  platform::ComPtr<IUnknown> unknown;
  HRESULT hr = handler.GetDataItem(change.command, target.get(), unknown.put());
  if (SUCCEEDED(hr)) hr = unknown->QueryInterface(IID_IOrbPIMDataItem, out->item.put_void());
  if (FAILED(hr)) return hr;
  platform::Variant data;
  std::optional<std::vector<BYTE>> bytes = change.data;
  if (!bytes && !change.file.empty()) {
    bytes = ReadFileBytes(change.file);
    if (!bytes) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  if (bytes) {
    if (HRESULT made = platform::MakeByteArrayVariant(*bytes, data); FAILED(made)) return made;
  }
  platform::Bstr folder(platform::Utf8ToUtf16(change.folder));
  return out->item->SetNewData(change.command, folder.get(), change.status, *data.get());
}

// The progress of one store: a bar redrawn in place on a terminal, else a plain line at
// each tenth of the way.
class ProgressBar {
 public:
  ProgressBar(const char* label, bool terminal, bool lines)
      : label_(label), terminal_(terminal), lines_(lines) {}
  void Show(DWORD percent) {
    std::lock_guard lock(mutex_);
    if (percent == shown_) return;
    if (terminal_) {
      shown_ = percent;
      constexpr int kWidth = 30;
      const int filled = static_cast<int>(percent) * kWidth / 100;
      std::fprintf(stdout, "\r%-20s [%.*s%*s] %3u%%", label_, filled,
                   "##############################", kWidth - filled, "",
                   static_cast<unsigned>(percent));
      std::fflush(stdout);
    } else if (lines_ && (shown_ == kNone || percent / 10 != shown_ / 10)) {
      shown_ = percent;
      std::fprintf(stdout, "%s: %u%%\n", label_, static_cast<unsigned>(percent));
      std::fflush(stdout);
    }
  }
  void End() {
    std::lock_guard lock(mutex_);
    if (terminal_ && shown_ != kNone) std::fputc('\n', stdout);
  }

 private:
  static constexpr DWORD kNone = 0xFFFFFFFF;
  const char* label_;
  bool terminal_;
  bool lines_;
  std::mutex mutex_;
  DWORD shown_ = kNone;
};

struct StoreOutcome {
  const StoreName* store;
  HRESULT result;
  std::vector<PhoneChange> phoneChanges;
  struct Sent {
    Change change;
    HRESULT result;
    std::string luid;
    bool held = false;  // not handed to the phone this run: it keeps what it waited with
  };
  std::vector<Sent> sent;
};

enum class Progress { kNone, kLines, kBar };

// The component tells the sink of the client's own changes too, once the phone has done them
// (an addition under the LUID the phone gave it). Those are not the phone's changes: each
// done change takes back one event of its LUID and kind.
void DropOwnEchoes(StoreOutcome* outcome) {
  for (const StoreOutcome::Sent& s : outcome->sent) {
    if (FAILED(s.result)) continue;
    const std::u16string luid = platform::Utf8ToUtf16(s.luid.empty() ? s.change.luid : s.luid);
    auto echoes = [&](const PhoneChange& c) {
      if (c.folder || c.luid != luid) return false;
      const std::string_view kind = c.kind;
      switch (s.change.command) {
        case kCommandAdd: return kind == "added" || kind == "replaced";
        case kCommandReplace: return kind == "replaced";
        case kCommandDelete: return kind == "deleted";
        default: return false;
      }
    };
    auto& changes = outcome->phoneChanges;
    if (auto it = std::find_if(changes.begin(), changes.end(), echoes); it != changes.end())
      changes.erase(it);
  }
}

// `slow`: the store lists everything the phone holds, not only what changed since the last
// synchronisation.
StoreOutcome SyncStore(ClientSession& session, const StoreName& store,
                       const std::vector<Change>& changes, Progress progress, bool slow = false) {
  StoreOutcome outcome{&store, S_OK, {}, {}};
  HRESULT hr = S_OK;
  platform::ComPtr<IOrbPIMDataStoreHandler> handler =
      StoreHandler(session.handler(), store.id, &hr);
  if (!handler) {
    outcome.result = hr;
    return outcome;
  }

  if (slow) {
    if (HRESULT requested = handler->SetSlowSyncRequest(0); FAILED(requested)) {
      outcome.result = requested;
      return outcome;
    }
  }
  ProgressBar bar(store.text, progress == Progress::kBar, progress == Progress::kLines);
  platform::ComPtr<StoreSink> sink(new StoreSink([&bar](DWORD percent) { bar.Show(percent); }, CancelRequested));
  platform::ComPtr<IConnectionPointContainer> container;
  platform::ComPtr<IConnectionPoint> point;
  DWORD cookie = 0;
  // put_void stores its result only when its statement ends.
  HRESULT advised = handler->QueryInterface(IID_IConnectionPointContainer, container.put_void());
  if (SUCCEEDED(advised))
    advised = container->FindConnectionPoint(IID_IOrbPIMDataStoreHandlerNotify, point.put());
  if (SUCCEEDED(advised)) point->Advise(sink.get(), &cookie);

  std::vector<StagedItem> staged(changes.size());
  for (std::size_t i = 0; i < changes.size() && SUCCEEDED(outcome.result); ++i)
    outcome.result = Stage(*handler, changes[i], &staged[i]);

  if (SUCCEEDED(outcome.result)) {
    // "No items" is VT_EMPTY with nothing in its payload either.
    VARIANT none{};
    none.vt = VT_EMPTY;
    platform::Variant items;
    items.Attach(none);
    if (!staged.empty()) {
      SAFEARRAY* array = SafeArrayCreateVector(VT_UNKNOWN, 0, static_cast<ULONG>(staged.size()));
      if (array == nullptr) {
        outcome.result = E_OUTOFMEMORY;
      } else {
        for (LONG i = 0; i < static_cast<LONG>(staged.size()); ++i)
          SafeArrayPutElement(array, &i, static_cast<IUnknown*>(staged[i].item.get()));
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_ARRAY | VT_UNKNOWN;
        v.parray = array;
        items.Attach(v);
      }
    }
    if (SUCCEEDED(outcome.result))
      outcome.result = session.handler().PIMSynchronize(store.id, 0, kMediumCable, cookie,
                                                        items.get());
  }
  bar.End();
  if (point && cookie != 0) point->Unadvise(cookie);
  outcome.phoneChanges = sink->Changes();
  for (StagedItem& s : staged) {
    if (!s.item) continue;
    DWORD executed = 0;
    platform::Bstr luid;
    HRESULT result = s.item->GetCommandResult(&executed, luid.put());
    outcome.sent.push_back({s.change, result, platform::Utf16ToUtf8(luid.str())});
  }
  DropOwnEchoes(&outcome);
  return outcome;
}

// The items of the store's cache whose content is that of `data`, leaving out `taken`.
std::vector<std::u16string> CachedLike(ClientSession& session, const StoreName& store,
                                       const std::vector<BYTE>& data,
                                       const std::set<std::u16string>& taken) {
  std::vector<std::u16string> out;
  HRESULT hr = S_OK;
  platform::ComPtr<IOrbPIMDataStoreHandler> handler =
      StoreHandler(session.handler(), store.id, &hr);
  std::vector<Item> items;
  if (!handler || FAILED(ReadAllItems(*handler, &items))) return out;
  const std::string text = ItemText(data);
  for (const Item& item : items)
    if (taken.count(item.luid) == 0 && SameItemContent(ItemText(item.data), text))
      out.push_back(item.luid);
  return out;
}

// Additions whose answer an earlier run never got: the phone may hold them already, and
// sending one again would make a duplicate. The store has been synchronised slowly without
// them (`outcome`): one whose content the cache now holds more often than when its answer was
// lost is done; the others go to the phone now. Their results join `outcome`.
void SettleUnanswered(ClientSession& session, const StoreName& store,
                      const std::vector<Change>& unanswered,
                      const std::vector<StagedChange>& staged, Progress progress,
                      StoreOutcome* outcome) {
  if (unanswered.empty()) return;
  if (FAILED(outcome->result)) {
    for (const Change& c : unanswered)
      outcome->sent.push_back({c, orbpim::ORB_E_COMMAND_PENDING, "", true});
    return;
  }
  std::set<std::u16string> taken;
  std::vector<Change> again;
  for (const Change& c : unanswered) {
    const std::vector<std::u16string> like =
        CachedLike(session, store, staged[c.staged].data, taken);
    if (like.size() > staged[c.staged].sameBefore) {
      taken.insert(like.back());
      outcome->sent.push_back({c, S_OK, platform::Utf16ToUtf8(like.back())});
    } else {
      again.push_back(c);
    }
  }
  if (again.empty()) return;
  StoreOutcome sent = SyncStore(session, store, again, progress);
  outcome->result = sent.result;
  outcome->phoneChanges.insert(outcome->phoneChanges.end(), sent.phoneChanges.begin(),
                               sent.phoneChanges.end());
  outcome->sent.insert(outcome->sent.end(), sent.sent.begin(), sent.sent.end());
}

// A change that has not reached the phone yet: it stays staged for the next run.
bool StillWaiting(HRESULT result) {
  return result == orbpim::ORB_E_COMMAND_PENDING || result == orbpim::ORB_E_NO_COMMAND_EXECUTED;
}

const char* Ending(HRESULT result) {
  if (result == orbpim::ORB_E_CANCELLED) return "cancelled";
  return SUCCEEDED(result) ? "synchronised" : "failed";
}

std::string SentResult(HRESULT result) {
  if (SUCCEEDED(result)) return "done";
  if (StillWaiting(result)) return "waiting (" + Hex(result) + ")";
  return Hex(result);
}

void PrintOutcome(const StoreOutcome& o) {
  std::map<std::string, int> counts;
  for (const PhoneChange& c : o.phoneChanges) ++counts[c.kind];
  std::printf("%s: %s (%s); the phone %d added, %d replaced, %d deleted, %d moved\n",
              o.store->text, Ending(o.result), Hex(o.result).c_str(), counts["added"],
              counts["replaced"], counts["deleted"], counts["moved"]);
  for (const StoreOutcome::Sent& s : o.sent)
    std::printf("  %s %s: %s%s%s\n", CommandWord(s.change.command),
                s.change.luid.empty() ? s.change.file.c_str() : s.change.luid.c_str(),
                SentResult(s.result).c_str(), s.luid.empty() ? "" : ", LUID ", s.luid.c_str());
}

nlohmann::json OutcomeJson(const StoreOutcome& o) {
  nlohmann::json phone = {{"added", 0}, {"replaced", 0}, {"deleted", 0}, {"moved", 0}};
  for (const PhoneChange& c : o.phoneChanges) phone[c.kind] = phone[c.kind].get<int>() + 1;
  nlohmann::json sent = nlohmann::json::array();
  for (const StoreOutcome::Sent& s : o.sent)
    sent.push_back({{"command", CommandWord(s.change.command)},
                    {"luid", s.luid.empty() ? s.change.luid : s.luid},
                    {"file", s.change.file},
                    {"staged", s.change.staged >= 0},
                    {"result", Hex(s.result)},
                    {"ok", SUCCEEDED(s.result)},
                    {"waiting", StillWaiting(s.result)}});
  return {{"store", o.store->word}, {"result", Hex(o.result)}, {"ok", SUCCEEDED(o.result)},
          {"cancelled", o.result == orbpim::ORB_E_CANCELLED},
          {"phone", phone}, {"sent", sent}};
}

// The staged changes of a request, by store; false (with a message) for one it cannot read.
bool ChangesOf(const SyncRequest& request, std::map<DWORD, std::vector<Change>>* changes) {
  DWORD status = 0;
  if (!MessageStatus(request.status, &status)) {
    std::fprintf(stderr, "orbpim: no message status \"%s\" (read, unread, sent, send)\n",
                 request.status.c_str());
    return false;
  }
  const std::pair<const std::vector<std::string>*, DWORD> lists[] = {
      {&request.adds, kCommandAdd},
      {&request.replaces, kCommandReplace},
      {&request.deletes, kCommandDelete}};
  for (const auto& [list, command] : lists) {
    for (const std::string& text : *list) {
      DWORD store = 0;
      Change change;
      if (!ParseChange(text, command, &store, &change)) {
        std::fprintf(stderr, "orbpim: cannot read the change \"%s\"\n", text.c_str());
        return false;
      }
      if (command != kCommandDelete) change.status = status;
      (*changes)[store].push_back(std::move(change));
    }
  }
  return true;
}

int CheckSyncRequest(const SyncRequest& request) {
  std::map<DWORD, std::vector<Change>> changes;
  if (!ChangesOf(request, &changes)) return kExitUsage;
  for (const std::string& word : request.stores)
    if (StoreOrComplain(word) == nullptr) return kExitUsage;
  return kExitDone;
}

int RunSync(ClientSession& session, const SyncRequest& request) {
  std::map<DWORD, std::vector<Change>> changes;
  if (!ChangesOf(request, &changes)) return kExitUsage;

  DWORD supported = 0;
  if (HRESULT hr = session.handler().PIMGetSupportedDataStores(0, &supported); FAILED(hr))
    return Fail("PIMGetSupportedDataStores", hr);
  std::vector<const StoreName*> stores;
  // The supported set follows the phone's model, not its level, and never holds e-mail,
  // though phones of later levels serve it: a plain run tries e-mail too, and leaves out a
  // store the phone's level does not serve rather than failing on it.
  const bool plainRun = request.stores.empty();
  if (plainRun) {
    for (const StoreName& s : kStores)
      if ((supported & s.id) != 0 && s.id != orbpim::kStoreFilesAndMedia) stores.push_back(&s);
    const StoreName* email = StoreById(orbpim::kStoreEmail);
    if (std::find(stores.begin(), stores.end(), email) == stores.end()) stores.push_back(email);
  } else {
    for (const std::string& word : request.stores) {
      const StoreName* s = StoreOrComplain(word);
      if (s == nullptr) return kExitUsage;
      if (std::find(stores.begin(), stores.end(), s) == stores.end()) stores.push_back(s);
    }
  }
  for (const auto& [store, list] : changes) {
    bool named = false;
    for (const StoreName* s : stores) named = named || s->id == store;
    if (!named) stores.push_back(StoreById(store));
  }

  // What `import` staged for these stores goes with this run.
  const std::filesystem::path device = DeviceFolder(session.deviceId());
  StagedQueue queue(device);
  std::vector<std::string> words;
  for (const StoreName* s : stores) words.push_back(s->word);
  std::vector<StagedChange> staged = queue.Claim(words);
  for (std::size_t i = 0; i < staged.size(); ++i) {
    const StoreName* s = FindStore(staged[i].store);
    if (s == nullptr) continue;  // Claim gives only the stores asked for
    changes[s->id].push_back(
        {staged[i].command, staged[i].luid, staged[i].source, staged[i].data, static_cast<int>(i), {}});
  }

  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  const Progress progress = request.json ? Progress::kNone
                            : terminal   ? Progress::kBar
                                         : Progress::kLines;
  int status = kExitDone;
  std::vector<bool> settled(staged.size(), false);  // sent with a final result
  nlohmann::json all = nlohmann::json::array();
  for (const StoreName* store : stores) {
    if (CancelRequested()) {
      status = kExitCancelled;
      break;
    }
    std::vector<Change> now;
    std::vector<Change> unanswered;
    for (const Change& c : changes[store->id]) {
      const bool lost = c.staged >= 0 && c.command == kCommandAdd && staged[c.staged].unanswered;
      (lost ? unanswered : now).push_back(c);
    }
    if (plainRun && changes[store->id].empty()) {
      // The component makes no handler for a store the phone's level rules out (and answers
      // that with the code of any handler it could not make).
      HRESULT made = S_OK;
      if (!StoreHandler(session.handler(), store->id, &made)) {
        if (!request.json)
          std::printf("%s: not served by this phone (%s)\n", store->text, Hex(made).c_str());
        continue;
      }
    }
    // A phone does not list the changes it believes the PC made itself: only a slow
    // synchronisation shows what it did with an addition whose answer was lost.
    StoreOutcome outcome = SyncStore(session, *store, now, progress, !unanswered.empty());
    SettleUnanswered(session, *store, unanswered, staged, progress, &outcome);
    std::string why;
    if (!RecordLastSync(device, store->word, outcome.result, &why))
      std::fprintf(stderr, "orbpim: recording the synchronisation failed: %s\n", why.c_str());
    for (const StoreOutcome::Sent& s : outcome.sent) {
      if (s.change.staged < 0) continue;
      if (!StillWaiting(s.result)) {
        settled[s.change.staged] = true;
      } else if (s.result == orbpim::ORB_E_COMMAND_PENDING && s.change.command == kCommandAdd &&
                 !s.held) {
        // Sent without an answer: remember how often the cache holds its content without it.
        StagedChange& lost = staged[s.change.staged];
        lost.unanswered = true;
        lost.sameBefore = CachedLike(session, *store, lost.data, {}).size();
      }
    }
    if (outcome.result == orbpim::ORB_E_CANCELLED || CancelRequested()) {
      status = kExitCancelled;
    } else if (FAILED(outcome.result) && status == kExitDone) {
      status = kExitFailed;
    }
    if (request.json) {
      all.push_back(OutcomeJson(outcome));
    } else {
      PrintOutcome(outcome);
    }
    if (status == kExitCancelled) break;
  }
  std::vector<StagedChange> waiting;
  for (std::size_t i = 0; i < staged.size(); ++i)
    if (!settled[i]) waiting.push_back(staged[i]);
  queue.Settle(waiting);
  if (!waiting.empty() && !request.json)
    std::printf("%zu staged changes wait for the next synchronisation\n", waiting.size());
  if (request.json)
    PrintJson(nlohmann::json{{"device", platform::Utf16ToUtf8(session.deviceId())},
                                       {"cancelled", status == kExitCancelled},
                                       {"waiting", waiting.size()},
                                       {"stores", all}});
  if (status == kExitCancelled && !request.json) std::printf("cancelled\n");
  return status;
}

}  // namespace

void AddSyncCommand(CommandTable& table) {
  auto request = std::make_shared<SyncRequest>();
  Command& c = table.Add("sync", "synchronise stores with the phone");
  c.app->footer(
      "Without stores: every supported store but files, and e-mail, each where the phone "
      "serves it (the others are left out). Sends the changes `import` staged and those given with --add, --replace and "
      "--delete (LUIDs from `orbpim list`). "
      "Ctrl-C cancels: staged changes not yet sent wait for the next sync (those given with "
      "--add, --replace and --delete are not kept), and the exit code is 4.");
  c.app->add_option("stores", request->stores, "stores to synchronise (default: all supported)");
  c.app->add_option("--add", request->adds, "STORE[:FOLDER]=FILE: add the file's item to the store (into "
                    "a folder path `orbpim list` shows)");
  c.app->add_option("--replace", request->replaces,
                    "STORE:LUID[=FILE]: replace an item (without a file: a message's status, "
                    "given with --status)");
  c.app->add_option("--delete", request->deletes, "STORE:LUID: delete an item");
  c.app->add_option("--status", request->status,
                    "read, unread, sent or send: the status of the messages given with --add "
                    "and --replace (an added message needs one its folder allows)");
  c.app->add_flag("--json", request->json, "print the summary as JSON");
  c.quiet = [request] { return request->json; };
  c.check = [request] {
    // From here on Ctrl-C cancels: a press while the phone is reached ends the run before
    // its first store.
    CancelOnInterrupt();
    return CheckSyncRequest(*request);
  };
  c.run = [request](ClientSession& session) { return RunSync(session, *request); };
}

}  // namespace orbclient
