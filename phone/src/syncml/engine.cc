/*
 * Plays the phone's end of a SyncML sync: Deliver takes a package from the PC, and Collect hands
 * out the message made in answer. With version "1.2" the phone is the client and starts on a
 * notification; with any other version it is the server and the PC's first package opens the
 * session. Stores with folders are served by a separate folder session object, other sessions by
 * the Synthesis engine, which Run steps until it wants data or is done. That engine reaches the
 * phone's items through a plugin, which finds items_ by a registered instance number. Sync state
 * is saved when a session ends, unless the folder is temporary.
 */
#include "engine.h"

#include <synthesis/enginemodulebridge.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <mutex>
#include <sstream>
#include <string_view>

#include "connectivity/layer_codes.h"
#include "notification.h"
#include "plugin.h"
#include "platform/text.h"

// The engine writes its console lines through this pointer, which a program may replace.
extern "C" int (*SySync_ConsolePrintf)(FILE* stream, const char* format, ...);

namespace phone::syncml {
namespace {

// The engine reports every session on the console (messages sent and received, alerts, the
// statistics table): noise in the output of a program the simulated phone runs in. Those
// lines are kept back unless ORB_PHONE_SYNCML_TRACE is set; anything else it says (its
// configuration warnings and errors) still reaches standard error.
int EngineConsole(FILE* stream, const char* format, ...) {
  // A longer line is cut to fit the buffer, while length still counts the whole line.
  char line[2048];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (length < 0) return length;
  // Read once, at the first console line of the process; setting the variable later has no effect.
  static const bool trace = std::getenv("ORB_PHONE_SYNCML_TRACE") != nullptr;
  const std::string_view text(line);
  constexpr std::string_view kSessionReports[] = {"SYSYNC > ", "SYSYNC < ", "SYSYNC - ",
                                                  "SYSYNC   ", "SYSYNC Terminated "};
  // The blank report line is compared as a whole, since "SYSYNC " alone as a prefix would also
  // hold back the warnings and errors.
  bool report = text == "SYSYNC \n";
  for (std::string_view prefix : kSessionReports) report = report || text.starts_with(prefix);
  // Returns the length as if the line had been printed, so the engine does not see a failed write.
  if (report && !trace) return length;
  // The text is already formatted; passing it as a format again would misread a percent sign in
  // it.
  return std::fputs(line, stream) < 0 ? -1 : length;
}

// The pointer is shared by the whole process, so it is set once even when several engines start on
// different threads.
void QuietEngineConsole() {
  static std::once_flag once;
  std::call_once(once, [] { SySync_ConsolePrintf = &EngineConsole; });
}

using sysync::KeyH;
using sysync::TSyError;

constexpr char kNotificationType[] = "application/vnd.syncml.ds.notification";
constexpr char kXmlType[] = "application/vnd.syncml+xml";
constexpr char kWbxmlType[] = "application/vnd.syncml+wbxml";
constexpr char kRawFieldList[] = "rawitem";
constexpr char kStateFile[] = "admin.json";

// Ignores case and anything from the first semicolon on, so
// "Application/vnd.syncml+xml;charset=utf-8" still counts as the XML type.
bool SameType(std::string_view given, std::string_view type) {
  const std::string_view bare = given.substr(0, given.find(';'));
  return platform::AsciiEqualsNoCase(platform::Utf8ToUtf16(std::string(bare)),
                                     platform::Utf8ToUtf16(std::string(type)));
}

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

// pugixml escapes the text when it saves, so values from a profile may contain characters such as
// & or <.
void Add(pugi::xml_node parent, const char* name, const std::string& text) {
  parent.append_child(name).text() = text.c_str();
}

// The datastore sections both roles share.
void AddDatastores(pugi::xml_node parent, const SyncMLSettings& s, int instance, bool server) {
  // Stores are numbered 1000, 1001 and so on in profile order, so no two in one configuration
  // share an id.
  int dbType = 1000;
  for (std::size_t i = 0; i < s.stores.size(); ++i) {
    const auto& store = s.stores[i];
    auto ds = parent.append_child("datastore");
    ds.append_attribute("name") = store.name.c_str();
    ds.append_attribute("type") = "plugin";
    Add(ds, "dbtypeid", std::to_string(dbType++));
    Add(ds, "plugin_module", kPluginModule);
    // This number leads the plugin back to the items_ of the Engine that registered it, which
    // keeps several phones in one process apart.
    Add(ds.append_child("plugin_params"), "instance", std::to_string(instance));
    Add(ds, "plugin_datastoreadmin", server ? "yes" : "no");
    Add(ds, "storesyncidentifiers", "yes");
    Add(ds, "fromremoteonlysupport", "yes");
    auto map = ds.append_child("fieldmap");
    map.append_attribute("fieldlist") = kRawFieldList;
    map.append_child("automap");
    auto types = ds.append_child("typesupport");
    auto use = types.append_child("use");
    // The same index names the data type in Configuration, so the third store uses "t2" in both
    // places. Both loops have to walk the stores in the same order.
    use.append_attribute("datatype") = ("t" + std::to_string(i)).c_str();
    use.append_attribute("mode") = "rw";
    use.append_attribute("preferred") = "yes";
  }
}

// Builds the engine's whole XML configuration in memory for one role. The data types come before
// the session section, whose datastores refer to them by name.
std::string Configuration(const SyncMLSettings& s, const connectivity::PhoneIdentity& identity,
                          const std::string& directory, int instance, bool server) {
  pugi::xml_document doc;
  auto root = doc.append_child("sysync_config");
  root.append_attribute("version") = "1.0";
  auto debug = root.append_child("debug");
  Add(debug, "logpath", directory + "/logs");
  Add(debug, "sessionlogs", std::getenv("ORB_SYNCML_LOGS") != nullptr ? "yes" : "no");
  Add(debug, "globallogs", "no");
  Add(debug, "msgdump", "no");
  Add(debug, "xmltranslate", "no");

  Add(root, "maxmsgsize", std::to_string(s.maxMsgSize));
  Add(root, "maxobjsize", std::to_string(s.maxObjSize));
  Add(root, "manufacturer", Utf8(identity.manufacturer));
  Add(root, "model", Utf8(identity.model));
  Add(root, "firmwareversion", Utf8(identity.softwareVersion));
  Add(root, "hardwareversion", "1.0");
  Add(root, "devicetype", "phone");

  auto types = root.append_child("datatypes");
  auto list = types.append_child("fieldlist");
  list.append_attribute("name") = kRawFieldList;
  // One blob field holds a whole item, and with the raw base type below the engine passes contents
  // through without parsing them as contacts or events.
  auto field = list.append_child("field");
  field.append_attribute("name") = "ITEMDATA";
  field.append_attribute("type") = "blob";
  field.append_attribute("compare") = "always";
  for (std::size_t i = 0; i < s.stores.size(); ++i) {
    auto type = types.append_child("datatype");
    type.append_attribute("name") = ("t" + std::to_string(i)).c_str();
    type.append_attribute("basetype") = "raw";
    type.append_child("use").append_attribute("fieldlist") = kRawFieldList;
    Add(type, "typestring", s.stores[i].mimeType);
    Add(type, "versionstring", s.stores[i].mimeVersion);
  }

  auto session = root.append_child(server ? "server" : "client");
  session.append_attribute("type") = "plugin";
  Add(session, "plugin_sessionauth", "no");
  Add(session, "plugin_deviceadmin", "no");
  // A delete the store refuses with 404 or 410 is answered with that code: the engine would
  // otherwise report it as done, and the PC would never learn the item was not there.
  Add(session, "deletinggoneok", "no");
  if (server) {
    Add(session, "requestedauth", "none");
    Add(session, "requiredauth", "none");
    Add(session, "autononce", "yes");
  } else {
    // The constructor has already made this folder, under the same name.
    Add(session, "binfilespath", directory + "/binfiles");
    Add(session, "defaultsyncmlversion", s.version);
    Add(session, "defaultauth", "none");
    // The client gives the profile's device id as its own, so the PC sees the simulated phone and
    // not the host it runs on.
    Add(session, "fakedeviceid", "IMEI:" + Utf8(identity.deviceId));
  }
  AddDatastores(session, s, instance, server);
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

// Whether a URI of the PC's names the store: its name or its PC name, by case and without
// a leading "./" ("./contacts" names "Contacts").
bool NamesStore(std::string_view uri, const SyncMLStoreSettings& store) {
  if (uri.substr(0, 2) == "./") uri.remove_prefix(2);
  const std::u16string u = platform::Utf8ToUtf16(std::string(uri));
  for (std::string_view name : {std::string_view(store.name), std::string_view(store.remote)}) {
    if (name.substr(0, 2) == "./") name.remove_prefix(2);
    // An empty PC name is skipped; otherwise an empty URI would match every store that has none
    // configured.
    if (!name.empty() && platform::AsciiEqualsNoCase(u, platform::Utf8ToUtf16(std::string(name))))
      return true;
  }
  return false;
}

std::string NewTemporaryFolder() {
  // mkdtemp fills in the X characters in the string's own buffer, so pattern holds the real name
  // afterwards. An empty result means failure, which Start later reports.
  std::string pattern = (std::filesystem::temp_directory_path() / "orbphone-syncml-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

}  // namespace

Engine::Engine(const Profile& profile, PhoneStores& stores, const std::string& stateDirectory)
    : settings_(profile.syncml),
      identity_(profile.identity),
      directory_(stateDirectory.empty() ? std::string() : stateDirectory + "/syncml"),
      stores_(stores),
      items_(profile.syncml, stores) {
  // Without a state directory the engine works in a temporary folder, which the destructor
  // removes, and sync state lasts only as long as this object.
  if (directory_.empty()) {
    directory_ = NewTemporaryFolder();
    temporary_ = true;
  }
  std::error_code ec;
  std::filesystem::create_directories(directory_ + "/binfiles", ec);
  if (std::getenv("ORB_SYNCML_LOGS") != nullptr) std::filesystem::create_directories(directory_ + "/logs", ec);
  std::ifstream in(directory_ + "/" + kStateFile, std::ios::binary);
  // A missing file means a first start, with items_ as constructed.
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    items_.Load(text.str());
  }
  // Registered once the saved state is loaded. The plugin side gets the address of items_, so this
  // object has to stay in place until the destructor unregisters it.
  instance_ = RegisterStore(&items_);
}

// The order matters: the session is closed while the engine still exists, and the engine is gone
// before items_ is unregistered, so the plugin can still find its store during the shutdown.
Engine::~Engine() {
  EndSession();
  if (engine_) {
    engine_->Disconnect();
    engine_.reset();
  }
  UnregisterStore(instance_);
  if (temporary_ && !directory_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(directory_, ec);
  } else {
    SaveState();
  }
}

// Writes beside the old file and renames, so an error seen while writing leaves the earlier state
// in place. Failures are not reported to the caller.
void Engine::SaveState() {
  if (temporary_ || directory_.empty()) return;
  const std::string path = directory_ + "/" + kStateFile;
  {
    std::ofstream out(path + ".new", std::ios::binary | std::ios::trunc);
    out << items_.Save();
    if (!out) return;
  }
  std::error_code ec;
  std::filesystem::rename(path + ".new", path, ec);
}

// Sets the engine up on the first call and does nothing on later ones, so Deliver can call it for
// each package.
HRESULT Engine::Start() {
  if (engine_) return S_OK;
  if (directory_.empty()) return connectivity::CONN_E_FAILED;
  // This one comparison decides the role, and Deliver repeats it. The two have to agree, or
  // packages would be handled for the wrong kind of engine.
  const bool server = settings_.version != "1.2";
  QuietEngineConsole();
  auto engine = std::make_unique<sysync::TEngineModuleBridge>();
  if (engine->Connect(server ? "[server:]" : "[]", 0, sysync::DBG_PLUGIN_NONE) != 0)
    return connectivity::CONN_E_FAILED;
  KeyH vars = nullptr;
  // Set before InitEngineXML, so that complaints about the configuration itself already go to the
  // console, where EngineConsole lets them through.
  if (engine->OpenKeyByPath(vars, nullptr, "/configvars", 0) == 0) {
    engine->SetStrValue(vars, "conferrpath", "console");
    engine->SetStrValue(vars, "defout_path", directory_);
    engine->CloseKey(vars);
  }
  const std::string config = Configuration(settings_, identity_, directory_, instance_, server);
  if (engine->InitEngineXML(config.c_str()) != 0) {
    engine->Disconnect();
    return connectivity::CONN_E_FAILED;
  }
  // Stored only after everything has worked: engine_ is either null or ready for use, and a failed
  // start is tried again at the next package.
  engine_ = std::move(engine);
  return S_OK;
}

// Tells the engine whether the package is XML or WBXML. Deliver calls it after the package is
// written and before Run lets the engine read it.
HRESULT Engine::SetSessionContentType(std::string_view contentType) {
  KeyH key = nullptr;
  if (engine_->OpenSessionKey(session_, key, 0) != 0) return connectivity::CONN_E_FAILED;
  engine_->SetStrValue(key, "contenttype", std::string(contentType));
  engine_->CloseKey(key);
  return S_OK;
}

// Turns the PC's notification into client settings, opens a session with them and runs it until
// the first package is ready for Collect. Each early return closes the keys opened so far.
HRESULT Engine::StartClientSession(std::span<const BYTE> notification) {
  Notification san;
  if (!ReadNotification(notification, settings_.notificationPassword, settings_.notificationNonce,
                        &san))
    return connectivity::CONN_E_BAD_REQUEST;
  const auto& wanted = san.syncs;

  // The client's settings live in its profile: the server's identifier, the encoding, the
  // version, and per store whether it takes part and how.
  KeyH profiles = nullptr;
  if (engine_->OpenKeyByPath(profiles, nullptr, "/profiles", 0) != 0)
    return connectivity::CONN_E_FAILED;
  sysync::sInt32 status = 0;
  engine_->GetInt32Value(profiles, "settingsstatus", status);
  engine_->SetInt32Value(profiles, "overwrite", 1);
  engine_->GetInt32Value(profiles, "settingsstatus", status);
  KeyH profile = nullptr;
  // Takes the first stored profile, or makes one with default values. As the profile can come from
  // an earlier session, the settings below are written each time, including those that switch
  // something off.
  if (engine_->OpenSubkey(profile, profiles, sysync::KEYVAL_ID_FIRST, 0) != 0 &&
      engine_->OpenSubkey(profile, profiles, sysync::KEYVAL_ID_NEW_DEFAULT, 0) != 0) {
    engine_->CloseKey(profiles);
    return connectivity::CONN_E_FAILED;
  }
  engine_->SetStrValue(profile, "serverURI", san.serverId);
  engine_->SetStrValue(profile, "serverUser", "");
  engine_->SetStrValue(profile, "serverPassword", "");
  engine_->SetInt32Value(profile, "encoding", settings_.wbxml ? 1 : 2);
  engine_->SetInt32Value(profile, "syncmlvers", 3);
  KeyH targets = nullptr;
  if (engine_->OpenKeyByPath(targets, profile, "targets", 0) == 0) {
    KeyH target = nullptr;
    // The first call asks for the first target and the later ones for the next; the loop ends when
    // there is no further target to open.
    for (sysync::sInt32 id = sysync::KEYVAL_ID_FIRST;
         engine_->OpenSubkey(target, targets, id, 0) == 0; id = sysync::KEYVAL_ID_NEXT) {
      std::string dbname;
      engine_->GetStrValue(target, "dbname", dbname);
      const SyncMLStoreSettings* store = nullptr;
      for (const auto& s : settings_.stores)
        if (s.name == dbname) store = &s;
      const NotificationEntry* entry = nullptr;
      // The loop does not stop at a match, so when two entries name the same store the later one
      // counts.
      for (const auto& w : wanted)
        if (store != nullptr && NamesStore(w.uri, *store)) entry = &w;
      // No entries: the server asks for every store.
      const bool enabled = store != nullptr && (wanted.empty() || entry != nullptr);
      int mode = 0;  // two-way
      bool slow = false;
      if (entry != nullptr) {
        // Type 208 gives mode 2 with slow set, and 209 gives mode 1 without it. A type outside 207
        // to 210, or no entry at all, leaves an ordinary two-way sync.
        if (entry->syncType == 207 || entry->syncType == 208) mode = 2;  // from the phone
        if (entry->syncType == 209 || entry->syncType == 210) mode = 1;  // from the PC
        slow = entry->syncType == 208 || entry->syncType == 210;
      }
      engine_->SetInt32Value(target, "enabled", enabled ? 1 : 0);
      engine_->SetInt32Value(target, "forceslow", slow ? 1 : 0);
      engine_->SetInt32Value(target, "syncmode", mode);
      if (store != nullptr) {
        // The URI is sent back just as the PC wrote it, "./contacts" for instance, so the PC meets
        // its own spelling. Without an entry the configured PC name is used, and failing that the
        // store's name.
        const std::string remote =
            entry != nullptr ? entry->uri : (store->remote.empty() ? store->name : store->remote);
        engine_->SetStrValue(target, "remotepath", remote);
      }
      engine_->CloseKey(target);
    }
    engine_->CloseKey(targets);
  }
  // Read while the key is still open, because OpenSession picks the profile by this number.
  sysync::sInt32 profileId = 0;
  engine_->GetKeyID(profile, profileId);
  engine_->CloseKey(profile);
  engine_->CloseKey(profiles);

  sysync::SessionH session = nullptr;
  if (engine_->OpenSession(session, static_cast<sysync::uInt32>(profileId), nullptr) != 0)
    return connectivity::CONN_E_FAILED;
  session_ = session;
  return Run(sysync::STEPCMD_CLIENTSTART);
}

// Returns false when the notification is not for a single folder store, and Deliver then tries the
// engine. An unreadable notification also gives false; StartClientSession reads it again and
// reports the error. *hr is set only when the result is true.
bool Engine::StartFolderSession(std::span<const BYTE> notification, HRESULT* hr) {
  Notification san;
  if (!ReadNotification(notification, settings_.notificationPassword, settings_.notificationNonce,
                        &san) ||
      san.syncs.size() != 1)
    return false;
  const NotificationEntry& entry = san.syncs.front();
  for (const auto& store : settings_.stores) {
    if (!store.folders || !NamesStore(entry.uri, store) || !items_.HasStore(store.name)) continue;
    // 208 and 210 are the two types StartClientSession also treats as slow.
    const bool slow = entry.syncType == 208 || entry.syncType == 210;
    auto session = std::make_unique<FolderSession>(settings_, identity_, stores_, items_, store,
                                                   entry.uri, san.serverId,
                                                   std::to_string(++sessions_), slow);
    *hr = session->Start();
    folder_ = std::move(session);
    return true;
  }
  return false;
}

// The first alerted URI that names a folder store decides, in the order the package gives them,
// and the session serves that one store. When none does, folder_ stays as it was and the engine
// gets the package.
bool Engine::StartFolderServerSession(const std::vector<std::string>& alerted) {
  for (const std::string& uri : alerted)
    for (const auto& store : settings_.stores) {
      if (!store.folders || !NamesStore(uri, store) || !items_.HasStore(store.name)) continue;
      folder_ = std::make_unique<FolderServerSession>(settings_, identity_, stores_, items_, store);
      ++sessions_;
      return true;
    }
  return false;
}

// Sorts a package by content type and by what is in progress. A notification starts a new client
// session, a running folder session takes the data packages, and the engine gets the rest.
HRESULT Engine::Deliver(std::span<const BYTE> package, std::string_view contentType) {
  HRESULT hr = Start();
  if (FAILED(hr)) return hr;
  const bool server = settings_.version != "1.2";
  if (SameType(contentType, kNotificationType)) {
    if (server) return connectivity::CONN_E_BAD_REQUEST;
    EndSession();  // a new notification replaces a session the PC gave up
    folder_.reset();
    // An answer nobody collected belongs to the replaced session and must not be handed out as
    // part of the new one.
    answer_.clear();
    hasAnswer_ = false;
    if (StartFolderSession(package, &hr)) return hr;
    return StartClientSession(package);
  }
  const bool xml = SameType(contentType, kXmlType);
  if (!xml && !SameType(contentType, kWbxmlType)) return connectivity::CONN_E_BAD_REQUEST;
  const auto encoding = xml ? syncengine::syncml::Encoding::kXml : syncengine::syncml::Encoding::kWbxml;
  if (server && session_ == nullptr) {
    // A PC's package 1 opens a session, replacing what the PC left of its last one.
    const auto alerted = FolderServerSession::AlertedStores(package, encoding);
    // Only a package that alerts stores starts over. The later packages of a folder session alert
    // none, so they leave folder_ alone and reach it below.
    if (!alerted.empty()) {
      folder_.reset();
      answer_.clear();
      hasAnswer_ = false;
      StartFolderServerSession(alerted);
    }
  }
  if (folder_ && !folder_->Done()) {
    hr = folder_->Deliver(package, encoding);
    // EndSession saves only after an engine session, so the end of a folder session needs its own
    // save.
    if (folder_->Done()) SaveState();
    return hr;
  }
  if (session_ == nullptr) {
    // A client's session begins with a notification, so a data package without one is refused.
    if (!server) return connectivity::CONN_E_BAD_REQUEST;
    sysync::SessionH session = nullptr;
    // The counter is shared with the folder sessions, so names do not repeat within this object:
    // after one folder session the next is "orbphone2".
    const std::string name = "orbphone" + std::to_string(++sessions_);
    if (engine_->OpenSession(session, 0, name.c_str()) != 0) return connectivity::CONN_E_FAILED;
    session_ = session;
  } else if (!waitingForData_) {
    // The engine accepts a package only after it has asked for one, which Run notes in
    // waitingForData_.
    return connectivity::CONN_E_BAD_REQUEST;
  }
  answer_.clear();
  hasAnswer_ = false;
  // The library's parameter is a pointer to non-const bytes, hence the cast.
  if (engine_->WriteSyncMLBuffer(session_, const_cast<BYTE*>(package.data()),
                                 static_cast<sysync::memSize>(package.size())) != 0) {
    EndSession();
    return connectivity::CONN_E_FAILED;
  }
  hr = SetSessionContentType(xml ? kXmlType : kWbxmlType);
  if (FAILED(hr)) {
    EndSession();
    return hr;
  }
  return Run(sysync::STEPCMD_GOTDATA);
}

// Drives the engine from one package to the next. SessionStep reads step as the command and
// overwrites it with what the engine wants, so a usual run goes from GOTDATA through several STEP
// rounds to SENDDATA, is answered with SENTDATA, and stops at NEEDDATA or DONE.
HRESULT Engine::Run(unsigned short first) {
  waitingForData_ = false;
  sysync::uInt16 step = first;
  // The engine takes a bounded number of steps per message; more means it is stuck.
  for (int guard = 0; guard < 1000000; ++guard) {
    if (engine_->SessionStep(session_, step, nullptr) != 0) {
      EndSession();
      return connectivity::CONN_E_FAILED;
    }
    switch (step) {
      case sysync::STEPCMD_OK:
      case sysync::STEPCMD_PROGRESS:
      case sysync::STEPCMD_RESTART:
        step = sysync::STEPCMD_STEP;
        break;
      case sysync::STEPCMD_SENDDATA: {
        sysync::appPointer buffer = nullptr;
        sysync::memSize size = 0;
        if (engine_->GetSyncMLBuffer(session_, true, buffer, size) != 0) {
          EndSession();
          return connectivity::CONN_E_FAILED;
        }
        const BYTE* bytes = static_cast<const BYTE*>(buffer);
        // The buffer belongs to the engine and is given back below, so the bytes are copied first.
        answer_.assign(bytes, bytes + size);
        hasAnswer_ = true;
        engine_->RetSyncMLBuffer(session_, true, size);
        // The engine is told the message was sent although it only waits in answer_ for Collect;
        // without this it would not go on to ask for the reply.
        step = sysync::STEPCMD_SENTDATA;
        break;
      }
      case sysync::STEPCMD_NEEDDATA:
        // The session stays open, and the next call of Deliver continues it.
        waitingForData_ = true;
        return S_OK;
      case sysync::STEPCMD_DONE:
        // Closing the session leaves answer_ alone, so the last message can still be collected.
        EndSession();
        return S_OK;
      default:  // STEPCMD_ERROR and anything the engine should not ask of a phone
        EndSession();
        return connectivity::CONN_E_FAILED;
    }
  }
  EndSession();
  return connectivity::CONN_E_FAILED;
}

// Can be called at any time: without an open session it closes and saves nothing.
void Engine::EndSession() {
  if (session_ != nullptr && engine_) {
    engine_->CloseSession(session_);
    // Saved after the close, so anything the engine still writes to items_ while closing is
    // included.
    SaveState();
  }
  session_ = nullptr;
  waitingForData_ = false;
}

// Hands out each message once: a second call without a new package in between finds nothing. A
// folder session is asked first, then the engine's answer.
HRESULT Engine::Collect(std::vector<BYTE>* message) {
  if (folder_ && folder_->TakeAnswer(message)) return S_OK;
  if (!hasAnswer_) return connectivity::CONN_E_NO_COMMAND;
  *message = std::move(answer_);
  // A moved-from vector has no specified content, so it is emptied explicitly.
  answer_.clear();
  hasAnswer_ = false;
  return S_OK;
}

}  // namespace phone::syncml
