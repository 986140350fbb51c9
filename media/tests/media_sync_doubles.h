// Doubles for the tests of the file system handler: a phone's file side behind the ConML
// transport (folders, files, XML listings, "METADATA:" answers, partial reads, writes and
// deletes), and a media files store that keeps the records handed to it as its cache.
#pragma once

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cache/media_record_block.h"
#include "conml/cmd_notify.h"
#include "conml/testing/session_doubles.h"  // Narrow
#include "connectivity/conml_request.h"
#include "media/file_system_handler.h"
#include "orbpim/result_codes.h"
#include "platform/heap.h"
#include "platform/oleauto.h"
#include "platform/owners.h"

namespace orbpim_test {

using Bytes = std::vector<BYTE>;

// Widens each char to one UTF-16 unit on its own, which is right for ASCII alone; the bytes of a
// longer UTF-8 sequence would not be joined into one letter.
inline std::u16string Wide(std::string_view text) { return {text.begin(), text.end()}; }

// A listing derives the size from `bytes` and copies `modified` and `perm` into its attributes as
// they stand, so both must already be in the form the XML needs.
struct PhoneFile {
  Bytes bytes;
  std::string modified = "20090102T030405Z";
  std::string perm = "RWD";
};

// Each request is logged and then answered from the two maps, so a test fills the maps, runs the
// handler and checks both the log and what the maps hold afterwards. The requests and `Of` take
// the mutex, but `Add` and direct use of the public members do not; set the phone up before
// another thread can call it.
class FilePhone final : public orbpim::ConnMLPackageNotify {
 public:
  // Folder path ("E:", "E:\Music") to its files; a folder exists when it has an entry.
  std::map<std::u16string, std::map<std::u16string, PhoneFile>> folders;
  // "METADATA:" answers (status and entries, as the layer's decoder takes them) by file path.
  std::map<std::u16string, Bytes> metadata;
  // Returned only once the file was found and erased, so a failing code here plays a phone that
  // reports an error although the file is gone. A missing file gets its own code instead.
  HRESULT deleteResult = S_OK;
  // One line per request in order of arrival, a verb and then the path, such as "LIST E:\Music" or
  // "READ E:\Music\a.mp3"; commands appear as their own text.
  std::vector<std::string> log;

  // A second call with the same folder and name replaces the file whole, its date included.
  void Add(std::u16string_view folder, std::u16string_view name, Bytes bytes,
           std::string modified = "20090102T030405Z") {
    // Gives every parent folder an entry: for "E:\Music\Rock" the loop makes "E:" and "E:\Music",
    // and the line after it makes the folder itself. Without them a listing of the root would not
    // show "E:" and browsing could not get down to the file. Folders already there keep their
    // files.
    for (std::size_t cut = folder.find(u'\\'); cut != std::u16string_view::npos;
         cut = folder.find(u'\\', cut + 1))
      folders[std::u16string(folder.substr(0, cut))];
    folders[std::u16string(folder)][std::u16string(name)] = PhoneFile{std::move(bytes), modified};
  }
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  // The lines are copied under the lock and stay valid while the phone goes on logging.
  std::vector<std::string> Of(std::string_view prefix) const {
    std::lock_guard hold(mutex_);
    std::vector<std::string> out;
    for (const std::string& line : log)
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }

  // Decides by operation first (capability, listing), then by content type (commands), and last by
  // operation again for single files. That order matters: a command is known only by its non-empty
  // type, and would otherwise be taken for a file name.
  HRESULT SendRequest(LPCOLESTR target, IUnknown* request, DWORD operation, DWORD,
                      orbpim::ConnMLTransferNotify*, DWORD* answerLength, BYTE** answer, DWORD,
                      const BYTE*, DWORD) override {
    // Cleared before the first check, so that each early return leaves a null answer of length 0.
    if (answerLength != nullptr) *answerLength = 0;
    if (answer != nullptr) *answer = nullptr;
    platform::ComPtr<IConmlRequest> r;
    if (request == nullptr || FAILED(request->QueryInterface(IID_IConmlRequest, r.put_void())))
      return orbpim::ORB_E_UNEXPECTED;
    const std::u16string folder = target != nullptr ? target : u"";
    platform::Bstr name, type;
    r->GetName(name.put());
    r->GetContentType(type.put());
    // Held to the end of the call, which covers the lambda, `Listing` and each change to the log
    // and the maps.
    std::lock_guard hold(mutex_);
    // Hands the caller a heap block that it then owns. Empty content leaves the null answer in
    // place, so reading an empty file gives S_OK with length 0. A caller that passes `answer` must
    // pass `answerLength` too.
    auto give = [&](const Bytes& bytes) {
      if (answer == nullptr || bytes.empty()) return;
      *answer = platform::HeapBlockCopy(bytes.size(), bytes.data()).release();
      *answerLength = static_cast<DWORD>(bytes.size());
    };
    if (operation == orbpim::kConnMLOperationCapability) {
      log.push_back("CAPABILITY");
      return S_OK;
    }
    if (operation == orbpim::kConnMLOperationFolderListing) {
      log.push_back("LIST " + Narrow(folder));
      // The root is exempt because it has no entry in `folders`; it can be listed even on a phone
      // without folders.
      if (!folder.empty() && folders.count(folder) == 0) return orbpim::ORB_E_FOLDER_NOT_FOUND;
      const std::string xml = Listing(folder);
      give(Bytes(xml.begin(), xml.end()));
      return S_OK;
    }
    if (!type.str().empty()) {  // a command: its name is the command's bytes
      const char* bytes = reinterpret_cast<const char*>(name.get());
      // The name holds raw bytes and not UTF-16 text, so its length is taken in bytes; counting
      // characters would halve it.
      const std::string text(bytes, name.get() ? SysStringByteLen(name.get()) : 0);
      log.push_back(text);
      if (text.rfind("METADATA:", 0) == 0) {
        // Skips the 9 characters of "METADATA:", so "METADATA:E:\Music\a.mp3" looks up
        // "E:\Music\a.mp3".
        auto it = metadata.find(Wide(text.substr(9)));
        if (it == metadata.end()) return orbpim::ORB_E_NOT_FOUND;
        give(it->second);
        return S_OK;
      }
      return orbpim::ORB_E_NOT_SUPPORTED;  // no binary listings on this phone
    }
    const std::u16string file(name.str());
    const std::u16string path = folder + u"\\" + file;
    // Indexing makes an entry for a folder that has none, so a write can go to a folder that `Add`
    // never named. Its parents are not made along with it.
    auto& files = folders[folder];
    switch (operation) {
      case orbpim::kConnMLOperationWithAnswer: {
        log.push_back("READ " + Narrow(path));
        auto it = files.find(file);
        if (it == files.end()) return orbpim::ORB_E_MEDIA_ROW_MISMATCH;
        give(it->second.bytes);
        return S_OK;
      }
      case orbpim::kConnMLOperationNoAnswer: {
        log.push_back("WRITE " + Narrow(path));
        platform::Variant body;
        r->GetBody(body.put());
        Bytes bytes;
        platform::ReadByteArrayVariant(*body.get(), bytes);
        // Replaces the whole file, so a written file has the default date and permissions whatever
        // it had before.
        files[file] = PhoneFile{bytes};
        return S_OK;
      }
      case orbpim::kConnMLOperationFileDelete:
        log.push_back("DELETE " + Narrow(path));
        if (files.erase(file) == 0) return orbpim::ORB_E_MEDIA_ROW_MISMATCH;
        return deleteResult;
      default:
        // Other operations succeed without an answer and leave their number in the log, where a
        // test can find them.
        log.push_back("OP " + std::to_string(operation) + " " + Narrow(path));
        return S_OK;
    }
  }

  // Serves the start of a file and lets the callback ask once for more. Unlike `SendRequest` it
  // needs valid `length` and `bytes` pointers.
  HRESULT ReadPartial(LPCOLESTR target, IUnknown* request, DWORD,
                      orbpim::ConnMLTransferNotify* callback, DWORD expected, DWORD* length,
                      BYTE** bytes, DWORD) override {
    *length = 0;
    *bytes = nullptr;
    platform::ComPtr<IConmlRequest> r;
    if (request == nullptr || FAILED(request->QueryInterface(IID_IConmlRequest, r.put_void())))
      return orbpim::ORB_E_UNEXPECTED;
    platform::Bstr name;
    r->GetName(name.put());
    const std::u16string folder = target != nullptr ? target : u"";
    Bytes content;
    {
      // The lock ends with this block, after the content is copied. The callback below runs
      // without it and may therefore call the phone again; the mutex is not recursive, so holding
      // it would deadlock.
      std::lock_guard hold(mutex_);
      // Logs the length asked for and not the length served, so a test sees what the handler
      // wanted even from a shorter file.
      log.push_back("HEAD " + Narrow(folder + u"\\" + std::u16string(name.str())) + " " +
                    std::to_string(expected));
      auto it = folders[folder].find(std::u16string(name.str()));
      if (it == folders[folder].end()) return orbpim::ORB_E_MEDIA_ROW_MISMATCH;
      content = it->second.bytes;
    }
    std::size_t held = std::min<std::size_t>(expected, content.size());
    if (callback != nullptr) {
      DWORD needed = 0;
      callback->ItemDataChunk(static_cast<DWORD>(held), content.data(), &needed);
      // The callback can raise the length but not lower it, and the file's size is the limit. With
      // 1000 bytes and 256 expected, it is shown 256; a need of 600 returns 600, a need of 5000
      // returns 1000, and a need of 100 leaves 256.
      if (needed > held) held = std::min<std::size_t>(needed, content.size());
    }
    *bytes = platform::HeapBlockCopy(held, content.data()).release();
    *length = static_cast<DWORD>(held);
    return S_OK;
  }

 private:
  // Takes no lock itself: the caller must hold the mutex, as `SendRequest` does.
  std::string Listing(const std::u16string& folder) const {
    std::string xml =
        "<?xml version=\"1.0\"?><folder-listing version=\"1.0\">";
    const std::u16string prefix = folder.empty() ? u"" : folder + u"\\";
    for (const auto& [path, files] : folders) {
      // The prefix ends in a backslash, so "E:\Music2" is not taken for a child of "E:\Music". For
      // "E:" the rests are "Music" and "Music\Rock", and the next check drops the second because
      // it lies a level deeper.
      if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
      const std::u16string rest = path.substr(prefix.size());
      if (rest.find(u'\\') != std::u16string::npos) continue;
      xml += "<folder name=\"" + Narrow(rest) + "\" user-perm=\"RWD\" mem-type=\"DEV\"/>";
    }
    if (auto it = folders.find(folder); it != folders.end() && !folder.empty()) {
      for (const auto& [name, file] : it->second)
        xml += "<file name=\"" + Narrow(name) + "\" size=\"" + std::to_string(file.bytes.size()) +
               "\" modified=\"" + file.modified + "\" user-perm=\"" + file.perm + "\"/>";
    }
    return xml + "</folder-listing>";
  }

  // Mutable so that the const `Of` can lock it.
  mutable std::mutex mutex_;
};

// The media files store as the handler sees it: the records handed to it are its cache.
class MediaStoreDouble final : public orbpim::ConnMLCmdNotify {
 public:
  // Keyed by the record's uid. `ItemFromPhone` fills it, `ItemDeletedOnPhone` erases from it and
  // `RefreshMediaRecords` hands out copies; a test may also seed it before a run.
  std::map<LONGLONG, orbpim::MediaRecord> cache;
  std::vector<std::string> calls;
  std::vector<ULONGLONG> deletes;
  // Given out by `GetPendingData` alone; the batch calls add nothing to their lists. Neither these
  // nor `deletes` are emptied when read, so a second run gets the same work again.
  std::vector<orbpim::ConnMLPendingData> creates, replaces;
  // Answers both `BeginSync` and `NeedsFullListing`, which keeps the two in agreement.
  bool fullListing = false;
  HRESULT progressResult = S_OK;

  std::vector<std::string> CallsStartingWith(std::string_view prefix) const {
    std::lock_guard hold(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }
  // Returns the first match in uid order, whatever its folder. The pointer leads into `cache` and
  // no lock is taken, so use it when the handler has finished and before that entry is erased.
  const orbpim::MediaRecord* Find(std::u16string_view name) const {
    for (const auto& [id, r] : cache)
      if (r.fileName.str() == name) return &r;
    return nullptr;
  }

  HRESULT GetStoreInfo(DWORD* t, platform::Bstr* n, DWORD* id, DWORD* c) override {
    Log("GetStoreInfo");
    *t = 0x20000;
    *n = platform::Bstr(u"mediads");
    *id = 0x2001A9A1;
    *c = 0;
    return S_OK;
  }
  HRESULT EndSync(HRESULT hr) override { return Log("EndSync(" + Hex(hr) + ")"); }
  HRESULT StoreClosed(HRESULT hr, platform::Bstr anchor) override {
    return Log("StoreClosed(" + Hex(hr) + "," + Narrow(anchor.str()) + ")");
  }
  HRESULT BeginSync(bool present, platform::Bstr anchor, bool* format, bool* full) override {
    *full = fullListing;
    *format = false;
    return Log("BeginSync(" + std::to_string(present) + "," + Narrow(anchor.str()) + ")");
  }
  HRESULT SetOpenedStore(DWORD, BSTR) override { return Log("SetOpenedStore"); }
  HRESULT ItemFromPhone(ULONGLONG id, DWORD parent, const char* mime, DWORD length,
                        platform::HeapBlock* content) override {
    if (!orbpim::IsMediaRecordContent(mime)) return Log("ItemFromPhone(folder)");
    std::unique_ptr<orbpim::MediaRecord> record = orbpim::UnpackMediaRecord(content, length);
    // The uid is signed and the id unsigned, hence the cast. A record that cannot be unpacked or
    // carries another id is refused before anything is logged, so the log names accepted records
    // only.
    if (!record || static_cast<ULONGLONG>(record->uid) != id) return orbpim::ORB_E_UNEXPECTED;
    // Must come before the lock, since `Log` takes the same mutex.
    Log("ItemFromPhone(" + Narrow(record->fileName.str()) + "," + std::to_string(parent) + ")");
    std::lock_guard hold(mutex_);
    cache[record->uid] = std::move(*record);
    return S_OK;
  }
  HRESULT GetCreateBatches(std::vector<orbpim::ConnMLBatch>*, DWORD* total) override {
    *total = 0;
    return Log("GetCreateBatches");
  }
  HRESULT CreateResult(DWORD key, DWORD low, DWORD high, HRESULT hr) override {
    // Joins the two halves into the 64-bit id: high 1 and low 2 are logged as 4294967298.
    return Log("CreateResult(" + std::to_string(key) + "," +
               std::to_string((ULONGLONG(high) << 32) | low) + "," + Hex(hr) + ")");
  }
  HRESULT GetReplaceBatches(std::vector<orbpim::ConnMLBatch>*) override {
    return Log("GetReplaceBatches");
  }
  HRESULT ReplaceResult(ULONGLONG id, HRESULT hr) override {
    return Log("ReplaceResult(" + std::to_string(id) + "," + Hex(hr) + ")");
  }
  // The inner block releases the mutex before `Log` takes it again.
  HRESULT ItemDeletedOnPhone(ULONGLONG id) override {
    {
      std::lock_guard hold(mutex_);
      cache.erase(static_cast<LONGLONG>(id));
    }
    return Log("ItemDeletedOnPhone(" + std::to_string(id) + ")");
  }
  HRESULT ItemMovedOnPhone(ULONGLONG, DWORD) override { return Log("ItemMovedOnPhone"); }
  HRESULT GetDeleteIds(std::vector<ULONGLONG>* ids) override {
    ids->insert(ids->end(), deletes.begin(), deletes.end());
    return Log("GetDeleteIds");
  }
  // Only logs the outcome; the record stays in `cache` until `ItemDeletedOnPhone` is called for
  // it.
  HRESULT DeleteResult(ULONGLONG id, HRESULT hr) override {
    return Log("DeleteResult(" + std::to_string(id) + "," + Hex(hr) + ")");
  }
  HRESULT DeleteAllResult(HRESULT) override { return Log("DeleteAllResult"); }
  HRESULT GetMoveList(std::vector<std::pair<DWORD, DWORD>>*) override { return Log("GetMoveList"); }
  HRESULT MoveResult(ULONGLONG, HRESULT) override { return Log("MoveResult"); }
  HRESULT SaveStoreFormat(const BYTE*, DWORD) override { return Log("SaveStoreFormat"); }
  HRESULT ReportProgress(DWORD) override { return progressResult; }
  HRESULT ItemDataChunk(DWORD, const BYTE*, DWORD* needed) override {
    *needed = 0;
    return S_OK;
  }
  bool ShouldListChanges() override { return true; }
  bool NeedsFullListing() override { return fullListing; }
  HRESULT FilterReadList(std::vector<DWORD>*) override { return S_OK; }
  HRESULT RefreshMediaRecords(std::map<LONGLONG, orbpim::MediaRecord>* records) override {
    std::lock_guard hold(mutex_);
    // As the cache's loader: the rows without their blobs.
    for (const auto& [id, r] : cache) {
      // Works on a copy, so dropping the blobs leaves the cached record complete. Ids already in
      // `records` keep the row they have, because `emplace` does not overwrite.
      orbpim::MediaRecord row = orbpim::CopyMediaRecord(r);
      row.metadata.reset();
      row.metadataLength = 0;
      row.fileData.reset();
      row.fileDataLength = 0;
      records->emplace(id, std::move(row));
    }
    return S_OK;
  }
  HRESULT GetPendingData(bool wantCreates, std::vector<orbpim::ConnMLPendingData>* out) override {
    for (const auto& p : wantCreates ? creates : replaces) out->push_back(p);
    return S_OK;
  }

 private:
  // Returns S_OK so that a callback can log and answer in one statement. Never call it with the
  // mutex held.
  HRESULT Log(std::string line) {
    std::lock_guard hold(mutex_);
    calls.push_back(std::move(line));
    return S_OK;
  }
  mutable std::mutex mutex_;
};

}  // namespace orbpim_test
