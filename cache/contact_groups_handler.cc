/*
 * Stores contact groups as vCards and works out from the old and new versions which contacts a
 * write touched. An insert validates the new card, reads the stored one and stops if nothing
 * differs; otherwise it deletes the old row, writes and logs the new one, and then converts the
 * cards to compare their members. It runs the delete with logging off, so a replacement gives one
 * change-log row and leaves the delete list alone. A logged delete takes its members from the card
 * it has just removed. Both append to lists that stay in the handler until the caller empties
 * them.
 */
#include "contact_groups_handler.h"

#include <optional>
#include <set>
#include <string>

#include "schemas.h"
#include "versit_converter.h"
#include "orbpim/raise.h"

namespace orbpim {
namespace {

// A group as the converter reads it.
struct Group {
  // Unset when the converter gives no name, which is distinct from an empty name; the rename test
  // in InsertItem depends on this.
  std::optional<std::u16string> name;
  std::vector<LONGLONG> members;
};

VcInputDescriptor InputOf(const BYTE* data, LONGLONG length) {
  // The descriptor holds a 32-bit length, so a larger one is refused rather than cut: 0x100000005
  // would otherwise pass as 5.
  if (length < 0 || length > 0xFFFFFFFF) Raise(ORB_E_INVALID_ARGUMENT);
  return VcInputDescriptor{sizeof(VcInputDescriptor), 0, static_cast<std::uint32_t>(length), data};
}

// The converter's reading of a group vCard; its failure is raised.
Group Convert(const BYTE* data, LONGLONG length) {
  VcInputDescriptor input = InputOf(data, length);
  VcResult result;
  Check(VcConvertFrom(kVcContentGroup, &input, &result));
  Group g;
  const VcGroupResult& r = result.group();
  // The name and the uids are copied into the Group before the converter's result is reset.
  if (r.name != nullptr) g.name = std::u16string(r.name);
  for (std::uint32_t i = 0; r.members != nullptr && i < r.memberCount; ++i) {
    std::uint64_t uid = 0;
    // The most significant byte comes first: bytes ending in 01 02, with zeros before them, give
    // 258.
    for (std::uint8_t b : r.members[i].uidBigEndian) uid = (uid << 8) | b;
    g.members.push_back(static_cast<LONGLONG>(uid));
  }
  Check(result.Reset());
  return g;
}

// The stamp of 0 lets AddChange fill in the current time when the record is written.
ChangeRecord MemberChange(LONGLONG contactUid) {
  return ChangeRecord{contactUid, 0, kChangeReplaced, kItemKindContact, 0};
}

}  // namespace

MOSAContactGroupsDBHandler::MOSAContactGroupsDBHandler()
    : CVCardBlobDBHandler("contact_group_data", kItemKindContactGroup, Columns::kPlain,
                     schema::kContactGroups) {}

HRESULT MOSAContactGroupsDBHandler::InsertItem(LONGLONG uid, ItemRecord* record) {
  return Guard([&] {
    RequireOpen();
    CheckPointer(record);
    CheckPointer(record->data);
    VcInputDescriptor input = InputOf(record->data, record->dataLength);
    // Checked before the stored row is touched, so a rejected card leaves the old group in place.
    Check(VcValidate(kVcContentGroup, &input));

    // The old card is read before DeleteItem removes it; its bytes are needed again at the end to
    // compare the members.
    DWORD storedLength = 0;
    HeapBlock stored;
    HRESULT read = ReadItemData(uid, &storedLength, &stored, 0);
    if (FAILED(read) && read != ORB_E_NOT_FOUND) Raise(read);
    const bool existed = SUCCEEDED(read);
    if (existed) {
      // Stays true for a record without a stamp, which is then judged by folder and bytes alone. A
      // differing stamp skips that comparison and goes straight to the replacement.
      bool same = true;
      if (record->modifiedTimeStamp != 0)
        Check(CompareTimeStamp(uid, record->modifiedTimeStamp, table(), &same));
      if (same) {
        bool folderSame = false, dataSame = false;
        Check(CompareItem(uid, record->folderUid, table(), record->data, record->dataLength,
                          &folderSame, &dataSame));
        if (folderSame && dataSame) return;
      }
      Check(DeleteItem(uid, false));
    }
    if (record->modifiedTimeStamp == 0) record->modifiedTimeStamp = GetCurrentTimeStamp();
    Write(
        "insert into contact_group_data (uid,folder_uid,binary_data_length,binary_data,"
        "modified_time_stamp) values (?,?,?,?,?)",
        [&](sqlite3_stmt* s) {
          BindInt64(s, 1, uid);
          BindInt64(s, 2, record->folderUid);
          // With no data, parameters 3 and 4 stay unbound, which SQLite stores as NULL.
          if (record->dataLength != 0) {
            BindInt64(s, 3, record->dataLength);
            BindBlob(s, 4, record->data, record->dataLength);
          }
          BindInt64(s, 5, record->modifiedTimeStamp);
        });
    ChangeRecord change{uid, record->folderUid, existed ? kChangeReplaced : kChangeAdded,
                        kItemKindContactGroup, 0};
    Check(AddChange(&change));

    Group now = Convert(record->data, record->dataLength);
    Group before;
    if (existed) {
      // An old version the converter no longer reads counts as a group without members.
      try {
        before = Convert(stored.get(), storedLength);
      } catch (const RaisedCode&) {
      }
    }
    // A new group has no earlier name, so it never counts as renamed.
    const bool renamed = now.name && before.name && *now.name != *before.name;
    // Starts from the new members, then adds those found only in the old version and drops those
    // in both. From old {2, 3} to new {1, 2} this leaves {1, 3}; after a rename 2 stays too,
    // giving {1, 2, 3}.
    std::set<LONGLONG> touched(now.members.begin(), now.members.end());
    for (LONGLONG member : before.members) {
      auto it = touched.find(member);
      if (it == touched.end()) {
        touched.insert(member);
      } else if (!renamed) {
        touched.erase(it);
      }
    }
    for (LONGLONG member : touched) insertMemberChanges_.push_back(MemberChange(member));
  });
}

HRESULT MOSAContactGroupsDBHandler::DeleteItem(LONGLONG uid, bool logChange) {
  return Guard([&] {
    // Looked up while the row still exists, because the logged delete has to name the folder.
    const LONGLONG folder = ItemFolder(uid, table());
    DWORD storedLength = 0;
    HeapBlock stored;
    HRESULT read = ReadItemData(uid, &storedLength, &stored, 0);
    if (FAILED(read) && read != ORB_E_NOT_FOUND) Raise(read);
    if (stored) {
      VcInputDescriptor input = InputOf(stored.get(), storedLength);
      Check(VcValidate(kVcContentGroup, &input));
    }
    DeleteRows(uid);
    // InsertItem relies on this early return: its replacement must add neither a delete row nor
    // delete member changes.
    if (!logChange) return;
    ChangeRecord change{uid, folder, kChangeDeleted, kItemKindContactGroup, 0};
    Check(AddChange(&change));
    if (stored) {
      // The loop binds to a member of the temporary Group, which keeps the whole Group alive until
      // the loop ends.
      for (LONGLONG member : Convert(stored.get(), storedLength).members)
        deleteMemberChanges_.push_back(MemberChange(member));
    }
  });
}

}  // namespace orbpim
