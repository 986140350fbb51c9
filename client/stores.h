// The stores as the client names them on its command line and in its output.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "OrbPIMAccess.h"

namespace orbclient {

struct StoreName {
  DWORD id;
  const char* word;  // on the command line and in --json output
  const char* text;  // in plain output
};

inline constexpr StoreName kStores[] = {
    {orbpim::kStoreContacts, "contacts", "contacts"},
    {orbpim::kStoreCalendar, "calendar", "calendar"},
    {orbpim::kStoreNotes, "notes", "notes"},
    {orbpim::kStoreSms, "sms", "text messages"},
    {orbpim::kStoreMms, "mms", "multimedia messages"},
    {orbpim::kStoreBookmarks, "bookmarks", "bookmarks"},
    {orbpim::kStoreEmail, "email", "e-mail"},
    {orbpim::kStoreContactGroups, "groups", "contact groups"},
    {orbpim::kStoreLandmarks, "landmarks", "landmarks"},
    {orbpim::kStoreFilesAndMedia, "files", "files and media"},
};

// The store words, for help texts.
inline constexpr const char* kStoreWords =
    "contacts, calendar, notes, sms, mms, bookmarks, email, groups, landmarks or files";

// The store a command-line word names ("media" is another word for "files").
inline const StoreName* FindStore(std::string_view word) {
  if (word == "media") word = "files";
  for (const StoreName& s : kStores)
    if (word == s.word) return &s;
  return nullptr;
}

// The store a word names, or null after saying so on standard error.
inline const StoreName* StoreOrComplain(const std::string& word) {
  const StoreName* store = FindStore(word);
  if (store == nullptr)
    std::fprintf(stderr, "orbpim: no store called \"%s\" (stores: contacts, calendar, notes, "
                 "sms, mms, bookmarks, email, groups, landmarks, files)\n", word.c_str());
  return store;
}

inline const StoreName* StoreById(DWORD id) {
  for (const StoreName& s : kStores)
    if (s.id == id) return &s;
  return nullptr;
}

}  // namespace orbclient
