/*
 * Builds the device information text in two stages: the store id, device level and version code
 * first select a plain record of DataStore fields, and that record is then written out as markup.
 * The DataStore text is finished before the surrounding document and passed into it as ready
 * markup. Small append helpers put the tabs in front of each piece, so the sequence of calls in
 * the formatters is the sequence of bytes in the result. The functions share no state; failures
 * leave the inner ones as exceptions, and the last function turns them into a result code.
 */
#include "syncml/devinf.h"

#include <charconv>
#include <new>

#include "access/store_ids.h"
#include "orbpim/raise.h"
#include "orbpim/result_codes.h"
#include "orbpim/xml_text.h"

namespace orbpim {
namespace {

constexpr std::u16string_view kTab = u"\t";

// "%1.1f" of the C library, independent of the process's locale.
void AppendVersion(std::u16string* out, double version) {
  char digits[32];
  // Fixed notation with precision 1 keeps the trailing zero: 1.0 gives "1.0", not "1", and 2.1
  // gives "2.1".
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, version,
                                 std::chars_format::fixed, 1);
  // After a failed conversion the buffer's content is unspecified, so the range is made empty and
  // nothing is appended.
  if (ec != std::errc()) end = digits;
  for (const char* p = digits; p != end; ++p) out->push_back(static_cast<char16_t>(*p));
}

// `tabs` tab characters, then the element with its content as it stands.
void AppendElement(std::u16string* out, int tabs, std::u16string_view name,
                   std::u16string_view content) {
  for (int i = 0; i < tabs; ++i) out->append(kTab);
  out->append(u"<").append(name).append(u">").append(content);
  out->append(u"</").append(name).append(u">");
}

// The tabs are written even when `piece` is empty, so an unused optional fragment still leaves its
// tab in the document.
void AppendPiece(std::u16string* out, int tabs, std::u16string_view piece) {
  for (int i = 0; i < tabs; ++i) out->append(kTab);
  out->append(piece);
}

// The tags are put together by hand because the closing tag needs a tab of its own after the two
// children, which AppendElement would not write.
void AppendContentType(std::u16string* out, std::u16string_view element,
                       const DevInfContentType& type) {
  AppendPiece(out, 1, u"<");
  out->append(element).append(u">");
  AppendElement(out, 2, u"CTType", type.type);
  std::u16string version;
  AppendVersion(&version, type.version);
  AppendElement(out, 2, u"VerCT", version);
  AppendPiece(out, 1, u"</");
  out->append(element).append(u">");
}

}  // namespace

DevInfDataStore SyncMLDataStoreFields(DWORD storeId, std::u16string_view sourceRef,
                                      DWORD deviceLevel, LONG versionCode,
                                      bool folderCommands) {
  const StoreIdInfo* row = FindStoreId(storeId);
  // Ids without a table row are refused here; ids that have a row but no case below are refused by
  // the default branch.
  if (row == nullptr) Raise(ORB_E_NOT_SUPPORTED);
  // An owned string, because the brace initialisers below fill std::u16string members, which do
  // not convert implicitly from a string view.
  const std::u16string content(row->contentType);

  DevInfDataStore fields;
  fields.sourceRef = sourceRef;
  switch (storeId) {
    case kStoreContacts:
    case kStoreContactGroups:
      fields.rxPref = {content, 2.1};
      fields.rx = DevInfContentType{u"text/vcard", 2.1};
      fields.txPref = {content, 2.1};
      break;
    case kStoreCalendar:
      fields.rxPref = {content, 1.0};
      // Level 20 still gets an Rx of text/calendar 1.0; from level 21 on `rx` stays empty and the
      // formatter leaves the element out.
      if (deviceLevel < 21) fields.rx = DevInfContentType{u"text/calendar", 1.0};
      fields.txPref = {content, 1.0};
      break;
    case kStoreNotes:
      fields.rxPref = {content, 1.0};
      fields.rx = DevInfContentType{content, 1.0};
      fields.txPref = {content, 1.0};
      break;
    case kStoreBookmarks:
      fields.rxPref = {content, 1.0};
      fields.rx = DevInfContentType{kFolderContentType, 1.2};
      fields.txPref = {content, 1.0};
      fields.afterTxPref = kDevInfBookmarkExtension;
      break;
    case kStoreEmail:
      fields.rxPref = {content, 1.2};
      fields.rx = DevInfContentType{kFolderContentType, 1.2};
      fields.txPref = {content, 1.0};
      fields.afterTxPref = kDevInfBookmarkExtension;
      break;
    case kStoreSms:
    case kStoreMms: {
      const std::u16string_view capability =
          storeId == kStoreSms ? kDevInfSmsCapability : kDevInfMmsCapability;
      fields.rxPref = {content, 1.0};
      fields.txPref = {content, 1.0};
      // The capability fragment changes place with the version: under 1.2 it follows the folder
      // text after Tx-Pref, otherwise it stands alone after SyncCap. For SMS on code 4 without
      // folder commands, Rx repeats the store's own type and the text is
      // <SupportHierarchicalSync/> followed by the SMS CTCap.
      if (IsSyncML12(versionCode)) {
        fields.rx = DevInfContentType{folderCommands ? kFolderContentType : content, 1.0};
        fields.afterTxPref =
            folderCommands ? kDevInfMessageFolderText : kDevInfMessageFolderTextNoCommands;
        fields.afterTxPref.append(capability);
      } else {
        fields.rx = DevInfContentType{content, 1.0};
        fields.afterSyncCap = capability;
      }
      break;
    }
    default:
      Raise(ORB_E_NOT_SUPPORTED);
  }
  return fields;
}

std::u16string FormatDevInfDataStore(const DevInfDataStore& fields) {
  std::u16string out;
  AppendPiece(&out, 1, u"<DataStore>");
  AppendElement(&out, 1, u"SourceRef", fields.sourceRef);
  AppendElement(&out, 1, u"MaxGUIDSize", u"8");
  AppendContentType(&out, u"Rx-Pref", fields.rxPref);
  if (fields.rx) AppendContentType(&out, u"Rx", *fields.rx);
  AppendContentType(&out, u"Tx-Pref", fields.txPref);
  // For contacts this fragment is empty, so two tabs stand between </Tx-Pref> and <SyncCap>.
  AppendPiece(&out, 1, fields.afterTxPref);
  AppendPiece(&out, 1, u"<SyncCap>");
  for (std::u16string_view type : {u"1", u"2", u"5", u"6", u"7"})
    AppendElement(&out, 2, u"SyncType", type);
  AppendPiece(&out, 1, u"</SyncCap>");
  AppendPiece(&out, 1, fields.afterSyncCap);
  // Appended without a tab, since the one written for `afterSyncCap` already stands before it when
  // that text is empty.
  out.append(u"</DataStore>");
  return out;
}

std::u16string FormatDevInfDocument(LONG versionCode, std::u16string_view manufacturer,
                                    std::u16string_view serverId,
                                    std::u16string_view dataStoreText) {
  // Escaped once for both templates; the server id is escaped where it is used, in the 1.2 branch
  // only.
  const std::u16string man = XmlEscaped(manufacturer);
  std::u16string out = u"<?xml version=\"1.0\" ?><DevInf>";
  std::u16string version;
  if (IsSyncML12(versionCode)) {
    AppendVersion(&version, 1.2);
    AppendElement(&out, 1, u"VerDTD", version);
    AppendElement(&out, 1, u"Man", man);
    AppendElement(&out, 1, u"Mod", u"Deskmate");
    AppendElement(&out, 1, u"FwV", u"20071206");
    AppendElement(&out, 1, u"SwV", u"6.0");
    AppendElement(&out, 1, u"HwV", u"20071206");
    AppendElement(&out, 1, u"DevID", XmlEscaped(serverId));
    AppendElement(&out, 1, u"DevTyp", u"server");
    AppendPiece(&out, 1, u"<UTC/>");
    AppendPiece(&out, 1, u"<SupportLargeObjs/>");
    AppendPiece(&out, 1, u"<SupportNumberOfChanges/>");
  } else {
    // Only codes 1 and 2 reach this branch, so anything but code 1 means 1.1. The element order
    // here differs from the 1.2 branch, including the last two flags, so the branches cannot
    // simply be merged.
    AppendVersion(&version, versionCode == kSyncMLVersion10 ? 1.0 : 1.1);
    AppendElement(&out, 1, u"VerDTD", version);
    AppendElement(&out, 1, u"DevID", u"Deskmate Data Sync");
    AppendElement(&out, 1, u"DevTyp", u"PC");
    AppendElement(&out, 1, u"Man", man);
    AppendElement(&out, 1, u"Mod", u"Deskmate");
    AppendElement(&out, 1, u"SwV", u"6.0");
    AppendPiece(&out, 1, u"<SupportNumberOfChanges/>");
    AppendPiece(&out, 1, u"<SupportLargeObjs/>");
  }
  // Already markup, so it must not be escaped. A text from FormatDevInfDataStore begins with its
  // own tab, which makes two before <DataStore>.
  AppendPiece(&out, 1, dataStoreText);
  out.append(u"</DevInf>");
  return out;
}

HRESULT BuildSyncMLDevInf(DWORD storeId, std::u16string_view sourceRef, DWORD deviceLevel,
                          LONG versionCode, bool folderCommands,
                          std::u16string_view manufacturer, std::u16string_view serverId,
                          std::u16string* document) noexcept {
  return Guard([&] {
    CheckPointer(document);
    // The whole text is built before the assignment to `*document`, so an exception on the way
    // leaves the caller's string as it was. Exhausted memory is raised again as this component's
    // own code inside the guarded body, so that it takes the same way out as the other failures.
    try {
      const DevInfDataStore fields =
          SyncMLDataStoreFields(storeId, sourceRef, deviceLevel, versionCode, folderCommands);
      *document = FormatDevInfDocument(versionCode, manufacturer, serverId,
                                       FormatDevInfDataStore(fields));
    } catch (const std::bad_alloc&) {
      Raise(ORB_E_OUT_OF_MEMORY);
    }
  });
}

}  // namespace orbpim
