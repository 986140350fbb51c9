#include "testing/child_process.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/clock.h"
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

bool WriteByte(int fd, char c) {
  for (;;) {
    ssize_t r = ::write(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    return r == 1;
  }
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

int ChildProcess::Wait() {
  if (pid_ < 0) return status_;
  status_ = detail::WaitForExit(pid_);
  pid_ = -1;
  return status_;
}

}  // namespace orbtest
