// Starting and ending child processes, for the helpers of this library.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace orbtest::detail {

struct Spawn {
  std::string path;               // the executable
  std::vector<std::string> args;  // after argv[0], which is `path`
  // "NAME=value": set in the child's environment, in place of this process's value if any.
  std::vector<std::string> env;
  std::vector<std::pair<int, int>> dups;  // (descriptor here, number in the child)
  bool quiet = false;                     // the child's standard output goes to /dev/null
  // Files the child's standard output and error go to (created or truncated), when not empty;
  // `outPath` wins over `quiet`.
  std::string outPath;
  std::string errPath;
};

// Starts the child; its pid, or -1.
pid_t Start(const Spawn& spawn);
// Waits for the child to end; its exit status, or -1 when it did not exit normally.
int WaitForExit(pid_t pid);
// Waits up to `clockMs` clock milliseconds for the child to end, then kills it; as WaitForExit.
int WaitForExitOrKill(pid_t pid, DWORD clockMs);
// Sends SIGTERM.
void Terminate(pid_t pid);

}  // namespace orbtest::detail
