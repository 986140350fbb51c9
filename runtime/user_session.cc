/*
 * Finds a process of the interactive user, lets the calling thread act as that user and works out
 * where the user's data belongs. A lookup goes from the active session to a candidate process, its
 * token, the impersonation and the choice of folder, then reverts. Folder and user name are cached
 * as a pair under one lock and serve later lookups until they are forgotten; device folders are
 * built below that folder. Impersonation belongs to a thread, so it has to end on the thread that
 * began it. Nested scopes share the outer one's identity, and only the outermost reverts.
 */
#include "runtime/user_session.h"

#include <array>
#include <new>
#include <vector>

#include "orbpim/raise.h"
#include "orbpim/result_codes.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "runtime/product_settings.h"

namespace orbpim {
namespace {

// Tried in this order after the configured shell. Entries must be upper case, because they are
// searched for in upper-cased image names.
constexpr std::array<std::u16string_view, 5> kFixedCandidates = {
    kStandardShell, u"DESKMATE.EXE", u"RUNDLL32.EXE", u"DMSYNC2.EXE", u"KELTOMSERVER.EXE"};

constexpr std::u16string_view kWinlogonKey =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
// The "Shell" value is read into a buffer of this many bytes; a longer value counts as
// unreadable.
constexpr DWORD kShellValueBytes = 255;
// A longer name is treated like an unreadable one: the user name becomes empty, but the folder
// lookup goes on.
constexpr std::size_t kMaxUserNameChars = 255;
// With nothing on disk four passes are used: create the base, find it and append the name, create
// the named folder, find it. The fifth leaves room for one more retry.
constexpr int kDeviceFolderPasses = 5;

// Image names are compared upper-cased. Only ASCII letters are folded: every built-in name is
// ASCII, and folding other scripts would need a locale this layer does not have.
std::u16string UpperCase(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return out;
}

void AppendSeparatorUnlessPresent(std::u16string& path) {
  if (path.empty() || path.back() != kPathSeparator) path += kPathSeparator;
}

// Undoes an impersonation when the scope ends early (a raised failure, an exception).
class StopOnExit {
 public:
  explicit StopOnExit(CUserSession& session) : session_(session) {}
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() { Stop(); }
  HRESULT Stop() {
    if (!active_) return S_OK;
    // Cleared before the call, so an explicit Stop followed by the destructor reverts once, even
    // if reverting fails.
    active_ = false;
    return session_.StopImpersonating();
  }

 private:
  CUserSession& session_;
  bool active_ = true;
};

}  // namespace

bool IsSafePathComponent(std::u16string_view name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  // The length 3 is given explicitly because a view built from the bare literal would end before
  // the NUL and let names containing one through. Dots inside a name are fine: a..b passes, a/b
  // does not.
  return name.find_first_of(std::u16string_view(u"/\\\0", 3)) == std::u16string_view::npos;
}

// Returns the first session marked active. Session 0 stands for both a failed enumeration and no
// active session, and the process search then looks there.
DWORD CUserSession::ActiveSession() {
  std::vector<TerminalSession> sessions;
  if (!platform_.EnumerateSessions(&sessions)) return 0;
  for (const TerminalSession& s : sessions) {
    if (s.active) return s.sessionId;
  }
  return 0;
}

std::u16string CUserSession::FirstCandidate() {
  platform::RegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, std::u16string(kWinlogonKey).c_str(), 0, KEY_READ,
                    key.put()) != ERROR_SUCCESS) {
    return std::u16string(kStandardShell);
  }
  std::array<BYTE, kShellValueBytes> buffer{};
  DWORD type = REG_NONE;
  DWORD size = kShellValueBytes;
  if (RegQueryValueExW(key.get(), u"Shell", nullptr, &type, buffer.data(), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::u16string(kStandardShell);
  }
  std::u16string value;
  // size counts bytes and each character takes two, low byte first, so 255 bytes hold at most 127
  // characters and an odd last byte is ignored. The bytes 41 00 62 00 00 00 (hex) give Ab, with or
  // without the final NUL.
  for (DWORD i = 0; i + 1 < size && i + 1 < kShellValueBytes; i += 2) {
    char16_t c = static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8));
    if (c == u'\0') break;
    value += c;
  }
  // An empty candidate would be found in every image name, so any process of the session would
  // match.
  if (value.empty()) return std::u16string(kStandardShell);
  return UpperCase(value);
}

// Searches the process list in one of two ways. The enumeration knows sessions: only the given
// session counts, and an earlier candidate beats an earlier process. The snapshot is used only if
// the enumeration fails; it ignores the session, takes the first process that matches any
// candidate, and reports id 0 while found still carries the real id.
HRESULT CUserSession::FindUserProcess(DWORD session, DWORD* found, DWORD* reported) {
  std::vector<std::u16string> candidates{FirstCandidate()};
  candidates.insert(candidates.end(), kFixedCandidates.begin(), kFixedCandidates.end());

  auto matches = [](std::u16string_view upperImage, std::u16string_view candidate) {
    return upperImage.find(candidate) != std::u16string_view::npos;
  };

  std::vector<ProcessEntry> processes;
  if (platform_.EnumerateProcesses(&processes)) {
    std::vector<std::u16string> images;
    images.reserve(processes.size());
    // Upper-cased once, at the same index as in processes, instead of again for every candidate.
    for (const ProcessEntry& p : processes) images.push_back(UpperCase(p.imageName));
    for (const std::u16string& candidate : candidates) {
      for (std::size_t i = 0; i < processes.size(); ++i) {
        const ProcessEntry& p = processes[i];
        if (p.sessionId != session || !matches(images[i], candidate)) continue;
        // A process that cannot be opened is passed over, so a later one with the same image name
        // can still serve.
        if (!platform_.OpenProcess(p.processId)) continue;
        *found = p.processId;
        *reported = p.processId;
        return S_OK;
      }
    }
    // An enumeration that worked but had no match is final; the snapshot could pick a process from
    // another session.
    return ORB_E_SYSTEM_CALL;
  }

  if (!platform_.SnapshotProcesses(&processes) || processes.empty()) return ORB_E_SYSTEM_CALL;
  for (const ProcessEntry& p : processes) {
    const std::u16string image = UpperCase(p.imageName);
    for (const std::u16string& candidate : candidates) {
      if (!matches(image, candidate) || !platform_.OpenProcess(p.processId)) continue;
      *found = p.processId;
      *reported = 0;
      return S_OK;
    }
  }
  return ORB_E_SYSTEM_CALL;
}

// On success the calling thread stays impersonated, and the caller must end that with
// StopImpersonating. The token is written only on success, while the process id is zeroed first.
HRESULT CUserSession::ImpersonateInteractiveUser(UserToken* token, DWORD* processId) {
  return Guard([&]() -> HRESULT {
    if (processId != nullptr) *processId = 0;
    DWORD found = 0;
    DWORD reported = 0;
    Check(FindUserProcess(ActiveSession(), &found, &reported));
    UserToken userToken;
    if (!platform_.OpenProcessToken(found, &userToken)) return ORB_E_SYSTEM_CALL;
    if (!platform_.ImpersonateLoggedOnUser(userToken)) return ORB_E_SYSTEM_CALL;
    // This can be 0 although the call succeeds, namely when the process came from the snapshot, so
    // 0 must not be read as failure.
    if (processId != nullptr) *processId = reported;
    if (token != nullptr) *token = userToken;
    return S_OK;
  });
}

// Falls back to the interactive user only when the id is 0 or the process cannot be opened. Once
// it has been opened, a token failure is returned as it is.
HRESULT CUserSession::ImpersonateProcessUser(UserToken* token, DWORD processId) {
  return Guard([&]() -> HRESULT {
    if (token != nullptr) *token = UserToken{};
    if (processId != 0 && platform_.OpenProcess(processId)) {
      UserToken userToken;
      if (!platform_.OpenProcessToken(processId, &userToken) ||
          !platform_.ImpersonateLoggedOnUser(userToken)) {
        return ORB_E_SYSTEM_CALL;  // no fallback: the caller asked for this process's user
      }
      if (token != nullptr) *token = userToken;
      return S_OK;
    }
    return ImpersonateInteractiveUser(token, nullptr);
  });
}

HRESULT CUserSession::StopImpersonating() {
  return platform_.RevertToSelf() ? S_OK : ORB_E_SYSTEM_CALL;
}

bool CUserSession::ServesAnotherUser() {
  std::u16string self;
  // Read before the scope begins, while the thread still has its own identity; after that both
  // reads would name the same user. Any failure counts as no other user.
  if (!platform_.GetUserName(&self)) return false;
  ImpersonationScope asUser(*this);
  if (FAILED(asUser.Result())) return false;
  std::u16string user;
  return platform_.GetUserName(&user) && user != self;
}

// The result has no trailing separator; callers append one when they need it.
std::u16string CUserSession::DataFolderBelow(std::u16string base) const {
  AppendSeparatorUnlessPresent(base);
  base += kDataFolderName;
  return base;
}

// Works the folder out afresh without looking at the cache, then fills it. Folder lookups run
// while impersonating, so they yield the user's own folders and not those of the component's
// account.
HRESULT CUserSession::Resolve(DWORD* processId, std::u16string* folder, std::u16string* userName) {
  return Guard([&]() -> HRESULT {
    DWORD impersonated = 0;
    Check(ImpersonateInteractiveUser(nullptr, &impersonated));
    // Created only after the impersonation has succeeded, so a failure above does not revert
    // anything.
    StopOnExit impersonation(*this);

    std::u16string name;
    if (!platform_.GetUserName(&name) || name.size() > kMaxUserNameChars) name.clear();

    std::u16string base;
    HRESULT hr = platform_.GetFolderPath(SpecialFolder::kRoamingAppData, true, &base);
    if (FAILED(hr)) hr = platform_.GetFolderPath(SpecialFolder::kLocalAppData, false, &base);
    if (FAILED(hr)) hr = platform_.GetFolderPath(SpecialFolder::kCommonAppData, true, &base);
    if (FAILED(hr)) return hr;

    std::u16string path = DataFolderBelow(std::move(base));
    // The result is not needed, because the lookups that follow show whether the folder exists and
    // can be used.
    platform_.CreateDirectory(path);
    bool isDirectory = false;
    const LONG firstLookup = platform_.FindPath(path, &isDirectory);
    path += kPathSeparator;
    LONG lastLookup = firstLookup;
    // The first lookup asks about the folder itself, the second, with the separator, about the
    // path into it. A folder that is found but answers access denied on the second lookup leads to
    // the common folder, as does a first lookup that finds nothing. Other errors keep the user's
    // path.
    if (firstLookup == ERROR_SUCCESS) lastLookup = platform_.FindPath(path, &isDirectory);

    // The user's own folder cannot be made or used: every user's folder serves instead.
    if (lastLookup == ERROR_ACCESS_DENIED || firstLookup == ERROR_FILE_NOT_FOUND) {
      std::u16string common;
      if (SUCCEEDED(platform_.GetFolderPath(SpecialFolder::kCommonAppData, false, &common))) {
        std::u16string commonFolder = DataFolderBelow(std::move(common));
        if (platform_.CreateDirectory(commonFolder) == ERROR_ACCESS_DENIED) {
          // The user may not write there; the component's own identity may.
          Check(impersonation.Stop());
          platform_.CreateDirectory(commonFolder);
        }
        path = std::move(commonFolder);
        path += kPathSeparator;
      }
    }

    {
      // Both values change under one lock, so a reader cannot pair one user's folder with another
      // user's name. They are copied here because the originals are moved to the caller below.
      CAutoLock lock(cacheLock_);
      cachedDataFolder_ = path;
      cachedUserName_ = name;
    }
    *folder = std::move(path);
    *userName = std::move(name);
    if (processId != nullptr) *processId = impersonated;
    // If the common folder branch has already stopped the impersonation, this returns S_OK without
    // reverting again.
    return impersonation.Stop();
  });
}

HRESULT CUserSession::ResolveUserDataFolder(DWORD* processId) {
  std::u16string folder;
  std::u16string name;
  return Resolve(processId, &folder, &name);
}

HRESULT CUserSession::GetUserDataFolder(UserDataRecord* record) {
  return GetUserDataFolderForProcess(record, nullptr);
}

// A cached answer leaves the process id at 0, since no process was looked for.
HRESULT CUserSession::GetUserDataFolderForProcess(UserDataRecord* record, DWORD* processId) {
  return Guard([&]() -> HRESULT {
    CheckPointer(record);
    if (processId != nullptr) *processId = 0;
    std::u16string folder;
    std::u16string name;
    {
      // The lock covers only the copying, so other threads do not wait for a whole lookup. Two
      // threads that both find the cache empty may both resolve, and the later result stays.
      CAutoLock lock(cacheLock_);
      folder = cachedDataFolder_;
      name = cachedUserName_;
    }
    if (folder.empty()) {
      DWORD impersonated = 0;
      if (SUCCEEDED(Resolve(&impersonated, &folder, &name))) {
        if (processId != nullptr) *processId = impersonated;
      } else {
        // Not cached: the next lookup tries the user's folder again.
        std::u16string common;
        Check(platform_.GetFolderPath(SpecialFolder::kCommonAppData, true, &common));
        folder = DataFolderBelow(std::move(common));
        platform_.CreateDirectory(folder);
        folder += kPathSeparator;
      }
    }
    record->dataFolder = std::move(folder);
    record->userName = std::move(name);
    return S_OK;
  });
}

void CUserSession::ForgetUserDataFolder() {
  CAutoLock lock(cacheLock_);
  // An empty folder is the mark for nothing cached, so the next lookup resolves again.
  cachedDataFolder_ = std::u16string();
  cachedUserName_ = std::u16string();
}

// Walks down from the data folder to the named folder below it, creating what is missing if create
// is set. The path is written only on success and then ends in a separator.
HRESULT CUserSession::GetDeviceDataFolder(std::u16string* path, std::u16string_view name,
                                          bool create) {
  try {
    if (path == nullptr) return ORB_E_POINTER;
    if (!IsSafePathComponent(name)) return ORB_E_FOLDER_NOT_FOUND;

    UserDataRecord record;
    std::u16string current;
    if (SUCCEEDED(GetUserDataFolder(&record))) {
      current = std::move(record.dataFolder);
      if (!current.empty() && current.back() == kPathSeparator) current.pop_back();
    }
    // Covers a failed lookup as well as a path too short to be used, such as a lone separator that
    // has just been removed.
    if (current.size() < 2) {
      std::u16string base;
      HRESULT hr = platform_.GetFolderPath(SpecialFolder::kRoamingAppData, true, &base);
      if (FAILED(hr)) hr = platform_.GetFolderPath(SpecialFolder::kLocalAppData, true, &base);
      if (FAILED(hr)) hr = platform_.GetFolderPath(SpecialFolder::kCommonAppData, true, &base);
      if (FAILED(hr)) return ORB_E_NO_APPDATA_FOLDER;
      current = DataFolderBelow(std::move(base));
    }

    bool nameAppended = false;
    for (int pass = 0; pass < kDeviceFolderPasses; ++pass) {
      bool isDirectory = false;
      LONG found = platform_.FindPath(current, &isDirectory);
      if (found == ERROR_SUCCESS && isDirectory) {
        current += kPathSeparator;
        if (nameAppended) {
          *path = std::move(current);
          return S_OK;
        }
        // The base folder exists now, so the following passes look at the named folder instead.
        current += name;
        nameAppended = true;
        continue;
      }
      if (found == ERROR_SUCCESS) platform_.DeleteFile(current);  // a file in the way
      if (!create) return ORB_E_FOLDER_NOT_FOUND;
      LONG made = platform_.CreateDirectory(current);
      // Already exists is no failure here: something may have made the folder since the lookup,
      // and the next pass checks what it is.
      if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) return ORB_E_FOLDER_NOT_FOUND;
    }
    return ORB_E_FOLDER_NOT_FOUND;
  } catch (const std::bad_alloc&) {
    return ORB_E_OUT_OF_MEMORY;
  } catch (...) {
    return ORB_E_UNEXPECTED;
  }
}

void HandProductSettingsToPlatform() {
  if (auto common = platform::RegReadString(HKEY_LOCAL_MACHINE, kProductRegistryKey,
                                            u"CommonAppData"))
    platform::SetConfiguredCommonFolder(*common);
}

CUserSession& ProcessUserSession() {
  // The comma operator finishes its left side first, so the configured folder is handed over
  // before the platform object is fetched. A static local is initialised once, even if several
  // threads arrive together.
  static CUserSession session((HandProductSettingsToPlatform(), SystemSessionPlatform()));
  return session;
}

namespace {
// How many scopes of this thread act as a user (an outer one and those inside it).
thread_local int actingScopes = 0;
}  // namespace

// Inside another acting scope this reports S_OK without impersonating again: the outer user stays
// in force and the token stays empty.
ImpersonationScope::ImpersonationScope(CUserSession& session)
    : session_(session),
      nested_(actingScopes > 0),
      result_(nested_ ? S_OK : session.ImpersonateInteractiveUser(&token_, nullptr)) {
  acting_ = SUCCEEDED(result_);
  // Nested scopes count too: an outer and an inner scope take the count from 0 to 2, and their
  // destructors bring it back.
  if (acting_) ++actingScopes;
}

// In a nested scope the process id has no effect, because the outer scope's user is kept.
ImpersonationScope::ImpersonationScope(CUserSession& session, DWORD processId)
    : session_(session),
      nested_(actingScopes > 0),
      result_(nested_ ? S_OK : session.ImpersonateProcessUser(&token_, processId)) {
  acting_ = SUCCEEDED(result_);
  if (acting_) ++actingScopes;
}

// Must run on the thread that built the scope, since both the count and the impersonation belong
// to that thread.
ImpersonationScope::~ImpersonationScope() {
  if (acting_) --actingScopes;
  token_ = UserToken{};
  if (!nested_) session_.StopImpersonating();
}

void CDataFolderCheck::ForgetIfStale(CUserSession& session, DWORD now) {
  // The unsigned difference stays right when the tick count wraps: from FFFFFFF0 to 10 (hex) gives
  // 32. Before the first MarkChecked every call forgets the folder.
  if (!checked_.load() || now - lastCheck_.load() > kCacheLifetimeMs) {
    session.ForgetUserDataFolder();
  }
}

void CDataFolderCheck::MarkChecked(DWORD now) {
  // The time is stored before the flag, so a thread that sees the flag set also sees a valid time.
  lastCheck_.store(now);
  checked_.store(true);
}

}  // namespace orbpim
