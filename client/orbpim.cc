// orbpim: the command-line client of the component. It creates the access handler through
// the COM runtime, attaches a phone to it (a simulated one in this process, or one served by
// orbphone-server) and works with the phone's stores through the component's public
// interfaces only. It registers the component and the connectivity layer's classes into the
// configured registry first when their registration is missing or names other libraries.
// The subcommands, their options, output shapes and exit codes are in docs/cli.md and the
// manual page orbpim.1.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "commands.h"
#include "session.h"

namespace orbclient {

Command& CommandTable::Add(const std::string& name, const std::string& description) {
  commands_.push_back(std::make_unique<Command>());
  commands_.back()->app = app_.add_subcommand(name, description);
  return *commands_.back();
}

Command* CommandTable::Parsed() {
  for (const std::unique_ptr<Command>& c : commands_)
    if (c->app->parsed()) return c.get();
  return nullptr;
}

void AddRegistrationCommands(CommandTable& table) {
  for (const bool doRegister : {true, false}) {
    Command& c = table.Add(doRegister ? "register" : "unregister",
                           doRegister ? "register the component and stop"
                                      : "unregister the component and stop");
    c.needs = Needs::kNothing;
    c.run = [&table, doRegister](ClientSession& session) {
      if (int failed = session.LoadComponent(table.component(), /*quiet=*/true)) return failed;
      if (int failed = ChangeRegistration(session.component(), doRegister)) return failed;
      std::printf("%s %s\n", doRegister ? "registered" : "unregistered",
                  table.component().c_str());
      return kExitDone;
    };
  }
}

}  // namespace orbclient

int main(int argc, char** argv) {
  using namespace orbclient;
  CLI::App app{"orbpim: the phone's contacts, calendar, notes, messages and more, on the PC. "
               "Without a subcommand it shows the phone and the handler of each store.",
               "orbpim"};
  app.footer("Stores: contacts, calendar, notes, sms, mms, bookmarks, email, groups, "
             "landmarks, files (or media).\n"
             "Exit codes: 0 done, 1 failed, 2 usage, 3 no phone, 4 cancelled.\n"
             "`orbpim COMMAND --help` for each command; the manual page orbpim.1 for more.");
  CommandTable table(app);
  table.componentOption() = DefaultComponentPath();
  app.add_option("--component", table.componentOption(), "the component library to load")
      ->capture_default_str();
  app.add_option("--phone", table.phoneOption(),
                 "the phone: a profile (a file, or the name of a configured or shipped one, "
                 "see `orbpim phones`) or the socket of an orbphone-server; default: the "
                 "shipped default profile");
  app.fallthrough();

  // One registration per command file.
  AddPhonesCommand(table);
  AddStoresCommand(table);
  AddSyncCommand(table);
  AddBrowseCommands(table);
  AddExportCommand(table);
  AddImportCommand(table);
  AddMetadataCommand(table);
  AddRegistrationCommands(table);
  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? kExitDone : kExitUsage;
  }

  ClientSession session;
  Command* command = table.Parsed();
  if (command == nullptr) {
    if (int failed = session.LoadComponent(table.component(), /*quiet=*/false)) return failed;
    if (int failed = session.Connect(table.phone(), /*quiet=*/false)) return failed;
    return RunStatus(session);
  }
  // Usage errors are told before anything is loaded or the phone is reached.
  if (int failed = command->check()) return failed;
  const bool quiet = command->quiet();
  if (command->needs != Needs::kNothing) {
    if (int failed = session.LoadComponent(table.component(), quiet)) return failed;
  }
  if (command->needs == Needs::kPhone) {
    if (int failed = session.Connect(table.phone(), quiet)) return failed;
  }
  return command->run(session);
}
