// The client against a phone that answers Hello and then stays silent: the run fails after
// one query time-out, says so, and asks the phone nothing more.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "connectivity/remote_phone_link.h"
#include "server_process.h"

namespace {

// Both processes run the clock this much faster: the query time-out takes 3 s.
constexpr double kClockSpeed = 10;

// Runs orbpim with `args`, its clock at kClockSpeed and its registry in `dir`; its standard
// error goes to `errPath`. The exit status, or -1 when it did not end normally.
int RunClient(const std::vector<std::string>& args, const std::string& dir,
              const std::string& errPath) {
  std::vector<std::string> argStrings{ORB_CLIENT_PATH, "--component", ORB_COMPONENT_PATH};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("ORB_CLOCK_SPEED=", 0) != 0 && entry.rfind("ORB_REGISTRY_DIR=", 0) != 0)
      envStrings.push_back(entry);
  }
  envStrings.push_back("ORB_CLOCK_SPEED=" + std::to_string(kClockSpeed));
  envStrings.push_back("ORB_REGISTRY_DIR=" + dir + "/registry");
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ClientWithSilentPhone, FailsAfterOneQueryTimeOutAndSaysWhy) {
  phonetest::ServerProcess server(
      {"--fault", R"({"on": "query", "repeat": true, "delayMs": 600000})"}, kClockSpeed);
  ASSERT_GT(server.pid(), 0);
  const std::string dir = std::filesystem::path(server.socket()).parent_path();
  const std::string errPath = dir + "/client.err";
  // Connected first, so the server listens before the client looks for it.
  std::shared_ptr<connectivity::RemotePhoneLink> control;
  ASSERT_EQ(S_OK, connectivity::RemotePhoneLink::Connect(server.socket(), 20000, &control));

  EXPECT_EQ(1, RunClient({"--phone", server.socket()}, dir, errPath));
  const std::string err = ReadFile(errPath);
  EXPECT_NE(std::string::npos, err.find("failed: the phone stopped answering")) << err;

  // One question went unanswered; none followed it.
  std::string count;
  EXPECT_EQ(S_OK, control->Control(R"({"queryCount": true})", &count));
  EXPECT_EQ(R"({"queryCount":1})", count);
  EXPECT_EQ(S_OK, control->Control(R"({"shutdown": true})", nullptr));
  control.reset();
}

}  // namespace
