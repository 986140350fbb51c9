// libFuzzer target of what the client reads from files a user names and from the phone's
// items: the versit object splitter and line reader, calendar conversion both ways through
// libical, and file names made from the text. The first byte chooses the reading; the rest
// is the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../calendar.h"
#include "../safe_names.h"
#include "../versit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> objects;
  std::string why;
  switch (data[0] % 4) {
    case 0:
      if (orbclient::SplitVersitObjects(text, "VCARD", &objects, &why))
        for (const std::string& card : objects) orbclient::FirstValue(card, "N");
      break;
    case 1:
      if (orbclient::SplitVersitObjects(text, "VCALENDAR", &objects, &why))
        orbclient::VCalendarsToICalendar(objects);
      break;
    case 2:
      if (orbclient::ICalendarToVCalendars(text, &objects, &why))
        orbclient::VCalendarsToICalendar(objects);
      break;
    default: {
      for (const orbclient::VersitLine& line : orbclient::ReadVersitLines(text))
        orbclient::DecodedValue(line);
      orbclient::UniqueNames names;
      names.Take(orbclient::SafeFileName(text, "x"), ".txt");
      break;
    }
  }
  return 0;
}
