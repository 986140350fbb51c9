/*
 * Maps a file name to a format code and media category through a fixed table of extensions.
 * LookupFileType cuts the extension out of a name and FormatCodeOfExtension takes it ready cut;
 * both go through LookupExtension, which ignores ASCII case.
 */
#include "media/file_types.h"

#include <array>
#include <string>

namespace orbpim {
namespace {

struct Row {
  std::u16string_view extension;
  FileType type;
};

// Keep new rows in lower case, because only the searched text is folded, and raise the length
// limit in LookupExtension for longer extensions.
constexpr std::array<Row, 18> kTable = {{
    {u"png", {0x3001004, kCategoryImages}},  {u"jpeg", {0x3001001, kCategoryImages}},
    {u"jpg", {0x3001001, kCategoryImages}},  {u"gif", {0x3001002, kCategoryImages}},
    {u"mp3", {0x3002002, kCategorySongs}},   {u"aac", {0x3002002, kCategorySongs}},
    {u"m4a", {0x3002001, kCategorySongs}},   {u"wma", {0x3002004, kCategorySongs}},
    {u"wav", {0x1002008, kCategorySongs}},   {u"mp4", {0x1004001, kCategoryVideos}},
    {u"3gp", {0x1004002, kCategoryVideos}},  {u"wmv", {0x4004, kCategoryVideos}},
    {u"3gpp", {0x4002, kCategoryVideos}},    {u"mpg", {0x4008, kCategoryVideos}},
    {u"mpeg", {0x4008, kCategoryVideos}},    {u"mpe", {0x4008, kCategoryVideos}},
    {u"avi", {0x4010, kCategoryVideos}},     {u"m3u", {0x2008001, kCategoryPlaylists}},
}};

std::optional<FileType> LookupExtension(std::u16string_view extension) {
  // No extension of the table is longer than four characters.
  if (extension.empty() || extension.size() > 4) return std::nullopt;
  std::u16string lower(extension);
  for (char16_t& c : lower)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  for (const Row& row : kTable)
    if (row.extension == lower) return row.type;
  return std::nullopt;
}

}  // namespace

std::optional<FileType> LookupFileType(std::u16string_view fileName) {
  // The last dot counts: "a.b.MP3" gives the type of "mp3", while "song." gives an empty extension
  // and no type.
  const std::size_t dot = fileName.rfind(u'.');
  if (dot == std::u16string_view::npos) return std::nullopt;
  return LookupExtension(fileName.substr(dot + 1));
}

DWORD FormatCodeOfExtension(std::u16string_view extension) {
  const std::optional<FileType> type = LookupExtension(extension);
  // No row has code 0, so 0 means an unknown extension.
  return type ? type->formatCode : 0;
}

}  // namespace orbpim
