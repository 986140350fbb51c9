/*
 * Reads a folder's name out of the phone's XML folder document and records parent changes in a
 * caller's folder list. Parsing works only on its arguments, while the parent change runs under
 * the folder lock. Failures come back as HRESULTs.
 */
#include "conml/folder_help.h"

#include <algorithm>
#include <new>
#include <string_view>

#include "conml/xml_document.h"
#include "orbpim/raise.h"
#include "orbpim/result_codes.h"
#include "platform/text.h"
#include "runtime/auto_lock.h"
#include "store/data_store_handler.h"

namespace orbpim {

HRESULT CConMLFolderHelp::ParseFolderDocument(std::span<const BYTE> document, std::u16string* name,
                                              std::u16string* documentText) {
  return Guard([&]() -> HRESULT {
    CheckPointer(name);
    if (document.empty()) return ORB_E_MALFORMED_ANSWER;
    // The document is taken as a NUL-terminated text: whatever follows a NUL byte is not
    // part of it.
    std::string_view utf8(reinterpret_cast<const char*>(document.data()), document.size());
    // Without a NUL, find returns npos and substr keeps the whole text.
    utf8 = utf8.substr(0, utf8.find('\0'));
    // Converted even when documentText is null, so bad UTF-8 is refused before the XML is loaded.
    std::optional<std::u16string> text = platform::TryUtf8ToUtf16(utf8);
    if (!text) return ORB_E_MALFORMED_ANSWER;

    XmlDocument xml;
    Check(xml.LoadUtf8(utf8));
    std::u16string found;
    HRESULT hr = Check(xml.SelectText(u"/Folder/role", &found));
    // S_FALSE moves on to the next path: role wins over name, and a document with neither gives
    // E_FAIL.
    if (hr == S_FALSE) hr = Check(xml.SelectText(u"/Folder/name", &found));
    if (hr == S_FALSE) return E_FAIL;

    // A backslash would split the folder path, so "A\B" becomes "A_B".
    std::replace(found.begin(), found.end(), u'\\', u'_');
    *name = std::move(found);
    if (documentText != nullptr) *documentText = std::move(*text);
    return S_OK;
  });
}

HRESULT CConMLFolderHelp::SetFolderParent(std::vector<SyncFolderInfo>* folders, DWORD id,
                                          DWORD parentId, std::u16string* name) {
  return Guard([&]() -> HRESULT {
    CheckPointer(folders);
    CheckPointer(name);
    CAutoLock lock(FolderLock());
    auto it = std::find_if(folders->begin(), folders->end(),
                           [id](const SyncFolderInfo& f) { return f.word1 == id; });
    if (it == folders->end()) return ORB_E_FOLDER_NOT_FOUND;
    *name = it->name;
    // Reached only for a listed id; otherwise list and *name stay unchanged.
    it->word2 = parentId;
    return S_OK;
  });
}

void CConMLFolderHelp::SignalCancel(COrbPIMDataStoreHandler* owner) {
  if (owner != nullptr) owner->SignalCancel();
}

}  // namespace orbpim
