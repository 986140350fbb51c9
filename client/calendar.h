// Calendar entries between the phone's vCalendar 1.0 and iCalendar 2.0 files, through
// libical: what a person opens in another calendar program, and what such a program gives
// back. Only the properties both forms share travel (summary, description, location,
// categories, uid, priority, start, end, due and completion times); the rest stays behind.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbclient {

// One iCalendar text holding the events and to-dos of `vcalendars` (each one vCalendar
// object as the phone holds it). Objects with nothing readable are skipped.
std::string VCalendarsToICalendar(const std::vector<std::string>& vcalendars);

// One vCalendar 1.0 object per event or to-do of the iCalendar text `ics`. False, with the
// reason in *why, when the text is no iCalendar, libical finds it damaged, or it holds no
// event or to-do.
bool ICalendarToVCalendars(std::string_view ics, std::vector<std::string>* out, std::string* why);

}  // namespace orbclient
