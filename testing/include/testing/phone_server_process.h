// The phone server (orbphone-server) run as a child process, serving a socket in a fresh
// temporary folder, for tests that reach the simulated phone over the socket.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orbtest {

class PhoneServerProcess {
 public:
  // Starts the server at `serverPath` with `args` after its socket option; the child's clock
  // runs at `clockSpeed`. Its standard output (the "serving" line) is dropped. pid() is -1
  // when it could not be started.
  PhoneServerProcess(const std::string& serverPath, const std::vector<std::string>& args,
                     double clockSpeed);
  PhoneServerProcess(const PhoneServerProcess&) = delete;
  PhoneServerProcess& operator=(const PhoneServerProcess&) = delete;
  // Waits for the server to end (the test tells it to, or calls Stop), killing it after 10 s
  // of clock; removes the folder.
  ~PhoneServerProcess();

  // Asks the server to end now (SIGTERM), as when it would wait for the next client, and
  // waits for it.
  void Stop();

  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::string socket_;
};

}  // namespace orbtest
