#include "contacts_handler.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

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

HRESULT MOSAContactsDBHandler::InsertItem(LONGLONG uid, ItemRecord* record) {
  HRESULT hr = InsertBlob(uid, record, {});
  converted_.Reset();  // after a failure between the two hooks
  return hr;
}

void MOSAContactsDBHandler::BeforeInsert(const ItemRecord& record) {
  // Validating and converting in one reading of the card: a card that is refused is refused
  // here, before the old row goes, and the search rows come from the same reading.
  VcInputDescriptor input = InputOf(record);
  Check(VcValidateAndConvert(kVcContentContact, &input, &converted_));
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

namespace {

// One search row of string_data or number_data: its type and subtype, and its text (null:
// NULL).
struct SearchRow {
  std::uint32_t type;
  std::uint32_t subtype;
  std::u16string_view text;
  bool hasText;
};

// The rows of one contact go into a table with one statement per kMaxRowsPerInsert rows:
// each statement run costs about as much again as the row it writes.
constexpr std::size_t kMaxRowsPerInsert = 16;

// "INSERT INTO <table> (<columns>) VALUES (?,?,?,?)" with `rows` groups of parameters.
std::string MultiRowInsert(std::string_view head, std::size_t rows) {
  std::string sql(head);
  for (std::size_t i = 0; i < rows; ++i) sql += i == 0 ? "(?,?,?,?)" : ",(?,?,?,?)";
  return sql;
}

const std::string& InsertText(bool numbers, std::size_t rows) {
  static const auto kTexts = [] {
    std::array<std::array<std::string, kMaxRowsPerInsert + 1>, 2> texts;
    for (std::size_t k = 1; k <= kMaxRowsPerInsert; ++k) {
      texts[0][k] = MultiRowInsert(
          "INSERT INTO string_data (uid, field_type, field_subtype, text_data) VALUES ", k);
      texts[1][k] = MultiRowInsert(
          "INSERT INTO number_data (uid, number_type, number_full, number_modified ) VALUES ", k);
    }
    return texts;
  }();
  return kTexts[numbers ? 1 : 0][rows];
}

}  // namespace

void MOSAContactsDBHandler::AfterInsert(LONGLONG uid, const ItemRecord& /*record*/) {
  const VcContactResult& lists = converted_.contact();
  std::vector<SearchRow> strings, numbers;
  std::vector<std::u16string> structuredTexts;  // kept until the rows are written
  structuredTexts.reserve(lists.structured != nullptr ? lists.structuredCount : 0);
  auto text = [](const void* value) {
    const auto* t = static_cast<const char16_t*>(value);
    return t != nullptr ? std::u16string_view(t) : std::u16string_view();
  };
  for (std::uint8_t i = 0; lists.plain != nullptr && i < lists.plainCount; ++i) {
    const VcListEntry& e = lists.plain[i];
    if (IndexedPlainField(e.fieldSubtype))
      strings.push_back({e.fieldType, e.fieldSubtype, text(e.value), e.value != nullptr});
  }
  for (std::uint8_t i = 0; lists.structured != nullptr && i < lists.structuredCount; ++i) {
    const VcListEntry& e = lists.structured[i];
    if (IsStructured(e.fieldSubtype)) {
      structuredTexts.push_back(StructuredText(static_cast<const VcStructuredValue*>(e.value)));
      strings.push_back({e.fieldType, e.fieldSubtype, structuredTexts.back(), true});
    } else {
      strings.push_back({e.fieldType, e.fieldSubtype, text(e.value), e.value != nullptr});
    }
  }
  for (std::uint8_t i = 0; lists.phones != nullptr && i < lists.phoneCount; ++i) {
    const VcListEntry& e = lists.phones[i];
    numbers.push_back({e.fieldType, e.fieldSubtype, text(e.value), e.value != nullptr});
  }
  auto write = [&](const std::vector<SearchRow>& rows, bool isNumber) {
    for (std::size_t from = 0; from < rows.size(); from += kMaxRowsPerInsert) {
      const std::size_t count = std::min(kMaxRowsPerInsert, rows.size() - from);
      Write(InsertText(isNumber, count), [&](sqlite3_stmt* s) {
        for (std::size_t k = 0; k < count; ++k) {
          const SearchRow& row = rows[from + k];
          const int base = static_cast<int>(k * 4);
          BindInt64(s, base + 1, uid);
          if (isNumber) {
            // number_type is the subtype; the number goes into both number columns.
            BindInt64(s, base + 2, row.subtype);
            if (row.hasText) {
              BindText(s, base + 3, row.text);
              BindText(s, base + 4, row.text);
            }
          } else {
            BindInt64(s, base + 2, row.type);
            BindInt64(s, base + 3, row.subtype);
            if (row.hasText) BindText(s, base + 4, row.text);
          }
        }
      });
    }
  };
  write(strings, false);
  write(numbers, true);
  Check(converted_.Reset());
}

}  // namespace orbpim
