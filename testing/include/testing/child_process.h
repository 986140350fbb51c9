// Runs this test executable again as a child process that executes one helper test.
//
// A helper test does its work only when ORB_TEST_CHILD is set (it skips itself in normal
// runs). The child talks to the parent over two channels, fixed as descriptors kChildIn and
// kChildOut in the child. Starting a fresh executable instead of forking keeps the child
// free of the parent's threads and locks, which a fork would copy in whatever state.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/types.h"

namespace orbtest {

constexpr int kChildIn = 100;   // the child reads what the parent sends
constexpr int kChildOut = 101;  // the child writes what the parent reads

bool IsChild();

// One byte from `fd`, or -1 on end of file, error or after `ms` clock milliseconds.
int ReadByte(int fd, DWORD ms);
bool WriteByte(int fd, char c);

class ChildProcess {
 public:
  // Starts the helper test `testName` ("Suite.Name") with `env` ("NAME=value") set in its
  // environment over this process's. pid() is -1 when the child could not be started.
  ChildProcess(const std::string& testName, const std::vector<std::string>& env);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the channels and waits for the child to end.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool Send(char c) { return toChild_ >= 0 && WriteByte(toChild_, c); }
  int Receive(DWORD ms) { return fromChild_ < 0 ? -1 : ReadByte(fromChild_, ms); }
  // The child sees end of file on its input.
  void CloseInput();
  // Waits for the child to end; its exit status, or -1.
  int Wait();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

}  // namespace orbtest
