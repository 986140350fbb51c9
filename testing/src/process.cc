/*
 * Starts child processes with posix_spawn and reaps them. Start builds the argument and
 * environment arrays, queues the descriptor moves and returns a pid that the caller then owns.
 * Either wait reaps that pid, after which it must not be used again, since the system may give the
 * number to another process.
 */
#include "process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "testing/wait.h"

extern char** environ;

namespace orbtest::detail {
namespace {

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Copies this process's environment without the names that `set` gives, then appends `set`: with
// A=1 and B=2 here and A=3 in `set`, the child gets B=2 and A=3.
std::vector<std::string> Environment(const std::vector<std::string>& set) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const std::string& s : set) replaced = replaced || NameOf(s) == NameOf(entry);
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), set.begin(), set.end());
  return out;
}

// The pointers lead into `strings`, which must stay alive and unchanged while they are used; the
// null marks the end of the array.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int ExitStatus(pid_t r, int status) {
  return r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

pid_t Start(const Spawn& spawn) {
  std::vector<std::string> argStrings{spawn.path};
  argStrings.insert(argStrings.end(), spawn.args.begin(), spawn.args.end());
  std::vector<std::string> envStrings = Environment(spawn.env);
  std::vector<char*> argv = Pointers(argStrings);
  std::vector<char*> envp = Pointers(envStrings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A descriptor made by dup2 stays open across exec, while the close-on-exec original disappears
  // from the child.
  for (const auto& [from, to] : spawn.dups) posix_spawn_file_actions_adddup2(&actions, from, to);
  // Opened here, close-on-exec, and handed over like the other descriptors.
  std::FILE* out = !spawn.outPath.empty() ? std::fopen(spawn.outPath.c_str(), "we")
                   : spawn.quiet          ? std::fopen("/dev/null", "we")
                                          : nullptr;
  std::FILE* err = !spawn.errPath.empty() ? std::fopen(spawn.errPath.c_str(), "we") : nullptr;
  if (out != nullptr) posix_spawn_file_actions_adddup2(&actions, fileno(out), STDOUT_FILENO);
  if (err != nullptr) posix_spawn_file_actions_adddup2(&actions, fileno(err), STDERR_FILENO);
  pid_t pid = -1;
  if (posix_spawn(&pid, spawn.path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (out != nullptr) std::fclose(out);
  if (err != nullptr) std::fclose(err);
  return pid;
}

int WaitForExit(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return ExitStatus(r, status);
}

int WaitForExitOrKill(pid_t pid, DWORD clockMs) {
  int status = 0;
  pid_t r = 0;
  const bool ended = WaitUntil(
      [&] {
        r = ::waitpid(pid, &status, WNOHANG);
        // Zero means the child still runs, and an interrupted call is repeated; any other result
        // ends the wait.
        return r != 0 && !(r < 0 && errno == EINTR);
      },
      clockMs);
  if (ended) return ExitStatus(r, status);
  ::kill(pid, SIGKILL);
  return WaitForExit(pid);
}

void Terminate(pid_t pid) { ::kill(pid, SIGTERM); }

}  // namespace orbtest::detail
