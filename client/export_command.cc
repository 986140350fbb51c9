// orbpim export STORE DIR: a store's cached items as files a person opens elsewhere. Every
// name made from item data (a note's first line, a folder of the phone) goes through
// SafeFileName, so nothing is written outside DIR.
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "calendar.h"
#include "commands.h"
#include "json_output.h"
#include "media_items.h"
#include "files.h"
#include "safe_names.h"
#include "store_access.h"
#include "versit.h"

namespace orbclient {
namespace {

namespace fs = std::filesystem;

// An item's text ending with a line break, as files of several objects need.
std::string Terminated(const std::vector<BYTE>& data) {
  std::string text = ItemText(data);
  // Without the break, the END line of one object and the BEGIN line of the next would run
  // together. An empty item adds nothing, not even a blank line.
  if (!text.empty() && text.back() != '\n') text += "\r\n";
  return text;
}

std::string HtmlEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Quotes are escaped too because ExportBookmarks puts URLs inside an attribute. Control
    // characters, line breaks among them, become spaces; the unsigned cast keeps UTF-8 bytes from
    // 0x80 up from being taken for negative and blanked.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
    }
  }
  return out;
}

// The names of an item's folder path ("Inbox\Work"); empty at the root.
std::vector<std::string> FolderNames(const std::u16string& folder) {
  std::vector<std::string> names;
  std::u16string name;
  // The extra separator at the end flushes the last name, so "Inbox\Work" gives both. Leading or
  // doubled separators give no empty names.
  for (char16_t c : folder + u'\\') {
    if (c == u'\\') {
      if (!name.empty()) names.push_back(Printable(name));
      name.clear();
    } else {
      name += c;
    }
  }
  return names;
}

// The folder path as one safe file name ("Inbox-Work"), or `root` at the root.
std::string FlatFolderName(const std::u16string& folder, const char* root) {
  // Each name is cleaned before joining. Folders that come out with the same joined name share one
  // file in ExportMessages.
  std::string joined;
  for (const std::string& name : FolderNames(folder))
    joined += (joined.empty() ? "" : "-") + SafeFileName(name, "folder");
  return joined.empty() ? root : joined;
}

// Collects the result of one export. The first error sticks and turns later writes into no-ops, so
// the export functions can ignore what Write returns and RunExport checks error() once at the end.
class Exporter {
 public:
  explicit Exporter(fs::path dir) : dir_(std::move(dir)) {}

  // Writes `relative` (made of safe names only) inside DIR. False once anything failed.
  bool Write(const fs::path& relative, std::string_view bytes, std::size_t items) {
    if (!error_.empty()) return false;
    const fs::path path = dir_ / relative;
    // Subfolders are made on demand, so one such as "covers" appears only when something is to be
    // written there.
    if (!MakeFolder(path.parent_path(), &error_)) return false;
    if (!WriteFileWhole(path, bytes, &error_)) return false;
    // Listed only after the write succeeded, with forward slashes for the JSON output.
    files_.push_back({relative.generic_string(), items});
    return true;
  }
  // A name in `folder` (relative) not given before in this export.
  std::string Name(const fs::path& folder, const std::string& stem, const std::string& ext) {
    // Names are tracked per folder, so the same stem in two different folders does not clash.
    return names_[folder.generic_string()].Take(stem, ext);
  }

  const std::string& error() const { return error_; }
  struct File {
    std::string path;
    std::size_t items;
  };
  const std::vector<File>& files() const { return files_; }

 private:
  fs::path dir_;
  std::string error_;
  std::vector<File> files_;
  std::map<std::string, UniqueNames> names_;
};

void ExportJoined(Exporter& out, const std::vector<Item>& items, const std::string& name) {
  std::string all;
  for (const Item& item : items) all += Terminated(item.data);
  out.Write(name, all, items.size());
}

void ExportCalendar(Exporter& out, const std::vector<Item>& items) {
  std::string all;
  // The objects are also kept apart, since VCalendarsToICalendar counts nesting afresh for each
  // text it is given.
  std::vector<std::string> objects;
  for (const Item& item : items) {
    all += Terminated(item.data);
    objects.push_back(ItemText(item.data));
  }
  out.Write("calendar.vcs", all, items.size());
  out.Write("calendar.ics", VCalendarsToICalendar(objects), items.size());
}

void ExportNotes(Exporter& out, const std::vector<Item>& items) {
  for (const Item& item : items) {
    const std::string text = ItemText(item.data);
    // With no line break find_first_of gives npos, and the whole note is offered as the name.
    const std::string first = text.substr(0, text.find_first_of("\r\n"));
    out.Write(fs::path("notes") / out.Name("notes", SafeFileName(first, "note"), ".txt"), text, 1);
  }
}

// The raw text of a vMessage's body, between its BEGIN:VBODY and END:VBODY lines.
std::string MessageBody(const std::string& text) {
  // Traced on "BEGIN:VBODY\r\nHello\r\nEND:VBODY": begin is 0, start is the line feed at 12 and
  // end is 20, so 20 - 12 - 1 = 7 characters from 13 on are taken, and trimming the break leaves
  // "Hello". With no END line the rest of the text is the body.
  const std::size_t begin = text.find("BEGIN:VBODY");
  if (begin == std::string::npos) return {};
  const std::size_t start = text.find('\n', begin);
  if (start == std::string::npos) return {};
  const std::size_t end = text.find("END:VBODY", start);
  std::string body = text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  return body;
}

std::string MessageText(const Item& item) {
  const std::string text = ItemText(item.data);
  // An item that is no vMessage is printed as plain text, with no header lines.
  if (!text.starts_with("BEGIN:VMSG")) return Printable(platform::Utf8ToUtf16(text)) + "\n\n";
  const std::string box = FirstValue(text, "X-IRMC-BOX");
  // These boxes hold messages the user wrote, so the number is the recipient's. Any other box, or
  // none, is shown as "From:".
  const bool outgoing = box == "SENTBOX" || box == "OUTBOX" || box == "DRAFT";
  std::string out = std::string(outgoing ? "To: " : "From: ") + FirstValue(text, "TEL") + "\n";
  out += "Status: " + FirstValue(text, "X-IRMC-STATUS") + "\n";
  std::string body = MessageBody(text);
  // A date on the body's first line moves up to the header lines. "Date:X\r\nHi" has its line feed
  // at 7, so two characters from 5 give "X\r", the carriage return is dropped, and the body goes
  // on at 8 with "Hi".
  if (body.starts_with("Date:")) {
    const std::size_t eol = body.find('\n');
    std::string date = body.substr(5, eol == std::string::npos ? std::string::npos : eol - 5);
    while (!date.empty() && date.back() == '\r') date.pop_back();
    if (!date.empty()) out += "Date: " + date + "\n";
    body = eol == std::string::npos ? "" : body.substr(eol + 1);
  }
  return out + "\n" + body + "\n\n";
}

void ExportMessages(Exporter& out, const std::vector<Item>& items) {
  // Holds pointers into `items`, which must stay unchanged while the map is in use. Messages keep
  // their order within a folder.
  std::map<std::string, std::vector<const Item*>> byFolder;
  for (const Item& item : items) byFolder[FlatFolderName(item.folder, "messages")].push_back(&item);
  for (const auto& [folder, list] : byFolder) {
    std::string text;
    std::string vmg;
    for (const Item* item : list) {
      text += MessageText(*item);
      // The .txt file takes every message, but the .vmg file only real vMessage objects; with none
      // of them it is not written.
      if (ItemText(item->data).starts_with("BEGIN:VMSG")) vmg += Terminated(item->data);
    }
    // Taken once with an empty extension, so that the .txt and .vmg files of a folder share one
    // stem.
    const std::string stem = out.Name("sms", folder, "");
    out.Write(fs::path("sms") / (stem + ".txt"), text, list.size());
    if (!vmg.empty()) out.Write(fs::path("sms") / (stem + ".vmg"), vmg, list.size());
  }
}

// A Netscape bookmark file, the form browsers import: folders as nested lists.
void ExportBookmarks(Exporter& out, const std::vector<Item>& items) {
  // A tree built from the flat folder paths: subfolders come out sorted by name, bookmarks in the
  // order of the items.
  struct Folder {
    std::map<std::string, Folder> folders;
    std::vector<std::pair<std::string, std::string>> marks;  // title, URL
  };
  Folder root;
  for (const Item& item : items) {
    Folder* at = &root;
    // Walks down from the root and creates missing folders on the way; an item at the root takes
    // no step.
    for (const std::string& name : FolderNames(item.folder)) at = &at->folders[name];
    const std::string text = ItemText(item.data);
    at->marks.emplace_back(FirstValue(text, "TITLE"), FirstValue(text, "URL"));
  }
  std::string html =
      "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
      "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
      "<TITLE>Bookmarks</TITLE>\n<H1>Bookmarks</H1>\n";
  // A lambda cannot name itself, so it is handed in as `self` to recurse. Each level indents by
  // four more spaces.
  auto write = [&html](const Folder& f, int depth, auto& self) -> void {
    const std::string indent(static_cast<std::size_t>(depth) * 4, ' ');
    html += indent + "<DL><p>\n";
    for (const auto& [name, sub] : f.folders) {
      html += indent + "    <DT><H3>" + HtmlEscaped(name) + "</H3>\n";
      self(sub, depth + 1, self);
    }
    // A bookmark without a title shows its URL, or the link would have no text to click.
    for (const auto& [title, url] : f.marks)
      html += indent + "    <DT><A HREF=\"" + HtmlEscaped(url) + "\">" +
              HtmlEscaped(title.empty() ? url : title) + "</A>\n";
    html += indent + "</DL><p>\n";
  };
  write(root, 0, write);
  out.Write("bookmarks.html", html, items.size());
}

// Items kept as the phone holds them, one file each, in folders after the phone's.
void ExportEach(Exporter& out, const std::vector<Item>& items, const std::string& store,
                const std::string& ext) {
  // With names that need no cleaning, an item "12" in "Inbox\Work" of store "mms" ends up as
  // mms/Inbox/Work/12.mms. The folder path is also the key under which Name keeps names apart.
  for (const Item& item : items) {
    fs::path folder = store;
    for (const std::string& name : FolderNames(item.folder)) folder /= SafeFileName(name, "folder");
    const std::string stem = SafeFileName(platform::Utf16ToUtf8(item.luid), "item");
    out.Write(folder / out.Name(folder, stem, ext), ItemText(item.data), 1);
  }
}

// The media store: media.json with every file's record and metadata, each cover and
// thumbnail as a picture file, and each playlist as an M3U file. The files are named after
// the phone's names, through SafeFileName, so no name the phone chose leaves DIR.
void ExportMedia(Exporter& out, const std::vector<Item>& items) {
  // The ordered form keeps the keys of a record in the order they are added here.
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  std::size_t written = 0;
  for (const Item& item : items) {
    const std::optional<MediaItem> file = ReadMediaItem(item.data);
    if (!file) {
      // One unreadable item is reported and left out of both media.json and its count; the export
      // goes on and does not fail for it.
      std::fprintf(stderr, "orbpim: export: item %s is no media record this client can read\n",
                   platform::Utf16ToUtf8(item.luid).c_str());
      continue;
    }
    nlohmann::ordered_json record = {{"luid", platform::Utf16ToUtf8(item.luid)},
                                     {"folder", Printable(item.folder)}};
    record.update(MediaRecordJson(*file));
    std::string stem = platform::Utf16ToUtf8(file->name);
    // Only the last extension is cut: "a.b.mp3" gives "a.b". A name without a dot stays whole, as
    // rfind then gives npos.
    stem = SafeFileName(stem.substr(0, stem.rfind('.')), "file");
    if (const std::span<const BYTE> picture = MediaPicture(*file); !picture.empty()) {
      // Audio metadata makes the picture a cover; with any other kind it is a thumbnail, and both
      // the folder and the record's key follow from that.
      const bool cover = std::holds_alternative<orbpim::AudioMetadata>(file->metadata);
      const std::string folder = cover ? "covers" : "thumbnails";
      const std::string name = out.Name(folder, stem, PictureExtension(picture));
      out.Write(fs::path(folder) / name,
                std::string_view(reinterpret_cast<const char*>(picture.data()), picture.size()), 1);
      // The path is relative to DIR, so media.json still points to its pictures when the folder is
      // moved.
      record[cover ? "cover" : "thumbnail"] = folder + "/" + name;
    }
    if (const std::string m3u = PlaylistM3u(*file); !m3u.empty()) {
      const std::string name = out.Name("playlists", stem, ".m3u");
      out.Write(fs::path("playlists") / name, m3u, 1);
      record["playlist"] = "playlists/" + name;
    }
    records.push_back(std::move(record));
    ++written;
  }
  // Written last because the records name the files made above. Invalid UTF-8 in them is replaced
  // instead of making dump throw.
  out.Write("media.json",
            records.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n",
            written);
}

void ExportItems(Exporter& out, const StoreName& store, const std::vector<Item>& items) {
  switch (store.id) {
    case orbpim::kStoreContacts: return ExportJoined(out, items, "contacts.vcf");
    case orbpim::kStoreContactGroups: return ExportJoined(out, items, "groups.vcf");
    case orbpim::kStoreCalendar: return ExportCalendar(out, items);
    case orbpim::kStoreNotes: return ExportNotes(out, items);
    case orbpim::kStoreSms: return ExportMessages(out, items);
    case orbpim::kStoreBookmarks: return ExportBookmarks(out, items);
    case orbpim::kStoreMms: return ExportEach(out, items, "mms", ".mms");
    case orbpim::kStoreEmail: return ExportEach(out, items, "email", ".xml");
    case orbpim::kStoreLandmarks: return ExportEach(out, items, "landmarks", ".lmx");
    case orbpim::kStoreFilesAndMedia: return ExportMedia(out, items);
    // A store with no format of its own here goes into a folder named by its store word.
    default: return ExportEach(out, items, store.word, ".dat");
  }
}

struct ExportOptions {
  std::string store;
  std::string dir;
  bool json = false;
};

int RunExport(ClientSession& session, const ExportOptions& options) {
  // The dereference relies on the command's check, which has already put the same word through
  // StoreOrComplain.
  const StoreName& store = *FindStore(options.store);
  HRESULT hr = S_OK;
  platform::ComPtr<IOrbPIMDataStoreHandler> handler = StoreHandler(session.handler(), store.id, &hr);
  if (!handler) return Fail("opening the store", hr);
  std::vector<Item> items;
  // All items are read before anything is created, so a failed listing leaves no folder or half an
  // export behind.
  if (hr = ReadAllItems(*handler, &items); FAILED(hr)) return Fail("listing the items", hr);
  std::string why;
  if (!MakeFolder(options.dir, &why)) {
    std::fprintf(stderr, "orbpim: export: %s\n", why.c_str());
    return kExitFailed;
  }
  Exporter out(options.dir);
  // With no items DIR is still created, but no empty files are written, and the JSON lists an
  // empty array.
  if (!items.empty()) ExportItems(out, store, items);
  // Catches the first failure of any write above. Files written before it stay in DIR.
  if (!out.error().empty()) {
    std::fprintf(stderr, "orbpim: export: %s\n", out.error().c_str());
    return kExitFailed;
  }
  // Returns before the plain messages below, so that standard output holds nothing but the JSON.
  if (options.json) {
    nlohmann::json files = nlohmann::json::array();
    for (const Exporter::File& f : out.files()) files.push_back({{"path", f.path}, {"items", f.items}});
    PrintJson(nlohmann::json{{"store", store.word}, {"dir", options.dir},
                                       {"items", items.size()}, {"files", files}});
    return kExitDone;
  }
  if (items.empty()) std::printf("%s: no cached items (run `orbpim sync %s` first)\n", store.word, store.word);
  for (const Exporter::File& f : out.files())
    std::printf("wrote %s (%zu items)\n", (fs::path(options.dir) / f.path).string().c_str(), f.items);
  return kExitDone;
}

}  // namespace

void AddExportCommand(CommandTable& table) {
  // Shared because CLI11 keeps references to these fields and fills them when it parses, after
  // this function has returned; the lambdas' copies of the pointer keep them alive.
  auto options = std::make_shared<ExportOptions>();
  Command& c = table.Add("export", "write a store's cached items into DIR as files other "
                                   "programs open");
  c.app->footer(
      "Files: contacts.vcf, groups.vcf, calendar.vcs and calendar.ics, notes/*.txt, "
      "sms/FOLDER.txt and .vmg, bookmarks.html, mms/, email/, landmarks/, and for files "
      "media.json, covers/, thumbnails/ and playlists/*.m3u. Reads the PC's cache: run "
      "`orbpim sync STORE` first.");
  c.app->add_option("store", options->store, std::string("the store: ") + kStoreWords)
      ->required();
  c.app->add_option("dir", options->dir, "the folder to write into (created when missing)")->required();
  c.app->add_flag("--json", options->json, "print what was written as JSON");
  // Read when called, not now: the flag has its value only after the command line was parsed.
  c.quiet = [options] { return options->json; };
  c.check = [options] { return StoreOrComplain(options->store) ? kExitDone : kExitUsage; };
  c.run = [options](ClientSession& session) { return RunExport(session, *options); };
}

}  // namespace orbclient
