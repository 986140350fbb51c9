// The contacts the benchmarks store: the same cards for the local store's benchmark, its
// SQLite floor and the phone of the SyncML benchmark, so that their figures compare.
#pragma once

#include <string>

namespace orbpim {

// A vCard as phones send them: name, three phone numbers, mail, company, address, birthday.
inline std::string ContactCard(int i) {
  const std::string n = std::to_string(i);
  return "BEGIN:VCARD\r\nVERSION:2.1\r\n"
         "N:Surname" +
         n +
         ";Given;Middle;;\r\n"
         "FN:Given Middle Surname" +
         n +
         "\r\n"
         "TEL;CELL:+49 170 " +
         std::to_string(1000000 + i) +
         "\r\n"
         "TEL;HOME:+49 30 " +
         std::to_string(200000 + i) +
         "\r\n"
         "TEL;WORK;VOICE:+49 89 " +
         std::to_string(300000 + i) +
         "\r\n"
         "EMAIL;INTERNET:given.surname" +
         n +
         "@example.org\r\n"
         "ORG:Company " +
         std::to_string(i % 97) +
         "\r\n"
         "ADR;HOME:;;Main Street " +
         std::to_string(i % 200) + ";Springfield;;" + std::to_string(10000 + i % 80000) +
         ";Country\r\n"
         "BDAY:19800101\r\n"
         "END:VCARD\r\n";
}

}  // namespace orbpim
