// orbphone-server: one simulated phone served over a Unix-domain socket.
//
//   orbphone-server --socket PATH [--profile FILE] [--state DIR] [--fault JSON]... [--log FILE]
//
// Without --profile the default profile of the shipped profiles is served. With --state the
// phone's stores (and the files peers write, and its SyncML engine's files) are kept in DIR
// across restarts. Each --fault adds a fault rule (the JSON of a profile's "faults" entry).
// Once the server listens, its standard error (where the SyncML engine writes its "SYSYNC"
// lines, its session reports included) goes to --log, or to DIR/orbphone.log with --state. The server prints one line
// "serving <device id> at <path>" once it listens, and runs until a client sends the
// control message {"shutdown": true} or the process is ended.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "phone/phone_server.h"
#include "phone/syncml_side.h"
#include "platform/text.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: orbphone-server --socket PATH [--profile FILE] [--state DIR] "
               "[--fault JSON]... [--log FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath, profilePath, stateDirectory, logPath;
  std::vector<std::string> faults;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--socket")
      socketPath = argv[++i];
    else if (arg == "--profile")
      profilePath = argv[++i];
    else if (arg == "--state")
      stateDirectory = argv[++i];
    else if (arg == "--fault")
      faults.push_back(argv[++i]);
    else if (arg == "--log")
      logPath = argv[++i];
    else
      return Usage();
  }
  if (socketPath.empty()) return Usage();
  if (profilePath.empty()) {
    auto found = phone::FindDefaultProfile(phone::ProfilesDirectory());
    if (!found) {
      std::fprintf(stderr, "orbphone-server: no default profile in %s\n",
                   phone::ProfilesDirectory().c_str());
      return 1;
    }
    profilePath = *found;
  }
  std::string error;
  std::shared_ptr<phone::SimPhone> sim;
  if (FAILED(phone::SimPhone::FromFile(profilePath, &sim, &error))) {
    std::fprintf(stderr, "orbphone-server: %s\n", error.c_str());
    return 1;
  }
  if (!stateDirectory.empty() && FAILED(sim->KeepStateIn(stateDirectory, &error))) {
    std::fprintf(stderr, "orbphone-server: --state: %s\n", error.c_str());
    return 1;
  }
  for (const auto& f : faults) {
    phone::FaultRule rule;
    if (FAILED(phone::ParseFaultRule(f, &rule, &error))) {
      std::fprintf(stderr, "orbphone-server: --fault: %s\n", error.c_str());
      return 1;
    }
    sim->faults().Add(rule);
  }
  if (!stateDirectory.empty() && logPath.empty()) logPath = stateDirectory + "/orbphone.log";
  // A log is where a person looks for what the engine did in each session.
  if (!logPath.empty()) ::setenv("ORB_PHONE_SYNCML_TRACE", "1", 0);
  sim->AddHandler(std::make_shared<phone::SyncMLSide>(sim->stateDirectory()));
  phone::PhoneServer server(sim);
  const HRESULT hr = server.Listen(socketPath);
  if (FAILED(hr)) {
    std::fprintf(stderr, "orbphone-server: cannot listen at %s (0x%08X)\n", socketPath.c_str(),
                 static_cast<unsigned>(hr));
    return 1;
  }
  std::printf("serving %s at %s\n", platform::Utf16ToUtf8(sim->Identity().deviceId).c_str(),
              socketPath.c_str());
  std::fflush(stdout);
  if (!logPath.empty() && std::freopen(logPath.c_str(), "a", stderr) == nullptr) return 1;
  server.Serve();
  return 0;
}
