// One run of a ConML sync session (CConnMLHandler::Synchronize): the steps in the order of a
// run, each returning its result. Lives on the caller's stack for the run.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "conml/cmd_notify.h"
#include "conml/conml_handler.h"
#include "conml/sync_wire.h"
#include "session_request.h"

namespace orbpim::conmlsession {

// An incremental listing met an item the phone no longer has: the run lists everything again.
inline constexpr HRESULT kListingRestart = static_cast<HRESULT>(-1);

// The wait before the next poll of a batch file, given what the phone still has to do and
// whether its last answer reported results.
DWORD PollWait(DWORD remaining, bool hadEntries, bool slowContactGroups);

class SessionRun {
 public:
  SessionRun(DWORD deviceLevel, const ConnMLSessionObjects& objects, ConnMLPackageNotify& transport,
             ConnMLCmdNotify& store, bool newMmsStore, platform::ComPtr<IUnknown>& request)
      : deviceLevel_(deviceLevel),
        objects_(objects),
        store_(store),
        newMmsStore_(newMmsStore),
        requests_(transport, store, objects, request) {}

  HRESULT Run();
  DWORD StoreType() const { return storeType_; }

 private:
  // ---- open and close (session_open.cc) ----
  HRESULT Open();
  HRESULT OpenAttempt(DWORD dataProviderId, DWORD contextValue, const std::u16string& name,
                      bool* prepareFailed);
  HRESULT SearchStoreList(DWORD* dataProviderId, std::u16string* name);
  HRESULT CheckCapability(HRESULT openResult);
  HRESULT FormatExchange();
  HRESULT Close(HRESULT resultSoFar);
  bool IsMms() const { return storeType_ == kStoreMms; }

  // ---- listing (session_listing.cc) ----
  HRESULT Listing();
  HRESULT ListAndRead();
  HRESULT ReadBatch(std::vector<DWORD> ids);
  HRESULT ReadParents(std::span<const DWORD> ids);
  HRESULT ReadRemoved(std::span<const DWORD> ids);
  HRESULT Commit(const std::vector<DWORD>& ids);
  HRESULT ResetChangeInfo();

  // ---- sending (session_sending.cc) ----
  HRESULT SendChanges();
  HRESULT SendDeletes();
  HRESULT SendMoves();
  HRESULT SendCreates();
  HRESULT SendReplaces();
  // One pass of creates or replaces over `batches`. `total` counts the creates; *folder is
  // where the step's batch files go; *endStep is set when the pass's failure ends the step.
  HRESULT SendBatches(bool creates, std::vector<ConnMLBatch>& batches, DWORD total,
                      std::u16string* folder, bool* endStep);
  HRESULT SendInline(bool creates, ConnMLBatch& batch);
  HRESULT SendBatchFile(ConnMLBatch& batch, std::u16string* folder);
  HRESULT Poll(ConnMLBatch& batch, const std::u16string& folder, bool untilDone);
  // Reports the phone's results of creates or replaces; the last callback's result.
  HRESULT ReportResults(bool creates, const std::vector<conmlwire::ResultEntry>& entries);

  const DWORD deviceLevel_;
  const ConnMLSessionObjects& objects_;
  ConnMLCmdNotify& store_;
  const bool newMmsStore_;
  SessionRequests requests_;

  DWORD storeType_ = 0;
  bool opened_ = false;      // the phone's store is open now
  bool everOpened_ = false;  // the store began a sync in this run
  bool anchorPresent_ = false;
  bool formatFlag_ = false;
  bool fullListing_ = false;
  DWORD itemCount_ = 0;  // items the phone reported in this listing
};

}  // namespace orbpim::conmlsession
