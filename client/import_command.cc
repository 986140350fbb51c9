// orbpim import STORE FILE: the items of a file staged as client changes (adds) for the next
// `orbpim sync` of the store. The file is read whole and checked before anything is staged:
// an unreadable, damaged or foreign file is refused, naming the file, and stages nothing.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "calendar.h"
#include "client_data.h"
#include "commands.h"
#include "json_output.h"
#include "files.h"
#include "platform/text.h"
#include "store_access.h"
#include "versit.h"

namespace orbclient {
namespace {

// A note longer than this is no note a phone keeps.
constexpr std::size_t kMaxNote = 64 * 1024;
// Given to ReadFileBytes in place of its 64 MiB default: 16 << 20 is 16,777,216 bytes.
constexpr std::size_t kMaxImport = std::size_t(16) << 20;

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// non-ASCII UTF-8 bytes are where char is signed.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// NUL is tested apart because it is valid UTF-8, so the conversion alone is no bar to it.
bool IsText(std::string_view text) {
  return text.find('\0') == std::string_view::npos && platform::TryUtf8ToUtf16(text).has_value();
}

// vCalendar 1.0 objects, one event or to-do each (the phone keeps one entry per item): an
// object with several is split, each keeping the object's own properties (time zone, ...).
bool SplitVCalendars(std::string_view text, std::vector<std::string>* out, std::string* why) {
  std::vector<std::string> objects;
  if (!SplitVersitObjects(text, "VCALENDAR", &objects, why)) return false;
  for (const std::string& object : objects) {
    // head gathers the object's own lines, entries its components. The results are put together
    // only after the whole object was walked, so a property standing after the last event still
    // reaches each entry.
    std::string head;
    std::vector<std::string> entries;
    std::string entry;
    // Nesting level: 1 in the VCALENDAR, 2 in an entry, 3 or more in a component inside an entry.
    // BEGIN raises it before the line is filed and END lowers it afterwards, so both lines land in
    // the component they enclose: at BEGIN:VEVENT the level is already 2, at END:VEVENT it is
    // still 2.
    int depth = 0;
    for (std::string_view rest = object; !rest.empty();) {
      const std::size_t eol = rest.find('\n');
      // The line keeps its line break, so entries are copied byte for byte; a last line without
      // one runs to the end. It is never empty, so the loop advances each time.
      const std::string_view line = rest.substr(0, eol == std::string_view::npos ? rest.size() : eol + 1);
      rest.remove_prefix(line.size());
      const std::string word = Upper(std::string(line.substr(0, line.find_first_of("\r\n"))));
      if (word.starts_with("BEGIN:")) ++depth;
      if (depth >= 2) {
        entry += line;
      } else if (depth == 1 && word != "BEGIN:VCALENDAR" && word != "END:VCALENDAR") {
        head += line;
      }
      if (word.starts_with("END:")) {
        // Only the END that closes level 2 completes an entry; one at level 3 is just another line
        // of it.
        if (depth == 2) {
          entries.push_back(std::move(entry));
          // A moved-from string has no specified content, so it is cleared before the next entry
          // is gathered.
          entry.clear();
        }
        --depth;
      }
    }
    // head holds level 1 lines only, so a VERSION inside an entry does not count.
    if (Upper(head).find("VERSION:1.0") == std::string::npos) {
      *why = "it is not vCalendar 1.0";
      return false;
    }
    for (const std::string& e : entries) {
      const std::string kind = Upper(e.substr(0, e.find_first_of("\r\n")));
      if (kind != "BEGIN:VEVENT" && kind != "BEGIN:VTODO") continue;
      // An object with two events gives two objects here, both carrying the same head.
      out->push_back("BEGIN:VCALENDAR\r\n" + head + e + "END:VCALENDAR\r\n");
    }
  }
  // This works only if `out` came in empty, as it does from RunImport.
  if (out->empty()) {
    *why = "it holds no event or to-do";
    return false;
  }
  return true;
}

// The items of `text` for `store`; false, with the reason, when the file is not one for it.
bool ItemsOf(const StoreName& store, std::string_view text, std::vector<std::string>* items,
             std::string* why) {
  if (!IsText(text)) {
    *why = "it is not UTF-8 text";
    return false;
  }
  switch (store.id) {
    case orbpim::kStoreContacts:
    case orbpim::kStoreContactGroups: {
      if (!SplitVersitObjects(text, "VCARD", items, why)) return false;
      for (const std::string& card : *items) {
        // One card without a VERSION refuses the whole file, and the cards already split are
        // cleared with it.
        if (FirstValue(card, "VERSION").empty()) {
          *why = "a vCard has no VERSION";
          items->clear();
          return false;
        }
      }
      return true;
    }
    case orbpim::kStoreCalendar: {
      // Only 2.0 goes through the iCalendar conversion. Any other value, or none, goes to
      // SplitVCalendars, which itself insists on 1.0.
      const std::string version = FirstValue(text, "VERSION");
      if (version == "2.0") return ICalendarToVCalendars(text, items, why);
      return SplitVCalendars(text, items, why);
    }
    case orbpim::kStoreNotes: {
      if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        *why = "it is empty";
        return false;
      }
      // Counted in bytes, not characters: 65,536 pass, 65,537 are refused.
      if (text.size() > kMaxNote) {
        *why = "it is longer than a note (" + std::to_string(kMaxNote) + " bytes)";
        return false;
      }
      if (text.starts_with("BEGIN:")) {
        *why = "it is a vCard or vCalendar file, not a note";
        return false;
      }
      items->emplace_back(text);
      return true;
    }
    default:
      *why = "items of this store are not imported";
      return false;
  }
}

struct ImportOptions {
  std::string store;
  std::string file;
  bool json = false;
};

// Lists the same stores as the cases of ItemsOf; a store added to one has to be added to the
// other.
bool Importable(const StoreName& store) {
  return store.id == orbpim::kStoreContacts || store.id == orbpim::kStoreContactGroups ||
         store.id == orbpim::kStoreCalendar || store.id == orbpim::kStoreNotes;
}

int RunImport(ClientSession& session, const ImportOptions& options) {
  // The dereference relies on the command's check having accepted this store name beforehand.
  const StoreName& store = *FindStore(options.store);
  std::string why;
  std::optional<std::vector<BYTE>> bytes = ReadFileBytes(options.file, kMaxImport, &why);
  std::vector<std::string> items;
  if (bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // Dropping the bytes sends a file that was read but not accepted down the same path as one
    // that could not be read: one message, with `why` telling the cause, and no staging.
    if (!ItemsOf(store, text, &items, &why)) bytes.reset();
  }
  if (!bytes) {
    std::fprintf(stderr, "orbpim: import: %s refused: %s; nothing staged\n", options.file.c_str(),
                 why.c_str());
    return kExitFailed;
  }
  std::vector<StagedChange> changes;
  for (const std::string& item : items)
    changes.push_back({store.word, kCommandAdd, "", std::vector<BYTE>(item.begin(), item.end()),
                       options.file});
  if (!StageChanges(DeviceFolder(session.deviceId()), changes, &why)) {
    std::fprintf(stderr, "orbpim: import: staging the items of %s failed: %s\n",
                 options.file.c_str(), why.c_str());
    return kExitFailed;
  }
  if (options.json) {
    PrintJson(nlohmann::json{{"store", store.word}, {"file", options.file},
                                       {"staged", changes.size()}});
  } else {
    std::printf("staged %zu %s items from %s for the next `orbpim sync %s`\n", changes.size(),
                store.word, options.file.c_str(), store.word);
  }
  return kExitDone;
}

}  // namespace

void AddImportCommand(CommandTable& table) {
  // The parser fills these fields after this function has returned, and the callbacks read them
  // later still. The pointer each callback holds keeps them alive.
  auto options = std::make_shared<ImportOptions>();
  Command& c = table.Add("import", "stage the items of FILE as additions for the next sync");
  c.app->footer(
      "Takes contacts or groups from a .vcf, calendar entries from a .vcs or .ics, a note from "
      "a text file. A file that cannot be read, is damaged or is not for the store is refused "
      "and stages nothing. `orbpim sync STORE` then sends the items.");
  c.app->add_option("store", options->store, "contacts, groups, calendar or notes")->required();
  c.app->add_option("file", options->file, "the file to import")->required();
  c.app->add_flag("--json", options->json, "print what was staged as JSON");
  c.quiet = [options] { return options->json; };
  c.check = [options] {
    const StoreName* store = StoreOrComplain(options->store);
    if (store == nullptr) return kExitUsage;
    if (!Importable(*store)) {
      std::fprintf(stderr, "orbpim: import takes contacts, groups, calendar or notes, not %s\n",
                   store->word);
      return kExitUsage;
    }
    return kExitDone;
  };
  c.run = [options](ClientSession& session) { return RunImport(session, *options); };
}

}  // namespace orbclient
