// orbpim phones: the phone profiles shipped with the client and those the user configured,
// and the phone the client attaches (the one --phone names, or the default).
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "json_output.h"
#include "phone/profile.h"
#include "platform/text.h"

namespace orbclient {
namespace {

namespace fs = std::filesystem;

// Gives an empty array for an empty path or a folder that is not there. Otherwise each .json file
// becomes one object with "name" and "path", then either "error" or the four profile fields, never
// both; PrintProfiles tells the two shapes apart by "error".
nlohmann::json Profiles(const std::string& folder) {
  nlohmann::json out = nlohmann::json::array();
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return out;
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec))
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  // A directory is read in no set order; sorting keeps the output the same from run to run.
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    phone::Profile profile;
    std::string error;
    // The stem is what --phone accepts: "demo.json" is listed as "demo", which ProfilePath turns
    // back into a path ending in "/demo.json".
    nlohmann::json p = {{"name", file.stem().string()}, {"path", file.string()}};
    // A profile that does not load stays in the list with its reason, so a broken file is seen
    // instead of missing.
    if (FAILED(phone::LoadProfile(file.string(), &profile, &error))) {
      p["error"] = error;
    } else {
      p["description"] = profile.description;
      p["default"] = profile.isDefault;
      p["deviceId"] = platform::Utf16ToUtf8(profile.identity.deviceId);
      p["model"] = platform::Utf16ToUtf8(profile.identity.model);
    }
    out.push_back(p);
  }
  return out;
}

// An entry without "error" must hold "default" and "description", since looking up a key on a
// const json cannot add a missing one.
void PrintProfiles(const char* title, const std::string& folder, const nlohmann::json& list) {
  std::printf("%s (%s):\n", title, folder.empty() ? "no folder" : folder.c_str());
  if (list.empty()) std::printf("  none\n");
  for (const nlohmann::json& p : list) {
    if (p.contains("error")) {
      std::printf("  %-10s unreadable: %s\n", p["name"].get<std::string>().c_str(),
                  p["error"].get<std::string>().c_str());
      continue;
    }
    std::printf("  %-10s %s%s\n", p["name"].get<std::string>().c_str(),
                p["default"].get<bool>() ? "(default) " : "",
                p["description"].get<std::string>().c_str());
  }
}

struct PhonesOptions {
  bool json = false;
};

}  // namespace

void AddPhonesCommand(CommandTable& table) {
  // Shared with the run lambda, because the flag is parsed and the command run after this function
  // has returned.
  auto options = std::make_shared<PhonesOptions>();
  Command& c = table.Add("phones", "the phone profiles --phone can name, and the phone "
                                   "attached");
  c.app->footer("Configured profiles are PROFILE.json files in " + ConfiguredProfilesDirectory() +
                "; --phone NAME finds them before the shipped ones.");
  c.app->add_flag("--json", options->json, "print the profiles and the phone as JSON");
  // Keeps main from loading the component or connecting first, where a failure would end the run
  // before any profile is listed; the lambda does both itself.
  c.needs = Needs::kNothing;
  c.run = [options, &table](ClientSession& session) {
    const std::string shippedFolder = phone::ProfilesDirectory();
    const std::string configuredFolder = ConfiguredProfilesDirectory();
    const nlohmann::json shipped = Profiles(shippedFolder);
    const nlohmann::json configured = Profiles(configuredFolder);
    if (!options->json) {
      PrintProfiles("shipped profiles", shippedFolder, shipped);
      PrintProfiles("configured profiles", configuredFolder, configured);
      // The steps below report failures on stderr; flushing first keeps the lists ahead of them
      // when stdout is buffered.
      std::fflush(stdout);
    }
    // Quiet in both modes, as the registration and device lines would otherwise land in the JSON
    // on stdout.
    int status = session.LoadComponent(table.component(), /*quiet=*/true);
    if (status == kExitDone) status = session.Connect(table.phone(), /*quiet=*/true);
    // Stays null when loading or connecting fails, and the JSON then shows "attached" as null.
    nlohmann::json attached = nullptr;
    if (status == kExitDone) {
      const DeviceInfo& d = session.device();
      attached = {{"phone", table.phone().empty() ? ProfilePath("") : table.phone()},
                  {"deviceId", platform::Utf16ToUtf8(session.deviceId())},
                  {"model", d.model},
                  {"manufacturer", d.manufacturer},
                  {"software", d.software}};
    }
    if (options->json) {
      PrintJson(nlohmann::json{{"shipped", shipped},
                                         {"configured", configured},
                                         {"attached", attached}});
    } else if (status == kExitDone) {
      std::printf("attached: %s, device %s: model %s, manufacturer %s, software %s\n",
                  attached["phone"].get<std::string>().c_str(),
                  attached["deviceId"].get<std::string>().c_str(), session.device().model.c_str(),
                  session.device().manufacturer.c_str(),
                  session.device().software.empty() ? "not known"
                                                    : session.device().software.c_str());
    } else {
      std::printf("attached: none\n");
    }
    // The lists are printed even without a phone, but the exit code still tells of the failure.
    return status;
  };
}

}  // namespace orbclient
