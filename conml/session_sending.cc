// Sending the store's changes: deletions (with the phone's "busy" answer retried), moves,
// replacements and creations. A batch of creates or replaces small enough goes inline as a
// command body; larger or several go as files that the phone works through on its own while
// the session polls it for results.
#include <algorithm>
#include <deque>
#include <string>

#include "access/store_ids.h"
#include "orbpim/raise.h"
#include "platform/clock.h"
#include "session_run.h"

namespace orbpim::conmlsession {
namespace w = conmlwire;

namespace {

constexpr std::size_t kDeletesPerPass = 120;
constexpr int kMaxPasses = 100;
constexpr std::size_t kMovesPerPass = 60;
constexpr int kMaxCreatePasses = 7;
// The phone's answer to a delete it cannot do yet: the delete is sent again later.
constexpr LONG kPhoneBusy = -22;
constexpr DWORD kDeleteRetryMs = 250;

constexpr DWORD kInlineBatchLimit = 64000;
constexpr DWORD kSmsBatchPauseMs = 10000;
constexpr DWORD kSmsPauseAboveCreates = 1000;

constexpr int kMaxPolls = 10000;
constexpr DWORD kMinPollWaitMs = 20;
constexpr int kContactGroupsSlowPollsAfter = 8000;
constexpr DWORD kContactGroupsMinPollWaitMs = 100;
// The wait before a poll grows with what the phone still has to do, but never past the time
// a request may take.
constexpr ULONGLONG kMaxPollWaitMs = kRequestTimeoutMs;

std::u16string BatchFileName(std::size_t index) {
  const std::string text = "DataFile" + std::to_string(index) + ".tmp";
  return std::u16string(text.begin(), text.end());
}

}  // namespace

DWORD PollWait(DWORD remaining, bool hadEntries, bool slowContactGroups) {
  ULONGLONG wait = static_cast<ULONGLONG>(remaining) * (remaining > 30 && !hadEntries ? 10 : 8);
  wait = std::clamp<ULONGLONG>(wait, kMinPollWaitMs, kMaxPollWaitMs);
  if (slowContactGroups) wait = std::max<ULONGLONG>(wait, kContactGroupsMinPollWaitMs);
  return static_cast<DWORD>(wait);
}

HRESULT SessionRun::SendChanges() {
  HRESULT hr = SendDeletes();
  if (SUCCEEDED(hr)) hr = SendReplaces();
  if (SUCCEEDED(hr)) hr = SendMoves();
  if (SUCCEEDED(hr)) hr = SendCreates();
  return hr;
}

HRESULT SessionRun::SendDeletes() {
  std::vector<ULONGLONG> queued;
  HRESULT hr = store_.GetDeleteIds(&queued);
  if (hr != S_OK) return hr;
  std::deque<ULONGLONG> ids(queued.begin(), queued.end());
  HRESULT step = S_OK;
  for (int pass = 1; !ids.empty() && pass <= kMaxPasses; ++pass) {
    const std::size_t n = std::min(kDeletesPerPass, ids.size());
    std::vector<ULONGLONG> sent(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
    ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<DWORD> low;
    low.reserve(n);
    for (ULONGLONG id : sent) low.push_back(static_cast<DWORD>(id));

    w::AnswerBlock answer;
    hr = requests_.Command(w::IdListCommand(w::IdCommand::kDeleteItems, low), &answer);
    if (FAILED(hr)) return hr;
    std::vector<w::ResultEntry> entries;
    hr = w::ReadResults(answer.bytes(), w::ResultLayout::kResults, storeType_, &entries);
    if (FAILED(hr)) return hr;

    bool putBack = false;
    for (const w::ResultEntry& e : entries) {
      // The phone names the item by the low half of the id the store gave.
      auto it = std::find_if(sent.begin(), sent.end(),
                             [&](ULONGLONG id) { return static_cast<DWORD>(id) == e.id; });
      const ULONGLONG id = it != sent.end() ? *it : e.id;
      if (e.phoneResult == kPhoneBusy && pass < kMaxPasses) {
        ids.push_back(id);
        putBack = true;
      } else {
        step = store_.DeleteResult(id, e.result);
      }
    }
    if (step == ORB_E_CANCELLED) return step;
    if (putBack) Sleep(kDeleteRetryMs);
  }
  return step;
}

HRESULT SessionRun::SendMoves() {
  std::vector<std::pair<DWORD, DWORD>> moves;
  HRESULT hr = store_.GetMoveList(&moves);
  if (FAILED(hr)) return hr;
  HRESULT step = S_OK;
  const std::span<const std::pair<DWORD, DWORD>> all(moves);
  std::size_t done = 0;
  for (int pass = 1; done < all.size() && pass <= kMaxPasses; ++pass) {
    const std::size_t n = std::min(kMovesPerPass, all.size() - done);
    w::AnswerBlock answer;
    hr = requests_.Command(w::MoveItemsCommand(all.subspan(done, n)), &answer);
    if (FAILED(hr)) return hr;
    done += n;
    std::vector<w::ResultEntry> entries;
    hr = w::ReadResults(answer.bytes(), w::ResultLayout::kResults, storeType_, &entries);
    if (FAILED(hr)) return hr;
    for (const w::ResultEntry& e : entries) step = store_.MoveResult(e.id, e.result);
  }
  return step;
}

HRESULT SessionRun::SendCreates() {
  // Each pass takes what the store has queued, which includes the contents of folders the
  // pass before created.
  std::u16string folder = kConnMLRequestFolder;
  HRESULT step = S_OK;
  for (int pass = 1; pass <= kMaxCreatePasses; ++pass) {
    std::vector<ConnMLBatch> batches;
    DWORD total = 0;
    HRESULT hr = store_.GetCreateBatches(&batches, &total);
    if (FAILED(hr)) return hr;
    if (batches.empty()) return S_OK;
    bool endStep = false;
    step = SendBatches(true, batches, total, &folder, &endStep);
    if (endStep || step == ORB_E_CANCELLED) return step;
  }
  return step;
}

HRESULT SessionRun::SendReplaces() {
  std::vector<ConnMLBatch> batches;
  const HRESULT hr = store_.GetReplaceBatches(&batches);
  if (FAILED(hr)) return hr;
  if (batches.empty()) return S_OK;
  std::u16string folder = kConnMLRequestFolder;
  bool endStep = false;
  return SendBatches(false, batches, 0, &folder, &endStep);
}

HRESULT SessionRun::SendBatches(bool creates, std::vector<ConnMLBatch>& batches, DWORD total,
                                std::u16string* folder, bool* endStep) {
  if (batches.size() == 1 && batches[0].size <= kInlineBatchLimit) {
    const HRESULT hr = SendInline(creates, batches[0]);
    // The phone may have done what was sent: sending it again would do it twice.
    *endStep = FAILED(hr) && hr != ORB_E_CANCELLED;
    return hr;
  }
  HRESULT result = S_OK;
  HRESULT dropped = S_OK;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    ConnMLBatch& batch = batches[i];
    batch.fileName += BatchFileName(i);
    HRESULT hr = SendBatchFile(batch, folder);
    // The first poll tells whether the phone takes batch files at all.
    if (SUCCEEDED(hr) && i == 0) hr = Poll(batch, *folder, false);
    if (FAILED(hr)) {
      batch.fileName.clear();
      if (i == 0) return hr;
      if (SUCCEEDED(dropped)) dropped = hr;
      continue;
    }
    result = hr;
  }

  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < batches.size(); ++i)
    if (!batches[i].fileName.empty() && !batches[i].done) pending.push_back(i);
  const bool pauseSms = creates && storeType_ == kStoreSms && total > kSmsPauseAboveCreates;
  for (std::size_t k = 0; k < pending.size(); ++k) {
    result = Poll(batches[pending[k]], *folder, true);
    if (FAILED(result)) return result;
    if (pauseSms && k + 1 < pending.size()) Sleep(kSmsBatchPauseMs);
  }
  return FAILED(dropped) ? dropped : result;
}

HRESULT SessionRun::SendInline(bool creates, ConnMLBatch& batch) {
  HRESULT hr = requests_.CommandWithStream(
      w::PlainCommand(creates ? w::kCreateItems : w::kReplaceItems), batch.stream.get(),
      batch.size);
  if (FAILED(hr)) return hr;
  w::AnswerBlock answer;
  hr = requests_.Command(
      w::PlainCommand(creates ? w::kGetCreateItemsResponse : w::kGetReplaceItemsResponse),
      &answer);
  if (FAILED(hr)) return hr;
  std::vector<w::ResultEntry> entries;
  hr = w::ReadResults(answer.bytes(), creates ? w::ResultLayout::kCreates : w::ResultLayout::kResults,
                      storeType_, &entries);
  if (FAILED(hr)) return hr;
  batch.done = true;
  return ReportResults(creates, entries);
}

HRESULT SessionRun::SendBatchFile(ConnMLBatch& batch, std::u16string* folder) {
  if (!batch.stream) return ORB_E_UNEXPECTED;
  const HRESULT hr = requests_.SendFile(*folder, batch.fileName, batch.stream.get(), batch.size);
  if (SUCCEEDED(hr)) return hr;
  // No room in the phone's memory: the memory card takes the rest of the step's files.
  *folder = kMemoryCardFolder;
  const HRESULT again =
      requests_.SendFile(*folder, batch.fileName, batch.stream.get(), batch.size);
  return SUCCEEDED(again) ? again : hr;
}

HRESULT SessionRun::Poll(ConnMLBatch& batch, const std::u16string& folder, bool untilDone) {
  if (batch.kind != kConnMLBatchCreate && batch.kind != kConnMLBatchReplace)
    return ORB_E_UNEXPECTED;
  const bool creates = batch.kind == kConnMLBatchCreate;
  const std::vector<BYTE> poll = w::PollCommand(creates, w::BatchFilePath(folder, batch.fileName));
  const std::vector<BYTE> cancel = w::PlainCommand(w::kCancel);
  HRESULT last = S_OK;
  bool cancelNext = false;
  for (int polls = 1; polls <= kMaxPolls; ++polls) {
    const bool cancelling = cancelNext;
    w::AnswerBlock answer;
    HRESULT hr = requests_.Command(cancelling ? cancel : poll, &answer);
    if (FAILED(hr)) return hr;
    w::PollAnswer read;
    hr = w::ReadPollAnswer(answer.bytes(), creates, storeType_, &read);
    if (FAILED(hr)) return hr;
    if (!read.entries.empty()) last = ReportResults(creates, read.entries);

    if (read.remaining == 0) {
      batch.done = true;
      return last;
    }
    if (!untilDone) return last;
    if (cancelling) return ORB_E_CANCELLED;
    if (last == ORB_E_CANCELLED) {
      // These phones go on with a batch file until told to stop.
      if (storeType_ == kStoreContacts && deviceLevel_ >= 24) {
        cancelNext = true;
        continue;
      }
      return ORB_E_CANCELLED;
    }
    Sleep(PollWait(read.remaining, !read.entries.empty(),
                   storeType_ == kStoreContactGroups && polls > kContactGroupsSlowPollsAfter));
  }
  // The phone never finished the batch: its commands stay unanswered.
  return ORB_E_TIMEOUT;
}

HRESULT SessionRun::ReportResults(bool creates, const std::vector<w::ResultEntry>& entries) {
  HRESULT last = S_OK;
  for (const w::ResultEntry& e : entries) {
    last = creates ? store_.CreateResult(e.id, e.result == S_OK ? e.value : 0, 0, e.result)
                   : store_.ReplaceResult(e.id, e.result);
  }
  return last;
}

}  // namespace orbpim::conmlsession
