#include "phone/sim_phone.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "json_read.h"
#include "platform/clock.h"

namespace phone {

using connectivity::CapabilityQuery;
using connectivity::PhoneAnswer;
using connectivity::PhoneRequest;
using connectivity::QueryKind;

namespace {

HRESULT One(const TextMap& map, std::u16string_view key, std::vector<std::u16string>* values) {
  auto it = map.find(key);
  if (it == map.end()) return connectivity::CONN_E_NO_VALUE;
  *values = {it->second};
  return S_OK;
}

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
  if (!q.element) {
    if (!q.field) return connectivity::CONN_E_NO_VALUE;
    auto field = object->second.fields.find(*q.field);
    if (field != object->second.fields.end()) found = field->second;
  } else {
    auto element = object->second.elements.find(*q.element);
    if (element == object->second.elements.end()) return connectivity::CONN_E_NO_VALUE;
    for (const auto& entry : element->second) {
      if (q.attribute) {
        auto attr = entry.attributes.find(*q.attribute);
        if (attr == entry.attributes.end()) continue;
        if (q.attributeValue && !Contains(attr->second, *q.attributeValue)) continue;
      }
      const std::u16string* take = q.field ? &*q.field : q.attribute ? &*q.attribute : nullptr;
      if (take == nullptr) continue;
      auto values = entry.attributes.find(*take);
      if (values != entry.attributes.end())
        found.insert(found.end(), values->second.begin(), values->second.end());
    }
  }
  if (found.empty()) return connectivity::CONN_E_NO_VALUE;
  *values = std::move(found);
  return S_OK;
}

}  // namespace

SimPhone::SimPhone(Profile profile)
    : profile_(std::move(profile)),
      stores_(std::make_unique<PhoneStores>(profile_.stores)),
      handlers_(DefaultHandlers()) {
  for (const auto& rule : profile_.faults) faults_.Add(rule);
}

HRESULT SimPhone::FromFile(const std::string& path, std::shared_ptr<SimPhone>* out,
                           std::string* error) {
  Profile profile;
  HRESULT hr = LoadProfile(path, &profile, error);
  if (FAILED(hr)) return hr;
  *out = std::make_shared<SimPhone>(std::move(profile));
  return S_OK;
}

void SimPhone::AddHandler(std::shared_ptr<RequestHandler> handler) {
  std::lock_guard<std::mutex> hold(lock_);
  handlers_.insert(handlers_.begin(), std::move(handler));
}

std::vector<PhoneRequest> SimPhone::ReceivedCommands() {
  std::lock_guard<std::mutex> hold(lock_);
  return received_;
}

std::uint64_t SimPhone::QueryCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return queries_;
}

connectivity::PhoneIdentity SimPhone::Identity() const { return profile_.identity; }

HRESULT SimPhone::Start(connectivity::LinkLostHandler onLost) {
  std::lock_guard<std::mutex> hold(lock_);
  started_ = true;
  closed_ = false;
  onLost_ = std::move(onLost);
  return S_OK;
}

void SimPhone::Close() {
  std::lock_guard<std::mutex> hold(lock_);
  closed_ = true;
  onLost_ = nullptr;
  changed_.notify_all();
}

HRESULT SimPhone::Usable() {
  std::lock_guard<std::mutex> hold(lock_);
  return started_ && !closed_ ? S_OK : connectivity::CONN_E_DISCONNECTED;
}

void SimPhone::Drop() {
  connectivity::LinkLostHandler onLost;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return;
    closed_ = true;
    onLost = std::move(onLost_);
    changed_.notify_all();
  }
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
  return connectivity::CONN_E_INVALID_ARG;
}

HRESULT SimPhone::OpenSession(DWORD, DWORD) {
  HRESULT hr = Usable();
  if (FAILED(hr)) return hr;
  hr = ShowFault(faults_.OnOpen());
  if (FAILED(hr)) return hr;
  return profile_.keepConnection ? S_FALSE : S_OK;
}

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

HRESULT SimPhone::Delay(std::uint32_t commandId, DWORD ms) {
  std::unique_lock<std::mutex> hold(lock_);
  const auto stopped = [&] { return closed_ || (commandId != 0 && cancelled_.count(commandId)); };
  changed_.wait_until(hold, platform::RealDeadlineAfter(ms), stopped);
  if (closed_) return connectivity::CONN_E_DISCONNECTED;
  if (commandId != 0 && cancelled_.erase(commandId) != 0) return connectivity::CONN_E_ABORTED;
  return S_OK;
}

void SimPhone::Cancel(std::uint32_t commandId) {
  std::lock_guard<std::mutex> hold(lock_);
  // Only a command that is still running can be cancelled.
  if (running_.count(commandId) == 0) return;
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
      running_.insert(request.commandId);
    } catch (...) {
      answer.code = connectivity::CONN_E_OUT_OF_MEMORY;
      return answer;
    }
  }
  const FaultAction fault = faults_.OnCommand(request.operation);
  const DWORD timeout = request.timeoutMs;
  if (fault.delayMs != 0) {
    const HRESULT hr = Delay(request.commandId, std::min(fault.delayMs, timeout));
    if (FAILED(hr) || fault.delayMs >= timeout) {
      answer.code = FAILED(hr) ? hr : connectivity::CONN_E_TIMEOUT;
      Finished(request.commandId);
      return answer;
    }
  }
  if (fault.drop) {
    Drop();
    answer.code = connectivity::CONN_E_DISCONNECTED;
  } else if (fault.fail) {
    answer.code = *fault.fail;
  } else {
    answer = Dispatch(request);
    if (fault.truncateTo && answer.bytes.size() > *fault.truncateTo)
      answer.bytes.resize(*fault.truncateTo);
  }
  Finished(request.commandId);
  return answer;
}

void SimPhone::Finished(std::uint32_t commandId) {
  std::lock_guard<std::mutex> hold(lock_);
  running_.erase(commandId);
  cancelled_.erase(commandId);
}

PhoneAnswer SimPhone::Dispatch(const PhoneRequest& request) {
  std::vector<std::shared_ptr<RequestHandler>> handlers;
  {
    std::lock_guard<std::mutex> hold(lock_);
    handlers = handlers_;
  }
  PhoneContext context{profile_, *stores_};
  try {
    for (const auto& h : handlers)
      if (auto answer = h->Handle(request, context)) return std::move(*answer);
  } catch (...) {
    PhoneAnswer failed;
    failed.code = connectivity::CONN_E_FAILED;
    return failed;
  }
  PhoneAnswer unserved;
  unserved.code = connectivity::CONN_E_NOT_SERVED;
  return unserved;
}

HRESULT SimPhone::Control(std::string_view json, std::string* reply) {
  using json_read::Json;
  try {
    const Json message = Json::parse(json);
    if (!message.is_object() || message.size() != 1) return E_INVALIDARG;
    std::string answer = "{}";
    if (message.contains("inject")) {
      faults_.Add(json_read::Fault(message["inject"]));
    } else if (message.contains("clearFaults")) {
      faults_.Clear();
    } else if (message.contains("commandCount")) {
      answer = Json{{"commandCount", ReceivedCommands().size()}}.dump();
    } else if (message.contains("queryCount")) {
      answer = Json{{"queryCount", QueryCount()}}.dump();
    } else {
      return E_INVALIDARG;
    }
    if (reply != nullptr) *reply = std::move(answer);
    return S_OK;
  } catch (const std::exception& e) {
    if (reply != nullptr) *reply = e.what();
    return E_INVALIDARG;
  }
}

}  // namespace phone
