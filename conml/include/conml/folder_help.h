// CConMLFolderHelp: the ConML store's folder helpers. It reads a folder's display name from a
// folder document ("application/vnd.omads-folder+xml", UTF-8 XML with a "Folder" root) and
// keeps a folder's place in the store's folder list when the phone moves it. The path and id
// operations over the folder list come from CFolderIdHelp; its folder lock is the one
// folder-list lock of the store (held by SetFolderParent and by the store's listing of its
// folders). Folder ids live in SyncFolderInfo::word1, parent ids in word2.
//
// ParseFolderDocument touches no shared state and may run on any thread at any time.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "access/store_records.h"
#include "platform/types.h"
#include "store/folder_help.h"

namespace orbpim {

class COrbPIMDataStoreHandler;

// What the phone says a folder document is.
inline constexpr char kFolderDocumentMimeType[] = "application/vnd.omads-folder+xml";

class CConMLFolderHelp : public CFolderIdHelp {
 public:
  CConMLFolderHelp() = default;
  ~CConMLFolderHelp() override = default;

  // The folder's name from the folder document `document` (phone data): the text of
  // "/Folder/role" when the document has one, else of "/Folder/name", with each backslash
  // replaced by "_" (a backslash would split the folder path). The bytes are read up to the
  // first NUL byte. `*documentText` (optional) receives the document as UTF-16 on success.
  // S_OK with *name set; ORB_E_MALFORMED_ANSWER (0x80500000) for no bytes, bytes that are
  // not UTF-8, or text that is not well-formed XML (callers then name the folder
  // "Unknown"); E_FAIL (0x80004005) when the document has neither node;
  // ORB_E_OUT_OF_MEMORY (0x80100015); ORB_E_POINTER (0x80100012) for a null `name`.
  // The outputs are untouched on failure.
  static HRESULT ParseFolderDocument(std::span<const BYTE> document, std::u16string* name,
                                     std::u16string* documentText = nullptr);

  // Under the folder lock: the first folder of `*folders` whose id is `id` gets the parent
  // `parentId`, and `*name` receives its name. S_OK; ORB_E_FOLDER_NOT_FOUND (0x80500005)
  // when no folder has that id (the list is unchanged); ORB_E_POINTER for a null argument.
  HRESULT SetFolderParent(std::vector<SyncFolderInfo>* folders, DWORD id, DWORD parentId,
                          std::u16string* name);

  // Sets the cancel event of the store's owner; nothing when `owner` is null. For the
  // callbacks that see the user cancel during a progress report.
  static void SignalCancel(COrbPIMDataStoreHandler* owner);
};

}  // namespace orbpim
