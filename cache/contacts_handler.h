// MOSAContactsDBHandler: contacts as vCards in contacts_data, plus search rows that readers of
// the database use: string_data (one row per plain and structured field) and number_data (one
// row per phone number), made from the converter's lists (versit_converter.h).
//
// Open initialises the converter (a failure fails the Open); Close gives its reference back
// and returns that result (ORB_E_NOT_READY when this handler holds none, for example when it
// was never opened: it never gives back a reference another handler holds).
//
// InsertItem validates the vCard first (the converter's code is returned and nothing is
// stored when it is rejected), reading it once for its search fields as well
// (VcValidateAndConvert), then works as the blob handlers do; after the row is written the
// search rows are made:
//   - each plain field except subtypes 9, 10 and 19 (media and keys) into string_data;
//   - each structured field into string_data; for subtypes 256 to 258 the text is the parts
//     4, 6, 7, 1, 3, 5, 2 in that order, each followed by ";" once the text is not empty (a
//     structured value of the wrong size gives an empty text);
//   - each phone number into number_data: its subtype as number_type, the number as both
//     number_full and number_modified.
// A failed conversion fails the InsertItem with that code before anything is written; a
// failed insert fails it with its code, what was written stays, and no change-log row is
// written. Replacing a contact deletes its search rows with it.
#pragma once

#include "vcard_blob_handler.h"
#include "versit_converter.h"

namespace orbpim {

class MOSAContactsDBHandler final : public CVCardBlobDBHandler {
 public:
  MOSAContactsDBHandler();

  // Empties contacts_data, string_data, number_data, folder_data and changelog_data_ex.
  HRESULT DeleteAll() override;

  HRESULT InsertItem(LONGLONG uid, ItemRecord* record);
  HRESULT ReadItemRecord(LONGLONG uid, ItemRecord* record) { return ReadBlobRecord(uid, record, {}); }

  // The text a structured value gives in string_data (parts in the order above).
  static std::u16string StructuredText(const VcStructuredValue* value);

 private:
  void BeforeInsert(const ItemRecord& record) override;
  void AfterInsert(LONGLONG uid, const ItemRecord& record) override;
  void DeleteRows(LONGLONG uid) override;

  // The card of the insert under way, read by BeforeInsert, its rows made by AfterInsert.
  VcResult converted_;
};

}  // namespace orbpim
