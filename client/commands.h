// The client's subcommands. Each command file registers its own subcommands in the one
// table of orbpim.cc (a line there per registration function): the CLI11 definition with
// its options, what it needs before it runs, and the function that runs it.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

#include "session.h"

namespace orbclient {

// What a command needs before its run function is called.
enum class Needs {
  kNothing,    // runs at once (usage checks, files of its own)
  kComponent,  // the component loaded (and registered when needed)
  kPhone,      // the component loaded and the phone connected
};

struct Command {
  CLI::App* app = nullptr;
  Needs needs = Needs::kPhone;
  // Whether the session prints nothing of its own (the command prints JSON or item data).
  std::function<bool()> quiet = [] { return false; };
  // Usage checks made before anything is loaded: kExitDone or kExitUsage (with a message).
  std::function<int()> check = [] { return kExitDone; };
  // Runs the command; `session` is loaded and connected as `needs` says.
  std::function<int(ClientSession& session)> run;
};

// The command line being defined: the main CLI11 application, its global options and the
// commands registered so far.
class CommandTable {
 public:
  explicit CommandTable(CLI::App& app) : app_(app) {}
  CLI::App& app() { return app_; }
  const std::string& component() const { return component_; }
  const std::string& phone() const { return phone_; }
  std::string& componentOption() { return component_; }
  std::string& phoneOption() { return phone_; }

  // A new subcommand of the main application; the caller fills in the rest.
  Command& Add(const std::string& name, const std::string& description);
  // The command whose subcommand the user named; null when none was named.
  Command* Parsed();

 private:
  CLI::App& app_;
  std::string component_;
  std::string phone_;
  std::vector<std::unique_ptr<Command>> commands_;
};

// Registration functions, one per command file.
void AddPhonesCommand(CommandTable& table);        // phones_command.cc
void AddStoresCommand(CommandTable& table);        // stores_command.cc
void AddSyncCommand(CommandTable& table);          // sync_command.cc
void AddBrowseCommands(CommandTable& table);       // browse_command.cc: list, show
void AddExportCommand(CommandTable& table);        // export_command.cc
void AddImportCommand(CommandTable& table);        // import_command.cc
void AddMetadataCommand(CommandTable& table);      // metadata_command.cc
void AddRegistrationCommands(CommandTable& table); // orbpim.cc: register, unregister

// Prints the stores the phone supports and what a handler request gives for each (the run
// without a subcommand).
int RunStatus(ClientSession& session);

}  // namespace orbclient
