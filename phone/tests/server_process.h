// Runs orbphone-server as a child process serving a socket in a fresh temporary folder.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"

extern char** environ;

namespace phonetest {

class ServerProcess {
 public:
  // Starts the server with `args` after the socket option; the child's clock runs at
  // `clockSpeed`. pid() is -1 when it could not be started.
  ServerProcess(const std::vector<std::string>& args, double clockSpeed) {
    char dir[] = "/tmp/orbphone-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    socket_ = dir_ + "/phone.sock";
    std::vector<std::string> argStrings{ORB_PHONE_SERVER_PATH, "--socket", socket_};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string(*e).rfind("ORB_CLOCK_SPEED=", 0) != 0) envStrings.emplace_back(*e);
    envStrings.push_back("ORB_CLOCK_SPEED=" + std::to_string(clockSpeed));
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) == 0) pid_ = pid;
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  // Waits for the child to end (it is told to by the test), killing it after 10 s of clock.
  ~ServerProcess() {
    if (pid_ > 0) {
      int status = 0;
      const DWORD start = GetTickCount();
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (GetTickCount() - start > 10000) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        Sleep(5);
      }
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::string socket_;
};

}  // namespace phonetest
