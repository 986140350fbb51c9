/*
 * Checks playlist conversion in both directions between phone files and the PC's view of them.
 * ParsePlaylist takes raw bytes, a file name and a folder and yields a list name plus entries with
 * PC paths; WritePlaylist takes UTF-16LE text that starts with an #EXTURL line and yields the
 * folder, file name, id and bytes for the phone. Both translate paths by the PlaylistPaths they
 * are given, so the same input has different results for OldPhone, FolderNamePhone and a default
 * value. BuildPlaylistFile is also checked alone, and FindFreePlaylistName is driven by a callback
 * that plays the phone.
 */
#include "media/playlist.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "orbpim/result_codes.h"
#include "platform/coding.h"
#include "platform/text.h"
#include "store/text_crc.h"

namespace orbpim {
namespace {

using Bytes = std::vector<BYTE>;

Bytes Utf8(std::string_view text) { return Bytes(text.begin(), text.end()); }
// PutLE16 fixes the byte order, so the expected bytes are the same on any host. No NUL is added
// here; Item does that where one is needed.
Bytes Utf16LE(std::u16string_view text, bool mark = false) {
  Bytes out;
  if (mark) out = {0xFF, 0xFE};
  for (char16_t c : text) platform::coding::PutLE16(&out, c);
  return out;
}

// The values are given by position, so reordering the fields of PlaylistPaths would silently
// change what these two helpers mean.
PlaylistPaths OldPhone() { return PlaylistPaths{u"E:\\_my_music\\", false, false}; }
PlaylistPaths FolderNamePhone() { return PlaylistPaths{u"", true, false}; }

TEST(PlaylistTest, ReadsUtf8WithoutHeader) {
  PlaylistMetadata list;
  // The last line has no line end and still counts. The relative paths are joined to the folder,
  // with "/" turned into "\".
  ASSERT_EQ(ParsePlaylist(Utf8("a/one.mp3\r\n#EXTINF:123,Title\r\ntwo.mp3"), u"Mix.m3u",
                          u"E:\\Lists", PlaylistPaths{}, &list),
            S_OK);
  EXPECT_EQ(list.name, u"Mix");
  ASSERT_EQ(list.entries.size(), 2u);
  // The #EXTINF text belongs to the path line after it, so the first entry keeps an empty title.
  EXPECT_EQ(list.entries[0], (PlaylistEntry{u"", u"E:\\Lists\\a\\one.mp3", u""}));
  EXPECT_EQ(list.entries[1], (PlaylistEntry{u"123,Title", u"E:\\Lists\\two.mp3", u""}));
}

TEST(PlaylistTest, EncodingsAndHeader) {
  struct Case {
    Bytes bytes;
    std::size_t entries;
  };
  // UTF-16LE must be recognised with and without its byte order mark. The row with six lines gives
  // 2: "abc" is too short, while "  abcd" and the path count. The last two rows fix the length
  // limit: a line of 599 characters is kept and one of 600 is dropped, without failing the parse.
  const Case cases[] = {
      {Utf16LE(u"#EXTM3U\r\nE:\\x.mp3\r\n", true), 1},
      {Utf16LE(u"#EXTM3U\r\nE:\\x.mp3\r\n"), 1},
      {Utf8("\xEF\xBB\xBF#EXTM3U\nE:\\x.mp3\n"), 1},
      {Utf8("#EXTM3U"), 0},
      {Utf8("#EXTM3U no line feed E:\\x.mp3"), 0},
      // Empty lines, comments and lines of 3 characters or fewer are no entries.
      {Utf8("\n\r\nabc\n#comment\n  abcd\r\nE:\\x.mp3"), 2},
      {Utf8("E:\\x.mp3\n" + std::string(599, 'y')), 2},
      {Utf8("E:\\x.mp3\n" + std::string(600, 'y')), 1},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    PlaylistMetadata list;
    ASSERT_EQ(ParsePlaylist(cases[i].bytes, u"l.m3u", u"E:", PlaylistPaths{}, &list), S_OK) << i;
    EXPECT_EQ(list.entries.size(), cases[i].entries) << i;
  }
  PlaylistMetadata list;
  // 0xC3 opens a two-byte UTF-8 sequence and "(" cannot continue it, so the whole list is refused
  // instead of yielding a damaged path.
  EXPECT_EQ(ParsePlaylist(Utf8("a\xC3(b.mp3"), u"l.m3u", u"E:", PlaylistPaths{}, &list),
            ORB_E_MALFORMED_ANSWER);
  // A name without an extension, or with nothing before it, falls back to "Unknown". Empty content
  // is still a valid list.
  for (std::u16string_view name : {u"noext", u".m3u"}) {
    ASSERT_EQ(ParsePlaylist(Bytes{}, name, u"E:", PlaylistPaths{}, &list), S_OK);
    EXPECT_EQ(list.name, u"Unknown");
  }
}

TEST(PlaylistTest, KeepsTenThousandLines) {
  std::string text;
  for (int i = 0; i < 10001; ++i) text += "E:\\s" + std::to_string(i) + ".mp3\r\n";
  PlaylistMetadata list;
  ASSERT_EQ(ParsePlaylist(Utf8(text), u"l.m3u", u"E:", PlaylistPaths{}, &list), S_OK);
  ASSERT_EQ(list.entries.size(), 10000u);
  EXPECT_EQ(list.entries.back().path, u"E:\\s9999.mp3");
}

TEST(PlaylistTest, EntryTranslations) {
  struct Case {
    PlaylistPaths paths;
    std::u16string phone;
    std::u16string pc;
  };
  // Prefixes match without regard to case. The .sounds folder lies inside MyDocs, so the longer
  // prefix has to win: it gives "Audio clips", and the rest of MyDocs gives "Data". "Images\p.jpg"
  // already starts with a root name and stays as it is, while "other.mp3" is taken as relative to
  // the list's folder.
  const Case cases[] = {
      {OldPhone(), u"c:\\music\\a.mp3", u"E:\\_my_music\\a.mp3"},
      {OldPhone(), u"C:\\PredefGallery\\PredefMusic\\b.mp3", u"E:\\_my_music\\b.mp3"},
      {PlaylistPaths{}, u"c:\\music\\a.mp3", u"C:\\music\\a.mp3"},
      {PlaylistPaths{}, u"rel.mp3", u"E:\\L\\rel.mp3"},
      {FolderNamePhone(), u"/home/user/MyDocs/.sounds/a.mp3", u"Audio clips\\a.mp3"},
      {FolderNamePhone(), u"/media/mmc1/x/b.mp3", u"Memory card\\x\\b.mp3"},
      {FolderNamePhone(), u"/HOME/user/mydocs/c.mp3", u"Data\\c.mp3"},
      {FolderNamePhone(), u"Images\\p.jpg", u"Images\\p.jpg"},
      {FolderNamePhone(), u"other.mp3", u"E:\\L\\other.mp3"},
  };
  for (const Case& c : cases) {
    PlaylistMetadata list;
    const std::string text = platform::Utf16ToUtf8(c.phone) + "\n";
    ASSERT_EQ(ParsePlaylist(Utf8(text), u"l.m3u", u"E:\\L", c.paths, &list), S_OK);
    ASSERT_EQ(list.entries.size(), 1u);
    EXPECT_EQ(list.entries[0].path, c.pc) << text;
  }
  // The way back is no exact inverse: two phone folders map to E:\_my_music\, but only the
  // predefgallery form is written. A path outside the music folder passes unchanged.
  EXPECT_EQ(PlaylistEntryToPhone(u"E:\\_my_music\\a.mp3", OldPhone()),
            u"C:\\predefgallery\\predefmusic\\a.mp3");
  EXPECT_EQ(PlaylistEntryToPhone(u"F:\\a.mp3", OldPhone()), u"F:\\a.mp3");
  EXPECT_EQ(PlaylistEntryToPhone(u"Audio clips\\x\\a.mp3", FolderNamePhone()),
            u"/home/user/MyDocs/.sounds/x/a.mp3");
}

// The two zero bytes are the UTF-16 NUL that ends an item's text.
Bytes Item(std::u16string_view text) {
  Bytes out = Utf16LE(text);
  out.push_back(0);
  out.push_back(0);
  return out;
}

TEST(PlaylistTest, WritesPhoneFiles) {
  WrittenPlaylist written;
  // The title replaces the old file name but not its folder, and the extension becomes ".m3u". The
  // "#x" comment and the two-character line are left out of the file.
  ASSERT_EQ(WritePlaylist(Item(u"#EXTURL:Audio clips\\Lists\\Old.M3U\r\n"
                               u"#EXTTITLE:Party\r\nAudio clips\\a.mp3\r\n#x\r\nab\r\n"),
                          FolderNamePhone(), &written),
            S_OK);
  EXPECT_EQ(written.deviceFolder, u"Audio clips\\Lists");
  EXPECT_EQ(written.fileName, u"Party.m3u");
  EXPECT_TRUE(written.renamed);
  ULONGLONG id = 0;
  // The id is made from the new name, so a renamed list gets a different id than its #EXTURL would
  // give.
  ASSERT_EQ(PathHash64(u"Party.m3u", u"Audio clips\\Lists", &id), S_OK);
  EXPECT_EQ(written.itemId, id);
  EXPECT_EQ(written.file, Utf8("/home/user/MyDocs/.sounds/a.mp3\r\n"));

  PlaylistPaths ucs2 = OldPhone();
  ucs2.ucs2Playlists = true;
  ASSERT_EQ(WritePlaylist(Item(u"#EXTURL:E:\\Lists\\Mix.m3u\r\nE:\\_my_music\\s.mp3\r\n"), ucs2,
                          &written),
            S_OK);
  EXPECT_EQ(written.fileName, u"Mix.m3u");
  EXPECT_FALSE(written.renamed);
  // The UCS-2 file carries neither a byte order mark nor a closing NUL, and it has the header that
  // the folder-name phone's list above goes without.
  EXPECT_EQ(written.file, Utf16LE(u"#EXTM3U\r\nC:\\predefgallery\\predefmusic\\s.mp3\r\n"));

  // Empty lists keep the header on every phone.
  ASSERT_EQ(WritePlaylist(Item(u"#EXTURL:E:\\Mix.m3u\r\n"), FolderNamePhone(), &written), S_OK);
  EXPECT_EQ(written.file, Utf8("#EXTM3U\r\n"));
}

TEST(PlaylistTest, WriteRefusals) {
  struct Case {
    Bytes content;
    HRESULT result;
  };
  // The first row is one unit without its NUL. A missing line end after the URL or title is an
  // invalid argument, as is a title with "..\", which would otherwise lead the file name out of
  // its folder.
  const Case cases[] = {
      {Bytes{'#', 0}, ORB_E_MALFORMED_ANSWER},
      {Item(u"xEXTURL:E:\\a.m3u\r\n"), ORB_E_UNEXPECTED},
      {Item(u"#EXTURL:E:\\a.mp3\r\n"), ORB_E_UNEXPECTED},
      {Item(u"#EXTURL:a.m3u\r\n"), ORB_E_UNEXPECTED},
      {Item(u"#EXTURL:E:\\a.m3u"), ORB_E_INVALID_ARGUMENT},
      {Item(u"#EXTURL:E:\\a.m3u\r\n#EXTTITLE:x"), ORB_E_INVALID_ARGUMENT},
      {Item(u"#EXTURL:E:\\a.m3u\r\n#EXTTITLE:..\\..\\System\\x\r\n"), ORB_E_INVALID_ARGUMENT},
      {Item(u"#EXTURL:E:\\..\r\n"), ORB_E_UNEXPECTED},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    WrittenPlaylist written;
    EXPECT_EQ(WritePlaylist(cases[i].content, PlaylistPaths{}, &written), cases[i].result) << i;
  }
  std::vector<BYTE> file;
  // An entry needs a path, and one whose third field is filled cannot be written either.
  EXPECT_EQ(BuildPlaylistFile({PlaylistEntry{u"t", u"", u""}}, PlaylistPaths{}, &file),
            ORB_E_INVALID_ARGUMENT);
  EXPECT_EQ(BuildPlaylistFile({PlaylistEntry{u"", u"E:\\a.mp3", u"z"}}, PlaylistPaths{}, &file),
            ORB_E_INVALID_ARGUMENT);
  ASSERT_EQ(BuildPlaylistFile({PlaylistEntry{u"1,T", u"E:\\a.mp3", u""}}, PlaylistPaths{}, &file),
            S_OK);
  EXPECT_EQ(file, Utf8("#EXTM3U\r\n#EXTINF:1,T\r\nE:\\a.mp3\r\n"));
}

TEST(PlaylistTest, FreeNames) {
  struct Case {
    std::set<std::u16string> existing;
    std::u16string name;
    HRESULT result;
    std::u16string chosen;
    std::size_t probes;
  };
  // Full.m3u and numbers 2 to 60 are all taken, so the search must end by its own limit: the plain
  // name and 48 numbered ones make 49 probes.
  std::set<std::u16string> many;
  for (int i = 2; i <= 60; ++i)
    many.insert(u"Full (" + platform::FromAscii(std::to_string(i)) + u").m3u");
  many.insert(u"Full.m3u");
  // A number of one or two digits is counted up, so "Mix (7)" gives "Mix (8)", and "Mix(12)" gains
  // a space on the way. Three digits count as part of the name, so "Mix (123)" gets " (2)"
  // appended. On failure the name is left as it was.
  const Case cases[] = {
      {{}, u"Mix.m3u", S_OK, u"Mix.m3u", 1},
      {{u"Mix.m3u", u"Mix (2).m3u"}, u"Mix.m3u", S_OK, u"Mix (3).m3u", 3},
      {{u"Mix (7).m3u"}, u"Mix (7).m3u", S_OK, u"Mix (8).m3u", 2},
      {{u"Mix(12).m3u"}, u"Mix(12).m3u", S_OK, u"Mix (13).m3u", 2},
      {{u"Mix (123).m3u"}, u"Mix (123).m3u", S_OK, u"Mix (123) (2).m3u", 2},
      {many, u"Full.m3u", ORB_E_NO_PLAYLIST_NAME, u"Full.m3u", 49},
  };
  for (const Case& c : cases) {
    std::size_t probes = 0;
    std::u16string name = c.name;
    const HRESULT hr = FindFreePlaylistName(
        [&](std::u16string_view candidate) {
          ++probes;
          // S_OK means the name is taken and ORB_E_FOLDER_NOT_FOUND means it is free.
          return c.existing.count(std::u16string(candidate)) ? S_OK : ORB_E_FOLDER_NOT_FOUND;
        },
        &name);
    EXPECT_EQ(hr, c.result) << std::string(c.name.begin(), c.name.end());
    EXPECT_EQ(name, c.chosen);
    EXPECT_EQ(probes, c.probes);
  }
  std::u16string name = u"Mix.m3u";
  // Any other code, such as a lost connection here, says nothing about the name and must come back
  // to the caller.
  EXPECT_EQ(FindFreePlaylistName([](std::u16string_view) { return ORB_E_NO_CONNECTION; }, &name),
            ORB_E_NO_CONNECTION);
}

}  // namespace
}  // namespace orbpim
