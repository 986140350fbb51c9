// CSyncEngine: the sync engine library as the component calls it. The module is loaded by
// name and its functions are found by ordinal in the table it exports
// (syncengine/sync_engine.h gives every call's contract).
//
// Load once, before the object is shared; afterwards every call may come from any thread,
// also from inside an engine callback (the queue calls and withdraw are made there). A call
// before a successful Load returns ORB_E_UNEXPECTED (0x80100010), or does nothing when it
// returns nothing. The engine's own results are passed through unchanged.
#pragma once

#include <string_view>

#include "platform/module.h"
#include "syncengine/sync_engine.h"

namespace orbpim {

class CSyncEngine {
 public:
  // Found by the loader's search; the component links the library (for the exported
  // callback classes), so it is already loaded with the component.
  static constexpr char16_t kLibraryName[] = u"libOrbSyncHandler.so";

  CSyncEngine() = default;
  CSyncEngine(const CSyncEngine&) = delete;
  CSyncEngine& operator=(const CSyncEngine&) = delete;

  // Loads the library and checks that its table offers every ordinal used here. S_OK (also
  // when already loaded); ORB_E_UNEXPECTED when the module, its table or an entry is
  // missing (the object then stays unloaded). Blocks while the loader works.
  HRESULT Load(std::u16string_view library = kLibraryName);
  bool IsLoaded() const { return table_ != nullptr; }

  // Ordinal 10 with the engine's interface version and no flags.
  HRESULT Initialize() const;
  // Ordinal 11 with 0.
  void Shutdown() const;
  // Ordinal 13.
  HRESULT CreateSession(LPCOLESTR deviceId, LPCOLESTR model, LPCOLESTR manufacturer,
                        DWORD deviceLevel, DWORD* session) const;
  // Ordinal 14: an engine session after its run, or a datastore session.
  void Release(DWORD handle) const;
  // Ordinal 15. Blocks until the session is over.
  HRESULT Run(DWORD session, DWORD datastore, DWORD lastStatus, DWORD sessionCounter,
              LPCOLESTR lastAnchor, LPCOLESTR lastAnchorAgain, LPCOLESTR storeFilePath) const;
  // Ordinal 16.
  HRESULT OpenDatastore(DWORD session, LONG syncMLVersion, LPCOLESTR serverId,
                        LPCOLESTR database, LPCOLESTR displayName, LPCOLESTR contentType,
                        LPCOLESTR sourceRef, DWORD* datastore) const;
  // Ordinal 17.
  void EndRun(DWORD datastore) const;
  // Ordinals 18, 20, 21 and 23. `reference` is the caller's record of the change; its first
  // field (32 bits) receives the engine's item id.
  HRESULT QueueAdd(DWORD datastore, LPCOLESTR luid, LPCOLESTR parentLuid, LPCOLESTR mimeType,
                   LPCOLESTR moreData, LPCOLESTR statusText, const BYTE* data, DWORD length,
                   void* reference) const;
  HRESULT QueueDelete(DWORD datastore, LPCOLESTR luid, LPCOLESTR mimeType,
                      void* reference) const;
  HRESULT QueueReplace(DWORD datastore, LPCOLESTR luid, LPCOLESTR parentLuid,
                       LPCOLESTR mimeType, LPCOLESTR statusText, const BYTE* data,
                       DWORD length, void* reference) const;
  HRESULT QueueMove(DWORD datastore, LPCOLESTR luid, LPCOLESTR newParentLuid,
                    LPCOLESTR mimeType, LPCOLESTR statusText, void* reference) const;
  // Ordinal 22.
  void Withdraw(DWORD datastore, DWORD itemId) const;

 private:
  template <class Fn>
  Fn Entry(DWORD ordinal) const {
    return reinterpret_cast<Fn>(table_->entries[ordinal]);
  }

  platform::Module module_;
  const syncengine::OrdinalTable* table_ = nullptr;
};

}  // namespace orbpim
