// Runs this test executable again as a child process that executes one helper test.
//
// A helper test does its work only when ORB_TEST_CHILD is set (it skips itself in normal
// runs). The child talks to the parent over two pipes, fixed as descriptors kChildIn and
// kChildOut in the child. Starting a fresh executable instead of forking keeps the child
// free of the parent's threads and locks, which a fork would copy in whatever state.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/clock.h"

extern char** environ;

namespace orbtest {

constexpr int kChildIn = 100;   // the child reads what the parent sends
constexpr int kChildOut = 101;  // the child writes what the parent reads

inline bool IsChild() { return std::getenv("ORB_TEST_CHILD") != nullptr; }

// One byte from `fd`, or -1 on end of file, error or after `ms` clock milliseconds.
inline int ReadByte(int fd, DWORD ms) {
  const auto deadline = platform::RealDeadlineAfter(ms);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left > 60000 ? 60000 : left));
    if (n < 0 && errno != EINTR) return -1;
    if (n <= 0) continue;  // interrupted or not yet: check the deadline again
    unsigned char c;
    ssize_t r = ::read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    return r == 1 ? c : -1;
  }
}

inline bool WriteByte(int fd, char c) {
  for (;;) {
    ssize_t r = ::write(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    return r == 1;
  }
}

class ChildProcess {
 public:
  // Starts the helper test `testName` ("Suite.Name") with `env` ("NAME=value") added to
  // this process's environment. pid() is -1 when the child could not be started.
  ChildProcess(const std::string& testName, const std::vector<std::string>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
    envStrings.emplace_back("ORB_TEST_CHILD=1");
    for (const auto& e : env) envStrings.push_back(e);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=" + testName;
    std::vector<char*> argv{exe.data(), filter.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], kChildIn);
    posix_spawn_file_actions_adddup2(&actions, out[1], kChildOut);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0)
      pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    CloseInput();
    if (fromChild_ >= 0) ::close(fromChild_);
    Wait();
  }

  pid_t pid() const { return pid_; }
  bool Send(char c) { return toChild_ >= 0 && WriteByte(toChild_, c); }
  int Receive(DWORD ms) { return fromChild_ < 0 ? -1 : ReadByte(fromChild_, ms); }
  // The child sees end of file on its input.
  void CloseInput() {
    if (toChild_ >= 0) ::close(toChild_);
    toChild_ = -1;
  }
  // Waits for the child to end; its exit status, or -1.
  int Wait() {
    if (pid_ < 0) return status_;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    status_ = (r > 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

}  // namespace orbtest
