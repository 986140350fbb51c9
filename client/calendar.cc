/*
 * Converts calendar entries in both directions by way of libical's component tree. Towards
 * iCalendar, vCalendar lines become libical properties under one calendar, which is printed once
 * at the end. The other way, libical parses the whole text first, and the tree is then walked to
 * print a small vCalendar per event or to-do. The top component owns the tree under it, so freeing
 * it through Component frees the entries too.
 */
#include "calendar.h"

#include <libical/ical.h>

#include <cctype>
#include <memory>
#include <optional>

#include "versit.h"

namespace orbclient {
namespace {

struct ComponentFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Component = std::unique_ptr<icalcomponent, ComponentFree>;

std::string TakeBuffer(char* buffer) {
  // The _r calls of libical hand over a buffer the caller must free; copying it first lets the
  // rest of the code use a plain string. A null buffer gives an empty string.
  if (buffer == nullptr) return {};
  std::string out(buffer);
  icalmemory_free_buffer(buffer);
  return out;
}

// A time of the phone's text; nullopt when it is none.
std::optional<icaltimetype> TimeOf(const std::string& value) {
  // Eight characters is a bare date and sixteen a full UTC time: eight digits, T, six digits, Z.
  // Other lengths or characters never reach the parser, which reports failure as a null time.
  if (value.size() < 8 || value.size() > 16) return std::nullopt;
  for (char c : value)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == 'T' || c == 'Z')) return std::nullopt;
  icaltimetype t = icaltime_from_string(value.c_str());
  if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) return std::nullopt;
  return t;
}

// Null means the line is dropped: the name has no counterpart here or the value cannot be read. A
// property that is returned belongs to the caller until it is added to a component.
icalproperty* PropertyFor(const std::string& name, const std::string& value) {
  if (name == "SUMMARY") return icalproperty_new_summary(value.c_str());
  if (name == "DESCRIPTION") return icalproperty_new_description(value.c_str());
  if (name == "LOCATION") return icalproperty_new_location(value.c_str());
  if (name == "CATEGORIES") return icalproperty_new_categories(value.c_str());
  if (name == "UID") return icalproperty_new_uid(value.c_str());
  if (name == "PRIORITY") {
    // At most two digits keeps std::stoi from throwing: "5" gives 5, while "", "-1" and "100" give
    // null.
    if (value.empty() || value.size() > 2 || value.find_first_not_of("0123456789") != std::string::npos)
      return nullptr;
    return icalproperty_new_priority(std::stoi(value));
  }
  auto time = (name == "DTSTART" || name == "DTEND" || name == "DUE" || name == "COMPLETED")
                  ? TimeOf(value)
                  : std::nullopt;
  if (!time) return nullptr;
  if (name == "DTSTART") return icalproperty_new_dtstart(*time);
  if (name == "DTEND") return icalproperty_new_dtend(*time);
  if (name == "DUE") return icalproperty_new_due(*time);
  return icalproperty_new_completed(*time);
}

// The phone's form of a time: UTC ("...Z") or floating, as vCalendar 1.0 knows them.
std::string VCalTime(icaltimetype t) {
  // A time without a zone is floating and a date has no hour, so both stay as they are; 14:00 in a
  // zone two hours ahead of UTC becomes 12:00Z.
  if (!icaltime_is_utc(t) && t.zone != nullptr && !icaltime_is_date(t))
    t = icaltime_convert_to_zone(t, icaltimezone_get_utc_timezone());
  return TakeBuffer(icaltime_as_ical_string_r(t));
}

void AddLine(std::string* out, const std::string& name, const char* text) {
  if (text == nullptr) return;
  const std::string value(text);
  std::string param;
  const std::string encoded = EncodeValue(value, &param);
  *out += name + (param.empty() ? "" : ";" + param) + ":" + encoded + "\r\n";
}

}  // namespace

std::string VCalendarsToICalendar(const std::vector<std::string>& vcalendars) {
  // This is a global setting of libical; with it off, a malformed value makes a call fail instead
  // of ending the process.
  icalerror_set_errors_are_fatal(0);
  Component calendar(icalcomponent_new_vcalendar());
  icalcomponent_add_property(calendar.get(), icalproperty_new_version("2.0"));
  icalcomponent_add_property(calendar.get(), icalproperty_new_prodid("-//OrbPIMAccess//orbpim//EN"));
  for (const std::string& text : vcalendars) {
    // Depth 1 is the calendar, 2 the event or to-do, 3 and more what is nested in it. Only
    // properties at depth 2 are taken, so an alarm's own description does not land in the event.
    // Starting at 0 for each text keeps an object cut short from shifting the next.
    int depth = 0;
    icalcomponent* entry = nullptr;  // owned by `calendar` once added
    for (const VersitLine& line : ReadVersitLines(text)) {
      if (line.name == "BEGIN") {
        ++depth;
        const std::string kind = DecodedValue(line);
        if (depth == 2 && (kind == "VEVENT" || kind == "VTODO")) {
          entry = kind == "VEVENT" ? icalcomponent_new_vevent() : icalcomponent_new_vtodo();
          icalcomponent_add_component(calendar.get(), entry);
        }
      } else if (line.name == "END") {
        if (depth == 2) entry = nullptr;
        depth = depth > 0 ? depth - 1 : 0;
      } else if (entry != nullptr && depth == 2) {
        if (icalproperty* p = PropertyFor(line.name, DecodedValue(line)))
          icalcomponent_add_property(entry, p);
      }
    }
  }
  return TakeBuffer(icalcomponent_as_ical_string_r(calendar.get()));
}

bool ICalendarToVCalendars(std::string_view ics, std::vector<std::string>* out, std::string* why) {
  out->clear();
  icalerror_set_errors_are_fatal(0);
  // The parser gets a C string, so it would silently see only the part before the first NUL.
  if (ics.find('\0') != std::string_view::npos) {
    *why = "it is not text";
    return false;
  }
  const std::string text(ics);
  Component root(icalparser_parse_string(text.c_str()));
  if (!root || icalcomponent_isa(root.get()) != ICAL_VCALENDAR_COMPONENT) {
    *why = "it is not an iCalendar file";
    return false;
  }
  // libical parses on past bad lines and marks them in the tree, so having a root does not prove
  // the whole text was understood.
  if (icalcomponent_count_errors(root.get()) > 0) {
    *why = "libical finds it damaged";
    return false;
  }
  // libical keeps the position of this walk inside the component itself, so the body must not
  // start another walk over root's children.
  for (icalcomponent* c = icalcomponent_get_first_component(root.get(), ICAL_ANY_COMPONENT);
       c != nullptr; c = icalcomponent_get_next_component(root.get(), ICAL_ANY_COMPONENT)) {
    const icalcomponent_kind kind = icalcomponent_isa(c);
    if (kind != ICAL_VEVENT_COMPONENT && kind != ICAL_VTODO_COMPONENT) continue;
    const char* word = kind == ICAL_VEVENT_COMPONENT ? "VEVENT" : "VTODO";
    std::string v = std::string("BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:") + word + "\r\n";
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ANY_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(c, ICAL_ANY_PROPERTY)) {
      switch (icalproperty_isa(p)) {
        case ICAL_UID_PROPERTY: AddLine(&v, "UID", icalproperty_get_uid(p)); break;
        case ICAL_SUMMARY_PROPERTY: AddLine(&v, "SUMMARY", icalproperty_get_summary(p)); break;
        case ICAL_DESCRIPTION_PROPERTY:
          AddLine(&v, "DESCRIPTION", icalproperty_get_description(p));
          break;
        case ICAL_LOCATION_PROPERTY: AddLine(&v, "LOCATION", icalproperty_get_location(p)); break;
        case ICAL_CATEGORIES_PROPERTY:
          AddLine(&v, "CATEGORIES", icalproperty_get_categories(p));
          break;
        case ICAL_PRIORITY_PROPERTY:
          AddLine(&v, "PRIORITY", std::to_string(icalproperty_get_priority(p)).c_str());
          break;
        case ICAL_DTSTART_PROPERTY: AddLine(&v, "DTSTART", VCalTime(icalproperty_get_dtstart(p)).c_str()); break;
        case ICAL_DTEND_PROPERTY: AddLine(&v, "DTEND", VCalTime(icalproperty_get_dtend(p)).c_str()); break;
        case ICAL_DUE_PROPERTY: AddLine(&v, "DUE", VCalTime(icalproperty_get_due(p)).c_str()); break;
        case ICAL_COMPLETED_PROPERTY:
          AddLine(&v, "COMPLETED", VCalTime(icalproperty_get_completed(p)).c_str());
          break;
        default: break;
      }
    }
    v += std::string("END:") + word + "\r\nEND:VCALENDAR\r\n";
    out->push_back(std::move(v));
  }
  if (out->empty()) {
    *why = "it holds no event or to-do";
    return false;
  }
  return true;
}

}  // namespace orbclient
