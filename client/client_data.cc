/*
 * Keeps two kinds of JSON files in a folder per phone: the record of last synchronisations and
 * batches of staged changes. The record is read, changed and rewritten under a named lock. Batches
 * need no lock, because each is a file of its own and a process claims one by renaming it to a
 * name with its process id. A StagedQueue is used as Claim, then Settle, which writes what stays
 * into a new batch before it removes the claimed files; the destructor settles whatever was left
 * open.
 */
#include "client_data.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "files.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "safe_names.h"

namespace orbclient {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLastSyncFile = "last-sync.json";
constexpr const char* kStagedFolder = "staged";
// Stands before the claiming process's id, as in "batch-1-2-3.json.claimed-4711", so the file name
// alone tells who holds a batch.
constexpr const char* kClaimMark = ".claimed-";
constexpr std::size_t kMaxRecord = std::size_t(256) << 20;
// Two runs that end at once each read, change and rewrite the record of last
// synchronisations; one at a time, or the later writer drops the other's store.
constexpr DWORD kLastSyncWait = 30000;

std::string HexOf(const std::vector<BYTE>& bytes) {
  // The high half comes first: 0x4F gives "4f". BytesOf accepts lower-case digits only, which is
  // what this writes.
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (BYTE b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::optional<std::vector<BYTE>> BytesOf(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  std::vector<BYTE> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]);
    const int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<BYTE>(hi * 16 + lo));
  }
  return out;
}

std::optional<nlohmann::json> ReadJson(const fs::path& path) {
  auto bytes = ReadFileBytes(path, kMaxRecord);
  if (!bytes) return std::nullopt;
  // With exceptions turned off, broken text comes back as a discarded value instead of a throw.
  nlohmann::json j = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string NowUtc() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The changes of one batch file; a damaged batch gives none (and stays for a person to see).
std::vector<StagedChange> ReadBatch(const fs::path& path) {
  std::vector<StagedChange> out;
  auto j = ReadJson(path);
  if (!j || !j->is_object() || !(*j)["changes"].is_array()) return out;
  for (const nlohmann::json& c : (*j)["changes"]) {
    if (!c.is_object() || !c["store"].is_string() || !c["command"].is_number_unsigned() ||
        !c["luid"].is_string() || !c["data"].is_string() || !c["source"].is_string())
      return {};
    auto data = BytesOf(c["data"].get<std::string>());
    if (!data) return {};
    StagedChange change{c["store"], c["command"].get<DWORD>(), c["luid"], std::move(*data),
                        c["source"]};
    // Batches of earlier versions have no such mark.
    if (c.contains("sameBefore") && c["sameBefore"].is_number_unsigned()) {
      // The presence of the count sets the flag, since 0 is a valid count and could not stand for
      // "not set". BatchText writes it only for unanswered changes.
      change.unanswered = true;
      change.sameBefore = c["sameBefore"].get<std::size_t>();
    }
    out.push_back(std::move(change));
  }
  return out;
}

std::string BatchText(const std::vector<StagedChange>& changes) {
  nlohmann::json list = nlohmann::json::array();
  for (const StagedChange& c : changes) {
    list.push_back({{"store", c.store}, {"command", c.command}, {"luid", c.luid},
                    {"data", HexOf(c.data)}, {"source", c.source}});
    if (c.unanswered) list.back()["sameBefore"] = c.sameBefore;
  }
  // Invalid UTF-8 in a text field is replaced instead of making dump throw; the data bytes are hex
  // by now and so come through exact.
  return nlohmann::json{{"changes", list}}.dump(1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
}

// A batch name no other process picks: time, process and a counter.
fs::path NewBatchPath(const fs::path& staged) {
  // Tells apart two batches that one process names within the same microsecond.
  static int counter = 0;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return staged / ("batch-" + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) +
                   "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".json");
}

bool ProcessAlive(long pid) {
  // Signal 0 only asks whether the process exists; EPERM means it does but belongs to another
  // user. Ids of 0 and below are shut out because kill would address process groups with them.
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

}  // namespace

bool NamedLock::Take(const std::string& name, DWORD timeoutMs) {
  // An earlier hold goes first, so one object never has two locks and a failed Take leaves it with
  // none.
  Release();
  platform::UniqueHandle mutex(CreateMutexW(nullptr, FALSE_, platform::Utf8ToUtf16(name).c_str()));
  if (!mutex) return false;
  const DWORD waited = WaitForSingleObject(mutex.get(), timeoutMs);
  // WAIT_ABANDONED_0 also means the lock was obtained: its last holder ended without releasing it.
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED_0) return false;
  handle_ = std::move(mutex);
  return true;
}

void NamedLock::Release() {
  if (!handle_) return;
  // The release needs the handle still open, so it comes before the reset.
  ReleaseMutex(handle_.get());
  handle_.reset();
}

fs::path ClientDataFolder() {
  // A relative path is ignored as if unset; otherwise the folder would move with the working
  // directory.
  if (const char* own = std::getenv("XDG_DATA_HOME"); own != nullptr && own[0] == '/')
    return fs::path(own) / "orbpim";
  // A privileged run keeps its data beside the component's all-users folder.
  if (::geteuid() == 0) return fs::path("/var/lib/orbpim/client");
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return fs::path(home) / ".local/share/orbpim";
  return fs::path("/tmp") / ("orbpim-" + std::to_string(::getuid()));
}

fs::path DeviceFolder(const std::u16string& deviceId) {
  return ClientDataFolder() / "phones" / SafeFileName(platform::Utf16ToUtf8(deviceId), "unknown");
}

std::map<std::string, LastSync> ReadLastSyncs(const fs::path& deviceFolder) {
  std::map<std::string, LastSync> out;
  auto j = ReadJson(deviceFolder / kLastSyncFile);
  if (!j || !j->is_object()) return out;
  for (const auto& [store, entry] : j->items()) {
    if (!entry.is_object() || !entry["time"].is_string() || !entry["result"].is_string() ||
        !entry["ok"].is_boolean())
      continue;
    out[store] = {entry["time"], entry["result"], entry["ok"]};
  }
  return out;
}

bool RecordLastSync(const fs::path& deviceFolder, const std::string& store, HRESULT result,
                    std::string* why) {
  if (!MakeFolder(deviceFolder, why)) return false;
  NamedLock lock;
  // The name is made from the phone's folder, and the lock is held until the function returns,
  // after the write.
  if (!lock.Take("orbpim-last-sync-" + SafeFileName(deviceFolder.string(), "phone"), kLastSyncWait)) {
    *why = "another run keeps the record of last synchronisations busy";
    return false;
  }
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [word, last] : ReadLastSyncs(deviceFolder))
    all[word] = {{"time", last.time}, {"result", last.result}, {"ok", last.ok}};
  char hex[16];
  // An HRESULT is signed; the cast prints a failure such as -2147467259 as "0x80004005", ten
  // characters that fit the buffer with their terminator.
  std::snprintf(hex, sizeof(hex), "0x%08X", static_cast<unsigned>(result));
  all[store] = {{"time", NowUtc()}, {"result", hex}, {"ok", SUCCEEDED(result)}};
  return WriteFileWhole(deviceFolder / kLastSyncFile, all.dump(1) + "\n", why);
}

bool StageChanges(const fs::path& deviceFolder, const std::vector<StagedChange>& changes,
                  std::string* why) {
  const fs::path staged = deviceFolder / kStagedFolder;
  if (!MakeFolder(staged, why)) return false;
  return WriteFileWhole(NewBatchPath(staged), BatchText(changes), why);
}

StagedQueue::StagedQueue(fs::path deviceFolder) : folder_(std::move(deviceFolder) / kStagedFolder) {}

StagedQueue::~StagedQueue() {
  // When a run leaves without calling Settle, everything it took counts as still waiting.
  if (!settled_) Settle(taken_);
}

std::vector<StagedChange> StagedQueue::Claim(const std::vector<std::string>& stores) {
  std::vector<StagedChange> wanted;
  std::error_code ec;
  if (!fs::is_directory(folder_, ec)) return wanted;
  const std::string mine = std::string(kClaimMark) + std::to_string(::getpid());
  std::vector<fs::path> batches;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder_, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("batch-")) continue;
    const std::size_t mark = name.find(kClaimMark);
    if (mark == std::string::npos) {
      if (name.ends_with(".json")) batches.push_back(entry.path());
      continue;
    }
    // A claim of a process that ended without settling: back into the queue.
    const long pid = std::strtol(name.c_str() + mark + std::strlen(kClaimMark), nullptr, 10);
    // A mark without a readable number gives 0 and so counts as dead. Claims this process made
    // itself belong to a live process and are left alone.
    if (!ProcessAlive(pid)) {
      const fs::path back = folder_ / name.substr(0, mark);
      fs::rename(entry.path(), back, ec);
      if (!ec) batches.push_back(back);
    }
  }
  // The names begin with the time in microseconds, so sorting them puts older batches first and
  // keeps changes in the order they were staged.
  std::sort(batches.begin(), batches.end());
  for (const fs::path& batch : batches) {
    const fs::path claim = batch.string() + mine;
    // The rename is the claim itself: it is atomic, so it succeeds for one process only, and the
    // batch is read only afterwards.
    fs::rename(batch, claim, ec);
    if (ec) continue;  // another process claimed it first
    claimed_.push_back(claim);
    settled_ = false;
    for (StagedChange& change : ReadBatch(claim)) {
      // taken_ keeps a copy of what the caller receives, so that the destructor can put it back.
      const bool take = std::find(stores.begin(), stores.end(), change.store) != stores.end();
      (take ? taken_ : others_).push_back(change);
      if (take) wanted.push_back(std::move(change));
    }
  }
  return wanted;
}

void StagedQueue::Settle(const std::vector<StagedChange>& waiting) {
  // Copied before the lists are cleared below, because the destructor passes taken_ itself as
  // `waiting`.
  std::vector<StagedChange> keep = others_;
  keep.insert(keep.end(), waiting.begin(), waiting.end());
  std::string why;
  std::error_code ec;
  // The claimed files go only once what stays is written again.
  if (keep.empty() || WriteFileWhole(NewBatchPath(folder_), BatchText(keep), &why)) {
    for (const fs::path& claim : claimed_) fs::remove(claim, ec);
  } else {
    // The claimed files then stay on disk under this process's mark, and a Claim made after the
    // process has ended returns them to the queue.
    std::fprintf(stderr, "orbpim: keeping the staged changes failed: %s\n", why.c_str());
  }
  claimed_.clear();
  others_.clear();
  taken_.clear();
  settled_ = true;
}

}  // namespace orbclient
