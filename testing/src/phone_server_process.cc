#include "testing/phone_server_process.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>

#include "process.h"
#include "testing/wait.h"

namespace orbtest {

namespace {
constexpr DWORD kReadyWait = 10000;  // clock ms for the server to bind its socket
}  // namespace

PhoneServerProcess::PhoneServerProcess(const std::string& serverPath,
                                       const std::vector<std::string>& args, double clockSpeed) {
  char dir[] = "/tmp/orbphone-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return;
  dir_ = dir;
  socket_ = dir_ + "/phone.sock";
  detail::Spawn spawn;
  spawn.path = serverPath;
  spawn.args = {"--socket", socket_};
  spawn.args.insert(spawn.args.end(), args.begin(), args.end());
  spawn.env = {"ORB_CLOCK_SPEED=" + std::to_string(clockSpeed)};
  spawn.quiet = true;
  pid_ = detail::Start(spawn);
  if (pid_ <= 0) return;
  // A client handed the path before the server has bound it would take it for something
  // else (the client reads a path that is no socket as a phone profile), so the server is
  // ready, or gone, before the test goes on. The child is not reaped here: its exit status
  // stays for whoever waits for it.
  const pid_t child = pid_;
  const std::string path = socket_;
  orbtest::WaitUntil(
      [child, path] {
        std::error_code ec;
        if (std::filesystem::is_socket(path, ec)) return true;
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == child;
      },
      kReadyWait);
}

PhoneServerProcess::~PhoneServerProcess() {
  if (pid_ > 0) detail::WaitForExitOrKill(pid_, 10000);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void PhoneServerProcess::Stop() {
  if (pid_ <= 0) return;
  detail::Terminate(pid_);
  detail::WaitForExit(pid_);
  pid_ = -1;
}

}  // namespace orbtest
