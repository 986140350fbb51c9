// Fuzz targets of the readers of the phone's ConML sync answers, one per layout (chosen by
// ORB_ANSWER_LAYOUT at build time): any bytes must be read or refused without a crash, and
// what is read must keep the rules the readers promise.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "access/store_ids.h"
#include "conml/sync_wire.h"
#include "orbpim/result_codes.h"

namespace w = orbpim::conmlwire;

namespace {

[[maybe_unused]] void CheckDistinct(const std::vector<w::ResultEntry>& entries) {
  std::unordered_set<DWORD> seen;
  for (const auto& e : entries)
    if (!seen.insert(e.id).second) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const BYTE> answer(data, size);
  [[maybe_unused]] const DWORD store =
      size > 0 && (data[0] & 1) ? orbpim::kStoreSms : orbpim::kStoreContacts;
#if ORB_ANSWER_LAYOUT == 1
  w::OpenAnswer open;
  if (SUCCEEDED(w::ReadOpenAnswer(answer, store, &open)) && open.anchor.size() >= 20)
    __builtin_trap();
#elif ORB_ANSWER_LAYOUT == 2
  DWORD id = 0x10206B5C;
  std::u16string name = u"SmsSyncLocalDb";
  w::SearchStoreList(answer, &id, &name);
#elif ORB_ANSWER_LAYOUT == 3
  w::ChangeLists lists;
  if (SUCCEEDED(w::ReadChangeLists(answer, &lists)) &&
      4 * (5 + lists.read.size() + lists.moved.size() + lists.removed.size()) > size)
    __builtin_trap();
#elif ORB_ANSWER_LAYOUT == 4
  w::PhoneItem item;
  if (SUCCEEDED(w::ReadPhoneItem(answer, store, &item)) && item.content.size() > size)
    __builtin_trap();
  // The bytes but the last as a whole items answer, cut in two where the last byte says: the
  // second part is what "SYNC: GetRestOfData" brings, once.
  if (size == 0) return 0;
  const std::size_t payload = size - 1;
  const std::size_t cut = std::min<std::size_t>(data[payload], payload);
  w::AnswerBlock first;
  first.data = platform::HeapBlockCopy(cut, data);
  first.length = static_cast<DWORD>(cut);
  int rests = 0;
  std::vector<w::PhoneItem> items;
  const HRESULT hr = w::ReadItemsAnswer(
      std::move(first), store,
      [&](std::span<const BYTE> remainder, w::AnswerBlock* next) -> HRESULT {
        if (rests++ > 0) return orbpim::ORB_E_UNEXPECTED;
        std::vector<BYTE> all(remainder.begin(), remainder.end());
        all.insert(all.end(), data + cut, data + payload);
        next->data = platform::HeapBlockCopy(all.size(), all.data());
        next->length = static_cast<DWORD>(all.size());
        return S_OK;
      },
      &items);
  if (SUCCEEDED(hr)) {
    std::unordered_set<DWORD> seen;
    for (const auto& i : items)
      if (!seen.insert(i.id).second || i.content.size() > size) __builtin_trap();
  }
#elif ORB_ANSWER_LAYOUT == 5
  for (auto layout :
       {w::ResultLayout::kParents, w::ResultLayout::kResults, w::ResultLayout::kCreates}) {
    std::vector<w::ResultEntry> entries;
    if (SUCCEEDED(w::ReadResults(answer, layout, store, &entries))) CheckDistinct(entries);
  }
#elif ORB_ANSWER_LAYOUT == 6
  for (bool creates : {true, false}) {
    w::PollAnswer poll;
    if (SUCCEEDED(w::ReadPollAnswer(answer, creates, store, &poll))) CheckDistinct(poll.entries);
  }
#elif ORB_ANSWER_LAYOUT == 7
  std::u16string anchor;
  if (SUCCEEDED(w::ReadCloseAnswer(answer, &anchor)) && anchor.size() != size) __builtin_trap();
#else
#error ORB_ANSWER_LAYOUT names no layout
#endif
  return 0;
}
