// The client against a phone that answers Hello and then stays silent: the run fails after
// one query time-out, says so, and asks the phone nothing more.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "connectivity/remote_phone_link.h"
#include "testing/phone_server_process.h"
#include "testing/program.h"

namespace {

// Both processes run the clock this much faster: the query time-out takes 3 s.
constexpr double kClockSpeed = 10;

// Runs orbpim with `args`, its clock at kClockSpeed and its registry in `dir`; its standard
// error goes to `errPath`. The exit status, or -1 when it did not end normally.
int RunClient(const std::vector<std::string>& args, const std::string& dir,
              const std::string& errPath) {
  std::vector<std::string> argStrings{"--component", ORB_COMPONENT_PATH};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  orbtest::ProgramOptions options;
  options.env = {"ORB_CLOCK_SPEED=" + std::to_string(kClockSpeed),
                 "ORB_REGISTRY_DIR=" + dir + "/registry"};
  options.errPath = errPath;
  return orbtest::RunProgram(ORB_CLIENT_PATH, argStrings, options);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ClientWithSilentPhone, FailsAfterOneQueryTimeOutAndSaysWhy) {
  orbtest::PhoneServerProcess server(
      ORB_PHONE_SERVER_PATH, {"--fault", R"({"on": "query", "repeat": true, "delayMs": 600000})"}, kClockSpeed);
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
