/*
 * Compares the device-information XML that BuildSyncMLDevInf produces with text spelled out here,
 * tabs included, so a changed tab or a moved element fails a test. The fixed-layout tests pin the
 * header for the protocol versions, while the table test pins the data store part for the store
 * kinds, levels and folder settings. That part is built twice, once through SyncMLDataStoreFields
 * and FormatDevInfDataStore and once inside a full document, and both must agree. The remaining
 * tests cover refused stores, a null output pointer and caller texts that need escaping or are
 * very long. Expected pieces are shared between cases, so editing one constant or helper shifts
 * several expectations.
 */
#include "syncml/devinf.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <string>

#include "access/store_ids.h"
#include "orbpim/raise.h"
#include "orbpim/result_codes.h"
#include "platform/text.h"

namespace orbpim {
namespace {

// UTF-8 is needed twice: the XML parser is fed bytes, and a failed string comparison prints as
// readable text.
std::string Narrow(std::u16string_view text) { return platform::Utf16ToUtf8(text); }

// Checks syntax alone, not which elements appear or in what order; the text comparisons do that.
// It uses EXPECT, so a parse error is reported and the calling test goes on. The printed offset
// counts UTF-8 bytes of the converted text, not UTF-16 units.
void ExpectWellFormed(std::u16string_view text, const std::string& what) {
  pugi::xml_document doc;
  const std::string utf8 = Narrow(text);
  pugi::xml_parse_result parsed = doc.load_buffer(utf8.data(), utf8.size());
  EXPECT_TRUE(parsed) << what << ": " << parsed.description() << " at " << parsed.offset;
}

// Written out piece by piece as the templates give them; each line of the source is one piece
// with its tabs.
constexpr std::u16string_view kSyncCap =
    u"\t<SyncCap>"
    u"\t\t<SyncType>1</SyncType>"
    u"\t\t<SyncType>2</SyncType>"
    u"\t\t<SyncType>5</SyncType>"
    u"\t\t<SyncType>6</SyncType>"
    u"\t\t<SyncType>7</SyncType>"
    u"\t</SyncCap>";

// Builds one content-type block in the same tabbed form as the document: one tab before the outer
// tags, two before the inner ones. The element name is used for both the opening and the closing
// tag, so "Rx", "Rx-Pref" and "Tx-Pref" share this one shape.
std::u16string Prefs(std::u16string_view element, std::u16string_view type,
                     std::u16string_view version) {
  return std::u16string(u"\t<") + std::u16string(element) + u">" + u"\t\t<CTType>" +
         std::u16string(type) + u"</CTType>" + u"\t\t<VerCT>" + std::u16string(version) +
         u"</VerCT>" + u"\t</" + std::u16string(element) + u">";
}

// Unlike the SyncCap text this piece has no tabs between its elements. The e-mail case expects the
// very same text, bookmark capability included, so a change here alters both expectations.
constexpr char16_t kBookmarkExtension[] =
    u"<Tx><CTType>application/vnd.omads-folder+xml</CTType><VerCT>1.2</VerCT></Tx>"
    u"<SupportHierarchicalSync/><CTCap><CTType>text/x-vbookmark</CTType><VerCT>1.0</VerCT>"
    u"<Property><PropName>read</PropName><DataType>bool</DataType><MaxOccur>1</MaxOccur>"
    u"<DisplayName>Read</DisplayName></Property></CTCap>";
// Where this text is expected depends on the version: after SyncCap on 1.0 and 1.1, before it on
// 1.2.
constexpr char16_t kSmsCap[] =
    u"<CTCap><CTType>text/x-vMessage</CTType><VerCT>1.0</VerCT><Property><PropName>read"
    u"</PropName><DataType>bool</DataType><DisplayName>Read</DisplayName></Property></CTCap>";
// Follows the same placement rule as the SMS capability and differs from it just in the content
// type.
constexpr char16_t kMmsCap[] =
    u"<CTCap><CTType>application/vnd.wap.mms-message</CTType><VerCT>1.0</VerCT><Property>"
    u"<PropName>read</PropName><DataType>bool</DataType><DisplayName>Read</DisplayName>"
    u"</Property></CTCap>";
// Announces the folder type as version 1.0, where the bookmark text says 1.2, so the two can't be
// merged. Expected for SMS and MMS on 1.2 with folder commands; without them just the
// hierarchical-sync element remains.
constexpr char16_t kFolderText[] =
    u"<Tx><CTType>application/vnd.omads-folder+xml</CTType><VerCT>1.0</VerCT></Tx>"
    u"<SupportHierarchicalSync/>";

// On 1.2 the caller's server id ends up in DevID and the device type is "server", in contrast to
// the older versions tested next.
TEST(DevInfTest, DocumentOfContactsOnSyncML12) {
  std::u16string document;
  ASSERT_EQ(BuildSyncMLDevInf(kStoreContacts, u"Contacts", 20, kSyncMLVersion12, false,
                              u"Kelto", u"PC Suite Server", &document),
            S_OK);
  // The lone tabs are part of the format. The one after Tx-Pref and the one before the closing
  // DataStore tag mark the places where other store kinds insert extra text; contacts leave both
  // empty.
  const std::u16string expected =
      u"<?xml version=\"1.0\" ?><DevInf>"
      u"\t<VerDTD>1.2</VerDTD>"
      u"\t<Man>Kelto</Man>"
      u"\t<Mod>Deskmate</Mod>"
      u"\t<FwV>20071206</FwV>"
      u"\t<SwV>6.0</SwV>"
      u"\t<HwV>20071206</HwV>"
      u"\t<DevID>PC Suite Server</DevID>"
      u"\t<DevTyp>server</DevTyp>"
      u"\t<UTC/>"
      u"\t<SupportLargeObjs/>"
      u"\t<SupportNumberOfChanges/>"
      u"\t"
      u"\t<DataStore>"
      u"\t<SourceRef>Contacts</SourceRef>"
      u"\t<MaxGUIDSize>8</MaxGUIDSize>"
      u"\t<Rx-Pref>"
      u"\t\t<CTType>text/x-vcard</CTType>"
      u"\t\t<VerCT>2.1</VerCT>"
      u"\t</Rx-Pref>"
      u"\t<Rx>"
      u"\t\t<CTType>text/vcard</CTType>"
      u"\t\t<VerCT>2.1</VerCT>"
      u"\t</Rx>"
      u"\t<Tx-Pref>"
      u"\t\t<CTType>text/x-vcard</CTType>"
      u"\t\t<VerCT>2.1</VerCT>"
      u"\t</Tx-Pref>"
      u"\t"
      u"\t<SyncCap>"
      u"\t\t<SyncType>1</SyncType>"
      u"\t\t<SyncType>2</SyncType>"
      u"\t\t<SyncType>5</SyncType>"
      u"\t\t<SyncType>6</SyncType>"
      u"\t\t<SyncType>7</SyncType>"
      u"\t</SyncCap>"
      u"\t</DataStore>"
      u"</DevInf>";
  EXPECT_EQ(Narrow(document), Narrow(expected));
  ExpectWellFormed(document, "1.2 document");
}

// The older header is a different layout, not the 1.2 one with another number: DevID and DevTyp
// come before Man, DevID is a fixed text, and FwV, HwV and UTC are absent. The server id passed in
// must not show up anywhere.
TEST(DevInfTest, DocumentOnSyncML10And11IgnoresTheServerId) {
  struct Case {
    LONG code;
    std::u16string_view verDtd;
  } cases[] = {{kSyncMLVersion10, u"1.0"}, {kSyncMLVersion11, u"1.1"}};
  for (const Case& c : cases) {
    std::u16string document;
    ASSERT_EQ(BuildSyncMLDevInf(kStoreNotes, u"Notes", 1, c.code, false, u"Kelto",
                                u"MOSA_Data_Sync_HOST", &document),
              S_OK);
    // Adjacent literals are joined before any + is applied, so each + here has a std::u16string on
    // one side. Two literals with a + between them would not compile.
    const std::u16string expected =
        u"<?xml version=\"1.0\" ?><DevInf>"
        u"\t<VerDTD>" + std::u16string(c.verDtd) + u"</VerDTD>"
        u"\t<DevID>Deskmate Data Sync</DevID>"
        u"\t<DevTyp>PC</DevTyp>"
        u"\t<Man>Kelto</Man>"
        u"\t<Mod>Deskmate</Mod>"
        u"\t<SwV>6.0</SwV>"
        u"\t<SupportNumberOfChanges/>"
        u"\t<SupportLargeObjs/>"
        u"\t"
        u"\t<DataStore>"
        u"\t<SourceRef>Notes</SourceRef>"
        u"\t<MaxGUIDSize>8</MaxGUIDSize>"
        u"\t<Rx-Pref>\t\t<CTType>text/plain</CTType>\t\t<VerCT>1.0</VerCT>\t</Rx-Pref>"
        u"\t<Rx>\t\t<CTType>text/plain</CTType>\t\t<VerCT>1.0</VerCT>\t</Rx>"
        u"\t<Tx-Pref>\t\t<CTType>text/plain</CTType>\t\t<VerCT>1.0</VerCT>\t</Tx-Pref>"
        u"\t" + std::u16string(kSyncCap) + u"\t</DataStore>"
        u"</DevInf>";
    EXPECT_EQ(Narrow(document), Narrow(expected)) << c.code;
    ExpectWellFormed(document, "1.0/1.1 document");
  }
}

// Code 3 lies between the codes used for 1.1 and 1.2 and still gives 1.2, so the fallback is about
// unlisted codes, not about a range.
TEST(DevInfTest, UnknownVersionCodesAreSpokenAs12) {
  for (LONG code : {0, 3, 5, -1}) {
    std::u16string document;
    ASSERT_EQ(BuildSyncMLDevInf(kStoreContacts, u"Contacts", 20, code, false, u"M", u"S",
                                &document),
              S_OK);
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // "begins with". Man directly after VerDTD also proves the 1.2 layout, since the older header
    // has DevID there.
    EXPECT_EQ(Narrow(document).rfind("<?xml version=\"1.0\" ?><DevInf>\t<VerDTD>1.2</VerDTD>"
                                     "\t<Man>M</Man>",
                                     0),
              0u)
        << code;
  }
}

// Each row gives the parts of a data store that vary; the fixed frame around them is added in the
// loop. Rows for one store differ in level, version or folder setting to show which input changes
// the output.
TEST(DevInfTest, DataStoreOfEveryStoreKind) {
  const std::u16string vcardPrefs = Prefs(u"Rx-Pref", u"text/x-vcard", u"2.1") +
                                    Prefs(u"Rx", u"text/vcard", u"2.1") +
                                    Prefs(u"Tx-Pref", u"text/x-vcard", u"2.1");
  // Differs from the contacts block in the capital C of the preferred type alone, and the
  // comparison is case-sensitive, so the two must stay separate.
  const std::u16string groupPrefs = Prefs(u"Rx-Pref", u"text/x-vCard", u"2.1") +
                                    Prefs(u"Rx", u"text/vcard", u"2.1") +
                                    Prefs(u"Tx-Pref", u"text/x-vCard", u"2.1");
  // The calendar parts are kept apart because Rx drops out from level 21 on: level 20 expects all
  // three, levels 21 and 29 just the two preferred ones.
  const std::u16string calendarRx = Prefs(u"Rx", u"text/calendar", u"1.0");
  const std::u16string calendarPref = Prefs(u"Rx-Pref", u"text/x-vcalendar", u"1.0");
  const std::u16string calendarTx = Prefs(u"Tx-Pref", u"text/x-vcalendar", u"1.0");
  // Rx names the folder type here rather than repeating the bookmark type.
  const std::u16string bookmarkPrefs = Prefs(u"Rx-Pref", u"text/x-vbookmark", u"1.0") +
                                       Prefs(u"Rx", kFolderContentType, u"1.2") +
                                       Prefs(u"Tx-Pref", u"text/x-vbookmark", u"1.0");
  const std::u16string email = u"application/vnd.omads-email+xml";
  // The versions differ by direction: 1.2 is preferred for receiving and 1.0 for sending.
  const std::u16string emailPrefs = Prefs(u"Rx-Pref", email, u"1.2") +
                                    Prefs(u"Rx", kFolderContentType, u"1.2") +
                                    Prefs(u"Tx-Pref", email, u"1.0");
  const std::u16string sms = u"text/x-vMessage";
  const std::u16string smsPrefs =
      Prefs(u"Rx-Pref", sms, u"1.0") + Prefs(u"Rx", sms, u"1.0") + Prefs(u"Tx-Pref", sms, u"1.0");
  // With folder commands on 1.2, Rx switches from the message type to the folder type; both
  // preferred entries stay as they are.
  const std::u16string smsFolderPrefs = Prefs(u"Rx-Pref", sms, u"1.0") +
                                        Prefs(u"Rx", kFolderContentType, u"1.0") +
                                        Prefs(u"Tx-Pref", sms, u"1.0");
  const std::u16string mms = u"application/vnd.wap.mms-message";
  const std::u16string mmsPrefs =
      Prefs(u"Rx-Pref", mms, u"1.0") + Prefs(u"Rx", mms, u"1.0") + Prefs(u"Tx-Pref", mms, u"1.0");
  const std::u16string mmsFolderPrefs = Prefs(u"Rx-Pref", mms, u"1.0") +
                                        Prefs(u"Rx", kFolderContentType, u"1.0") +
                                        Prefs(u"Tx-Pref", mms, u"1.0");
  struct Case {
    const char* what;
    DWORD store;
    std::u16string_view ref;
    DWORD level;
    LONG code;
    // Decides the SMS and MMS output on 1.2; on 1.0 the SMS row sets it and still expects the
    // plain form.
    bool folderCommands;
    std::u16string prefs;
    // Goes between the lone tab after Tx-Pref and the SyncCap block.
    std::u16string afterTxPref;
    // Goes after the tab that follows SyncCap, right before the closing tag.
    std::u16string afterSyncCap;
  } cases[] = {
      {"contacts", kStoreContacts, u"Contacts", 20, 4, false, vcardPrefs, u"", u""},
      {"contact groups keep their own type's case", kStoreContactGroups, u"Gallery", 20, 4,
       false, groupPrefs, u"", u""},
      {"calendar below level 21 has Rx", kStoreCalendar, u"Calendar", 20, 4, false,
       calendarPref + calendarRx + calendarTx, u"", u""},
      {"calendar on level 21 has no Rx", kStoreCalendar, u"Calendar", 21, 4, false,
       calendarPref + calendarTx, u"", u""},
      {"calendar on level 29, 1.1", kStoreCalendar, u"Calendar", 29, 2, false,
       calendarPref + calendarTx, u"", u""},
      {"bookmarks", kStoreBookmarks, u"Bookmarks", 20, 4, true, bookmarkPrefs,
       kBookmarkExtension, u""},
      {"e-mail", kStoreEmail, u"Email", 21, 4, true, emailPrefs, kBookmarkExtension, u""},
      {"SMS on 1.1: capability after SyncCap", kStoreSms, u"sms", 15, 2, false, smsPrefs, u"",
       kSmsCap},
      {"SMS on 1.0 ignores folder commands", kStoreSms, u"sms", 15, 1, true, smsPrefs, u"",
       kSmsCap},
      {"SMS on 1.2 with folder commands", kStoreSms, u"sms", 20, 4, true, smsFolderPrefs,
       std::u16string(kFolderText) + kSmsCap, u""},
      {"SMS on 1.2 without folder commands", kStoreSms, u"sms", 20, 4, false, smsPrefs,
       std::u16string(u"<SupportHierarchicalSync/>") + kSmsCap, u""},
      {"MMS on 1.1", kStoreMms, u"mms", 20, 2, false, mmsPrefs, u"", kMmsCap},
      {"MMS on 1.2 with folder commands", kStoreMms, u"mms", 20, 4, true, mmsFolderPrefs,
       std::u16string(kFolderText) + kMmsCap, u""},
      {"MMS on 1.2 without folder commands", kStoreMms, u"mms", 20, 4, false, mmsPrefs,
       std::u16string(u"<SupportHierarchicalSync/>") + kMmsCap, u""},
  };
  for (const Case& c : cases) {
    // For SMS with code 2 this gives prefs, tab, SyncCap, tab, capability; with code 4 the
    // capability moves ahead of SyncCap and nothing follows the last tab.
    const std::u16string expected = u"\t<DataStore>\t<SourceRef>" + std::u16string(c.ref) +
                                    u"</SourceRef>\t<MaxGUIDSize>8</MaxGUIDSize>" + c.prefs +
                                    u"\t" + c.afterTxPref + std::u16string(kSyncCap) + u"\t" +
                                    c.afterSyncCap + u"</DataStore>";
    const std::u16string text = FormatDevInfDataStore(
        SyncMLDataStoreFields(c.store, c.ref, c.level, c.code, c.folderCommands));
    EXPECT_EQ(Narrow(text), Narrow(expected)) << c.what;
    ExpectWellFormed(text, c.what);

    std::u16string document;
    // ASSERT leaves the whole test, so a failure here also skips the remaining rows, while the
    // EXPECT checks let the loop go on.
    ASSERT_EQ(BuildSyncMLDevInf(c.store, c.ref, c.level, c.code, c.folderCommands, u"Kelto",
                                u"srv", &document),
              S_OK);
    ExpectWellFormed(document, c.what);
    // The data store must sit unchanged after the header's lone tab and directly before the
    // closing DevInf tag, so nothing may be added behind it.
    EXPECT_NE(document.find(u"\t" + expected + u"</DevInf>"), std::u16string::npos) << c.what;
  }
}

TEST(DevInfTest, StoresWithoutSyncMLAreRefused) {
  for (DWORD store : {kStoreLandmarks, kStoreFilesAndMedia, DWORD{0}, DWORD{0x100},
                      DWORD{0x3}}) {
    // The preset text shows that a refused call leaves the caller's string alone instead of
    // clearing it or writing half a document.
    std::u16string document = u"untouched";
    EXPECT_EQ(BuildSyncMLDevInf(store, u"X", 20, 4, false, u"M", u"S", &document),
              ORB_E_NOT_SUPPORTED)
        << store;
    EXPECT_EQ(document, u"untouched");
  }
  // The other arguments are valid, so the null output pointer alone causes this result.
  EXPECT_EQ(BuildSyncMLDevInf(kStoreContacts, u"Contacts", 20, 4, false, u"M", u"S", nullptr),
            ORB_E_POINTER);
}

// The phone's manufacturer and the profile's server id are outside texts: markup in them
// must not break the document, and long ones are not cut short.
TEST(DevInfTest, OutsideTextsAreEscapedAndNeverCut) {
  std::u16string document;
  ASSERT_EQ(BuildSyncMLDevInf(kStoreContacts, u"Contacts", 20, 4, false, u"A&B <\"x\">",
                              u"srv&<1>", &document),
            S_OK);
  ExpectWellFormed(document, "escaped");
  // The parser accepts a bare ampersand in text, so parsing alone would not prove the escaping;
  // the escaped form itself has to be looked for. Quotes are escaped too, although element text
  // does not require it.
  EXPECT_NE(document.find(u"\t<Man>A&amp;B &lt;&quot;x&quot;&gt;</Man>\t"), std::u16string::npos);
  EXPECT_NE(document.find(u"\t<DevID>srv&amp;&lt;1&gt;</DevID>\t"), std::u16string::npos);

  // 5000 characters are passed as both manufacturer and server id, so a fixed-size buffer for
  // either text or for the whole document would show.
  const std::u16string longId(5000, u'z');
  ASSERT_EQ(BuildSyncMLDevInf(kStoreContacts, u"Contacts", 20, 4, false, longId, longId,
                              &document),
            S_OK);
  ExpectWellFormed(document, "long texts");
  EXPECT_NE(document.find(u"<DevID>" + longId + u"</DevID>"), std::u16string::npos);
  // A document cut at the end would lose its closing tags, which finding the id alone would not
  // reveal.
  EXPECT_TRUE(document.ends_with(u"</DataStore></DevInf>"));
}

}  // namespace
}  // namespace orbpim
