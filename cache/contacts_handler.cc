#include "contacts_handler.h"

#include "schemas.h"
#include "orbpim/raise.h"

namespace orbpim {
namespace {

bool IndexedPlainField(std::uint32_t subtype) {
  return subtype != kVcPhoto && subtype != kVcLogo && subtype != kVcSoundOrKey;
}

bool IsStructured(std::uint32_t subtype) { return subtype >= kVcName && subtype <= kVcOrganization; }

VcInputDescriptor InputOf(const ItemRecord& record) {
  if (record.dataLength < 0 || record.dataLength > 0xFFFFFFFF) Raise(ORB_E_INVALID_ARGUMENT);
  return VcInputDescriptor{sizeof(VcInputDescriptor), 0, static_cast<std::uint32_t>(record.dataLength),
                           record.data};
}

}  // namespace

MOSAContactsDBHandler::MOSAContactsDBHandler()
    : CVCardBlobDBHandler("contacts_data", kItemKindContact, Columns::kPlain, schema::kContacts) {}

HRESULT MOSAContactsDBHandler::DeleteAll() {
  return Guard([&] {
    RequireOpen();
    auto none = [](sqlite3_stmt*) {};
    Write("DELETE FROM contacts_data", none);
    Write("DELETE FROM string_data", none);
    Write("DELETE FROM number_data", none);
    Write("DELETE FROM folder_data", none);
    Write("DELETE FROM changelog_data_ex", none);
  });
}

void MOSAContactsDBHandler::DeleteRows(LONGLONG uid) {
  auto bind = [&](sqlite3_stmt* s) { BindInt64(s, 1, uid); };
  Write("delete from contacts_data where uid=?", bind);
  Write("delete from number_data where uid=?", bind);
  Write("delete from string_data where uid=?", bind);
}

void MOSAContactsDBHandler::BeforeInsert(const ItemRecord& record) {
  VcInputDescriptor input = InputOf(record);
  Check(VcValidate(kVcContentContact, &input));
}

std::u16string MOSAContactsDBHandler::StructuredText(const VcStructuredValue* value) {
  std::u16string text;
  if (value == nullptr || value->size != sizeof(VcStructuredValue)) return text;
  static constexpr int kOrder[] = {3, 5, 6, 0, 2, 4, 1};
  for (int part : kOrder) {
    if (const char16_t* p = value->parts[part]) text += p;
    if (!text.empty()) text += u';';
  }
  return text;
}

void MOSAContactsDBHandler::AfterInsert(LONGLONG uid, const ItemRecord& record) {
  VcInputDescriptor input = InputOf(record);
  VcResult result;
  Check(VcConvertFrom(kVcContentContact, &input, &result));
  const VcContactResult& lists = result.contact();
  auto addString = [&](const VcListEntry& e, const char16_t* text) {
    Write("INSERT INTO string_data (uid, field_type, field_subtype, text_data) VALUES (?,?,?,?) ",
          [&](sqlite3_stmt* s) {
            BindInt64(s, 1, uid);
            BindInt64(s, 2, e.fieldType);
            BindInt64(s, 3, e.fieldSubtype);
            if (text != nullptr) BindText(s, 4, std::u16string_view(text));
          });
  };
  for (std::uint8_t i = 0; lists.plain != nullptr && i < lists.plainCount; ++i) {
    const VcListEntry& e = lists.plain[i];
    if (IndexedPlainField(e.fieldSubtype)) addString(e, static_cast<const char16_t*>(e.value));
  }
  for (std::uint8_t i = 0; lists.structured != nullptr && i < lists.structuredCount; ++i) {
    const VcListEntry& e = lists.structured[i];
    if (IsStructured(e.fieldSubtype)) {
      std::u16string text = StructuredText(static_cast<const VcStructuredValue*>(e.value));
      addString(e, text.c_str());
    } else {
      addString(e, static_cast<const char16_t*>(e.value));
    }
  }
  for (std::uint8_t i = 0; lists.phones != nullptr && i < lists.phoneCount; ++i) {
    const VcListEntry& e = lists.phones[i];
    const auto* number = static_cast<const char16_t*>(e.value);
    Write("INSERT INTO number_data (uid, number_type, number_full, number_modified ) VALUES (?,?,?,?) ",
          [&](sqlite3_stmt* s) {
            BindInt64(s, 1, uid);
            BindInt64(s, 2, e.fieldSubtype);
            if (number != nullptr) {
              BindText(s, 3, std::u16string_view(number));
              BindText(s, 4, std::u16string_view(number));
            }
          });
  }
  Check(result.Reset());
}

}  // namespace orbpim
