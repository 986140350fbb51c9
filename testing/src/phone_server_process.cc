#include "testing/phone_server_process.h"

#include <stdlib.h>

#include <filesystem>

#include "process.h"

namespace orbtest {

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
