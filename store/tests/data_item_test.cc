/*
 * Exercises COrbPIMDataItem through the life of a change: an item is initialised for a store,
 * optionally loaded with what the phone holds, given a staged change, read as a back-end would
 * read it, and then told the outcome. The store descriptions at the top drive the rules under
 * test, since commands, folders and the form of the status depend on them. Most checks are rows of
 * case tables run through the helpers MakeItem, Stage and ReadChange. The order of calls matters,
 * because GetChange can itself replace the item's stored result when it fails.
 */
#include "data_item.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/store_ids.h"
#include "orbpim/result_codes.h"
#include "platform/heap.h"
#include "platform/owners.h"
#include "platform/text.h"

namespace orbpim {
namespace {

using platform::Bstr;
using platform::ComPtr;
using Bytes = std::vector<BYTE>;

SyncFolderInfo Folder(std::u16string name, std::u16string luid, std::u16string parent,
                      DWORD content) {
  SyncFolderInfo f;
  f.name = std::move(name);
  f.luid = std::move(luid);
  f.parentLuid = std::move(parent);
  f.contentCommands = content;
  return f;
}

// A static, so the pointer handed to InitItem stays valid for as long as a test needs it. The
// command mask keeps its default, which the cases rely on to allow add (1), delete (2) and replace
// (4) and to refuse move (8).
const SyncStoreInfo& Contacts() {
  static const SyncStoreInfo info = [] {
    SyncStoreInfo s;
    s.storeId = kStoreContacts;
    return s;
  }();
  return info;
}

// SMS spoken to in SyncML 1.1, without folders of its own: status as text; Sent and Outbox
// hold sent or to-be-sent messages only.
const SyncStoreInfo& Sms() {
  static const SyncStoreInfo info = [] {
    SyncStoreInfo s;
    s.storeId = kStoreSms;
    // Commands are bits: 1 add, 2 delete, 4 replace, so 7 allows these three and leaves out move
    // (8).
    s.supportedCommands = 7;
    s.folderStore = true;
    s.legacyMessages = true;
    // The last value is the folder's own mask. Sent and Outbox have 3 where Inbox and Drafts have
    // 7, so the replace bit is absent there.
    s.folders = {Folder(u"Inbox", u"4098", u"", 7), Folder(u"Drafts", u"4100", u"", 7),
                 Folder(u"Sent", u"4101", u"", 3), Folder(u"Outbox", u"4099", u"", 3)};
    return s;
  }();
  return info;
}

// MMS over ConML: the status travels in the first data byte; moves allowed.
const SyncStoreInfo& Mms() {
  static const SyncStoreInfo info = [] {
    SyncStoreInfo s;
    s.storeId = kStoreMms;
    // The low F adds move (8) to add, delete and replace. The 7 above it stands for folder add
    // (0x10000), delete (0x20000) and rename (0x40000), without folder move (0x80000).
    s.supportedCommands = 0x7000F;
    s.folderStore = true;
    s.mms12 = true;
    s.folders = {Folder(u"Inbox", u"4098", u"", 0xF), Folder(u"Drafts", u"4100", u"", 0xF)};
    return s;
  }();
  return info;
}

// E-mail: a root and one folder below it; every command.
const SyncStoreInfo& Email() {
  static const SyncStoreInfo info = [] {
    SyncStoreInfo s;
    s.storeId = kStoreEmail;
    s.supportedCommands = 0xF000F;
    s.folderStore = true;
    // The root has an empty name, so an empty path leads to LUID 0 and the two folders below it
    // are reached as plain "Work" and "Home". Its mask 0x1000F has folder add as its only folder
    // command, while the children also have delete, rename and move.
    s.folders = {Folder(u"", u"0", u"", 0x1000F), Folder(u"Work", u"5", u"0", 0xF000F),
                 Folder(u"Home", u"6", u"0", 0xF000F)};
    return s;
  }();
  return info;
}

// A folder store whose folder list was never filled.
const SyncStoreInfo& NoFolders() {
  static const SyncStoreInfo info = [] {
    // Copies the SMS description, so the empty folder list is the only thing that differs from it.
    SyncStoreInfo s = Sms();
    s.folders.clear();
    return s;
  }();
  return info;
}

const SyncStoreInfo& Calendar() {
  static const SyncStoreInfo info = [] {
    SyncStoreInfo s;
    s.storeId = kStoreCalendar;
    // Like the MMS mask but without the move bit 8: items can be added, deleted and replaced, and
    // folders added, deleted and renamed.
    s.supportedCommands = 0x70007;
    s.folderStore = true;
    s.folders = {Folder(u"Personal", u"1", u"", 7)};
    return s;
  }();
  return info;
}

// What an item holds before the change.
struct Current {
  const char16_t* luid = nullptr;  // null: not on the phone yet
  const char16_t* folderName = nullptr;
  const char16_t* folderId = nullptr;
  const char16_t* status = nullptr;
  // A view of constant bytes: the item copies what it loads. (A vector here, one per row of
  // the case tables, gave GCC 12 at -O3 a cleanup path for partly built tables that its
  // maybe-uninitialized analysis could not follow, and broke Release builds.)
  std::span<const BYTE> data{};
};

// Makes an item in the state a test starts from. Without a LUID in `current`, LoadItem is skipped
// and the item counts as not yet on the phone. The checks are EXPECT, since ASSERT cannot be used
// in a function that returns a value.
ComPtr<COrbPIMDataItem> MakeItem(const SyncStoreInfo& store, const Current& current,
                                 const char16_t* id = u"item-1") {
  ComPtr<IOrbPIMDataItem> iface;
  EXPECT_EQ(CreateComInstance<COrbPIMDataItem>(nullptr, IID_IOrbPIMDataItem, iface.put_void()),
            S_OK);
  // InitItem and LoadItem are called on the class itself; the cast holds because the object was
  // created as COrbPIMDataItem just above.
  ComPtr<COrbPIMDataItem> item(static_cast<COrbPIMDataItem*>(iface.get()));
  EXPECT_EQ(item->InitItem(id, &store), S_OK);
  if (current.luid != nullptr) {
    EXPECT_EQ(item->LoadItem(current.luid, current.folderName, current.folderId, current.status,
                             static_cast<DWORD>(current.data.size()), current.data.data(),
                             S_OK, 1),
              S_OK);
  }
  return item;
}

// The content argument of SetNewData.
struct Content {
  // kNone passes the variant as constructed, while kEmptyArray passes a real byte array of length
  // 0. The item treats them differently: an add gives ORB_E_TOO_SHORT for the first and
  // ORB_E_INVALID_ARGUMENT for the second.
  enum Kind { kNone, kBytes, kInt, kEmptyArray, kStrings } kind = kNone;
  Bytes bytes{};
};
Content NoData() { return {}; }
Content Data(Bytes b) { return {Content::kBytes, std::move(b)}; }

// Turns the test's plain arguments into the BSTR and VARIANT that SetNewData takes and returns its
// result unchecked, as many cases expect a refusal.
HRESULT Stage(COrbPIMDataItem& item, DWORD command, const char16_t* folder, DWORD status,
              const Content& content) {
  platform::Variant v;
  switch (content.kind) {
    case Content::kNone:
      break;
    case Content::kBytes:
      EXPECT_EQ(platform::MakeByteArrayVariant(content.bytes, v), S_OK);
      break;
    case Content::kEmptyArray:
      EXPECT_EQ(platform::MakeByteArrayVariant({}, v), S_OK);
      break;
    case Content::kInt:
      v = platform::Variant::FromInt32(5);
      break;
    case Content::kStrings: {
      std::u16string texts[] = {u"x"};
      EXPECT_EQ(platform::MakeStringArrayVariant(texts, v), S_OK);
      break;
    }
  }
  // A null folder and an empty one must stay distinct: null names no folder, while "" names the
  // root. The optional keeps the string alive until SetNewData has returned.
  std::optional<Bstr> name;
  if (folder != nullptr) name.emplace(folder);
  return item.SetNewData(command, name ? name->get() : nullptr, status, *v.get());
}

// The staged change as a back-end reads it.
struct Change {
  // Starts as a failure, so a Change that was never filled cannot pass for a successful read.
  HRESULT hr = E_FAIL;
  DWORD command = 0;
  // An empty optional means that GetChange gave a null BSTR, which the cases tell apart from an
  // empty string. An added item has no LUID at all, for instance, while its folder can be "".
  std::optional<std::u16string> luid, folder, parent, status;
  Bytes data;
};

// Takes over the BSTR and frees it, so it must be called once for each string. The length comes
// from SysStringLen, which keeps embedded NULs.
std::optional<std::u16string> Take(BSTR b) {
  if (b == nullptr) return std::nullopt;
  std::u16string s(b, SysStringLen(b));
  SysFreeString(b);
  return s;
}

// Calls GetChange and frees what it hands over, so a test can simply compare values. When the call
// fails, the item may keep that failure as its command result; tests that need the earlier result
// must ask for it first.
Change ReadChange(COrbPIMDataItem& item) {
  Change c;
  BSTR luid = nullptr, folder = nullptr, parent = nullptr, status = nullptr;
  DWORD length = 0;
  BYTE* data = nullptr;
  c.hr = item.GetChange(&c.command, &luid, &folder, &parent, &status, &length, &data);
  c.luid = Take(luid);
  c.folder = Take(folder);
  c.parent = Take(parent);
  c.status = Take(status);
  if (data != nullptr) {
    c.data.assign(data, data + length);
    // Reads one byte past the reported length on purpose: the block is one byte longer than
    // `length` says.
    EXPECT_EQ(data[length], 0) << "the data block ends with a NUL";
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, data)) << "the block comes from the process heap";
  } else {
    EXPECT_EQ(length, 0u);
  }
  return c;
}

std::string Utf8(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Writes the low byte first, so U+00E9 becomes E9 00.
Bytes Utf16Bytes(std::u16string_view text) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  return out;
}

// The loaded data is only a view, so these arrays sit at namespace scope, where they outlive the
// case tables that point to them.
const Bytes kBody = {'h', 'i'};
// MMS contents: the status byte (1 read, 0 unread), then the message.
const Bytes kReadMms = {1, 'm'};
const Bytes kUnreadMms = {0, 'm'};

TEST(DataItemSetNewData, StagesOrRefusesByTheStoreAndFolderRules) {
  struct Expect {
    DWORD command = 0;
    std::optional<std::u16string> luid{}, folder{}, parent{}, status{};
    Bytes data{};
  };
  // One staging attempt: the store, what the item holds, the arguments of SetNewData, the expected
  // result and, on success, the change a back-end should then read.
  struct Case {
    const char* name;
    const SyncStoreInfo& store;
    Current current;
    DWORD command;
    const char16_t* folder;
    DWORD status;
    Content content;
    HRESULT hr;
    Expect staged{};  // read only when hr is S_OK
  };
  // Names the folder by LUID alone, so the item has to find "Inbox" through the store's folder
  // list.
  const Current smsInInbox{u"77", nullptr, u"4098", u"unread", kBody};
  const Current mmsInInbox{u"88", nullptr, u"4098", nullptr, kReadMms};
  const Current workFolder{u"5", u"Work", u"0", nullptr, {}};
  // In the expected values, a change that needs a new folder carries its whole path with the
  // parent FFFFFFFFFF, while a known folder is given by LUID with an empty path. Status is text
  // for SMS; for MMS it is the first data byte, so adding "hi" with status 4 (unread) gives 0,
  // 'h', 'i', and a status change without content gives just 0.
  const Case cases[] = {
      // Stores without folders.
      {"replace in contacts", Contacts(), {u"1"}, 4, nullptr, 0, Data(kBody), S_OK,
       {4, u"1", u"", u"", std::nullopt, kBody}},
      {"add in contacts", Contacts(), {}, 1, nullptr, 0, Data(kBody), S_OK,
       {1, std::nullopt, u"", u"", std::nullopt, kBody}},
      {"folder in a store without folders", Contacts(), {u"1"}, 4, u"Inbox", 0, Data(kBody),
       ORB_E_NO_FOLDERS_IN_STORE},
      {"add of an item the phone has", Contacts(), {u"1"}, 1, nullptr, 0, Data(kBody),
       ORB_E_NOT_SUPPORTED},
      {"replace of an item the phone lacks", Contacts(), {}, 4, nullptr, 0, Data(kBody),
       ORB_E_NOT_SUPPORTED},
      {"command outside the store's mask", Contacts(), {u"1"}, 8, nullptr, 0, NoData(),
       ORB_E_NOT_SUPPORTED},
      {"two commands at once", Contacts(), {u"1"}, 6, nullptr, 0, NoData(), ORB_E_NOT_SUPPORTED},
      {"delete with content", Contacts(), {u"1"}, 2, nullptr, 0, Data(kBody),
       ORB_E_NOT_SUPPORTED},
      {"delete", Contacts(), {u"1"}, 2, nullptr, 0, NoData(), S_OK,
       {2, u"1", u"", u"", std::nullopt, {}}},
      {"add without content", Contacts(), {}, 1, nullptr, 0, NoData(), ORB_E_TOO_SHORT},
      {"content of the wrong type", Contacts(), {}, 1, nullptr, 0, {Content::kStrings},
       ORB_E_INVALID_ARGUMENT},
      {"content that is a number", Contacts(), {}, 1, nullptr, 0, {Content::kInt},
       ORB_E_INVALID_ARGUMENT},
      {"empty byte array", Contacts(), {}, 1, nullptr, 0, {Content::kEmptyArray},
       ORB_E_INVALID_ARGUMENT},

      // Message stores that keep the status as text.
      {"SMS status change", Sms(), smsInInbox, 4, nullptr, 5, NoData(), S_OK,
       {4, u"77", u"", u"4098", u"read", kBody}},
      {"SMS replace keeping the status", Sms(), smsInInbox, 4, u"Inbox", 0, Data({'n'}), S_OK,
       {4, u"77", u"", u"4098", u"unread", {'n'}}},
      {"SMS replace, no folder, keeping the status", Sms(), smsInInbox, 4, nullptr, 0,
       Data({'n'}), S_OK, {4, u"77", u"", u"4098", u"unread", {'n'}}},
      {"SMS to send from the Outbox", Sms(), {}, 1, u"Outbox", 7, Data(kBody), S_OK,
       {1, std::nullopt, u"", u"4099", u"send", kBody}},
      {"SMS status the Outbox does not hold", Sms(), {}, 1, u"Outbox", 4, Data(kBody),
       ORB_E_INVALID_ARGUMENT},
      {"SMS to send without a folder", Sms(), smsInInbox, 4, nullptr, 7, Data(kBody),
       ORB_E_INVALID_ARGUMENT},
      {"SMS status without a text form", Sms(), {}, 1, u"Inbox", 1, Data(kBody),
       ORB_E_INVALID_ARGUMENT},
      {"SMS add without a folder", Sms(), {}, 1, nullptr, 5, Data(kBody), ORB_E_FOLDER_INVALID},
      {"SMS delete naming another folder", Sms(), smsInInbox, 2, u"Sent", 0, NoData(),
       ORB_E_NOT_SUPPORTED},
      {"SMS replace naming its own unknown folder", Sms(),
       {u"77", u"Archive", u"4098", u"read", kBody}, 4, u"Archive", 5, Data(kBody),
       ORB_E_UNEXPECTED},
      {"path with a leading backslash", Sms(), smsInInbox, 4, u"\\Inbox", 5, NoData(),
       ORB_E_FOLDER_INVALID},
      {"path with a trailing backslash", Sms(), smsInInbox, 4, u"Inbox\\", 5, NoData(), S_OK,
       {4, u"77", u"", u"4098", u"read", kBody}},

      // The status-byte store.
      {"MMS add as unread", Mms(), {}, 1, u"Inbox", 4, Data(kBody), S_OK,
       {1, std::nullopt, u"", u"4098", std::nullopt, {0, 'h', 'i'}}},
      {"MMS status change", Mms(), mmsInInbox, 4, nullptr, 4, NoData(), S_OK,
       {4, u"88", u"", u"4098", std::nullopt, {0}}},
      {"MMS move into the current folder", Mms(), mmsInInbox, 8, u"Inbox", 0, NoData(),
       ORB_E_MOVE_TO_SAME_FOLDER},
      {"MMS move", Mms(), mmsInInbox, 8, u"Drafts", 0, NoData(), S_OK,
       {8, u"88", u"", u"4100", std::nullopt, {}}},

      // Folders.
      {"two-level folder add with an ampersand", Email(), {}, 0x10000, u"Work\\R&D", 0,
       NoData(), S_OK,
       {0x10000, std::nullopt, u"Work\\R&D", u"FFFFFFFFFF", std::nullopt,
        Bytes{}}},  // data: the folder document, checked below
      {"item added with its new folder", Email(), {}, 1, u"Work\\New", 0, Data(kBody), S_OK,
       {1, std::nullopt, u"Work\\New", u"FFFFFFFFFF", std::nullopt, kBody}},
      {"item add into a known folder", Email(), {}, 1, u"Home", 0, Data(kBody), S_OK,
       {1, std::nullopt, u"", u"6", std::nullopt, kBody}},
      {"item add into the root", Email(), {}, 1, u"", 0, Data(kBody), S_OK,
       {1, std::nullopt, u"", u"0", std::nullopt, kBody}},
      {"no new folder without folder add", Sms(), {}, 1, u"Work\\New", 5, Data(kBody),
       ORB_E_FOLDER_INVALID},
      {"folder add of an existing name", Email(), {}, 0x10000, u"Home", 0, NoData(),
       ORB_E_FOLDER_EXISTS},
      {"folder rename in place", Email(), workFolder, 0x40000, u"Jobs", 0, NoData(), S_OK,
       {0x40000, u"5", u"Jobs", u"0", std::nullopt, Bytes{}}},
      {"folder delete of an unknown path", Email(), workFolder, 0x20000, u"Gone", 0, NoData(),
       ORB_E_FOLDER_NOT_FOUND},
      {"folder delete", Email(), workFolder, 0x20000, u"Work", 0, NoData(), S_OK,
       {0x20000, u"5", u"", u"5", std::nullopt, {}}},
      {"folder move to where it is", Email(), workFolder, 0x80000, u"", 0, NoData(),
       ORB_E_FOLDER_EXISTS},
      {"folder move", Email(), workFolder, 0x80000, u"Home", 0, NoData(), S_OK,
       {0x80000, u"5", u"", u"6", std::nullopt, {}}},
      {"folder store without folders", NoFolders(), {}, 1, u"Inbox", 5, Data(kBody),
       ORB_E_UNEXPECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<COrbPIMDataItem> item = MakeItem(c.store, c.current);
    // An ASSERT ends the whole test, so rows after a failing one do not run; the trace gives the
    // name of the row.
    ASSERT_EQ(Stage(*item, c.command, c.folder, c.status, c.content), c.hr);
    // A value that no command has, so the 0 expected after staging must have been written by the
    // call.
    DWORD executed = 99;
    Bstr luid;
    if (FAILED(c.hr)) {
      // Nothing staged, result cleared; the command itself is still remembered.
      EXPECT_EQ(item->GetCommandResult(&executed, luid.put()), ORB_E_NO_COMMAND_EXECUTED);
      // Comes after GetCommandResult because a failing read could overwrite the result checked
      // above. The read itself may succeed or fail here, but if it succeeds it must not show a
      // folder or parent from the refused change.
      Change change = ReadChange(*item);
      if (change.hr == S_OK) {
        EXPECT_EQ(change.folder, u"");
        EXPECT_EQ(change.parent, u"");
        // 0xF0000 covers the four folder commands, the only ones allowed to show data after a
        // refusal.
        EXPECT_TRUE(change.data.empty() || (c.command & 0xF0000) != 0);
      }
      continue;
    }
    // A staged change is pending until SetResult reports on it, and until then no command counts
    // as executed.
    EXPECT_EQ(item->GetCommandResult(&executed, luid.put()), ORB_E_COMMAND_PENDING);
    EXPECT_EQ(executed, 0u);
    Change change = ReadChange(*item);
    ASSERT_EQ(change.hr, S_OK);
    EXPECT_EQ(change.command, c.staged.command);
    EXPECT_EQ(change.luid, c.staged.luid);
    EXPECT_EQ(change.folder, c.staged.folder);
    EXPECT_EQ(change.parent, c.staged.parent);
    EXPECT_EQ(change.status, c.staged.status);
    // For folder add and rename the table leaves the data empty and the document is checked here.
    // The full text fits the one successful folder add in the table, so a second such row would
    // need an expected text of its own.
    if (c.command == 0x10000) {
      EXPECT_EQ(Utf8(change.data),
                "<Folder><name>R&amp;D</name><created>20050101T000000</created>"
                "<modified>20050101T000000</modified></Folder>")
          << "the document names only the last path element";
    } else if (c.command == 0x40000) {
      EXPECT_NE(Utf8(change.data).find("<name>Jobs</name>"), std::string::npos);
    } else {
      EXPECT_EQ(change.data, c.staged.data);
    }
  }
}

TEST(DataItemSetNewData, RefusedCommandKeepsTheCommandWithEmptyValues) {
  ComPtr<COrbPIMDataItem> item = MakeItem(Mms(), {u"88", nullptr, u"4098", nullptr, kReadMms});
  // Stages a valid move first, which sets the parent to 4100, the LUID of Drafts. The refused move
  // into Inbox, where the item already is, must then wipe that parent but leave command 8 in
  // place.
  ASSERT_EQ(Stage(*item, 8, u"Drafts", 0, NoData()), S_OK);
  ASSERT_EQ(Stage(*item, 8, u"Inbox", 0, NoData()), ORB_E_MOVE_TO_SAME_FOLDER);
  Change change = ReadChange(*item);
  ASSERT_EQ(change.hr, S_OK);
  EXPECT_EQ(change.command, 8u);
  EXPECT_EQ(change.parent, u"") << "the earlier staging is gone";
}

TEST(DataItemSetNewData, AcceptStagedMakesTheStagedValuesCurrent) {
  ComPtr<COrbPIMDataItem> item = MakeItem(Sms(), {u"77", nullptr, u"4098", u"unread", kBody});
  ASSERT_EQ(Stage(*item, 4, u"Inbox", 5, Data({'z'})), S_OK);
  // Takes over the staged values without any SetResult. GetData then shows status 5 (read) and the
  // byte 'z' in place of the loaded "unread" and "hi".
  ASSERT_EQ(Stage(*item, kCommandAcceptStaged, nullptr, 0, NoData()), S_OK);
  Bstr luid, folder;
  DWORD status = 0;
  platform::Variant data;
  ASSERT_EQ(item->GetData(luid.put(), folder.put(), &status, data.put()), S_OK);
  EXPECT_EQ(status, 5u);
  Bytes bytes;
  ASSERT_EQ(platform::ReadByteArrayVariant(*data.get(), bytes), S_OK);
  EXPECT_EQ(bytes, Bytes{'z'});
}

// ---- The folder document

TEST(DataItemFolderDocument, SizeLimits) {
  struct Case {
    const char* name;
    const SyncStoreInfo& store;
    std::u16string leaf;
    Content content;
    HRESULT hr;
  };
  // Each ampersand is written as five characters (&amp;). So 79 of them plus an 'a' make 395 + 1 =
  // 396, the longest name allowed for e-mail, and 80 of them make 400, which is too long.
  const std::u16string amps79(79, u'&');
  // The e-mail folder document has 100 characters around the name, so a name of 396 gives 496 in
  // all and one more is refused. The calendar document carries extra fields, which leaves room for
  // 175. A document supplied by the client is measured by its staged bytes: 995 pass, 996 do not.
  const Case cases[] = {
      {"longest name", Email(), std::u16string(396, u'a'), NoData(), S_OK},
      {"name one too long", Email(), std::u16string(397, u'a'), NoData(),
       ORB_E_FOLDER_NAME_TOO_LONG},
      {"escaping counts", Email(), amps79 + u"a", NoData(), S_OK},
      {"escaping makes it too long", Email(), amps79 + u"&", NoData(),
       ORB_E_FOLDER_NAME_TOO_LONG},
      {"longest calendar name", Calendar(), std::u16string(175, u'c'), NoData(), S_OK},
      {"calendar name one too long", Calendar(), std::u16string(176, u'c'), NoData(),
       ORB_E_FOLDER_NAME_TOO_LONG},
      {"largest staged calendar document", Calendar(), u"Cal", Data(Bytes(995, 'x')), S_OK},
      {"staged calendar document one too large", Calendar(), u"Cal", Data(Bytes(996, 'x')),
       ORB_E_FOLDER_NAME_TOO_LONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<COrbPIMDataItem> item = MakeItem(c.store, {});
    // Staging succeeds even for the rows that are too long. The size is checked when GetChange
    // produces the document, so the error shows up in ReadChange.
    ASSERT_EQ(Stage(*item, 0x10000, c.leaf.c_str(), 0, c.content), S_OK);
    Change change = ReadChange(*item);
    EXPECT_EQ(change.hr, c.hr);
    if (FAILED(c.hr)) {
      EXPECT_EQ(item->GetCommandResult(nullptr, nullptr), c.hr) << "kept as the item's result";
    }
  }
}

TEST(DataItemFolderDocument, CalendarDocuments) {
  // The id "id-9" matters here: it comes back in the document as the value of X-KELTO-UID.
  ComPtr<COrbPIMDataItem> item = MakeItem(Calendar(), {}, u"id-9");
  // Only the last path element becomes the name, with its angle brackets escaped; "Personal" is
  // the existing folder above it.
  ASSERT_EQ(Stage(*item, 0x10000, u"Personal\\Trips <2024>", 0, NoData()), S_OK);
  Change change = ReadChange(*item);
  ASSERT_EQ(change.hr, S_OK);
  EXPECT_EQ(Utf8(change.data),
            "<Folder><name>Trips &lt;2024&gt;</name><created>20100215T092351Z</created><Ext>"
            "<XNam>X-KELTO-UID</XNam><XVal>id-9</XVal></Ext><Ext><XNam>X-KELTO-COLOR</XNam>"
            "<XVal>#00ff00</XVal></Ext><Ext><XNam>X-KELTO-OWNER</XNam><XVal>myself</XVal>"
            "</Ext><Ext><XNam>X-KELTO-SYNCSTATUS</XNam><XVal>1</XVal></Ext></Folder>");

  // A document the client wrote itself goes out as UTF-8.
  item = MakeItem(Calendar(), {});
  // The client's text is staged as UTF-16, so the accented letter goes in as E9 00 and must come
  // out as the UTF-8 pair C3 A9.
  ASSERT_EQ(Stage(*item, 0x10000, u"Cal", 0, Data(Utf16Bytes(u"<Folder>\u00e9</Folder>"))), S_OK);
  change = ReadChange(*item);
  ASSERT_EQ(change.hr, S_OK);
  EXPECT_EQ(Utf8(change.data), "<Folder>\xc3\xa9</Folder>");
}

TEST(DataItemFolderDocument, EmptyLeafIsRefused) {
  ComPtr<COrbPIMDataItem> item = MakeItem(Email(), {});
  // The path ends in two backslashes. A single trailing one is ignored, as the "Inbox\" row above
  // shows, so it takes two to leave an empty last element. Staging accepts the path, and the read
  // refuses it.
  ASSERT_EQ(Stage(*item, 0x10000, u"Work\\\\", 0, NoData()), S_OK);
  EXPECT_EQ(ReadChange(*item).hr, ORB_E_INVALID_ARGUMENT);
}

// ---- Reading the item

TEST(DataItemGetData, GivesWhatEachStoreKeeps) {
  Bstr luid, folder;
  // 99 is no valid status, so it shows whether GetData wrote the argument or left it alone.
  DWORD status = 99;
  platform::Variant data;

  // Loaded with folder LUID 4101 and no folder name, and with the status as the word "sent", which
  // is reported as the number 2.
  ComPtr<COrbPIMDataItem> sms = MakeItem(Sms(), {u"77", nullptr, u"4101", u"sent", kBody});
  ASSERT_EQ(sms->GetData(luid.put(), folder.put(), &status, data.put()), S_OK);
  EXPECT_EQ(luid.str(), u"77");
  EXPECT_EQ(folder.str(), u"Sent") << "the path is found from the folder's LUID";
  EXPECT_EQ(status, 2u);
  Bytes bytes;
  ASSERT_EQ(platform::ReadByteArrayVariant(*data.get(), bytes), S_OK);
  EXPECT_EQ(bytes, kBody);

  // The loaded bytes are 0 and 'm': the first is split off as the status, and only the second is
  // returned as content.
  ComPtr<COrbPIMDataItem> mms = MakeItem(Mms(), {u"88", nullptr, u"4098", nullptr, kUnreadMms});
  status = 99;
  ASSERT_EQ(mms->GetData(luid.put(), folder.put(), &status, data.put()), S_OK);
  EXPECT_EQ(status, 4u) << "a first byte of 0 means unread";
  ASSERT_EQ(platform::ReadByteArrayVariant(*data.get(), bytes), S_OK);
  EXPECT_EQ(bytes, Bytes{'m'}) << "without the status byte";

  ComPtr<COrbPIMDataItem> contact = MakeItem(Contacts(), {u"1"});
  status = 99;
  // A marker to compare with, never a real string. It is held in a plain BSTR so that nothing
  // tries to free it.
  BSTR untouched = reinterpret_cast<BSTR>(1);
  ASSERT_EQ(contact->GetData(luid.put(), &untouched, &status, data.put()), S_OK);
  EXPECT_EQ(untouched, reinterpret_cast<BSTR>(1)) << "no folder in a store without folders";
  EXPECT_EQ(status, 99u) << "no status in a store without one";
  EXPECT_EQ(data.vt(), VT_EMPTY);

  EXPECT_EQ(contact->GetData(nullptr, folder.put(), &status, data.put()), ORB_E_POINTER);
  // The status pointer is required even though this store has no status to write.
  EXPECT_EQ(contact->GetData(luid.put(), folder.put(), nullptr, data.put()), ORB_E_POINTER);
  EXPECT_EQ(contact->GetDataItemID(nullptr), ORB_E_POINTER);
  ASSERT_EQ(contact->GetDataItemID(luid.put()), S_OK);
  EXPECT_EQ(luid.str(), u"item-1");
}

// ---- Results

TEST(DataItemSetResult, UpdatesTheItemByCommandAndOutcome) {
  struct Case {
    const char* name;
    const SyncStoreInfo& store;
    Current current;
    DWORD command;
    const char16_t* folder;
    DWORD status;
    Content content;
    const char16_t* reportedLuid;
    HRESULT outcome;
    HRESULT commandResult;
    std::u16string luidAfter, folderAfter;
    Bytes dataAfter;
    bool stillStaged;
  };
  // The starting point of the SMS rows: LUID 77 in Inbox, unread, with the content "hi". A failed
  // replace must leave exactly this behind.
  const Current sms{u"77", nullptr, u"4098", u"unread", kBody};
  // The outcome and the command result differ in one row: deleting what the phone has already
  // deleted counts as success, since the item is gone either way. For a replace the same outcome
  // remains an error, the old content stays current and the change stays staged. The MMS status
  // change sends only a status byte, so its content 'm' must survive.
  const Case cases[] = {
      {"add", Sms(), {}, 1, u"Drafts", 5, Data({'a'}), u"501", S_OK, S_OK, u"501", u"Drafts",
       {'a'}, false},
      {"replace keeps its LUID", Sms(), sms, 4, nullptr, 5, Data({'r'}), nullptr, S_OK, S_OK,
       u"77", u"Inbox", {'r'}, false},
      {"delete", Sms(), sms, 2, nullptr, 0, NoData(), nullptr, S_OK, S_OK, u"", u"", {}, false},
      {"delete of what the phone already deleted", Sms(), sms, 2, nullptr, 0, NoData(), nullptr,
       ORB_E_DELETED_ON_PHONE, S_OK, u"", u"", {}, false},
      {"replace the phone rejected", Sms(), sms, 4, nullptr, 5, Data({'r'}), nullptr,
       ORB_E_PHONE_REJECTED, ORB_E_PHONE_REJECTED, u"77", u"Inbox", kBody, true},
      {"replace not found on the phone", Sms(), sms, 4, nullptr, 5, Data({'r'}), nullptr,
       ORB_E_DELETED_ON_PHONE, ORB_E_DELETED_ON_PHONE, u"77", u"Inbox", kBody, true},
      {"move", Mms(), {u"88", nullptr, u"4098", nullptr, kReadMms}, 8, u"Drafts", 0, NoData(),
       nullptr, S_OK, S_OK, u"88", u"Drafts", {'m'}, false},
      {"status change keeps the content", Mms(), {u"88", nullptr, u"4098", nullptr, kReadMms},
       4, nullptr, 4, NoData(), nullptr, S_OK, S_OK, u"88", u"Inbox", {'m'}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<COrbPIMDataItem> item = MakeItem(c.store, c.current);
    ASSERT_EQ(Stage(*item, c.command, c.folder, c.status, c.content), S_OK);
    // A null LUID means that the phone reported none. Only the add row passes one, 501, which
    // becomes the item's LUID.
    ASSERT_EQ(item->SetResult(c.reportedLuid, c.outcome), S_OK);

    DWORD executed = 0;
    Bstr resultLuid;
    EXPECT_EQ(item->GetCommandResult(&executed, resultLuid.put()), c.commandResult);
    // Once there is an outcome, good or bad, the command is reported as executed; while the change
    // was pending this was 0.
    EXPECT_EQ(executed, c.command);
    Bstr luid, folder;
    DWORD status = 0;
    platform::Variant data;
    ASSERT_EQ(item->GetData(luid.put(), folder.put(), &status, data.put()), S_OK);
    EXPECT_EQ(luid.str(), c.luidAfter);
    EXPECT_EQ(folder.str(), c.folderAfter);
    Bytes bytes;
    // After a delete no content is left and the variant is empty, so `bytes` stays empty and
    // matches the row's empty array.
    if (data.vt() != VT_EMPTY) {
      ASSERT_EQ(platform::ReadByteArrayVariant(*data.get(), bytes), S_OK);
    }
    EXPECT_EQ(bytes, c.dataAfter);
    // What was done is not sent again with the next synchronisation.
    EXPECT_EQ(ReadChange(*item).hr == S_OK, c.stillStaged);
  }
}

TEST(DataItemSetResult, ResultLuidFallsBackToTheItemsLuid) {
  ComPtr<COrbPIMDataItem> item = MakeItem(Contacts(), {u"12"});
  ASSERT_EQ(Stage(*item, 4, nullptr, 0, Data(kBody)), S_OK);
  // No LUID is reported here, so the result must show the item's own, 12. The pending code is
  // given as the outcome and must come back unchanged.
  ASSERT_EQ(item->SetResult(nullptr, ORB_E_COMMAND_PENDING), S_OK);
  Bstr luid;
  EXPECT_EQ(item->GetCommandResult(nullptr, luid.put()), ORB_E_COMMAND_PENDING)
      << "a change the phone never answered";
  EXPECT_EQ(luid.str(), u"12");
}

TEST(DataItemLifecycle, FreshLoadedAndRefusedItems) {
  ComPtr<COrbPIMDataItem> item = MakeItem(Contacts(), {});
  DWORD executed = 7;
  // Not null at the start, so the null expected below proves that GetCommandResult clears its
  // output even when there is no result to give.
  BSTR luid = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(item->GetCommandResult(&executed, &luid), ORB_E_NO_COMMAND_EXECUTED);
  EXPECT_EQ(executed, 0u);
  EXPECT_EQ(luid, nullptr);
  EXPECT_EQ(ReadChange(*item).hr, ORB_E_INVALID_ARGUMENT) << "nothing staged";
  // The result is no longer "no command executed": the failed read just before has stored its own
  // error in the item. This also shows that both output pointers may be null.
  EXPECT_EQ(item->GetCommandResult(nullptr, nullptr), ORB_E_INVALID_ARGUMENT);

  // A back-end may give a failing start result (an item it did not find).
  EXPECT_EQ(item->LoadItem(u"3", nullptr, nullptr, nullptr, 0, nullptr, ORB_E_ITEM_NOT_ON_PHONE,
                           0),
            S_OK);
  EXPECT_EQ(item->GetCommandResult(nullptr, nullptr), ORB_E_ITEM_NOT_ON_PHONE);

  // An item cannot be loaded without a LUID, whether the LUID is empty or, as in the next call,
  // null.
  EXPECT_EQ(item->LoadItem(u"", nullptr, nullptr, nullptr, 0, nullptr, S_OK, 0),
            ORB_E_INVALID_ARGUMENT);
  EXPECT_EQ(item->LoadItem(nullptr, nullptr, nullptr, nullptr, 0, nullptr, S_OK, 0),
            ORB_E_INVALID_ARGUMENT);
  // A length of 4 with no data pointer is refused, while a length of 0 with a null pointer was
  // accepted above.
  EXPECT_EQ(item->LoadItem(u"3", nullptr, nullptr, nullptr, 4, nullptr, S_OK, 0), ORB_E_POINTER);
  EXPECT_EQ(item->InitItem(nullptr, &Contacts()), ORB_E_POINTER);
  EXPECT_EQ(item->InitItem(u"x", nullptr), ORB_E_POINTER);
}

TEST(DataItemLifecycle, InitItemNamesNumberedFoldersByTheirNumbers) {
  // Works on a copy, because the description from Email() is shared by the other tests and the
  // folders are replaced here.
  SyncStoreInfo info = Email();
  info.folders = {Folder(u"Root", u"", u"", 0), Folder(u"Sub", u"", u"", 0)};
  info.folders[0].word1 = 0;  // the root keeps its empty LUID
  // word1 is the folder's own number and word2 that of its parent. The LUIDs are left empty, so
  // InitItem has to make them from these numbers.
  info.folders[1].word1 = 12;
  info.folders[1].word2 = 0;
  SyncFolderInfo child = Folder(u"Leaf", u"", u"", 0);
  // Leaf is number 13 below number 12, and Sub is number 12 below 0, the root. The item is loaded
  // with folder LUID "13", so its path is built upwards as Sub\Leaf, and the root's name is not
  // part of it.
  child.word1 = 13;
  child.word2 = 12;
  info.folders.push_back(child);
  ComPtr<COrbPIMDataItem> item = MakeItem(info, {u"500", nullptr, u"13", nullptr, {}});
  Bstr luid, folder;
  DWORD status = 0;
  platform::Variant data;
  ASSERT_EQ(item->GetData(luid.put(), folder.put(), &status, data.put()), S_OK);
  EXPECT_EQ(folder.str(), u"Sub\\Leaf");
}

}  // namespace
}  // namespace orbpim
