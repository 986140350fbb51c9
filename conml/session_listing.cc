// Listing and reading the phone's changes: the change lists, the items in batches (completed
// with "SYNC: GetRestOfData"), the new parents of moved items and the removed items, each
// batch committed on the phone once the store has taken it.
//
// An answer is read whole before the store sees any of it: an answer that is short, runs
// past its bytes or names an id twice fails its command and hands the store nothing.
#include <algorithm>
#include <string>

#include "access/store_ids.h"
#include "orbpim/raise.h"
#include "session_run.h"

namespace orbpim::conmlsession {
namespace w = conmlwire;

namespace {

constexpr std::size_t kIdsPerBatch = 120;
constexpr std::size_t kMaxBatches = 100;
constexpr std::size_t kMediaReadsPerBatch = 80;
constexpr std::size_t kMediaMaxReadBatches = 150;
// The media store may thin out a read list longer than this.
constexpr std::size_t kMediaFilterAbove = 160;

constexpr DWORD kProgressListing = 2;

// Calls `each` with consecutive slices of `ids` of at most `size` ids, at most `batches`
// times, until one fails.
template <class Each>
HRESULT ForBatches(std::span<const DWORD> ids, std::size_t size, std::size_t batches,
                   Each each) {
  for (std::size_t done = 0, n = 0; done < ids.size() && n < batches; ++n) {
    const std::size_t take = std::min(size, ids.size() - done);
    const HRESULT hr = each(ids.subspan(done, take));
    if (FAILED(hr)) return hr;
    done += take;
  }
  return S_OK;
}

}  // namespace

HRESULT SessionRun::Listing() {
  if (!fullListing_ && !store_.ShouldListChanges()) return S_OK;
  itemCount_ = 0;
  HRESULT hr = ListAndRead();
  if (hr == kListingRestart) {
    // The phone has forgotten what the store knows of it: list everything afresh.
    itemCount_ = 0;
    hr = ResetChangeInfo();
    if (SUCCEEDED(hr)) {
      fullListing_ = true;
      bool format = formatFlag_;
      bool full = true;
      hr = store_.BeginSync(anchorPresent_, platform::Bstr(std::u16string_view()), &format,
                            &full);
      formatFlag_ = format;
    }
    if (SUCCEEDED(hr)) hr = ListAndRead();
  }
  // A calendar on these phones may list nothing in the first full listing after a reset; a
  // second open lists what it holds.
  if (SUCCEEDED(hr) && fullListing_ && itemCount_ == 0 && deviceLevel_ >= 23 &&
      storeType_ == kStoreCalendar) {
    hr = requests_.Command(w::PlainCommand(w::kCloseStore), nullptr);
    opened_ = false;
    if (SUCCEEDED(hr)) hr = Open();
    if (SUCCEEDED(hr)) {
      itemCount_ = 0;
      hr = ListAndRead();
    }
  }
  // A restart can only come from an incremental listing; any other is not the phone's word.
  return hr == kListingRestart ? ORB_E_UNEXPECTED : hr;
}

HRESULT SessionRun::ListAndRead() {
  w::AnswerBlock answer;
  HRESULT hr = requests_.Command(w::PlainCommand(w::kListChanges), &answer);
  if (FAILED(hr)) return hr;
  w::ChangeLists lists;
  hr = w::ReadChangeLists(answer.bytes(), &lists);
  if (FAILED(hr)) return hr;
  answer = {};

  const bool media = storeType_ == kStoreFilesAndMedia;
  if (media && lists.read.size() > kMediaFilterAbove) {
    hr = store_.FilterReadList(&lists.read);
    if (FAILED(hr)) return hr;
  }
  hr = ForBatches(lists.read, media ? kMediaReadsPerBatch : kIdsPerBatch,
                  media ? kMediaMaxReadBatches : kMaxBatches, [&](std::span<const DWORD> ids) {
                    const HRESULT progress = store_.ReportProgress(kProgressListing);
                    if (FAILED(progress)) return progress;
                    return ReadBatch(std::vector<DWORD>(ids.begin(), ids.end()));
                  });
  if (FAILED(hr)) return hr;
  hr = ForBatches(lists.moved, kIdsPerBatch, kMaxBatches,
                  [&](std::span<const DWORD> ids) { return ReadParents(ids); });
  if (FAILED(hr)) return hr;
  return ForBatches(lists.removed, kIdsPerBatch, kMaxBatches,
                    [&](std::span<const DWORD> ids) { return ReadRemoved(ids); });
}

HRESULT SessionRun::ReadBatch(std::vector<DWORD> ids) {
  w::AnswerBlock answer;
  HRESULT hr = requests_.Command(w::IdListCommand(w::IdCommand::kReadItems, ids), &answer);
  if (FAILED(hr)) return hr;
  if (answer.length == 0) return ORB_E_UNEXPECTED;
  const std::vector<BYTE> restCommand = w::PlainCommand(w::kGetRestOfData);
  std::vector<w::PhoneItem> items;
  hr = w::ReadItemsAnswer(
      std::move(answer), storeType_,
      [&](std::span<const BYTE> remainder, w::AnswerBlock* next) {
        return requests_.Command(restCommand, next, kRequestTimeoutMs, remainder);
      },
      &items);
  if (FAILED(hr)) return hr;
  if (!fullListing_) {
    for (const w::PhoneItem& item : items)
      if (item.phoneResult == -1) return kListingRestart;
  }

  std::vector<DWORD> commit;
  for (w::PhoneItem& item : items) {
    if (FAILED(w::MapPhoneResult(item.phoneResult, storeType_))) continue;
    ++itemCount_;
    if (item.content.empty()) continue;
    platform::HeapBlock content = platform::HeapBlockCopy(item.content.size(), item.content.data());
    if (!content) return ORB_E_OUT_OF_MEMORY;
    const DWORD length = static_cast<DWORD>(item.content.size());
    item.content = {};
    std::string mimeType(item.mimeType.begin(), item.mimeType.end());
    hr = store_.ItemFromPhone(item.id, item.parent, mimeType.c_str(), length, &content);
    // A cancelled store takes nothing more; any other refusal keeps the item uncommitted, so
    // that the phone reports it again.
    if (hr == ORB_E_CANCELLED) return hr;
    if (SUCCEEDED(hr)) commit.push_back(item.id);
  }
  return Commit(commit);
}

HRESULT SessionRun::ReadParents(std::span<const DWORD> ids) {
  w::AnswerBlock answer;
  HRESULT hr = requests_.Command(w::IdListCommand(w::IdCommand::kGetParents, ids), &answer);
  if (FAILED(hr)) return hr;
  std::vector<w::ResultEntry> entries;
  hr = w::ReadResults(answer.bytes(), w::ResultLayout::kParents, storeType_, &entries);
  if (FAILED(hr)) return hr;
  std::vector<DWORD> commit;
  for (const w::ResultEntry& e : entries) {
    if (e.result != S_OK) continue;
    hr = store_.ItemMovedOnPhone(e.id, e.value);
    if (hr == ORB_E_CANCELLED) return hr;
    if (SUCCEEDED(hr)) commit.push_back(e.id);
  }
  return Commit(commit);
}

HRESULT SessionRun::ReadRemoved(std::span<const DWORD> ids) {
  for (DWORD id : ids) store_.ItemDeletedOnPhone(id);
  return Commit(std::vector<DWORD>(ids.begin(), ids.end()));
}

HRESULT SessionRun::Commit(const std::vector<DWORD>& ids) {
  if (ids.empty()) return S_OK;
  return requests_.Command(w::IdListCommand(w::IdCommand::kCommitChanges, ids), nullptr);
}

}  // namespace orbpim::conmlsession
