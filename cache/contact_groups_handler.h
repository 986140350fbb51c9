// MOSAContactGroupsDBHandler: contact groups as group vCards in contact_group_data. Besides its
// own rows it works out which contacts' membership a change touched, for the common layer to
// write into the contacts database's change log (as replaces of those contacts).
//
// Open and Close take and give back a converter reference as the contacts handler does.
//
// InsertItem(uid, record): ORB_E_NOT_READY, ORB_E_POINTER as for the blob handlers; the
// converter's code for a group vCard it rejects (nothing stored). An unchanged group (same
// stamp, or no stamp, and the same folder and bytes) writes nothing. Otherwise the row is
// replaced, a change (4 replaced / 1 added, item 10) is logged, and InsertMemberChanges()
// gets one ChangeRecord {member uid, folder 0, operation 4, item 3 (contact), stamp 0} for
// every contact whose membership changed: members of only one of the two versions, and,
// when the group's name changed, every member of either.
//
// DeleteItem(uid, log): ORB_E_NOT_FOUND when there is no row; a stored group vCard the
// converter rejects is not deleted (its code is returned). With `log`, a delete (2, item 10)
// is logged and DeleteMemberChanges() gets a record as above for every member of the group.
//
// The member change lists are emptied only by the caller.
#pragma once

#include "vcard_blob_handler.h"

namespace orbpim {

class MOSAContactGroupsDBHandler final : public CVCardBlobDBHandler {
 public:
  MOSAContactGroupsDBHandler();

  HRESULT DeleteItem(LONGLONG uid, bool logChange) override;

  HRESULT InsertItem(LONGLONG uid, ItemRecord* record);
  HRESULT ReadItemRecord(LONGLONG uid, ItemRecord* record) { return ReadBlobRecord(uid, record, {}); }

  std::vector<ChangeRecord>& InsertMemberChanges() { return insertMemberChanges_; }
  std::vector<ChangeRecord>& DeleteMemberChanges() { return deleteMemberChanges_; }

 private:
  std::vector<ChangeRecord> insertMemberChanges_;
  std::vector<ChangeRecord> deleteMemberChanges_;
};

}  // namespace orbpim
