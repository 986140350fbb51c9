// orbpim: the command-line client of the component. It creates the access handler through
// the COM runtime, attaches a phone to it (a simulated one in this process, or one served by
// orbphone-server) and works with the phone's stores through the component's public
// interfaces only. It registers the component and the connectivity layer's classes into the
// configured registry first when their registration is missing or names other libraries.
//
//   orbpim [--component PATH] [--phone PROFILE|SOCKET]          the device and its stores
//   orbpim register | unregister                                  only (un)register
//   orbpim sync [STORE...] [--add STORE=FILE] [--replace STORE:LUID=FILE]
//               [--delete STORE:LUID] [--json]
//   orbpim list STORE [--json]
//   orbpim show STORE LUID
//   orbpim metadata [--json] FILE...                             the parsers on files of the PC
//
// PATH defaults to libOrbPIMAccess.so in the lib folder beside the client's own bin folder.
// Without --phone the default profile of the shipped phones runs in this process; --phone
// names another profile (a file, or the name of a shipped one such as "level16"), or the
// socket of a phone served by orbphone-server. The registry folder is ORB_REGISTRY_DIR, else
// the user's default. Exit codes: 0 done, 1 failed, 2 usage.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "metadata_command.h"
#include "session.h"
#include "stores.h"

int main(int argc, char** argv) {
  using namespace orbclient;
  CLI::App app{"orbpim: the phone's contacts, calendar, notes, messages and more, on the PC"};
  std::string component = DefaultComponentPath();
  std::string phoneName;
  app.add_option("--component", component, "the component library to load");
  app.add_option("--phone", phoneName,
                 "a phone profile (file or shipped name) or a phone server's socket");
  app.fallthrough();

  CLI::App* reg = app.add_subcommand("register", "register the component and stop");
  CLI::App* unreg = app.add_subcommand("unregister", "unregister the component and stop");

  SyncRequest sync;
  CLI::App* syncCmd = app.add_subcommand("sync", "synchronise stores with the phone");
  syncCmd->add_option("stores", sync.stores, "stores to synchronise (default: all supported)");
  syncCmd->add_option("--add", sync.adds, "STORE=FILE: add the file's item to the store");
  syncCmd->add_option("--replace", sync.replaces, "STORE:LUID=FILE: replace an item");
  syncCmd->add_option("--delete", sync.deletes, "STORE:LUID: delete an item");
  syncCmd->add_flag("--json", sync.json, "print the summary as JSON");

  std::string store;
  std::string luid;
  bool listJson = false;
  CLI::App* listCmd = app.add_subcommand("list", "list a store's cached folders and items");
  listCmd->add_option("store", store, "the store")->required();
  listCmd->add_flag("--json", listJson, "print the listing as JSON");
  CLI::App* showCmd = app.add_subcommand("show", "write an item's data to standard output");
  showCmd->add_option("store", store, "the store")->required();
  showCmd->add_option("luid", luid, "the item's LUID")->required();
  MetadataRequest metadata;
  CLI::App* metadataCmd = AddMetadataCommand(app, &metadata);
  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? kExitDone : kExitUsage;
  }

  // Files of the PC need neither the component nor a phone.
  if (metadataCmd->parsed()) return RunMetadata(metadata);
  ClientSession session;
  const bool quiet = (syncCmd->parsed() && sync.json) || (listCmd->parsed() && listJson) ||
                     showCmd->parsed();
  if (reg->parsed() || unreg->parsed()) {
    if (int failed = session.LoadComponent(component, /*quiet=*/true)) return failed;
    if (unreg->parsed()) {
      if (int failed = ChangeRegistration(session.component(), false)) return failed;
      std::printf("unregistered %s\n", component.c_str());
      return kExitDone;
    }
    if (int failed = ChangeRegistration(session.component(), true)) return failed;
    std::printf("registered %s\n", component.c_str());
    return kExitDone;
  }
  // Usage errors are told before the phone is reached.
  if (syncCmd->parsed()) {
    if (int failed = CheckSyncRequest(sync)) return failed;
  } else if (listCmd->parsed() || showCmd->parsed()) {
    if (int failed = CheckStoreName(store)) return failed;
  }
  if (int failed = session.LoadComponent(component, quiet)) return failed;
  if (int failed = session.Connect(phoneName, quiet)) return failed;
  if (syncCmd->parsed()) return RunSync(session, sync);
  if (listCmd->parsed()) return RunList(session, store, listJson);
  if (showCmd->parsed()) return RunShow(session, store, luid);
  return RunStatus(session);
}
