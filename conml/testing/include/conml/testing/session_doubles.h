// A scripted phone behind the ConML transport and a recording store, for tests of the
// sync session. The phone records every request (target, operation, time-out, the name's
// bytes, content type, body) and answers from a script keyed by the command word; the store
// records every callback as a line of text and answers from its fields.
#pragma once

#include <cctype>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/conml_transport.h"
#include "access/store_ids.h"
#include "conml/cmd_notify.h"
#include "conml/conml_handler.h"
#include "connectivity/conml_request.h"
#include "connectivity/layer.h"
#include "orbpim/result_codes.h"
#include "platform/clock.h"
#include "platform/heap.h"
#include "platform/oleauto.h"
#include "platform/owners.h"
#include "conml/testing/wire_bytes.h"

namespace orbpim_test {

// Plays both neighbours of a sync session, the phone on the transport side and the store on the
// callback side, so that a test can run the session and then read what reached each. SendRequest
// turns a request into a record, derives its key, appends it to the log and only then picks a
// reply: the hook first, then the queue for the key, then a built-in default. The byte builders
// make the payloads of such replies. The store logs most callbacks as text and fills its out
// parameters from public fields, which a test sets before the session asks for them.
struct Sent {
  std::u16string target;
  DWORD operation = 0;
  DWORD timeoutMs = 0;
  bool readsAnswer = false;
  Bytes name;
  std::u16string contentType;
  DWORD length = 0;
  Bytes body;
  Bytes remainder;
  // "SYNC: ReadItems" for a command, "FILE" for a file transfer, "CAPABILITY".
  std::string key;
  ULONGLONG tick = 0;
};

// An empty answer differs from none: with an empty one SendRequest still hands back the request's
// remainder bytes, with none it leaves the caller's pointer null.
struct Reply {
  HRESULT hr = S_OK;
  std::optional<Bytes> answer;  // none: no answer block
};

inline Reply Answer(Bytes bytes) { return Reply{S_OK, std::move(bytes)}; }
inline Reply Fail(HRESULT hr) { return Reply{hr, std::nullopt}; }

// Answers of the phone, hand-built.
inline Bytes OpenOk(std::string_view anchor = "A1", BYTE format = 0, BYTE present = 1) {
  // The anchor has no length field and runs to the end. The defaults give ten bytes: 01 00, four
  // zeros, 00, 01, then 41 31 for "A1".
  return Cat({U16(1), I32(0), {format, present}, Chars(anchor)});
}
// Same head as OpenOk with both flag bytes zero and no anchor, so eight bytes in all.
inline Bytes OpenResult(std::int32_t phone) { return Cat({U16(1), I32(phone), {0, 0}}); }
// Five lists in a fixed order, each led by its u32 count; the second and the fifth are written as
// empty. Changes({5}) gives 24 bytes: count 1, id 5, then four zero counts.
inline Bytes Changes(std::vector<DWORD> read, std::vector<DWORD> moved = {},
                     std::vector<DWORD> removed = {}) {
  auto list = [](const std::vector<DWORD>& ids) {
    Bytes out = U32(static_cast<std::uint32_t>(ids.size()));
    for (DWORD id : ids) out = Cat({out, U32(id)});
    return out;
  };
  return Cat({list(read), U32(0), list(moved), list(removed), U32(0)});
}
// One item of an items answer, with its length field.
inline Bytes Item(DWORD id, std::int32_t result, DWORD parent, std::string_view mime,
                  std::string_view content) {
  // A failed item stops after id and result, so its length field says 8. The length does not count
  // itself: Item(5, 0, 2, "a", "xy") has a body of 8 + 1 + 4 + 3 + 2 + 4 + 2 = 24 bytes and takes
  // 28.
  Bytes body = Cat({U32(id), I32(result)});
  if (result == 0)
    body = Cat({body, {0}, U32(parent), Text16(mime), Text16(""),
                U32(static_cast<std::uint32_t>(content.size())), Chars(content)});
  return Cat({U32(static_cast<std::uint32_t>(body.size())), body});
}
inline Bytes Items(std::vector<Bytes> items) {
  Bytes out = U32(static_cast<std::uint32_t>(items.size()));
  for (const Bytes& i : items) out = Cat({out, i});
  return out;
}
// A results answer of (id, phone result) pairs; for creates a new id after each success.
inline Bytes Results(std::vector<std::pair<DWORD, std::int32_t>> entries,
                     std::vector<DWORD> newIds = {}) {
  // Only a success takes a new id. Results({{1, 0}, {2, -5}, {3, 0}}, {10, 11}) puts 10 after
  // entry 1 and 11 after entry 3. Once newIds runs out, or if it is empty, successes are written
  // without one.
  Bytes out = U32(static_cast<std::uint32_t>(entries.size()));
  std::size_t next = 0;
  for (const auto& [id, result] : entries) {
    out = Cat({out, U32(id), I32(result)});
    if (result == 0 && next < newIds.size()) out = Cat({out, U32(newIds[next++])});
  }
  return out;
}
// The results must already carry their own count, as Results writes it.
inline Bytes PollAnswer(DWORD remaining, Bytes results) { return Cat({U32(remaining), results}); }

// The ids after the u32 count of a command with an id list, from `offset` (the name's
// length).
inline std::vector<DWORD> IdsOf(const Sent& s, std::size_t offset, std::size_t width = 1) {
  std::vector<DWORD> ids;
  // Reads four bytes, low byte first, without a range check, so callers test the length before.
  // The cast comes before the shift to keep the top byte out of a signed int.
  auto at = [&](std::size_t i) {
    return DWORD(s.name[i]) | DWORD(s.name[i + 1]) << 8 | DWORD(s.name[i + 2]) << 16 |
           DWORD(s.name[i + 3]) << 24;
  };
  if (s.name.size() < offset + 4) return ids;
  const DWORD n = at(offset);
  // A name cut short ends the list early instead of reading past it: offset 20, count 3 and 32
  // bytes of name give two ids, since the third would need 36.
  for (DWORD k = 0; k < n * width && offset + 4 + 4 * k + 4 <= s.name.size(); k += width)
    ids.push_back(at(offset + 4 + 4 * k));
  return ids;
}

class ScriptedPhone final : public orbpim::ConnMLPackageNotify {
 public:
  std::vector<Sent> sent;
  // Consulted first; an answer it gives is used as it stands.
  std::function<std::optional<Reply>(const Sent&)> hook;

  // Replies under one key are used up in the order they were added, one for each request that
  // reaches the script. After the last, the key falls back to its default.
  void Script(const std::string& key, Reply reply) { script_[key].push_back(std::move(reply)); }

  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const Sent& s : sent) keys.push_back(s.key);
    return keys;
  }
  // The pointers lead into `sent`, so another request may invalidate them when the vector grows.
  // Call this again after further traffic.
  std::vector<const Sent*> Of(const std::string& key) const {
    std::vector<const Sent*> out;
    for (const Sent& s : sent)
      if (s.key == key) out.push_back(&s);
    return out;
  }

  HRESULT SendRequest(LPCOLESTR target, IUnknown* request, DWORD operation, DWORD timeoutMs,
                      orbpim::ConnMLTransferNotify*, DWORD* answerLength, BYTE** answer,
                      DWORD remainderLength, const BYTE* remainder, DWORD) override {
    // Cleared before the first return, so that no path leaves a stale pointer or length with the
    // caller.
    if (answerLength != nullptr) *answerLength = 0;
    if (answer != nullptr) *answer = nullptr;
    platform::ComPtr<IConmlRequest> r;
    // A request that is null or of another kind is turned down here without being recorded.
    if (request == nullptr || FAILED(request->QueryInterface(IID_IConmlRequest, r.put_void())))
      return orbpim::ORB_E_UNEXPECTED;
    Sent s;
    s.target = target != nullptr ? target : u"";
    s.operation = operation;
    s.timeoutMs = timeoutMs;
    s.readsAnswer = answer != nullptr;
    s.tick = GetTickCount64();
    platform::Bstr name, type;
    r->GetName(name.put());
    // The name is binary data held in a BSTR, so it is taken by byte length. Zero bytes and an odd
    // length survive, which a character count would lose.
    const char* bytes = reinterpret_cast<const char*>(name.get());
    s.name.assign(bytes, bytes + (name.get() ? SysStringByteLen(name.get()) : 0));
    r->GetContentType(type.put());
    s.contentType = type.str();
    r->GetLength(&s.length);
    platform::Variant body;
    r->GetBody(body.put());
    s.body = ReadBody(body);
    if (remainderLength != 0) s.remainder.assign(remainder, remainder + remainderLength);
    // Needs operation, content type and name, so it comes after those are filled in.
    s.key = KeyOf(s);
    // Logged before the reply is chosen, so a hook already finds the current request at the back
    // of `sent`. The hook gets the local copy, which stays valid if the vector grows.
    sent.push_back(s);

    Reply reply = Next(s);
    // A capability answer is put into the request object as its new body, so a caller can read it
    // there even if it passed no answer pointer.
    if (s.key == "CAPABILITY" && reply.answer && SUCCEEDED(reply.hr)) {
      platform::Variant v;
      platform::MakeByteArrayVariant(*reply.answer, v);
      r->SetBody(*v.get());
    }
    // Unlike the body above, the block is filled even when the reply's result is a failure.
    if (reply.answer && answer != nullptr && answerLength != nullptr) {
      // The remainder goes in front of the new bytes: remainder "ab" and answer "cd" come back as
      // "abcd" with length 4. If both are empty the pointer stays null. The caller owns the block.
      Bytes all = Cat({s.remainder, *reply.answer});
      if (!all.empty()) {
        *answer = platform::HeapBlockCopy(all.size(), all.data()).release();
        *answerLength = static_cast<DWORD>(all.size());
      }
    }
    return reply.hr;
  }
  // Not scripted and not recorded.
  HRESULT ReadPartial(LPCOLESTR, IUnknown*, DWORD, orbpim::ConnMLTransferNotify*, DWORD,
                      DWORD*, BYTE**, DWORD) override {
    return E_NOTIMPL;
  }

 private:
  // Takes a body as a stream or as a byte array; any other kind of variant is recorded as empty.
  static Bytes ReadBody(const platform::Variant& body) {
    Bytes out;
    if (body.vt() == VT_UNKNOWN && body.get()->punkVal != nullptr) {
      platform::ComPtr<IStream> stream;
      if (FAILED(body.get()->punkVal->QueryInterface(IID_IStream, stream.put_void()))) return out;
      STATSTG stat{};
      stream->Stat(&stat, STATFLAG_NONAME);
      LARGE_INTEGER start{};
      // A stream that has just been written stands at its end, where a read would find nothing.
      stream->Seek(start, STREAM_SEEK_SET, nullptr);
      out.resize(static_cast<std::size_t>(stat.cbSize.QuadPart));
      ULONG read = 0;
      stream->Read(out.data(), static_cast<ULONG>(out.size()), &read);
      // Keeps only what was really read, in case that is less than the size reported.
      out.resize(read);
    } else if (body.vt() == (VT_ARRAY | VT_UI1)) {
      platform::ReadByteArrayVariant(*body.get(), out);
    }
    return out;
  }

  // The operation is tested first, so a capability request gets its key whatever its content type.
  // For commands the first six bytes are copied as they are, because the colon and space of "SYNC:
  // " would stop the letter loop; after them letters are taken up to the first other byte, such as
  // a zero.
  static std::string KeyOf(const Sent& s) {
    if (s.operation == 0x33) return "CAPABILITY";
    if (s.contentType.empty()) return "FILE";
    std::string key;
    std::size_t i = 0;
    for (; i < s.name.size() && i < 6; ++i) key += static_cast<char>(s.name[i]);
    for (; i < s.name.size() && std::isalpha(s.name[i]); ++i) key += static_cast<char>(s.name[i]);
    return key;
  }

  Reply Next(const Sent& s) {
    if (hook) {
      // A hook that returns nullopt lets the request go on to the script, so it can pick out
      // single requests.
      if (auto r = hook(s)) return *r;
    }
    auto it = script_.find(s.key);
    if (it != script_.end() && !it->second.empty()) {
      Reply r = it->second.front();
      it->second.pop_front();
      return r;
    }
    // The defaults let a session without scripted replies open with anchor "A1", see no changes,
    // poll empty results and close. Other keys get S_OK with no answer.
    if (s.key == "SYNC: OpenStore") return Answer(OpenOk());
    if (s.key == "SYNC: ListChanges") return Answer(Changes({}));
    if (s.key == "SYNC: CloseStore") return Answer(Chars("ANCHOR2"));
    if (s.key == "SYNC: GetCreateItemsResponse" || s.key == "SYNC: GetReplaceItemsResponse")
      return Answer(U32(0));
    return Reply{};
  }

  std::map<std::string, std::deque<Reply>> script_;
};

// A batch over a memory stream, as the store hands it over.
inline orbpim::ConnMLBatch MakeBatch(DWORD kind, const Bytes& bytes) {
  orbpim::ConnMLBatch batch;
  batch.kind = kind;
  batch.size = static_cast<DWORD>(bytes.size());
  // CreateStreamOnHGlobal needs a movable block; TRUE_ makes the stream free it on its last
  // release.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  CreateStreamOnHGlobal(block, TRUE_, batch.stream.put());
  ULONG written = 0;
  // Leaves the stream at its end, so a reader has to seek to the start first.
  batch.stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  return batch;
}

// Declared ahead because the store's callbacks use both before their definitions.
inline std::string Hex(HRESULT hr);
inline std::string Narrow(std::u16string_view text);

// Ids and counts appear in decimal and results as eight hex digits, as in "EndSync(00000000)".
// ItemDataChunk, NeedsFullListing, RefreshMediaRecords and GetPendingData leave no line.
class RecordingStore final : public orbpim::ConnMLCmdNotify {
 public:
  DWORD type = orbpim::kStoreNotes;
  std::u16string name = u"C:Notepad.dat";
  DWORD dataProviderId = 0x101F8612;
  DWORD context = 7;
  HRESULT storeInfoResult = S_OK;
  // BeginSync: whether the run lists everything; the format flag goes out as it came in
  // unless `formatOut` says otherwise.
  bool fullListing = false;
  std::optional<bool> formatOut;
  HRESULT beginSyncResult = S_OK;
  bool shouldList = true;
  std::vector<ULONGLONG> deletes;
  std::vector<std::pair<DWORD, DWORD>> moves;
  std::deque<std::vector<orbpim::ConnMLBatch>> createPasses;
  DWORD createTotal = 0;
  std::vector<orbpim::ConnMLBatch> replaces;
  // Results of the callbacks that report phone data and results; `cancelAfter` results of
  // those give ORB_E_CANCELLED from then on (0: never).
  HRESULT itemResult = S_OK;
  int cancelAfter = 0;
  HRESULT progressResult = S_OK;

  std::vector<std::string> calls;
  std::vector<Bytes> contents;
  std::string savedFormat;

  std::vector<std::string> CallsStartingWith(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }

  HRESULT GetStoreInfo(DWORD* t, platform::Bstr* n, DWORD* id, DWORD* c) override {
    calls.push_back("GetStoreInfo");
    *t = type;
    *n = platform::Bstr(name);
    *id = dataProviderId;
    *c = context;
    return storeInfoResult;
  }
  HRESULT EndSync(HRESULT hr) override {
    calls.push_back("EndSync(" + Hex(hr) + ")");
    return S_OK;
  }
  HRESULT StoreClosed(HRESULT hr, platform::Bstr anchor) override {
    calls.push_back("StoreClosed(" + Hex(hr) + "," + Narrow(anchor.str()) + ")");
    return S_OK;
  }
  HRESULT BeginSync(bool present, platform::Bstr anchor, bool* format, bool* full) override {
    // Logs the format flag as it came in, before formatOut can replace it.
    calls.push_back("BeginSync(" + std::to_string(present) + "," + Narrow(anchor.str()) + "," +
                    std::to_string(*format) + ")");
    if (formatOut) *format = *formatOut;
    *full = fullListing;
    return beginSyncResult;
  }
  HRESULT SetOpenedStore(DWORD id, BSTR n) override {
    calls.push_back("SetOpenedStore(" + std::to_string(id) + "," +
                    Narrow(n ? std::u16string_view(n, SysStringLen(n)) : u"") + ")");
    return S_OK;
  }
  HRESULT ItemFromPhone(ULONGLONG id, DWORD parent, const char* mime, DWORD length,
                        platform::HeapBlock* content) override {
    calls.push_back("ItemFromPhone(" + std::to_string(id) + "," + std::to_string(parent) + "," +
                    mime + "," + std::to_string(length) + ")");
    // Copied before the reset below empties the caller's block. Entries follow the order of the
    // ItemFromPhone lines.
    contents.emplace_back(content->get(), content->get() + length);
    // The store keeps the block.
    content->reset();
    return Counted(itemResult);
  }
  HRESULT GetCreateBatches(std::vector<orbpim::ConnMLBatch>* batches, DWORD* total) override {
    calls.push_back("GetCreateBatches");
    *total = createTotal;
    // Each call uses up one pass; with none left the caller's vector is not touched. The total is
    // the same on every call.
    if (!createPasses.empty()) {
      *batches = std::move(createPasses.front());
      createPasses.pop_front();
    }
    return S_OK;
  }
  HRESULT CreateResult(DWORD key, DWORD low, DWORD high, HRESULT hr) override {
    calls.push_back("CreateResult(" + std::to_string(key) + "," + std::to_string(low) + "," +
                    std::to_string(high) + "," + Hex(hr) + ")");
    return Counted(S_OK);
  }
  HRESULT GetReplaceBatches(std::vector<orbpim::ConnMLBatch>* batches) override {
    calls.push_back("GetReplaceBatches");
    *batches = std::move(replaces);
    // A moved-from vector has no promised content; clearing it makes a second call give an empty
    // list.
    replaces.clear();
    return S_OK;
  }
  HRESULT ReplaceResult(ULONGLONG id, HRESULT hr) override {
    calls.push_back("ReplaceResult(" + std::to_string(id) + "," + Hex(hr) + ")");
    return Counted(S_OK);
  }
  // Not counted towards cancelAfter, unlike a move.
  HRESULT ItemDeletedOnPhone(ULONGLONG id) override {
    calls.push_back("ItemDeletedOnPhone(" + std::to_string(id) + ")");
    return S_OK;
  }
  HRESULT ItemMovedOnPhone(ULONGLONG id, DWORD parent) override {
    calls.push_back("ItemMovedOnPhone(" + std::to_string(id) + "," + std::to_string(parent) +
                    ")");
    return Counted(itemResult);
  }
  HRESULT GetDeleteIds(std::vector<ULONGLONG>* ids) override {
    calls.push_back("GetDeleteIds");
    *ids = deletes;
    return S_OK;
  }
  HRESULT DeleteResult(ULONGLONG id, HRESULT hr) override {
    calls.push_back("DeleteResult(" + std::to_string(id) + "," + Hex(hr) + ")");
    return Counted(S_OK);
  }
  HRESULT DeleteAllResult(HRESULT hr) override {
    calls.push_back("DeleteAllResult(" + Hex(hr) + ")");
    return S_OK;
  }
  HRESULT GetMoveList(std::vector<std::pair<DWORD, DWORD>>* m) override {
    calls.push_back("GetMoveList");
    *m = moves;
    return S_OK;
  }
  HRESULT MoveResult(ULONGLONG id, HRESULT hr) override {
    calls.push_back("MoveResult(" + std::to_string(id) + "," + Hex(hr) + ")");
    return Counted(S_OK);
  }
  HRESULT SaveStoreFormat(const BYTE* document, DWORD length) override {
    calls.push_back("SaveStoreFormat(" + std::to_string(length) + ")");
    savedFormat.assign(reinterpret_cast<const char*>(document), length);
    return S_OK;
  }
  HRESULT ReportProgress(DWORD kind) override {
    calls.push_back("ReportProgress(" + std::to_string(kind) + ")");
    return progressResult;
  }
  HRESULT ItemDataChunk(DWORD, const BYTE*, DWORD*) override { return S_OK; }
  bool ShouldListChanges() override {
    calls.push_back("ShouldListChanges");
    return shouldList;
  }
  bool NeedsFullListing() override { return false; }
  HRESULT FilterReadList(std::vector<DWORD>* ids) override {
    // Logs only the size and leaves the ids as they are.
    calls.push_back("FilterReadList(" + std::to_string(ids->size()) + ")");
    return S_OK;
  }
  HRESULT RefreshMediaRecords(std::map<LONGLONG, orbpim::MediaRecord>*) override { return S_OK; }
  HRESULT GetPendingData(bool, std::vector<orbpim::ConnMLPendingData>*) override { return S_OK; }

 private:
  // With cancelAfter 3 the first two reports return their own result, the third and later ones
  // ORB_E_CANCELLED. Nothing is counted while cancelAfter is 0.
  HRESULT Counted(HRESULT hr) {
    if (cancelAfter > 0 && ++reported_ >= cancelAfter) return orbpim::ORB_E_CANCELLED;
    return hr;
  }
  int reported_ = 0;
};

// A session made with the layer's own request object and no capability service.
inline orbpim::ConnMLSessionObjects TestObjects() {
  orbpim::ConnMLSessionObjects objects;
  objects.createRequest = [](IUnknown** out) {
    return connectivity::CreateLayerObject(CLSID_ConmlRequest, IID_IUnknown,
                                           reinterpret_cast<void**>(out));
  };
  objects.onlineServiceDomain = u"online.example";
  return objects;
}

inline std::string Hex(HRESULT hr) {
  // Room for eight digits and the terminator; E_NOTIMPL prints as "80004001".
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(hr));
  return text;
}
// Cuts each code unit to one byte, so it suits ASCII text only.
inline std::string Narrow(std::u16string_view text) { return std::string(text.begin(), text.end()); }

}  // namespace orbpim_test
