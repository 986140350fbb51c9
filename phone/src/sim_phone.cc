/*
 * Answers capability queries, commands and control messages as one simulated phone, from a loaded
 * profile and the stores built from it. A command passes through Execute: it is recorded and
 * marked as running, a fault rule may delay, fail or drop it, otherwise the handlers are asked in
 * turn, and changed stores are then saved. The mutex lock_ guards the connection state and the
 * sets of running and cancelled commands, and changed_ wakes the waits in Delay when that state
 * changes. Start has to come before queries, sessions and commands, which are otherwise answered
 * as disconnected; Control works without it. Nothing is written to disk until KeepStateIn has set
 * a directory.
 */
#include "phone/sim_phone.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "files/file_control.h"
#include "json_read.h"
#include "platform/clock.h"

namespace phone {

using connectivity::CapabilityQuery;
using connectivity::PhoneAnswer;
using connectivity::PhoneRequest;
using connectivity::QueryKind;

namespace {

// Leaves values untouched when the key is missing, so a caller must look at the code before it
// reads them.
HRESULT One(const TextMap& map, std::u16string_view key, std::vector<std::u16string>* values) {
  auto it = map.find(key);
  if (it == map.end()) return connectivity::CONN_E_NO_VALUE;
  *values = {it->second};
  return S_OK;
}

// Identity fields win over the profile's deviceValues map. A query for SW with sub-name Version is
// answered from the identity; any other name A with sub-name B is looked up under the joined key
// "A/B".
HRESULT DeviceValue(const Profile& p, const CapabilityQuery& q,
                    std::vector<std::u16string>* values) {
  const auto& id = p.identity;
  const std::u16string* fixed = nullptr;
  if (!q.subName && q.name == u"Manufacturer") fixed = &id.manufacturer;
  if (!q.subName && q.name == u"Model") fixed = &id.model;
  if (q.subName && q.name == u"SW" && *q.subName == u"Version") fixed = &id.softwareVersion;
  if (fixed != nullptr) {
    *values = {*fixed};
    return S_OK;
  }
  return One(p.deviceValues, q.subName ? q.name + u"/" + *q.subName : q.name, values);
}

bool Contains(const ValueList& list, std::u16string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The values an element query selects: entries of the element whose attribute has the
// given value (every entry that has the attribute when no value is given), and of each
// entry the field's values (the attribute's own without a field).
HRESULT DeviceValues(const Profile& p, const CapabilityQuery& q,
                     std::vector<std::u16string>* values) {
  auto object = p.objects.find(q.name);
  if (object == p.objects.end()) return connectivity::CONN_E_NO_VALUE;
  std::vector<std::u16string> found;
  // Without an element the query reads a field of the object itself, so it has to name one.
  if (!q.element) {
    if (!q.field) return connectivity::CONN_E_NO_VALUE;
    auto field = object->second.fields.find(*q.field);
    if (field != object->second.fields.end()) found = field->second;
  } else {
    auto element = object->second.elements.find(*q.element);
    if (element == object->second.elements.end()) return connectivity::CONN_E_NO_VALUE;
    // With entries {Type: a, Size: 1 and 2} and {Type: b, Size: 3}, attribute Type with value a
    // and field Size gives 1, 2. Without the value it gives 1, 2, 3, and without the field as well
    // it gives a, b.
    for (const auto& entry : element->second) {
      if (q.attribute) {
        auto attr = entry.attributes.find(*q.attribute);
        if (attr == entry.attributes.end()) continue;
        if (q.attributeValue && !Contains(attr->second, *q.attributeValue)) continue;
      }
      // The field goes before the attribute. With neither there is nothing to take, and the query
      // ends as having no value.
      const std::u16string* take = q.field ? &*q.field : q.attribute ? &*q.attribute : nullptr;
      if (take == nullptr) continue;
      auto values = entry.attributes.find(*take);
      if (values != entry.attributes.end())
        found.insert(found.end(), values->second.begin(), values->second.end());
    }
  }
  // Entries may match and still lack the wanted field; that is reported like a missing object, so
  // success always comes with at least one value.
  if (found.empty()) return connectivity::CONN_E_NO_VALUE;
  *values = std::move(found);
  return S_OK;
}

}  // namespace

// The stores are built from profile_ because the parameter has been moved from by then. This
// relies on profile_ being declared before stores_ in the class, as members are initialised in
// that order.
SimPhone::SimPhone(Profile profile)
    : profile_(std::move(profile)),
      stores_(std::make_unique<PhoneStores>(profile_.stores, profile_.drives)),
      handlers_(DefaultHandlers()) {
  for (const auto& rule : profile_.faults) faults_.Add(rule);
  stores_->Files().SetMalformedListings(profile_.files.malformedListings);
}

// Sets *out only when the profile loads; on failure the caller's pointer keeps its value.
HRESULT SimPhone::FromFile(const std::string& path, std::shared_ptr<SimPhone>* out,
                           std::string* error) {
  Profile profile;
  HRESULT hr = LoadProfile(path, &profile, error);
  if (FAILED(hr)) return hr;
  *out = std::make_shared<SimPhone>(std::move(profile));
  return S_OK;
}

// A new handler goes to the front, so it is asked before the default ones and before those added
// earlier. A command already in Dispatch works on its own copy of the list and does not see it.
void SimPhone::AddHandler(std::shared_ptr<RequestHandler> handler) {
  std::lock_guard<std::mutex> hold(lock_);
  handlers_.insert(handlers_.begin(), std::move(handler));
}

// Returns a copy, so the caller can read it while further commands arrive. It includes commands
// that a fault delayed, failed or dropped.
std::vector<PhoneRequest> SimPhone::ReceivedCommands() {
  std::lock_guard<std::mutex> hold(lock_);
  return received_;
}

// Counts queries that reached a usable phone, whether or not a fault or a missing value made them
// fail.
std::uint64_t SimPhone::QueryCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return queries_;
}

connectivity::PhoneIdentity SimPhone::Identity() const { return profile_.identity; }

// Also brings a phone back after Close or Drop, with the new handler in place of the old one.
HRESULT SimPhone::Start(connectivity::LinkLostHandler onLost) {
  std::lock_guard<std::mutex> hold(lock_);
  started_ = true;
  closed_ = false;
  onLost_ = std::move(onLost);
  return S_OK;
}

// Forgets the handler without calling it: a link the caller closes itself is not reported as lost.
// The notification ends waits in Delay, which then return the disconnected code.
void SimPhone::Close() {
  std::lock_guard<std::mutex> hold(lock_);
  closed_ = true;
  onLost_ = nullptr;
  changed_.notify_all();
}

// Takes lock_ itself, so it must not be called with that lock held: the mutex is not recursive.
HRESULT SimPhone::Usable() {
  std::lock_guard<std::mutex> hold(lock_);
  return started_ && !closed_ ? S_OK : connectivity::CONN_E_DISCONNECTED;
}

// Ends the connection from the phone's side and reports it at most once per Start, since a phone
// that is already closed returns early.
void SimPhone::Drop() {
  connectivity::LinkLostHandler onLost;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return;
    closed_ = true;
    onLost = std::move(onLost_);
    changed_.notify_all();
  }
  // Called after the lock is released, so the handler may call back into the phone, for instance
  // Close, without a deadlock.
  if (onLost) onLost();
}

HRESULT SimPhone::Query(const CapabilityQuery& query, std::vector<std::u16string>* values) {
  if (values == nullptr) return E_POINTER;
  HRESULT hr = Usable();
  if (FAILED(hr)) return hr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    ++queries_;
  }
  hr = ShowFault(faults_.OnQuery());
  if (FAILED(hr)) return hr;
  // Copying the values can throw; the exception is turned into a code here and does not reach the
  // caller.
  try {
    switch (query.kind) {
      case QueryKind::DeviceValue:
        return DeviceValue(profile_, query, values);
      case QueryKind::DeviceKeyValue:
        return One(profile_.keyValues, query.name, values);
      case QueryKind::ModelValue:
        return One(profile_.modelValues, query.name, values);
      case QueryKind::DeviceValues:
        return DeviceValues(profile_, query, values);
    }
  } catch (...) {
    return connectivity::CONN_E_OUT_OF_MEMORY;
  }
  // Reached only when the kind is none of the listed enumerators.
  return connectivity::CONN_E_INVALID_ARG;
}

HRESULT SimPhone::OpenSession(DWORD, DWORD) {
  HRESULT hr = Usable();
  if (FAILED(hr)) return hr;
  hr = ShowFault(faults_.OnOpen());
  if (FAILED(hr)) return hr;
  // S_FALSE is a success code too, so a caller that tests only with FAILED sees an open session in
  // both cases.
  return profile_.keepConnection ? S_FALSE : S_OK;
}

// Applies a fault in the order delay, drop, fail, so a rule with a delay and a drop waits first
// and then loses the link. The wait uses command id 0, which Cancel cannot end; only closing the
// phone cuts it short.
HRESULT SimPhone::ShowFault(const FaultAction& fault) {
  if (fault.delayMs != 0) {
    const HRESULT hr = Delay(0, fault.delayMs);
    if (FAILED(hr)) return hr;
  }
  if (fault.drop) {
    Drop();
    return connectivity::CONN_E_DISCONNECTED;
  }
  return fault.fail.value_or(S_OK);
}

HRESULT SimPhone::EndSession() { return Usable(); }

// Waits until the time is up, the phone closes or the command is cancelled. The wait releases
// lock_, which is what lets Close, Drop and Cancel get in. When both a close and a cancel have
// happened, the close decides the code.
HRESULT SimPhone::Delay(std::uint32_t commandId, DWORD ms) {
  std::unique_lock<std::mutex> hold(lock_);
  const auto stopped = [&] { return closed_ || (commandId != 0 && cancelled_.count(commandId)); };
  changed_.wait_until(hold, platform::RealDeadlineAfter(ms), stopped);
  if (closed_) return connectivity::CONN_E_DISCONNECTED;
  // Erasing the mark consumes the cancellation, and the result of erase tells whether there was
  // one.
  if (commandId != 0 && cancelled_.erase(commandId) != 0) return connectivity::CONN_E_ABORTED;
  return S_OK;
}

void SimPhone::Cancel(std::uint32_t commandId) {
  std::lock_guard<std::mutex> hold(lock_);
  // Only a command that is still running can be cancelled.
  if (running_.count(commandId) == 0) return;
  // Only Delay looks at this mark. A command that is past its delay runs to its end, and Finished
  // then removes the mark.
  cancelled_.insert(commandId);
  changed_.notify_all();
}

PhoneAnswer SimPhone::Execute(const PhoneRequest& request) {
  PhoneAnswer answer;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!started_ || closed_) {
      answer.code = connectivity::CONN_E_DISCONNECTED;
      return answer;
    }
    try {
      received_.push_back(request);
      // From here on each return goes through Finished; otherwise the id would stay in running_
      // and a late Cancel would leave a mark behind.
      running_.insert(request.commandId);
    } catch (...) {
      answer.code = connectivity::CONN_E_OUT_OF_MEMORY;
      return answer;
    }
  }
  const FaultAction fault = faults_.OnCommand(request.operation);
  const DWORD timeout = request.timeoutMs;
  if (fault.delayMs != 0) {
    // The wait is cut at the request's timeout. With a timeout of 3000, a delay of 5000 waits 3000
    // and answers with a timeout, while a delay of 1000 waits and then goes on. A delay equal to
    // the timeout counts as a timeout, and a close or cancel keeps its own code.
    const HRESULT hr = Delay(request.commandId, std::min(fault.delayMs, timeout));
    if (FAILED(hr) || fault.delayMs >= timeout) {
      answer.code = FAILED(hr) ? hr : connectivity::CONN_E_TIMEOUT;
      Finished(request.commandId);
      return answer;
    }
  }
  // A dropped or failed command never reaches a handler, so it changes no store.
  if (fault.drop) {
    Drop();
    answer.code = connectivity::CONN_E_DISCONNECTED;
  } else if (fault.fail) {
    answer.code = *fault.fail;
  } else {
    answer = Dispatch(request);
    // Only shortens the answer; its code stays as the handler gave it, and what the handler did to
    // the stores remains.
    if (fault.truncateTo && answer.bytes.size() > *fault.truncateTo)
      answer.bytes.resize(*fault.truncateTo);
  }
  // The save is tried before the answer goes back, so the caller does not hear of a change before
  // the phone has attempted to keep it.
  SaveStateIfChanged();
  Finished(request.commandId);
  return answer;
}

void SimPhone::Finished(std::uint32_t commandId) {
  std::lock_guard<std::mutex> hold(lock_);
  running_.erase(commandId);
  cancelled_.erase(commandId);
}

// The first handler that returns an answer ends the search, so the order of the list decides who
// serves a request.
PhoneAnswer SimPhone::Dispatch(const PhoneRequest& request) {
  std::vector<std::shared_ptr<RequestHandler>> handlers;
  {
    // The copy of the list keeps the handlers alive and lets them run without lock_, so a slow one
    // does not block Cancel or Close.
    std::lock_guard<std::mutex> hold(lock_);
    handlers = handlers_;
  }
  PhoneContext context{profile_, *stores_};
  try {
    for (const auto& h : handlers)
      if (auto answer = h->Handle(request, context)) return std::move(*answer);
  } catch (...) {
    // An exception from a handler ends the search: later handlers are not asked.
    PhoneAnswer failed;
    failed.code = connectivity::CONN_E_FAILED;
    return failed;
  }
  PhoneAnswer unserved;
  unserved.code = connectivity::CONN_E_NOT_SERVED;
  return unserved;
}

namespace {

using json_read::Json;

// A store named by its device store name or its type.
StoreInfo StoreOf(const PhoneStores& stores, const Json& v) {
  // A string starting with "0x" is taken as a type, as is anything that is not a string. A store
  // whose name starts that way cannot be reached by name here.
  std::optional<StoreInfo> found;
  if (v.is_string() && !(v.get<std::string>().rfind("0x", 0) == 0))
    found = stores.Find(json_read::Text(v, "store"));
  else
    found =
        stores.FindByType(static_cast<std::uint32_t>(json_read::Number(v, "store", UINT32_MAX)));
  if (!found) throw json_read::ProfileError("store: the phone has no such store");
  return *found;
}

std::uint32_t Id(const Json& v, const char* what) {
  return static_cast<std::uint32_t>(json_read::Number(v, what, UINT32_MAX));
}

std::vector<BYTE> ControlContent(const Json& v) {
  // A control message names no file of the phone's host.
  if (v.contains("contentFile")) throw json_read::ProfileError("change: no contentFile here");
  return json_read::Content(v, "", "change");
}

// Makes one change of a {"change": ...} message; S_OK with the reply, or the store's code.
HRESULT Change(PhoneStores& stores, const Json& change, std::string* answer) {
  // Exactly two keys: a message with both "add" and "delete" has three and is refused before
  // anything changes.
  if (!change.is_object() || change.size() != 2 || !change.contains("store"))
    throw json_read::ProfileError("change: a store and one change");
  const StoreInfo store = StoreOf(stores, change["store"]);
  const PhoneStore* settings = stores.Settings(store.name);
  HRESULT hr = E_INVALIDARG;
  std::uint32_t id = 0;
  if (change.contains("add")) {
    const Json& a = change["add"];
    PhoneItem item;
    if (a.contains("id")) item.id = Id(a["id"], "add.id");
    item.parent = a.contains("parent") ? Id(a["parent"], "add.parent") : settings->rootParent;
    item.mime = a.contains("mime") ? a["mime"].get<std::string>() : settings->mime;
    if (a.contains("status"))
      item.status = static_cast<std::uint8_t>(json_read::Number(a["status"], "add.status", 0xFF));
    item.content = ControlContent(a);
    hr = stores.Add(store.name, std::move(item), Origin::User, &id);
  } else if (change.contains("replace")) {
    const Json& r = change["replace"];
    // at throws when the key is missing, and Control turns that into an error reply. The []
    // operator on a const Json needs the key to exist, which is why optional keys are tested with
    // contains first.
    id = Id(r.at("id"), "replace.id");
    std::optional<std::string> mime;
    if (r.contains("mime")) mime = r["mime"].get<std::string>();
    // An empty optional tells the store that no status was given, which a plain 0 could not.
    std::optional<std::uint8_t> status;
    if (r.contains("status"))
      status = static_cast<std::uint8_t>(json_read::Number(r["status"], "replace.status", 0xFF));
    hr = stores.Replace(store.name, id, ControlContent(r), mime, status, Origin::User);
  } else if (change.contains("status")) {
    const Json& r = change["status"];
    id = Id(r.at("id"), "status.id");
    hr = stores.SetStatus(
        store.name, id,
        static_cast<std::uint8_t>(json_read::Number(r.at("status"), "status.status", 0xFF)),
        Origin::User);
  } else if (change.contains("delete")) {
    // The value is the bare id, as in {"store": "X", "delete": 5}, not an object as in the other
    // changes.
    id = Id(change["delete"], "delete");
    hr = stores.Delete(store.name, id, Origin::User);
  } else if (change.contains("move")) {
    const Json& m = change["move"];
    id = Id(m.at("id"), "move.id");
    hr = stores.Move(store.name, id, Id(m.at("parent"), "move.parent"), Origin::User);
  } else {
    throw json_read::ProfileError("change: add, replace, status, delete or move");
  }
  *answer = SUCCEEDED(hr) ? Json{{"id", id}}.dump()
                          : "change: the store refused it (item or parent not there, or the "
                            "tree does not allow it)";
  return hr;
}

}  // namespace

// Takes an object with exactly one key, the request. A store's refusal comes back as its own code
// with an explaining reply, while malformed JSON or a missing key gives E_INVALIDARG with the
// exception's text. The reply pointer may be null.
HRESULT SimPhone::Control(std::string_view json, std::string* reply) {
  using json_read::Json;
  try {
    const Json message = Json::parse(json);
    if (!message.is_object() || message.size() != 1) return E_INVALIDARG;
    std::string answer = "{}";
    HRESULT hr = S_OK;
    if (message.contains("inject")) {
      faults_.Add(json_read::Fault(message["inject"]));
    } else if (message.contains("clearFaults")) {
      faults_.Clear();
    } else if (message.contains("commandCount")) {
      answer = Json{{"commandCount", ReceivedCommands().size()}}.dump();
    } else if (message.contains("queryCount")) {
      answer = Json{{"queryCount", QueryCount()}}.dump();
    } else if (message.contains("change")) {
      hr = Change(*stores_, message["change"], &answer);
      // Called after a refused change too; it writes nothing unless the stores have reported a
      // change.
      SaveStateIfChanged();
    } else if (message.contains("files")) {
      hr = FilesControl(stores_->Files(), message["files"], &answer);
      SaveStateIfChanged();
    } else if (message.contains("dump")) {
      hr = stores_->Dump(StoreOf(*stores_, message["dump"]).name, &answer);
    } else {
      return E_INVALIDARG;
    }
    if (reply != nullptr) *reply = std::move(answer);
    return hr;
  } catch (const std::exception& e) {
    if (reply != nullptr) *reply = e.what();
    return E_INVALIDARG;
  }
}

namespace {
constexpr char kStateFile[] = "phone-state.json";
}  // namespace

HRESULT SimPhone::KeepStateIn(const std::string& directory, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(directory, ec);
  // create_directories also returns false when the directory already exists, so success is judged
  // by the error code and by what is there now.
  if (ec || !fs::is_directory(directory)) {
    if (error != nullptr) *error = directory + ": cannot be made";
    return E_INVALIDARG;
  }
  const fs::path file = fs::path(directory) / kStateFile;
  // Without a file this is a first start, and the stores keep the profile's content. A file that
  // exists but does not load is an error: going on would let the next save overwrite it.
  if (fs::exists(file)) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string why;
    if (!in || FAILED(stores_->Load(text.str(), &why))) {
      if (error != nullptr) *error = file.string() + ": " + (why.empty() ? "cannot be read" : why);
      return E_INVALIDARG;
    }
  }
  stateDirectory_ = directory;
  // Subscribed after Load, so restoring the stores does not itself count as a change to be saved.
  stores_->OnChanged([this] { storesChanged_ = true; });
  return S_OK;
}

void SimPhone::SaveStateIfChanged() {
  // The flag is cleared before the stores are read. A change made while Save runs sets it again
  // and is written next time; clearing it afterwards could lose that change.
  if (stateDirectory_.empty() || !storesChanged_.exchange(false)) return;
  namespace fs = std::filesystem;
  // A lock of its own keeps two commands from writing the same temporary file at once, without
  // holding lock_ during disk work.
  std::lock_guard<std::mutex> hold(saveLock_);
  const fs::path file = fs::path(stateDirectory_) / kStateFile;
  // The new state is written beside the old file and then renamed over it, so a process ended
  // midway leaves the previous file whole.
  const fs::path temporary = fs::path(stateDirectory_) / (std::string(kStateFile) + ".new");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << stores_->Save();
    // Flushing brings out write errors such as a full disk before the rename could replace a good
    // file with a cut one.
    if (!out.flush()) {
      storesChanged_ = true;  // tried again after the next command
      return;
    }
  }
  std::error_code ec;
  fs::rename(temporary, file, ec);
  if (ec) storesChanged_ = true;
}

}  // namespace phone
