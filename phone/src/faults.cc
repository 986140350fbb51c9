/*
 * Turns a JSON description of a fault into a rule, then matches stored rules against the phone's
 * events to decide what goes wrong. The json_read helpers throw ProfileError naming the bad field,
 * and ParseFaultRule turns such exceptions into E_INVALIDARG and a text. FaultPlan pairs each rule
 * with its own count of events seen, all under one mutex. Asking the plan about an event also
 * counts it, so the plan must be asked once per event or later faults shift.
 */
#include "phone/faults.h"

#include <algorithm>

#include "json_read.h"
#include "platform/text.h"

namespace phone {
namespace json_read {

// Takes a non-negative JSON integer, or a string of decimal or 0x-prefixed hex digits, since JSON
// has no hex numbers. Strings stop at 16 digits in either base.
std::uint64_t Number(const Json& v, const std::string& what, std::uint64_t max) {
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else if (v.is_string()) {
    const std::string s = v.get<std::string>();
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const std::string digits = hex ? s.substr(2) : s;
    if (digits.empty() || digits.size() > 16) throw ProfileError(what + ": not a number");
    for (char c : digits) {
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (hex && c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        throw ProfileError(what + ": not a number");
      const std::uint64_t base = hex ? 16 : 10;
      if (n > (UINT64_MAX - static_cast<std::uint64_t>(d)) / base)
        throw ProfileError(what + ": too large");
      // For "0x1F" n goes 0, 1, then 1 * 16 + 15 = 31.
      n = n * base + static_cast<std::uint64_t>(d);
    }
  } else {
    throw ProfileError(what + ": not a number");
  }
  // Callers cast the result to 32 bits, so this bound is what keeps the cast from dropping high
  // bits.
  if (n > max) throw ProfileError(what + ": too large");
  return n;
}

std::u16string Text(const Json& v, const std::string& what) {
  if (!v.is_string()) throw ProfileError(what + ": not a text");
  auto text = platform::TryUtf8ToUtf16(v.get<std::string>());
  if (!text) throw ProfileError(what + ": not UTF-8");
  return *text;
}

// A single text counts as a list of one, an empty array gives an empty list, and one bad element
// rejects the whole list.
std::vector<std::u16string> TextList(const Json& v, const std::string& what) {
  std::vector<std::u16string> out;
  if (v.is_array()) {
    for (const auto& e : v) out.push_back(Text(e, what));
  } else {
    out.push_back(Text(v, what));
  }
  return out;
}

FaultRule Fault(const Json& v) {
  if (!v.is_object()) throw ProfileError("fault: not an object");
  FaultRule r;
  for (const auto& [key, value] : v.items()) {
    if (key == "on") {
      const std::string on = value.is_string() ? value.get<std::string>() : "";
      if (on == "command")
        r.target = FaultRule::Target::Command;
      else if (on == "open")
        r.target = FaultRule::Target::Open;
      else if (on == "query")
        r.target = FaultRule::Target::Query;
      else
        throw ProfileError("fault.on: \"command\", \"open\" or \"query\"");
    } else if (key == "nth") {
      r.nth = static_cast<std::uint32_t>(Number(value, "fault.nth", UINT32_MAX));
      if (r.nth == 0) throw ProfileError("fault.nth: counts from 1");
    } else if (key == "repeat") {
      if (!value.is_boolean()) throw ProfileError("fault.repeat: not true or false");
      r.repeat = value.get<bool>();
    } else if (key == "operation") {
      r.operation = static_cast<DWORD>(Number(value, "fault.operation", UINT32_MAX));
    } else if (key == "fail") {
      r.fail = static_cast<HRESULT>(Number(value, "fault.fail", UINT32_MAX));
    } else if (key == "delayMs") {
      // The bound leaves out 0xFFFFFFFF, which Win32 waits take as INFINITE and not as a length of
      // time.
      r.delayMs = static_cast<DWORD>(Number(value, "fault.delayMs", UINT32_MAX - 1));
    } else if (key == "drop") {
      if (!value.is_boolean()) throw ProfileError("fault.drop: not true or false");
      r.drop = value.get<bool>();
    } else if (key == "truncateTo") {
      r.truncateTo = static_cast<std::uint32_t>(Number(value, "fault.truncateTo", UINT32_MAX));
    } else {
      throw ProfileError("fault: unknown field \"" + key + "\"");
    }
  }
  // The checks across fields wait until the loop ends, because "on" may come after the fields it
  // restricts.
  if (r.fail && SUCCEEDED(*r.fail)) throw ProfileError("fault.fail: not a failure code");
  if (r.target != FaultRule::Target::Command && (r.operation || r.truncateTo))
    throw ProfileError("fault: only a command has an operation and an answer to cut");
  return r;
}

}  // namespace json_read

// *out is assigned only once parsing and all checks have passed, so a failure leaves the caller's
// rule as it was.
HRESULT ParseFaultRule(std::string_view json, FaultRule* out, std::string* error) {
  try {
    *out = json_read::Fault(json_read::Json::parse(json));
    return S_OK;
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return E_INVALIDARG;
  }
}

void FaultPlan::Add(const FaultRule& rule) {
  std::lock_guard<std::mutex> hold(lock_);
  rules_.push_back({rule, 0});
}

void FaultPlan::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  rules_.clear();
}

FaultAction FaultPlan::OnCommand(DWORD operation) {
  return Match(FaultRule::Target::Command, operation);
}

FaultAction FaultPlan::OnOpen() { return Match(FaultRule::Target::Open, std::nullopt); }

FaultAction FaultPlan::OnQuery() { return Match(FaultRule::Target::Query, std::nullopt); }

// Several rules can fire on one event and are merged: the earliest added failure, the longest
// delay, a drop if one asks for it, and the shortest cut.
FaultAction FaultPlan::Match(FaultRule::Target target, std::optional<DWORD> operation) {
  FaultAction action;
  std::lock_guard<std::mutex> hold(lock_);
  for (auto& c : rules_) {
    if (c.rule.target != target) continue;
    // This filter stands before the count, so nth counts only the events the rule covers.
    if (c.rule.operation && c.rule.operation != operation) continue;
    // The count stops at its maximum; wrapping to 0 would silence a repeating rule and let a
    // single one fire again.
    if (c.seen < UINT32_MAX) ++c.seen;
    // With nth 3 the rule fires on the third event only; with repeat also on the fourth and later
    // ones.
    if (c.seen != c.rule.nth && !(c.rule.repeat && c.seen > c.rule.nth)) continue;
    if (!action.fail) action.fail = c.rule.fail;
    action.delayMs = std::max(action.delayMs, c.rule.delayMs);
    action.drop = action.drop || c.rule.drop;
    if (c.rule.truncateTo)
      action.truncateTo = std::min(action.truncateTo.value_or(UINT32_MAX), *c.rule.truncateTo);
  }
  return action;
}

}  // namespace phone
