/*
 * Turns the profile's "syncml" JSON object into SyncMLSettings and checks the values as it reads
 * them. The helpers report a bad value by throwing ProfileError with the field's path, and
 * ParseSyncMLSettings catches that, as well as the JSON library's own exceptions, at the one
 * public entry. The settings are built in a local object and assigned only when complete, so a bad
 * profile leaves the caller's object as it was. Absent optional fields keep the defaults of their
 * structs.
 */
#include "phone/syncml_settings.h"

#include <nlohmann/json.hpp>

#include "../json_read.h"

namespace phone {
namespace {

using json_read::Json;
using json_read::ProfileError;

// Checks the type first so that the message names the field, which the library's own type error
// would not do.
std::string Utf8Text(const Json& v, const std::string& what) {
  if (!v.is_string()) throw ProfileError(what + ": not a text");
  return v.get<std::string>();
}

SyncMLItemFailure::On ReadOn(const std::string& on) {
  if (on == "add") return SyncMLItemFailure::On::kAdd;
  if (on == "replace") return SyncMLItemFailure::On::kReplace;
  if (on == "delete") return SyncMLItemFailure::On::kDelete;
  if (on == "any") return SyncMLItemFailure::On::kAny;
  throw ProfileError("syncml.failures.on: \"" + on + "\" is none of add, replace, delete, any");
}

SyncMLSettings Read(const Json& v) {
  if (!v.is_object()) throw ProfileError("syncml: not an object");
  SyncMLSettings s;
  // Set even for an empty object: its presence alone is what makes SyncMLSide create an engine.
  s.present = true;
  for (const auto& [key, value] : v.items()) {
    if (key == "version") {
      s.version = Utf8Text(value, "syncml.version");
      if (s.version != "1.0" && s.version != "1.1" && s.version != "1.2")
        throw ProfileError("syncml.version: not 1.0, 1.1 or 1.2");
    } else if (key == "encoding") {
      const std::string e = Utf8Text(value, "syncml.encoding");
      if (e != "wbxml" && e != "xml") throw ProfileError("syncml.encoding: not wbxml or xml");
      s.wbxml = e == "wbxml";
    } else if (key == "maxMsgSize") {
      s.maxMsgSize = static_cast<std::uint32_t>(
          json_read::Number(value, "syncml.maxMsgSize", 16u * 1024u * 1024u));
      // 1024 itself is accepted, 1023 is not.
      if (s.maxMsgSize < 1024) throw ProfileError("syncml.maxMsgSize: below 1024");
    } else if (key == "maxObjSize") {
      s.maxObjSize = static_cast<std::uint32_t>(
          json_read::Number(value, "syncml.maxObjSize", 64u * 1024u * 1024u));
    } else if (key == "notificationPassword") {
      s.notificationPassword = Utf8Text(value, "syncml.notificationPassword");
    } else if (key == "notificationNonce") {
      s.notificationNonce = Utf8Text(value, "syncml.notificationNonce");
    } else if (key == "stores") {
      if (!value.is_array()) throw ProfileError("syncml.stores: not a list");
      for (const auto& st : value) {
        if (!st.is_object()) throw ProfileError("syncml.stores: entries are objects");
        SyncMLStoreSettings store;
        // Name, type, version and store are required: at() throws when one is missing, and that
        // ends up as E_INVALIDARG like any other error.
        store.name = Utf8Text(st.at("name"), "syncml.stores.name");
        // The name becomes a URI and a key of the engine's configuration: plain only.
        if (store.name.empty() || store.name.find_first_of("<>&\"'/\\ ") != std::string::npos)
          throw ProfileError("syncml.stores.name: \"" + store.name + "\" is no plain name");
        // Built after the name has passed its check, so messages read like
        // "syncml.stores.Notes.type".
        const std::string what = "syncml.stores." + store.name;
        // The contains() test is needed, because operator[] on a const JSON object is undefined
        // for a missing key.
        store.remote = st.contains("remote") ? Utf8Text(st["remote"], what + ".remote") : "";
        store.mimeType = Utf8Text(st.at("type"), what + ".type");
        store.mimeVersion = Utf8Text(st.at("version"), what + ".version");
        // Looser than the check of the name: a slash or a space is allowed here, since a type such
        // as "text/x-vcard" needs its slash.
        for (const std::string* t : {&store.remote, &store.mimeType, &store.mimeVersion})
          if (t->find_first_of("<>&\"'") != std::string::npos)
            throw ProfileError(what + ": texts may not hold markup characters");
        store.store = json_read::Text(st.at("store"), what + ".store");
        if (st.contains("folders")) {
          if (!st["folders"].is_boolean()) throw ProfileError(what + ".folders: not true or false");
          store.folders = st["folders"].get<bool>();
        }
        // Refuses misspelt fields instead of dropping them silently. A new store field has to be
        // added to this list as well as read above.
        for (const auto& [k, unused] : st.items())
          if (k != "name" && k != "remote" && k != "type" && k != "version" && k != "store" &&
              k != "folders")
            throw ProfileError(what + ": unknown field \"" + k + "\"");
        s.stores.push_back(std::move(store));
      }
    } else if (key == "failures") {
      if (!value.is_array()) throw ProfileError("syncml.failures: not a list");
      for (const auto& f : value) {
        SyncMLItemFailure failure;
        failure.store = Utf8Text(f.at("store"), "syncml.failures.store");
        // A rule without "on" applies to any operation.
        failure.on = ReadOn(f.contains("on") ? Utf8Text(f["on"], "syncml.failures.on") : "any");
        if (f.contains("luid")) failure.luid = Utf8Text(f["luid"], "syncml.failures.luid");
        if (f.contains("contains"))
          failure.contains = Utf8Text(f["contains"], "syncml.failures.contains");
        failure.status =
            static_cast<std::uint32_t>(json_read::Number(f.at("status"), "syncml.failures", 599));
        // Keeps success codes out of the failure rules: 399 is refused, 400 is the lowest
        // accepted. A 0 would read as success in ItemStore's answers.
        if (failure.status < 400) throw ProfileError("syncml.failures.status: not a failure");
        s.failures.push_back(std::move(failure));
      }
    } else {
      throw ProfileError("syncml: unknown field \"" + key + "\"");
    }
  }
  return s;
}

}  // namespace

HRESULT ParseSyncMLSettings(std::string_view json, SyncMLSettings* out, std::string* error) {
  try {
    *out = Read(Json::parse(json));
    return S_OK;
  } catch (const std::exception& e) {
    // The message is optional; the result code alone tells the failure.
    if (error != nullptr) *error = e.what();
    return E_INVALIDARG;
  }
}

}  // namespace phone
