// ConnMLCmdNotify: what the ConML sync session asks of the data store it synchronises. The
// session says nothing to the store except through these 25 operations: the store tells it
// which phone store to open and what to send, and receives every item, folder, move and
// deletion the phone reports and the phone's answer to every change that was sent.
//
// Contracts shared by every operation:
// - Results are HRESULTs unless stated; nothing is thrown out of an operation.
// - Called on the session's thread (the access handler's sync worker, or the file-system
//   store's worker), one call at a time, except slots 18 and 19, which the transport may also
//   call while a request waits (see there). The store guards its own state.
// - Item ids are 64-bit; ids that come from the phone have a high half of 0.
// - Arguments are lent for the call unless the comment says that ownership moves. Texts and
//   blocks whose ownership moves travel in owners (platform/owners.h): a callee that takes a
//   platform::Bstr by value has it whether it succeeds or not.
// - 0x80100020 (ORB_E_CANCELLED) from a reporting operation means that the user cancelled;
//   the session then winds down as its steps say.
//
// The slot order is fixed: a new operation goes after the last one.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "access/conml_transport.h"
#include "platform/owners.h"
#include "platform/types.h"
#include "platform/unknown.h"

namespace orbpim {

struct MediaRecord;

// The kinds of a batch of changes.
inline constexpr DWORD kConnMLBatchCreate = 1;
inline constexpr DWORD kConnMLBatchReplace = 4;

// One batch of creates or replaces, in the byte layout the store writes (u32 item count, then
// one record per command). The store fills kind, size and stream; the session fills done and
// fileName while it sends the batch.
struct ConnMLBatch {
  DWORD kind = 0;                     // kConnMLBatchCreate or kConnMLBatchReplace
  DWORD size = 0;                     // bytes in the stream
  platform::ComPtr<IStream> stream;   // the batch bytes, positioned anywhere
  bool done = false;                  // the phone has answered every command of the batch
  std::u16string fileName;            // the batch's file name on the phone when sent as a file
};

// One queued change with content, for the playlist upload of the file-system handler.
struct ConnMLPendingData {
  ULONGLONG id = 0;  // replaces: the item id; creates: the create key (high half 0)
  DWORD parent = 0;
  std::vector<BYTE> content;  // a copy; the caller's
};

class ConnMLCmdNotify {
 public:
  // Slot 0. Before "SYNC: OpenStore: ": the store type (access/store_ids.h), the phone's name
  // of the store (*deviceStoreName receives a new BSTR, the caller's), the data provider
  // identifier and the state record's context value. All outputs are filled even when the
  // result is a failure (0x80100010 when the store has no state record).
  virtual HRESULT GetStoreInfo(DWORD* storeType, platform::Bstr* deviceStoreName,
                               DWORD* dataProviderId, DWORD* contextValue) = 0;
  // Slot 1. Before "SYNC: CloseStore": the session's result so far. Applies a full listing
  // that succeeded (what the phone did not report is deleted) and settles the state.
  virtual HRESULT EndSync(HRESULT sessionResult) = 0;
  // Slot 2. After the close answer: the close request's result and the phone's new anchor
  // (the store takes it). Writes the state file.
  virtual HRESULT StoreClosed(HRESULT result, platform::Bstr anchor) = 0;
  // Slot 3. After the open answer (and again when a listing restarts): whether the phone
  // sent an anchor, the anchor (the store takes it; empty when none), the format flag (in:
  // whether the phone asked for the store format; out: whether the format exchange runs) and
  // *fullListing (out: whether this run lists everything the phone holds).
  virtual HRESULT BeginSync(bool anchorPresent, platform::Bstr anchor, bool* formatFlag,
                            bool* fullListing) = 0;
  // Slot 4. The phone's store that the session opens: its data provider identifier and name
  // (lent). Called for the MMS store before the open, and after a store-list search that
  // found the store under another identifier or name.
  virtual HRESULT SetOpenedStore(DWORD dataProviderId, BSTR storeName) = 0;
  // Slot 5. One item or folder the phone reported: id, parent folder id, MIME type (8-bit,
  // zero-terminated; folders are "application/vnd.omads-folder+xml"), content length and the
  // content, a block of the process heap. The store may take the block (moving it out of
  // *content); whatever is left in *content is the session's.
  virtual HRESULT ItemFromPhone(ULONGLONG itemId, DWORD parentId, const char* mimeType,
                                DWORD contentLength, platform::HeapBlock* content) = 0;
  // Slot 6. "SYNC: CreateItems": the create commands in batches (appended to *batches, the
  // caller's afterwards) and the total number of creates.
  virtual HRESULT GetCreateBatches(std::vector<ConnMLBatch>* batches, DWORD* totalCount) = 0;
  // Slot 7. The phone's answer to one create: the create key the batch gave it, the new item
  // id in two 32-bit halves (0 when the create failed) and the mapped result. A key that is
  // not queued is ignored.
  virtual HRESULT CreateResult(DWORD createKey, DWORD newIdLow, DWORD newIdHigh,
                               HRESULT result) = 0;
  // Slot 8. "SYNC: ReplaceItems": the replace commands in batches (appended to *batches, the
  // caller's afterwards).
  virtual HRESULT GetReplaceBatches(std::vector<ConnMLBatch>* batches) = 0;
  // Slot 9. The phone's answer to one replace. An id that is not queued is ignored.
  virtual HRESULT ReplaceResult(ULONGLONG itemId, HRESULT result) = 0;
  // Slot 10. The phone removed an item or folder.
  virtual HRESULT ItemDeletedOnPhone(ULONGLONG itemId) = 0;
  // Slot 11. The phone moved an item or folder into `parentId`.
  virtual HRESULT ItemMovedOnPhone(ULONGLONG itemId, DWORD parentId) = 0;
  // Slot 12. "SYNC: DeleteItems": the ids of the queued deletes, appended to *ids in queue
  // order.
  virtual HRESULT GetDeleteIds(std::vector<ULONGLONG>* ids) = 0;
  // Slot 13. The phone's answer to one delete. An id that is not queued is ignored.
  virtual HRESULT DeleteResult(ULONGLONG itemId, HRESULT result) = 0;
  // Slot 14. The phone answered every queued delete at once with `result`.
  virtual HRESULT DeleteAllResult(HRESULT result) = 0;
  // Slot 15. "SYNC: MoveItems": (item id, parent id) of each queued move, appended to *moves.
  virtual HRESULT GetMoveList(std::vector<std::pair<DWORD, DWORD>>* moves) = 0;
  // Slot 16. The phone's answer to one move. An id that is not queued is ignored.
  virtual HRESULT MoveResult(ULONGLONG itemId, HRESULT result) = 0;
  // Slot 17. The phone's store format as a document (`length` bytes at `document`, lent).
  virtual HRESULT SaveStoreFormat(const BYTE* document, DWORD length) = 0;
  // Slot 18. A progress step of the session (2 while it lists the phone's changes) or of
  // the transport (0x10000000: a request waits another 10000 ms; called from within the
  // send, on the same thread). 0x80100020 asks the caller to stop.
  virtual HRESULT ReportProgress(DWORD stepKind) = 0;
  // Slot 19. A partial read holds `length` bytes (`data`, lent). The callee sets
  // *neededLength above `length` to read on until that many bytes are held, or leaves it 0.
  // Called by the transport on the connectivity layer's thread with the transport's session
  // lock held: it must not call back into the transport or wait for the session's thread.
  virtual HRESULT ItemDataChunk(DWORD length, const BYTE* data, DWORD* neededLength) = 0;
  // Slot 20. Before "SYNC: ListChanges" of a run that is not a full listing: whether the
  // phone's changes are listed at all.
  virtual bool ShouldListChanges() = 0;
  // Slot 21. Whether the next run must list everything the phone holds.
  virtual bool NeedsFullListing() = 0;
  // Slot 22. The ids about to be read, when there are more than 160: the store may take some
  // out (in/out).
  virtual HRESULT FilterReadList(std::vector<DWORD>* ids) = 0;
  // Slot 23. The file-system handler's media items map (lent; the handler's lock is held by
  // the caller) for the cache's media-record refresh.
  virtual HRESULT RefreshMediaRecords(std::map<LONGLONG, MediaRecord>* records) = 0;
  // Slot 24. One record per queued create (`creates`) or replace with content, appended to
  // *pending; the copies are the caller's.
  virtual HRESULT GetPendingData(bool creates, std::vector<ConnMLPendingData>* pending) = 0;

 protected:
  ConnMLCmdNotify() = default;
  ConnMLCmdNotify(const ConnMLCmdNotify&) = delete;
  ConnMLCmdNotify& operator=(const ConnMLCmdNotify&) = delete;
  ~ConnMLCmdNotify() = default;
};

// The store's callbacks as the transport's ConnMLTransferNotify: slots 18 and 19 forwarded.
// Lives on the caller's stack for one request.
class ConnMLCmdTransfer final : public ConnMLTransferNotify {
 public:
  explicit ConnMLCmdTransfer(ConnMLCmdNotify& store) : store_(store) {}
  HRESULT ReportProgress(DWORD stepKind) override { return store_.ReportProgress(stepKind); }
  HRESULT ItemDataChunk(DWORD length, const BYTE* data, DWORD* neededLength) override {
    return store_.ItemDataChunk(length, data, neededLength);
  }

 private:
  ConnMLCmdNotify& store_;
};

}  // namespace orbpim
