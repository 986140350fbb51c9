/*
 * Runs the current test binary again with a filter for one helper test and joins the two processes
 * by two socket channels. The constructor gives the child one end of each and keeps the others for
 * Send and Receive. The destructor closes those before it waits, so a child blocked on its input
 * sees end of file and can end.
 */
#include "testing/child_process.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/posix_io.h"
#include "process.h"

namespace orbtest {
namespace {

// A one-way channel: [0] is read, [1] written; both close on exec (the child gets its end
// by a dup). A socket pair rather than a pipe, whose flags would need <fcntl.h>.
bool Channel(int fds[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0; }

void Close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

bool IsChild() { return std::getenv("ORB_TEST_CHILD") != nullptr; }

int ReadByte(int fd, DWORD ms) {
  pollfd p{fd, POLLIN, 0};
  if (platform::posix::RobustPoll(&p, 1, static_cast<int>(ms)) <= 0) return -1;
  unsigned char c;
  return platform::posix::RobustRead(fd, &c, 1) == 1 ? c : -1;
}

bool WriteByte(int fd, char c) {
  const BYTE byte = static_cast<BYTE>(c);
  return platform::posix::RobustWriteAll(fd, std::span<const BYTE>(&byte, 1));
}

ChildProcess::ChildProcess(const std::string& testName, const std::vector<std::string>& env) {
  int in[2], out[2];
  if (!Channel(in)) return;
  if (!Channel(out)) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  detail::Spawn spawn;
  spawn.path = "/proc/self/exe";
  spawn.args = {"--gtest_filter=" + testName};
  spawn.env = {"ORB_TEST_CHILD=1"};
  spawn.env.insert(spawn.env.end(), env.begin(), env.end());
  spawn.dups = {{in[0], kChildIn}, {out[1], kChildOut}};
  spawn.quiet = true;
  // The child's ends are closed here after the start; while out[1] stayed open, Receive would see
  // no end of file when the child ends.
  pid_ = detail::Start(spawn);
  ::close(in[0]);
  ::close(out[1]);
  toChild_ = in[1];
  fromChild_ = out[0];
}

ChildProcess::~ChildProcess() {
  CloseInput();
  Close(fromChild_);
  Wait();
}

void ChildProcess::CloseInput() { Close(toChild_); }

// Once reaped, the child's pid is dropped, so later calls, the destructor's included, return the
// stored status.
int ChildProcess::Wait() {
  if (pid_ < 0) return status_;
  status_ = detail::WaitForExit(pid_);
  pid_ = -1;
  return status_;
}

}  // namespace orbtest
