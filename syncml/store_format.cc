/*
 * Translates a store's format description between a little-endian binary layout, the StoreFormat
 * structure and an XML device information document. Incoming bytes pass through DecodeStoreFormat,
 * built on FormatReader, and then RenderStoreFormatDocument, built on DocumentWriter;
 * StoreFormatDocument runs both in turn. EncodeStoreFormat writes the same layout from a structure
 * and supplies the bytes of the built-in formats. Reader and encoder mirror each other field by
 * field, so a layout change has to be made in both. The calls that take bytes report through
 * Guard, while the encoder raises to its caller.
 */
#include "syncml/store_format.h"

#include <new>
#include <string_view>

#include "orbpim/raise.h"
#include "orbpim/result_codes.h"
#include "orbpim/xml_text.h"
#include "platform/coding.h"

namespace orbpim {
namespace {

using platform::coding::Reader;
using platform::coding::Writer;

// ---- Reading ------------------------------------------------------------------------------

// Reads the layout's fields; the first that does not fit, or a list that is too long, fails
// the reader, and every later read then fails too.
class FormatReader {
 public:
  explicit FormatReader(std::span<const BYTE> bytes) : in_(bytes) {}

  bool ok() const { return in_.ok(); }

  void Skip(std::size_t count) { in_.Skip(count); }

  // A failed read also gives 0, so the value means nothing until ok() has been asked.
  std::uint16_t U16() {
    std::uint16_t v = 0;
    in_.LE16(&v);
    return v;
  }

  // A text is a 32-bit length, one skipped byte, then the characters: "TZ" is 02 00 00 00, the
  // skipped byte, 54 5A. The string is a copy, made only after the reader has accepted the length,
  // so a decoded format does not depend on the input buffer.
  std::string Text() {
    std::uint32_t count = 0;
    std::span<const BYTE> bytes;
    if (!in_.LE32(&count) || !in_.Skip(1) || !in_.Bytes(count, &bytes)) return {};
    return std::string(bytes.begin(), bytes.end());
  }

  // A list count; 0 after a failure, so loops over it do nothing.
  std::size_t Count() {
    const std::uint16_t count = U16();
    // Failing the reader makes an over-long list spoil the whole decode; returning 0 alone would
    // pass it off as an empty list.
    if (count > kStoreFormatMaxListEntries) in_.Fail();
    return in_.ok() ? count : 0;
  }

  std::vector<std::string> Values() {
    std::vector<std::string> values;
    const std::size_t count = Count();
    // Testing ok() on each round stops at the first text that fails, so truncated input does not
    // fill the list with empty strings up to its count.
    for (std::size_t i = 0; i < count && ok(); ++i) values.push_back(Text());
    return values;
  }

 private:
  Reader in_;
};

StoreFormatParameter ReadParameter(FormatReader& in) {
  StoreFormatParameter p;
  in.Skip(1);
  p.displayName = in.Text();
  p.name = in.Text();
  p.dataType = in.Text();
  p.values = in.Values();
  return p;
}

StoreFormatProperty ReadProperty(FormatReader& in) {
  StoreFormatProperty p;
  in.Skip(1);
  p.maxSize = in.U16();
  p.maxOccurrence = in.U16();
  // These are the four bytes EncodeStoreFormat writes as LE32(0) after the two limits.
  in.Skip(4);
  p.displayName = in.Text();
  p.name = in.Text();
  p.dataType = in.Text();
  p.values = in.Values();
  const std::size_t count = in.Count();
  for (std::size_t i = 0; i < count && in.ok(); ++i) p.parameters.push_back(ReadParameter(in));
  return p;
}

StoreFormatContent ReadContent(FormatReader& in) {
  StoreFormatContent c;
  in.Skip(1);
  c.mimeType = in.Text();
  c.version = in.Text();
  const std::size_t count = in.Count();
  for (std::size_t i = 0; i < count && in.ok(); ++i) c.properties.push_back(ReadProperty(in));
  // The encoder closes each content with a zero byte. Without this skip the next content would be
  // read one byte too early.
  in.Skip(1);
  return c;
}

// ---- Rendering ----------------------------------------------------------------------------

// A phone text as element content: up to its first zero byte, markup escaped.
std::string_view UpToZero(std::string_view text) { return text.substr(0, text.find('\0')); }

// Builds the document in one string. Line appends its argument unescaped and is meant for fixed
// markup; text from a phone has to go through Element, which cuts it at the first zero byte and
// escapes it.
class DocumentWriter {
 public:
  void Line(std::string_view element) {
    out_.append(element);
    out_.append("\r\n");
  }

  void Element(std::string_view name, std::string_view content) {
    out_.append("<").append(name).append(">");
    AppendXmlEscaped(&out_, UpToZero(content));
    out_.append("</").append(name).append(">\r\n");
  }

  void ElementUnlessEmpty(std::string_view name, std::string_view content) {
    if (!UpToZero(content).empty()) Element(name, content);
  }

  // Zero leaves the element out: a built-in calendar property with limits 256 and 0 gets MaxSize
  // but no MaxOccur.
  void Number(std::string_view name, std::uint16_t value) {
    if (value != 0) Element(name, std::to_string(value));
  }

  // Unlike the other optional texts, a missing type still leaves an empty element behind.
  void DataType(std::string_view type) {
    if (UpToZero(type).empty())
      Line("<DataType />");
    else
      Element("DataType", type);
  }

  void Values(const std::vector<std::string>& values) {
    for (const std::string& v : values) ElementUnlessEmpty("ValEnum", v);
  }

  // Moves the text out, so this has to be the last call on the writer.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

void RenderProperty(DocumentWriter& doc, const StoreFormatProperty& p) {
  doc.Line("<Property>");
  doc.ElementUnlessEmpty("PropName", p.name);
  doc.DataType(p.dataType);
  doc.Number("MaxSize", p.maxSize);
  doc.Number("MaxOccur", p.maxOccurrence);
  doc.Values(p.values);
  doc.ElementUnlessEmpty("DisplayName", p.displayName);
  // One PropParam element encloses all parameters, so only the ParamName that comes first shows
  // where each begins. The built-in ATTENDEE gives TYPE, an empty DataType, six ValEnum elements
  // and the display name "Type".
  if (!p.parameters.empty()) {
    doc.Line("<PropParam>");
    for (const StoreFormatParameter& param : p.parameters) {
      doc.ElementUnlessEmpty("ParamName", param.name);
      doc.DataType(param.dataType);
      doc.Values(param.values);
      doc.ElementUnlessEmpty("DisplayName", param.displayName);
    }
    doc.Line("</PropParam>");
  }
  doc.Line("</Property>");
}

// ---- Writing ------------------------------------------------------------------------------

void PutText(Writer& out, std::string_view text, bool displayName) {
  if (text.size() > 0xFFFFFFFFu) Raise(ORB_E_INVALID_ARGUMENT);
  const auto n = static_cast<std::uint32_t>(text.size());
  // The byte keeps the low eight bits of 4n or 4n + 2: the display name "Contacts" (8) gives 32,
  // "text/x-vcalendar" (16) gives 66, and a display name of 64 characters wraps to 0. FormatReader
  // skips it, so decoding our own output does not check it.
  out.LE32(n).U8(static_cast<std::uint8_t>(displayName ? 4 * n : 4 * n + 2));
  out.Bytes({reinterpret_cast<const BYTE*>(text.data()), text.size()});
}

void PutCount(Writer& out, std::size_t count) {
  // The same limit as in FormatReader::Count, so a list written here is not refused for its length
  // when read back.
  if (count > kStoreFormatMaxListEntries) Raise(ORB_E_INVALID_ARGUMENT);
  out.LE16(static_cast<std::uint16_t>(count));
}

void PutValues(Writer& out, const std::vector<std::string>& values) {
  PutCount(out, values.size());
  for (const std::string& v : values) PutText(out, v, false);
}

// The built-in formats, in the order the phones expect their properties.
StoreFormat ContactsFormat() {
  // There are no properties, so the rendered CTCap holds only the type and version.
  return {"Contacts", {{"text/x-vcard", "2.1", {}}}};
}

StoreFormat CalendarFormat() {
  struct Row {
    const char* displayName;
    const char* name;
    std::vector<std::string> values;
    std::vector<StoreFormatParameter> parameters;
  };
  // A row is display name, name, permitted values and parameters. The order of the rows is the
  // order in which the properties are written.
  const Row rows[] = {
      {"Begin", "BEGIN", {"VCALENDAR", "VEVENT", "VTODO"}, {}},
      {"End", "END", {"VCALENDAR", "VEVENT", "VTODO"}, {}},
      {"Version", "VERSION", {"1.0"}, {}},
      {"Uid", "UID", {}, {}},
      {"Summary", "SUMMARY", {}, {}},
      {"Description", "DESCRIPTION", {}, {}},
      {"Dstart", "DTSTART", {}, {}},
      {"Dtend", "DTEND", {}, {}},
      {"Aalarm", "AALARM", {}, {{"Alarm type", "TYPE", "", {}}}},
      {"Class", "CLASS", {"PUBLIC", "PRIVATE", "CONFIDENTIAL"}, {}},
      {"Location", "LOCATION", {}, {}},
      {"Last Modified", "LAST-MODIFIED", {}, {}},
      {"Priority", "PRIORITY", {}, {}},
      {"Status", "STATUS", {}, {}},
      {"Rrule", "RRULE", {}, {}},
      {"Completed", "COMPLETED", {}, {}},
      {"Dcreated", "DCREATED", {}, {}},
      {"Due", "DUE", {}, {}},
      {"ExDate", "EXDATE", {}, {}},
      {"Categories", "CATEGORIES", {}, {}},
      {"Sequence", "SEQUENCE", {}, {}},
      {"TZ", "TZ", {}, {}},
      {"Daylight", "DAYLIGHT", {}, {}},
      {"RDate", "RDATE", {}, {}},
      {"Attendee",
       "ATTENDEE",
       {},
       {{"Type", "TYPE", "", {"ROLE", "STATUS", "X-CN", "X-ROLE", "X-SENTBY", "X-STATUS"}}}},
      {"Recurrence", "X-RECURRENCE-ID", {}, {}},
      {"Method", "X-METHOD", {}, {}},
      {"Local UID", "X-HANDSET-LUID", {}, {}},
      {"Time stamp", "X-HANDSET-DTSTAMP", {}, {}},
      {"X-Hand Agenda Entry Type", "X-HANDAGENDAENTRYTYPE", {}, {}},
  };
  StoreFormatContent content{"text/x-vcalendar", "1.0", {}};
  // The initialiser below is positional: each property gets maximum size 256, maximum occurrence 0
  // and an empty data type. Reordering the fields of StoreFormatProperty would break it.
  for (const Row& row : rows)
    content.properties.push_back(
        {256, 0, row.displayName, row.name, "", row.values, row.parameters});
  return {"Calendar", {content}};
}

}  // namespace

HRESULT StoreFormatOfAnswer(std::span<const BYTE> answer, std::span<const BYTE>* format) noexcept {
  return Guard([&] {
    CheckPointer(format);
    Reader in(answer);
    std::uint32_t result = 0;
    // The answer starts with a 32-bit result that must be 0, and four zero bytes alone are refused
    // because no format follows. The span handed out points into `answer` and lives no longer than
    // that buffer.
    if (!in.LE32(&result) || result != 0 || in.remaining() == 0) Raise(ORB_E_UNEXPECTED);
    *format = in.rest();
  });
}

HRESULT DecodeStoreFormat(std::span<const BYTE> bytes, StoreFormat* format) noexcept {
  return Guard([&] {
    CheckPointer(format);
    FormatReader in(bytes);
    StoreFormat decoded;
    in.Skip(1);
    decoded.displayName = in.Text();
    // Ten bytes, matching the LE32 and three LE16 values the encoder puts after the display name.
    in.Skip(4 + 3 * 2);
    const std::size_t count = in.Count();
    for (std::size_t i = 0; i < count && in.ok(); ++i)
      decoded.formats.push_back(ReadContent(in));
    // One test after the loops is enough because a reader failure lasts. The caller's format is
    // assigned only after it, so a failed decode leaves that unchanged.
    if (!in.ok()) Raise(ORB_E_UNEXPECTED);
    *format = std::move(decoded);
  });
}

std::string RenderStoreFormatDocument(const StoreFormat& format) {
  // An empty result means either no contents or, at the end, a document over the size limit;
  // StoreFormatDocument tells the two apart.
  if (format.formats.empty()) return {};
  DocumentWriter doc;
  doc.Line("<DevInf>");
  doc.Element("VerDTD", "1.2");
  doc.Line("<DataStore>");
  doc.Element("DisplayName", format.displayName);
  doc.Element("SourceRef", "Unknown");
  doc.Element("MaxGUIDSize", "8");
  // The first content is named as preferred for both receiving and sending, so the order of
  // `formats` matters.
  const StoreFormatContent& first = format.formats.front();
  for (std::string_view pref : {"Rx-Pref", "Tx-Pref"}) {
    doc.Line("<" + std::string(pref) + ">");
    doc.Element("CTType", first.mimeType);
    doc.Element("VerCT", first.version);
    doc.Line("</" + std::string(pref) + ">");
  }
  for (const StoreFormatContent& content : format.formats) {
    doc.Line("<CTCap>");
    doc.Element("CTType", content.mimeType);
    doc.Element("VerCT", content.version);
    for (const StoreFormatProperty& p : content.properties) RenderProperty(doc, p);
    doc.Line("</CTCap>");
  }
  doc.Line("</DataStore>");
  doc.Line("</DevInf>");
  std::string document = doc.Take();
  // The size is taken after escaping and includes the markup and line ends.
  if (document.size() > kStoreFormatDocumentMaxBytes) return {};
  return document;
}

HRESULT StoreFormatDocument(std::span<const BYTE> bytes, std::string* document) noexcept {
  return Guard([&]() -> HRESULT {
    CheckPointer(document);
    StoreFormat format;
    Check(DecodeStoreFormat(bytes, &format));
    // S_FALSE leaves *document untouched. With this case gone, an empty rendering below can only
    // mean that the document was too large.
    if (format.formats.empty()) return S_FALSE;
    std::string rendered = RenderStoreFormatDocument(format);
    if (rendered.empty()) Raise(ORB_E_UNEXPECTED);
    *document = std::move(rendered);
    return S_OK;
  });
}

std::vector<BYTE> EncodeStoreFormat(const StoreFormat& format) {
  std::vector<BYTE> bytes;
  Writer out(&bytes);
  out.U8(1);
  PutText(out, format.displayName, true);
  out.LE32(0).LE16(0).LE16(0).LE16(63);
  PutCount(out, format.formats.size());
  for (const StoreFormatContent& content : format.formats) {
    out.U8(1);
    PutText(out, content.mimeType, false);
    PutText(out, content.version, false);
    PutCount(out, content.properties.size());
    for (const StoreFormatProperty& p : content.properties) {
      out.U8(1).LE16(p.maxSize).LE16(p.maxOccurrence).LE32(0);
      PutText(out, p.displayName, true);
      PutText(out, p.name, false);
      PutText(out, p.dataType, false);
      PutValues(out, p.values);
      PutCount(out, p.parameters.size());
      for (const StoreFormatParameter& param : p.parameters) {
        out.U8(1);
        PutText(out, param.displayName, true);
        PutText(out, param.name, false);
        PutText(out, param.dataType, false);
        PutValues(out, param.values);
      }
    }
    out.U8(0);
  }
  // The decoder stops before these eight bytes and does not require its input to be used up.
  out.LE64(0);
  return bytes;
}

std::span<const BYTE> BuiltInContactsStoreFormat() {
  // Static because the returned span refers to the vector; a local one would leave it dangling.
  // Encoding happens once, on the first call, and the language makes concurrent first callers wait
  // for it.
  static const std::vector<BYTE> bytes = EncodeStoreFormat(ContactsFormat());
  return bytes;
}

std::span<const BYTE> BuiltInCalendarStoreFormat() {
  // Keeping the encoded bytes also avoids building the whole property table again on every call.
  static const std::vector<BYTE> bytes = EncodeStoreFormat(CalendarFormat());
  return bytes;
}

}  // namespace orbpim
