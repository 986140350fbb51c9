// One of the project's programs (the client, the phone server) run as a child process, as a
// user would run it: arguments, environment, standard output and error in files.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/types.h"

namespace orbtest {

struct ProgramOptions {
  // "NAME=value": set in the child's environment, in place of this process's value if any.
  std::vector<std::string> env;
  // Where standard output and error go (created or truncated); empty: output to /dev/null,
  // error inherited.
  std::string outPath;
  std::string errPath;
  // >= 0: the child holds the write end of a pipe as this descriptor; ReadSignal reads it.
  int signalFd = -1;
};

class Program {
 public:
  // Starts `path` with `args` (argv[0] is `path`). started() is false when it could not.
  Program(const std::string& path, const std::vector<std::string>& args,
          const ProgramOptions& options);
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  // A child still running is killed (SIGKILL) and waited for.
  ~Program();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // One byte the child wrote to its signal descriptor; -1 once it closed it or ended, or
  // after `clockMs` clock milliseconds.
  int ReadSignal(DWORD clockMs);
  void Kill();
  // Waits for the child to end: its exit status, or -1 when it did not exit normally.
  int Wait();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  int signal_ = -1;
};

// Runs `path` to its end: its exit status, or -1 (not started, or ended by a signal).
int RunProgram(const std::string& path, const std::vector<std::string>& args,
               const ProgramOptions& options);

}  // namespace orbtest
