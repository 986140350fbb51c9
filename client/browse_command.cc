// orbpim list and orbpim show: what a store's cache holds, through its data store handler.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>

#include "commands.h"
#include "json_output.h"
#include "media_items.h"
#include "store_access.h"

namespace orbclient {
namespace {

// A phone's text for a terminal: control characters (a line break, an escape sequence in a
// song's tag) shown as ".".
std::string Shown(std::string_view text) {
  std::string out;
  // The cast matters where char is signed: bytes from 0x80 up, which make up UTF-8's multi-byte
  // characters, would otherwise compare below 0x20 and turn into dots.
  for (char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '.' : c;
  return out;
}

// A one-line summary of an item: a contact's name, an entry's summary, else the first line.
std::string Summary(const std::vector<BYTE>& data) {
  const std::string whole = ItemText(data);
  std::string_view text(whole);
  // Tried in this order, so a contact's FN wins over its N. The leading line break ties a match to
  // the start of a line, so a field on the very first line is not found, nor one with parameters
  // before the colon, such as FN;CHARSET=UTF-8:.
  for (std::string_view field : {"\nFN:", "\nSUMMARY:", "\nN:", "\nSUBJECT:", "\nURL:"}) {
    std::size_t at = text.find(field);
    if (at == std::string_view::npos) continue;
    std::string_view rest = text.substr(at + field.size());
    // Returns a copy, since the view points into whole, which ends with this call. Without a later
    // line break find_first_of gives npos and the rest of the text is taken.
    return std::string(rest.substr(0, rest.find_first_of("\r\n")));
  }
  std::string_view first = text.substr(0, text.find_first_of("\r\n"));
  return Shown(first.substr(0, 60));
}

// The media files store: each item is a file's record, shown by its path and main fields.
int ListFiles(const StoreName& store, const std::vector<Item>& items, bool json) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::vector<std::string> lines;
  for (const Item& item : items) {
    const std::optional<MediaItem> file = ReadMediaItem(item.data);
    const std::string luid = platform::Utf16ToUtf8(item.luid);
    // An unreadable record is reported on stderr, which keeps it out of the JSON on stdout, and
    // then skipped: it is not in the total, and the command still ends with kExitDone.
    if (!file) {
      std::fprintf(stderr, "orbpim: item %s is no media record this client can read\n",
                   luid.c_str());
      continue;
    }
    const std::string path = platform::Utf16ToUtf8(MediaPath(*file));
    const nlohmann::ordered_json summary = MediaSummary(*file);
    if (json) {
      nlohmann::ordered_json entry = {{"luid", luid},
                                      {"folder", platform::Utf16ToUtf8(item.folder)},
                                      {"path", path},
                                      {"kind", MediaKind(*file)},
                                      {"size", file->size},
                                      {"modified", FileTimeText(file->modified)}};
      entry.update(summary);
      list.push_back(std::move(entry));
      continue;
    }
    std::string fields;
    // Strings are taken with get because dump would add quotes and escapes; other values go
    // through dump.
    for (const auto& [name, value] : summary.items())
      fields += "  " + name + ": " + Shown(value.is_string() ? value.get<std::string>() : value.dump());
    // Holds just the fixed columns: a 20-digit size with a LUID of up to 20 characters and a kind
    // of up to 8 takes 54 characters. snprintf cuts a longer head at 95; the path and fields are
    // joined outside the buffer, so their length is free.
    char head[96];
    std::snprintf(head, sizeof head, "  %-20s %-8s %10llu  ", luid.c_str(), MediaKind(*file).c_str(),
                  static_cast<unsigned long long>(file->size));
    lines.push_back(head + Shown(Printable(MediaPath(*file))) + fields);
  }
  if (json) {
    PrintJson(nlohmann::ordered_json{{"store", store.word}, {"files", list}});
    return kExitDone;
  }
  std::printf("%zu files:\n", lines.size());
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  return kExitDone;
}

// Prints one media record. In JSON the metadata object stays nested; in text it is flattened, so
// its fields get lines of their own and each of its entries becomes one line with its path. An
// unreadable record fails the command here, as there is no other item to show.
int ShowFile(const StoreName& store, const Item& item, bool json) {
  const std::optional<MediaItem> file = ReadMediaItem(item.data);
  if (!file) {
    std::fprintf(stderr, "orbpim: item %s is no media record this client can read\n",
                 platform::Utf16ToUtf8(item.luid).c_str());
    return kExitFailed;
  }
  nlohmann::ordered_json record = MediaRecordJson(*file);
  if (json) {
    nlohmann::ordered_json document = {{"store", store.word},
                                       {"luid", platform::Utf16ToUtf8(item.luid)},
                                       {"folder", platform::Utf16ToUtf8(item.folder)}};
    document.update(record);
    PrintJson(document);
    return kExitDone;
  }
  const auto print = [](const std::string& name, const nlohmann::ordered_json& value) {
    // Empty strings are left out of the text output; a zero or false still gets its line.
    if (value.is_string() && value.get<std::string>().empty()) return;
    std::printf("%-22s %s\n", name.c_str(),
                Shown(value.is_string() ? value.get<std::string>() : value.dump()).c_str());
  };
  for (const auto& [name, value] : record.items()) {
    if (name != "metadata") {
      print(name, value);
      continue;
    }
    for (const auto& [field, v] : value.items()) {
      if (field != "entries") {
        print(field, v);
        continue;
      }
      for (const auto& entry : v) print("entry", entry["path"]);
    }
  }
  return kExitDone;
}

int RunList(ClientSession& session, const StoreName& store, bool json) {
  HRESULT hr = S_OK;
  platform::ComPtr<IOrbPIMDataStoreHandler> handler =
      StoreHandler(session.handler(), store.id, &hr);
  if (!handler) return Fail("opening the store", hr);
  // Media records have columns of their own, so this store branches off before the folder list is
  // read.
  if (store.id == orbpim::kStoreFilesAndMedia) {
    std::vector<Item> items;
    if (hr = ReadAllItems(*handler, &items); FAILED(hr)) return Fail("listing the items", hr);
    return ListFiles(store, items, json);
  }

  const std::vector<std::u16string> folders = FolderList(*handler);
  std::vector<Item> items;
  if (hr = ReadAllItems(*handler, &items); FAILED(hr)) return Fail("listing the items", hr);

  if (!json) {
    if (!folders.empty()) {
      std::printf("folders:\n");
      for (const std::u16string& f : folders) std::printf("  %s\n", Printable(f).c_str());
    }
    std::printf("%zu items:\n", items.size());
    for (const Item& item : items)
      std::printf("  %-12s %-24s %7zu  %s\n", platform::Utf16ToUtf8(item.luid).c_str(),
                  platform::Utf16ToUtf8(item.folder).c_str(), item.data.size(),
                  Summary(item.data).c_str());
    return kExitDone;
  }
  // Plain json sorts its keys by name, so they come out as folder, luid, size, status, summary;
  // the media listing uses ordered_json and keeps the order written.
  nlohmann::json list = nlohmann::json::array();
  for (const Item& item : items)
    list.push_back({{"luid", platform::Utf16ToUtf8(item.luid)},
                    {"folder", platform::Utf16ToUtf8(item.folder)},
                    {"status", item.status},
                    {"size", item.data.size()},
                    {"summary", Summary(item.data)}});
  nlohmann::json folderList = nlohmann::json::array();
  for (const std::u16string& f : folders) folderList.push_back(Printable(f));
  PrintJson(nlohmann::json{{"store", store.word}, {"folders", folderList}, {"items", list}});
  return kExitDone;
}

int RunShow(ClientSession& session, const StoreName& store, const std::string& luid, bool json) {
  HRESULT hr = S_OK;
  platform::ComPtr<IOrbPIMDataStoreHandler> handler =
      StoreHandler(session.handler(), store.id, &hr);
  if (!handler) return Fail("opening the store", hr);
  Item item;
  if (hr = ReadItem(*handler, platform::Utf8ToUtf16(luid), &item); FAILED(hr))
    return Fail("reading the item", hr);
  if (store.id == orbpim::kStoreFilesAndMedia) return ShowFile(store, item, json);
  if (!json) {
    // fwrite takes the length from the data, so NUL bytes get through and no line break is added
    // at the end.
    std::fwrite(item.data.data(), 1, item.data.size(), stdout);
    return kExitDone;
  }
  // Text as text (without a NUL terminator); anything else (an MMS, a media record) as
  // hexadecimal.
  nlohmann::json document = {{"store", store.word},
                             {"luid", platform::Utf16ToUtf8(item.luid)},
                             {"folder", platform::Utf16ToUtf8(item.folder)},
                             {"status", item.status},
                             {"size", item.data.size()}};
  const std::string text = ItemText(item.data);
  // Invalid UTF-8 must not reach the document as a string: nlohmann's dump throws on it by
  // default.
  if (text.find('\0') == std::string::npos && platform::TryUtf8ToUtf16(text)) {
    document["text"] = text;
  } else {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    // High half first: a byte of 0x4F becomes 4f. The bytes come from item.data, not from text, so
    // a trailing NUL is kept.
    for (BYTE b : item.data) hex += {kHex[b >> 4], kHex[b & 0xF]};
    document["hex"] = hex;
  }
  PrintJson(document);
  return kExitDone;
}

struct BrowseOptions {
  std::string store;
  std::string luid;
  bool json = false;
};

}  // namespace

void AddBrowseCommands(CommandTable& table) {
  // Both commands share this object. The parser writes into its fields after this function has
  // returned, so the lambdas that read them hold a shared_ptr that keeps it alive.
  auto options = std::make_shared<BrowseOptions>();
  Command& list = table.Add("list", "list a store's cached folders and items");
  list.app->add_option("store", options->store, std::string("the store: ") + kStoreWords)
      ->required();
  list.app->add_flag("--json", options->json, "print the listing as JSON");
  list.quiet = [options] { return options->json; };
  list.check = [options] { return StoreOrComplain(options->store) ? kExitDone : kExitUsage; };
  list.run = [options](ClientSession& session) {
    // Dereferences FindStore's result untested: check must have accepted the store word before run
    // is called.
    return RunList(session, *FindStore(options->store), options->json);
  };

  Command& show = table.Add("show", "write an item's data to standard output, byte for byte");
  show.app->add_option("store", options->store, std::string("the store: ") + kStoreWords)
      ->required();
  show.app->add_option("luid", options->luid, "the item's LUID (see `orbpim list`)")->required();
  show.app->add_flag("--json", options->json,
                     "print the item as JSON (its data as \"text\", or as \"hex\" when it "
                     "is no UTF-8 text)");
  // Quiet in both modes, unlike list: even without --json, stdout carries the item itself.
  show.quiet = [] { return true; };
  // The copied check works for show because it reads the same shared options.
  show.check = list.check;
  show.run = [options](ClientSession& session) {
    return RunShow(session, *FindStore(options->store), options->luid, options->json);
  };
}

}  // namespace orbclient
