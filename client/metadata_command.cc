// `orbpim metadata`: reads files of the PC the way the media store reads a phone's files (a
// head first, more only when a parser asks for it) and prints what the parsers found.
#include "metadata_command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "media/audio_parsers.h"
#include "media/image_parsers.h"
#include "platform/text.h"
#include "commands.h"
#include "media_items.h"
#include "session.h"

namespace orbclient {
namespace {

using orbpim::AudioMetadata;
using orbpim::ImageMetadata;

// The head read first: what the media store asks a phone for a song or a picture.
constexpr std::size_t kFirstHead = 65000;
// A parser that asks for more is given what it asks for, up to the whole file, a few times,
// and never more than this (a film whose movie box sits behind gigabytes of media data is
// no song, and is not read into memory).
constexpr int kMaxReads = 4;
constexpr std::uintmax_t kMaxRead = 64u << 20;

enum class Format { kUnknown, kJpeg, kGif, kPng, kMp3, kM4a, kWma };

// The format by the file's first bytes; a file's name may lie, its bytes decide.
Format Sniff(std::span<const BYTE> head) {
  const auto starts = [&](std::size_t at, std::string_view magic) {
    return head.size() >= at + magic.size() &&
           std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
  };
  static constexpr BYTE kAsfHeader[] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                        0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  if (starts(0, "\xFF\xD8")) return Format::kJpeg;
  if (starts(0, "GIF87a") || starts(0, "GIF89a")) return Format::kGif;
  if (starts(0, "\x89PNG\r\n\x1A\n")) return Format::kPng;
  if (starts(4, "ftyp")) return Format::kM4a;
  if (head.size() >= sizeof kAsfHeader && std::equal(std::begin(kAsfHeader), std::end(kAsfHeader),
                                                     head.begin()))
    return Format::kWma;
  // ID3v2 at the start, or an MPEG frame sync: a song the ID3v2 parser reads.
  if (starts(0, "ID3") || (head.size() >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0))
    return Format::kMp3;
  return Format::kUnknown;
}

// Up to `count` bytes from the start of the file; nullopt when it cannot be read.
std::optional<std::vector<BYTE>> ReadHead(const std::string& path, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<BYTE> bytes(count);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

using Record = std::variant<AudioMetadata, ImageMetadata>;

// One parse of `bytes`; *needed as the parsers give it. Whether it found anything.
bool ParseOnce(Format format, std::span<const BYTE> bytes, ULONGLONG fileSize, Record* record,
               DWORD* needed) {
  *needed = 0;
  switch (format) {
    case Format::kJpeg:
    case Format::kGif:
    case Format::kPng: {
      ImageMetadata image;
      const auto parse = format == Format::kJpeg  ? orbpim::ParseJpegMetadata
                         : format == Format::kGif ? orbpim::ParseGifMetadata
                                                  : orbpim::ParsePngMetadata;
      const bool found = parse(bytes, &image, needed);
      if (*needed == orbpim::kNoMoreBytesHelp) *needed = 0;
      *record = std::move(image);
      return found;
    }
    case Format::kMp3:
    case Format::kM4a:
    case Format::kWma: {
      // The parsers themselves, not the media store's extraction: that caps what it asks a
      // phone for, and a song on the PC can be read to its movie box however far back.
      AudioMetadata audio;
      bool found = false;
      if (format == Format::kWma) {
        found = orbpim::ParseWindowsMedia(bytes, &audio, needed);
      } else {
        found = orbpim::ParseId3v2(bytes, fileSize, &audio, needed);
        if (!found && format == Format::kM4a) {
          audio = AudioMetadata();
          found = orbpim::ParseMp4Items(bytes, &audio, needed);
        }
      }
      *record = std::move(audio);
      return found;
    }
    case Format::kUnknown: break;
  }
  return false;
}

// What one file gave: its fields, or the reason it gave none.
struct FileResult {
  std::string kind;  // "audio" or "image"
  std::vector<MediaField> fields;
  std::string error;
};

FileResult ReadFile(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || !std::filesystem::is_regular_file(path, ec)) return {{}, {}, "cannot be read"};
  std::optional<std::vector<BYTE>> bytes = ReadHead(path, std::min<std::uintmax_t>(size, kFirstHead));
  if (!bytes) return {{}, {}, "cannot be read"};
  const Format format = Sniff(*bytes);
  if (format == Format::kUnknown) return {{}, {}, "is no picture or song the parsers know"};
  Record record;
  bool found = false;
  for (int read = 1;; ++read) {
    DWORD needed = 0;
    found = ParseOnce(format, *bytes, size, &record, &needed);
    if (read == kMaxReads || needed <= bytes->size() || bytes->size() >= size ||
        needed > kMaxRead)
      break;
    bytes = ReadHead(path, std::min<std::uintmax_t>(needed, size));
    if (!bytes) return {{}, {}, "cannot be read"};
  }
  if (!found) return {{}, {}, "holds no metadata the parsers could read"};
  if (const auto* audio = std::get_if<AudioMetadata>(&record)) return {"audio", AudioFields(*audio), {}};
  return {"image", ImageFields(std::get<ImageMetadata>(record)), {}};
}

}  // namespace

void AddMetadataCommand(CommandTable& table) {
  auto request = std::make_shared<MetadataRequest>();
  Command& c = table.Add("metadata", "print the tags and picture fields read from files of the PC");
  c.app->add_option("files", request->files, "song or picture files")->required();
  c.app->add_flag("--json", request->json, "print the fields as JSON");
  // Files of the PC need neither the component nor a phone.
  c.needs = Needs::kNothing;
  c.quiet = [request] { return request->json; };
  c.run = [request](ClientSession&) { return RunMetadata(*request); };
}

int RunMetadata(const MetadataRequest& request) {
  int exit = kExitDone;
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const std::string& path : request.files) {
    const FileResult result = ReadFile(path);
    if (!result.error.empty()) {
      std::fprintf(stderr, "orbpim: %s %s\n", path.c_str(), result.error.c_str());
      exit = kExitFailed;
      continue;
    }
    if (request.json) {
      nlohmann::ordered_json file = {{"file", path}, {"kind", result.kind}};
      for (const auto& [name, value] : result.fields)
        std::visit([&, &name = name](const auto& v) { file[name] = v; }, value);
      all.push_back(std::move(file));
      continue;
    }
    std::printf("%s (%s)\n", path.c_str(), result.kind.c_str());
    for (const auto& [name, value] : result.fields) {
      if (const auto* text = std::get_if<std::string>(&value)) {
        if (!text->empty()) std::printf("  %-22s %s\n", name.c_str(), text->c_str());
      } else {
        std::printf("  %-22s %lld\n", name.c_str(), std::get<long long>(value));
      }
    }
  }
  if (request.json) std::printf("%s\n", all.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  return exit;
}

}  // namespace orbclient
