// `orbpim metadata [--json] FILE...`: the component's file parsers run on files of the PC,
// with no phone and no component loaded.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace orbclient {

struct MetadataRequest {
  std::vector<std::string> files;
  bool json = false;
};

// Adds the subcommand to `app`, filling *request when it is parsed.
CLI::App* AddMetadataCommand(CLI::App& app, MetadataRequest* request);

// Prints every field the parsers found in each file (text: one "name: value" line each;
// JSON: an array of one object per file). kExitDone; kExitFailed when a file could not be
// read or held nothing the parsers know (the others are still printed).
int RunMetadata(const MetadataRequest& request);

}  // namespace orbclient
