/*
 * Runs a program as a child and keeps its pid until the child is reaped. If a signal descriptor is
 * asked for, a socket pair links the two: the child writes one end and ReadSignal reads the other.
 * Wait stores the exit status and clears the pid, so Kill and the destructor then leave that
 * number alone.
 */
#include "testing/program.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "process.h"
#include "testing/child_process.h"

namespace orbtest {

Program::Program(const std::string& path, const std::vector<std::string>& args,
                 const ProgramOptions& options) {
  int fds[2] = {-1, -1};
  // A socket pair rather than a pipe: it comes close-on-exec without <fcntl.h>.
  if (options.signalFd >= 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return;
  detail::Spawn spawn;
  spawn.path = path;
  spawn.args = args;
  spawn.env = options.env;
  spawn.outPath = options.outPath;
  spawn.errPath = options.errPath;
  spawn.quiet = options.outPath.empty();
  if (options.signalFd >= 0) spawn.dups.emplace_back(fds[1], options.signalFd);
  pid_ = detail::Start(spawn);
  // With this copy closed, the child holds the last write end, and its exit shows as end of file
  // in ReadSignal.
  if (fds[1] >= 0) ::close(fds[1]);
  signal_ = fds[0];
}

Program::~Program() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  if (signal_ >= 0) ::close(signal_);
}

int Program::ReadSignal(DWORD clockMs) { return signal_ < 0 ? -1 : ReadByte(signal_, clockMs); }

void Program::Kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

int Program::Wait() {
  if (pid_ <= 0) return status_;
  status_ = detail::WaitForExit(pid_);
  pid_ = -1;
  return status_;
}

int RunProgram(const std::string& path, const std::vector<std::string>& args,
               const ProgramOptions& options) {
  Program program(path, args, options);
  return program.started() ? program.Wait() : -1;
}

}  // namespace orbtest
