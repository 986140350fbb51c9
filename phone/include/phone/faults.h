// The faults a simulated phone shows: a rule picks the Nth command (optionally of one
// operation), the Nth device open or the Nth capability query, and makes the phone fail it
// with a given code, answer it late (a phone that stays silent: later than the asker
// waits), drop the connection, or cut a command's answer short. Rules come from the profile or are
// added by a test while the phone runs.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace phone {

struct FaultRule {
  enum class Target { Command, Open, Query };
  Target target = Target::Command;
  std::uint32_t nth = 1;              // the first matching event that fires (from 1)
  bool repeat = false;                // fire on the Nth and every later one
  std::optional<DWORD> operation;     // commands only: match only this operation code
  std::optional<HRESULT> fail;        // answer with this code
  DWORD delayMs = 0;                  // answer this much later (clock ms)
  bool drop = false;                  // the phone goes away instead of answering
  std::optional<std::uint32_t> truncateTo;  // keep at most this many answer bytes
};

// What the phone does to one command or open: the rules that fire, merged (the longest
// delay, the first failure, any drop, the shortest cut).
struct FaultAction {
  std::optional<HRESULT> fail;
  DWORD delayMs = 0;
  bool drop = false;
  std::optional<std::uint32_t> truncateTo;
};

// Parses one rule from its JSON text (phone/profiles/README.md). Numbers may be given as
// JSON numbers or as "0x..." texts. E_INVALIDARG with a message in *error (may be null).
HRESULT ParseFaultRule(std::string_view json, FaultRule* out, std::string* error);

// The rules of one phone. Thread-safe; each rule counts its own matching events.
class FaultPlan {
 public:
  void Add(const FaultRule& rule);
  void Clear();
  // Counts one command of `operation` / one open / one query, and says what to do with it.
  FaultAction OnCommand(DWORD operation);
  FaultAction OnOpen();
  FaultAction OnQuery();

 private:
  FaultAction Match(FaultRule::Target target, std::optional<DWORD> operation);
  struct Counted {
    FaultRule rule;
    std::uint32_t seen = 0;
  };
  std::mutex lock_;
  std::vector<Counted> rules_;
};

}  // namespace phone
