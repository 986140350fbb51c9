// Metadata extraction from pictures and songs: our parsers beside libexiv2 (JPEG with EXIF)
// and TagLib (MP3 with ID3v2.3), each reading the same fields of the same generated files
// from memory in the same run. Before any timing the fields each reads are compared; a
// difference fails every benchmark of the kind.
//
// Fields: JPEG make, model, the three dates, X/Y resolution and exposure (rationals), width,
// height, thumbnail length; MP3 title, artist, album, year, track, genre, comment, cover
// length and duration (ours estimated from the bit rate, TagLib's from the same frames:
// equal within 1%).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tbytevectorstream.h>

#include "media/audio_parsers.h"
#include "media/image_parsers.h"
#include "platform/coding.h"
#include "platform/text.h"

namespace {

using orbpim::AudioMetadata;
using orbpim::ImageMetadata;
using Bytes = std::vector<BYTE>;
namespace coding = platform::coding;

// Builds 200 synthetic JPEGs and 200 synthetic MP3s, then times two readers per format over them.
// MakeJpeg wraps a TIFF block laid out by Ifd into a JPEG, and MakeMp3 joins tag frames to audio
// frames. TheCorpus does this once, on first use, and also runs both readers of a format over the
// same files, keeping the first mismatch as text. Each benchmark hands its files, that text and
// one reader to Run, which skips when the text is not empty. File contents depend only on the
// index, so repeated runs read the same bytes.
constexpr int kFiles = 200;

// ---- The corpus -----------------------------------------------------------------------------

// A little-endian TIFF block: IFDs whose out-of-line values go to a data area after them.
struct Ifd {
  // One 12-byte directory entry. The count is in units of the type, not bytes: a rational has
  // count 1 but 8 bytes of value, so it goes out of line.
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count;
    Bytes value;  // inline when it fits in 4 bytes
  };
  std::vector<Entry> entries;
  // The terminating zero is stored and counted, as TIFF asks of ASCII values: "Maker 3" has count
  // 8.
  void Ascii(std::uint16_t tag, const std::string& text) {
    Bytes v(text.begin(), text.end());
    v.push_back(0);
    entries.push_back({tag, 2, static_cast<std::uint32_t>(v.size()), v});
  }
  void Rational(std::uint16_t tag, std::uint32_t num, std::uint32_t den) {
    Bytes v;
    coding::Writer(&v).LE32(num).LE32(den);
    entries.push_back({tag, 5, 1, v});
  }
  void Long(std::uint16_t tag, std::uint32_t value) {
    Bytes v;
    coding::Writer(&v).LE32(value);
    entries.push_back({tag, 4, 1, v});
  }
  // The value is padded to the 4 bytes of an entry's value field, so it stays inline while the
  // count remains 1.
  void Short(std::uint16_t tag, std::uint16_t value) {
    Bytes v;
    coding::Writer(&v).LE16(value).LE16(0);
    entries.push_back({tag, 3, 1, v});
  }
  // Must agree byte for byte with what Write appends, because MakeJpeg computes the later offsets
  // from it before anything is written. Seven entries take 2 + 84 + 4 = 90 bytes, plus the values
  // longer than 4 bytes.
  std::uint32_t Size() const {
    std::uint32_t size = 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
    for (const Entry& e : entries)
      if (e.value.size() > 4) size += static_cast<std::uint32_t>(e.value.size());
    return size;
  }
  // Writes the IFD at `at` (its offset in the TIFF block), its data right after it.
  void Write(Bytes* tiff, std::uint32_t at, std::uint32_t next) const {
    // The first byte after the entry count, the entries and the 4-byte link to the next IFD. Write
    // only appends, so `at` has to equal the current size of the block, or the offsets stored here
    // point elsewhere.
    std::uint32_t data = at + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
    coding::Writer w(tiff);
    w.LE16(static_cast<std::uint16_t>(entries.size()));
    Bytes extra;
    for (const Entry& e : entries) {
      w.LE16(e.tag).LE16(e.type).LE32(e.count);
      // A long value leaves its offset in the entry and its bytes in `extra`. Both grow in the
      // same order, which keeps each offset matched to its data.
      if (e.value.size() > 4) {
        w.LE32(data);
        data += static_cast<std::uint32_t>(e.value.size());
        extra.insert(extra.end(), e.value.begin(), e.value.end());
      } else {
        Bytes v = e.value;
        v.resize(4, 0);
        w.Bytes(v);
      }
    }
    // The link comes before the collected data, since `data` was started after those 4 bytes. A
    // `next` of 0 ends the chain of IFDs.
    w.LE32(next).Bytes(extra);
  }
};

// Makes a stand-alone block of exactly `size` bytes for sizes of 8 or more: 6 of header, filler,
// then the 2-byte end marker. The filler is masked to 7 bits, so no 0xFF can appear in it and be
// taken for a marker. It has no frame header, so it serves as a payload to measure, not a picture
// to decode.
Bytes SmallJpeg(std::size_t size, int seed) {
  Bytes j = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02};
  for (std::size_t i = j.size(); i + 2 < size; ++i) j.push_back(static_cast<BYTE>((i * 31 + seed) & 0x7F));
  j.push_back(0xFF);
  j.push_back(0xD9);
  return j;
}

std::string Two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Varies the fields with n while keeping them valid: days stop at 28 so that any month accepts
// them. For n = 13 the date is 2023:02:14 13:13:31 and the exposure 1/43.
Bytes MakeJpeg(int n) {
  const std::string date = "20" + Two(10 + n % 15) + ":" + Two(1 + n % 12) + ":" + Two(1 + n % 28) +
                           " " + Two(n % 24) + ":" + Two(n % 60) + ":" + Two((n * 7) % 60);
  Ifd ifd0, exif, ifd1;
  // Tags are added in ascending order, as TIFF requires within an IFD. The patches below also find
  // their entries by position, so inserting a tag before them means changing those indexes.
  ifd0.Ascii(0x010F, "Maker " + std::to_string(n % 7));
  ifd0.Ascii(0x0110, "Model " + std::to_string(n) + " Pro");
  ifd0.Rational(0x011A, 72 + n % 300, 1);
  ifd0.Rational(0x011B, 72 + n % 200, 1);
  ifd0.Short(0x0128, 2);
  ifd0.Ascii(0x0132, date);
  ifd0.Long(0x8769, 0);  // the EXIF sub-IFD, set below
  exif.Rational(0x829A, 1, 30 + n);
  exif.Ascii(0x9003, date);
  exif.Ascii(0x9004, date);
  const Bytes thumbnail = SmallJpeg(2000 + (n * 97) % 6000, n);
  ifd1.Short(0x0103, 6);
  ifd1.Long(0x0201, 0);  // the thumbnail's offset, set below
  ifd1.Long(0x0202, static_cast<std::uint32_t>(thumbnail.size()));

  // The first IFD follows the 8-byte TIFF header. The placeholders for the two offsets already
  // hold 4 bytes, so filling them in later leaves these sizes unchanged.
  const std::uint32_t ifd0At = 8;
  const std::uint32_t exifAt = ifd0At + ifd0.Size();
  const std::uint32_t ifd1At = exifAt + exif.Size();
  const std::uint32_t thumbAt = ifd1At + ifd1.Size();
  // Entry 6 is the 0x8769 pointer and entry 1 of ifd1 is the 0x0201 one. The value is cleared
  // first because the writer appends; otherwise the entry would hold 8 bytes and move out of line.
  ifd0.entries[6].value.clear();
  coding::Writer(&ifd0.entries[6].value).LE32(exifAt);
  ifd1.entries[1].value.clear();
  coding::Writer(&ifd1.entries[1].value).LE32(thumbAt);

  Bytes tiff = {'I', 'I', 42, 0};
  coding::Writer(&tiff).LE32(ifd0At);
  // The order of these appends must follow the offsets computed above: ifd0, exif, ifd1,
  // thumbnail. Only ifd0 links onward, to ifd1; the EXIF block is reached through its pointer tag.
  ifd0.Write(&tiff, ifd0At, ifd1At);
  exif.Write(&tiff, exifAt, 0);
  ifd1.Write(&tiff, ifd1At, 0);
  tiff.insert(tiff.end(), thumbnail.begin(), thumbnail.end());

  Bytes jpeg = {0xFF, 0xD8};
  coding::Writer w(&jpeg);
  const char exifId[] = {'E', 'x', 'i', 'f', 0, 0};
  // The segment length counts its own 2 bytes and the 6-byte identifier. It is a 16-bit field,
  // which the thumbnail's limit of 7999 bytes keeps well within range.
  w.U8(0xFF).U8(0xE1).BE16(static_cast<std::uint16_t>(2 + 6 + tiff.size()));
  w.Bytes({reinterpret_cast<const BYTE*>(exifId), 6}).Bytes(tiff);
  // A quantisation table, then the frame header (8-bit samples, three components).
  w.U8(0xFF).U8(0xDB).BE16(67).U8(0);
  for (int i = 0; i < 64; ++i) w.U8(static_cast<std::uint8_t>(1 + i % 50));
  // The height comes before the width in a frame header: n = 10 gives 490 high and 650 wide. The
  // length 17 is 2 + 6 + 3 components of 3 bytes.
  w.U8(0xFF).U8(0xC0).BE16(17).U8(8).BE16(static_cast<std::uint16_t>(480 + n % 1500))
      .BE16(static_cast<std::uint16_t>(640 + n % 2000)).U8(3);
  for (int c = 1; c <= 3; ++c) w.U8(static_cast<std::uint8_t>(c)).U8(c == 1 ? 0x22 : 0x11).U8(0);
  w.U8(0xFF).U8(0xDA).BE16(12).U8(3);
  for (int c = 1; c <= 3; ++c) w.U8(static_cast<std::uint8_t>(c)).U8(0);
  w.U8(0).U8(63).U8(0);
  // Filler in place of coded picture data, again below 0x80 so that it contains no marker before
  // the final one.
  for (int i = 0; i < 40000; ++i) w.U8(static_cast<std::uint8_t>((i * 13 + n) & 0x7F));
  w.U8(0xFF).U8(0xD9);
  return jpeg;
}

// An ID3v2.3 frame: four-character id, plain big-endian body size, two flag bytes, body. The size
// excludes this 10-byte header and, unlike the tag's own size, uses all 8 bits of each byte.
void Id3Frame(Bytes* tag, const char* id, const Bytes& body) {
  coding::Writer(tag).Bytes({reinterpret_cast<const BYTE*>(id), 4})
      .BE32(static_cast<std::uint32_t>(body.size())).LE16(0).Bytes(body);
}
// The leading 0 is the encoding byte that ID3v2 text frames start with, here ISO-8859-1.
Bytes Latin1(const std::string& text) {
  Bytes b = {0};
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

Bytes MakeMp3(int n) {
  Bytes frames;
  Id3Frame(&frames, "TIT2", Latin1("Song number " + std::to_string(n)));
  Id3Frame(&frames, "TPE1", Latin1("Artist " + std::to_string(n % 13)));
  Id3Frame(&frames, "TALB", Latin1("Album " + std::to_string(n % 29)));
  Id3Frame(&frames, "TYER", Latin1(std::to_string(1970 + n % 50)));
  Id3Frame(&frames, "TRCK", Latin1(std::to_string(1 + n % 20)));
  Id3Frame(&frames, "TCON", Latin1(n % 2 ? "Rock" : "Jazz"));
  // Encoding, three-letter language, then an empty description closed by its zero. The comment
  // text follows without a terminator, as the frame size bounds it.
  Bytes comm = {0, 'e', 'n', 'g', 0};
  const std::string comment = "comment " + std::to_string(n);
  comm.insert(comm.end(), comment.begin(), comment.end());
  Id3Frame(&frames, "COMM", comm);
  Bytes apic = {0};
  const std::string mime = "image/jpeg";
  apic.insert(apic.end(), mime.begin(), mime.end());
  apic.push_back(0);
  apic.push_back(3);
  apic.push_back(0);  // no description
  const Bytes cover = SmallJpeg(5000 + (n * 331) % 40000, n);
  apic.insert(apic.end(), cover.begin(), cover.end());
  Id3Frame(&frames, "APIC", apic);
  frames.resize(frames.size() + 256, 0);  // padding

  Bytes mp3 = {'I', 'D', '3', 3, 0, 0};
  const auto size = static_cast<std::uint32_t>(frames.size());
  // The tag size is stored 7 bits to a byte, high bits first: 6000 becomes 0, 0, 46, 112, since 46
  // * 128 + 112 = 6000. It includes the padding but not the 10-byte tag header.
  for (int shift = 21; shift >= 0; shift -= 7) mp3.push_back(static_cast<BYTE>((size >> shift) & 0x7F));
  mp3.insert(mp3.end(), frames.begin(), frames.end());
  // MPEG-1 layer III, 128 kbit/s, 44.1 kHz, no padding: 417-byte frames.
  const int count = 200 + (n * 37) % 800;
  // The frame length is 144 * 128000 / 44100 = 417.96, cut to 417. Each frame is a header and
  // zeros. With 200 frames, 1152 samples each give about 5224 ms, and the bit rate gives about
  // 5212 ms, which is why the durations are compared with a tolerance.
  for (int f = 0; f < count; ++f) {
    const std::size_t at = mp3.size();
    mp3.resize(at + 417, 0);
    mp3[at] = 0xFF;
    mp3[at + 1] = 0xFB;
    mp3[at + 2] = 0x90;
    mp3[at + 3] = 0x64;
  }
  return mp3;
}

struct Corpus {
  std::vector<Bytes> jpegs, mp3s;
  // Kept per format, so a JPEG mismatch leaves the MP3 benchmarks running, and the reverse.
  std::string jpegProblem, mp3Problem;  // a field read differently, if any
};

// ---- The fields each library reads ---------------------------------------------------------

struct ImageFields {
  std::string make, model, dateTime, original, digitised;
  std::int64_t xNum = 0, xDen = 0, yNum = 0, yDen = 0, eNum = 0, eDen = 0;
  std::int64_t width = 0, height = 0, thumbnail = 0;
  // Memberwise, so numerators and denominators must match separately: 1/2 and 2/4 count as
  // different.
  bool operator==(const ImageFields&) const = default;
};

struct SongFields {
  std::string title, artist, album, year, track, genre, comment;
  std::int64_t cover = 0, durationMs = 0;
  bool SameAs(const SongFields& o) const {
    // The tolerance is relative to `b`, the other reader's duration: for 5000 ms a difference of
    // up to 50 ms passes. If `b` is 0, only 0 matches.
    const auto close = [](std::int64_t a, std::int64_t b) { return (a > b ? a - b : b - a) * 100 <= b; };
    return title == o.title && artist == o.artist && album == o.album && year == o.year &&
           track == o.track && genre == o.genre && comment == o.comment && cover == o.cover &&
           close(durationMs, o.durationMs);
  }
};

ImageFields OursImage(const Bytes& file) {
  ImageMetadata m;
  DWORD needed = 0;
  orbpim::ParseJpegMetadata(file, &m, &needed);
  const auto text = [&](unsigned f) { return platform::Utf16ToUtf8(m.Text(f)); };
  const auto value = [&](unsigned f) { return m.HasValue(f) ? std::int64_t{m.Value(f)} : 0; };
  // Values are matched to ImageFields by position, so this list must keep the order of its
  // declarations. A number that is not present becomes 0, the same as the defaults Exiv2Image
  // starts from.
  return {text(orbpim::kImageCameraMake), text(orbpim::kImageCameraModel),
          text(orbpim::kImageDateTime), text(orbpim::kImageCaptureTime),
          text(orbpim::kImageDigitisedTime), value(orbpim::kImageXResolutionNumerator),
          value(orbpim::kImageXResolutionDenominator), value(orbpim::kImageYResolutionNumerator),
          value(orbpim::kImageYResolutionDenominator), value(orbpim::kImageExposureNumerator),
          value(orbpim::kImageExposureDenominator), value(orbpim::kImageWidth),
          value(orbpim::kImageHeight), static_cast<std::int64_t>(m.thumbnail.size())};
}

ImageFields Exiv2Image(const Bytes& file) {
  // The image reads from the caller's buffer, which must outlive it, and the metadata has to be
  // read before the fields and pixel sizes below are asked for.
  Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(file.data(), static_cast<long>(file.size()));
  image->readMetadata();
  const Exiv2::ExifData& exif = image->exifData();
  const auto text = [&](const char* key) {
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    return it == exif.end() ? std::string() : it->toString();
  };
  const auto rational = [&](const char* key, std::int64_t* num, std::int64_t* den) {
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it == exif.end()) return;
    const Exiv2::Rational r = it->toRational();
    *num = r.first;
    *den = r.second;
  };
  ImageFields f;
  f.make = text("Exif.Image.Make");
  f.model = text("Exif.Image.Model");
  f.dateTime = text("Exif.Image.DateTime");
  f.original = text("Exif.Photo.DateTimeOriginal");
  f.digitised = text("Exif.Photo.DateTimeDigitized");
  rational("Exif.Image.XResolution", &f.xNum, &f.xDen);
  rational("Exif.Image.YResolution", &f.yNum, &f.yDen);
  rational("Exif.Photo.ExposureTime", &f.eNum, &f.eDen);
  f.width = image->pixelWidth();
  f.height = image->pixelHeight();
  // The thumbnail is copied out to get its size, and that copy is part of the measured time.
  f.thumbnail = static_cast<std::int64_t>(Exiv2::ExifThumbC(exif).copy().size_);
  return f;
}

SongFields OursSong(const Bytes& file) {
  AudioMetadata m;
  DWORD needed = 0;
  orbpim::ParseId3v2(file, file.size(), &m, &needed);
  const auto text = [&](unsigned f) { return platform::Utf16ToUtf8(m.Text(f)); };
  return {text(orbpim::kAudioTitle),       text(orbpim::kAudioArtist),  text(orbpim::kAudioAlbum),
          text(orbpim::kAudioYear),        text(orbpim::kAudioTrackNumber),
          text(orbpim::kAudioGenre),       text(orbpim::kAudioComment),
          static_cast<std::int64_t>(m.cover.size()), m.durationMs};
}

SongFields TagLibSong(const Bytes& file) {
  // TagLib gets its own copy of the file's bytes, made inside the measured time. The stream is
  // declared before the MPEG file because the file keeps a pointer to it.
  TagLib::ByteVector data(reinterpret_cast<const char*>(file.data()),
                          static_cast<unsigned>(file.size()));
  TagLib::ByteVectorStream stream(data);
  TagLib::MPEG::File mp3(&stream, TagLib::ID3v2::FrameFactory::instance(), true,
                         TagLib::AudioProperties::Fast);
  SongFields f;
  TagLib::ID3v2::Tag* tag = mp3.ID3v2Tag();
  if (tag == nullptr) return f;
  f.title = tag->title().to8Bit(true);
  f.artist = tag->artist().to8Bit(true);
  f.album = tag->album().to8Bit(true);
  // TagLib returns year and track as numbers, with 0 for none, so 0 is turned into empty text. The
  // comparison with our text works because MakeMp3 writes plain numbers without leading zeros or a
  // "3/12" form.
  f.year = tag->year() ? std::to_string(tag->year()) : "";
  f.track = tag->track() ? std::to_string(tag->track()) : "";
  f.genre = tag->genre().to8Bit(true);
  f.comment = tag->comment().to8Bit(true);
  const TagLib::ID3v2::FrameList pictures = tag->frameListMap()["APIC"];
  if (!pictures.isEmpty())
    f.cover = static_cast<const TagLib::ID3v2::AttachedPictureFrame*>(pictures.front())->picture().size();
  if (mp3.audioProperties() != nullptr) f.durationMs = mp3.audioProperties()->lengthInMilliseconds();
  return f;
}

const Corpus& TheCorpus() {
  // Initialised on the first call only, which happens while a benchmark's arguments to Run are
  // evaluated, so generating and comparing stay outside the timed loop.
  static const Corpus corpus = [] {
    Corpus c;
    for (int n = 0; n < kFiles; ++n) {
      c.jpegs.push_back(MakeJpeg(n));
      c.mp3s.push_back(MakeMp3(n));
    }
    for (int n = 0; n < kFiles && c.jpegProblem.empty(); ++n)
      if (!(OursImage(c.jpegs[n]) == Exiv2Image(c.jpegs[n])))
        c.jpegProblem = "JPEG " + std::to_string(n) + ": our fields differ from libexiv2's";
    for (int n = 0; n < kFiles && c.mp3Problem.empty(); ++n) {
      const SongFields ours = OursSong(c.mp3s[n]);
      const SongFields theirs = TagLibSong(c.mp3s[n]);
      if (!ours.SameAs(theirs))
        c.mp3Problem = "MP3 " + std::to_string(n) + ": our fields differ from TagLib's (duration " +
                       std::to_string(ours.durationMs) + " / " + std::to_string(theirs.durationMs) +
                       " ms, year '" + ours.year + "' / '" + theirs.year + "')";
    }
    return c;
  }();
  return corpus;
}

template <class Read>
void Run(benchmark::State& state, const std::vector<Bytes>& files, const std::string& problem,
         Read read) {
  if (!problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  // One iteration is a pass over the whole set, so the reported time is for 200 files, while the
  // item rate is per file.
  for (auto _ : state) {
    for (const Bytes& file : files) {
      auto fields = read(file);
      // Keeps the compiler from dropping a read whose result is otherwise unused.
      benchmark::DoNotOptimize(fields);
    }
  }
  // Files a second: each reader stops where its fields end, so bytes a second would say little.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(files.size()));
}

void BM_JpegOurs(benchmark::State& s) { Run(s, TheCorpus().jpegs, TheCorpus().jpegProblem, OursImage); }
void BM_JpegExiv2(benchmark::State& s) { Run(s, TheCorpus().jpegs, TheCorpus().jpegProblem, Exiv2Image); }
void BM_Mp3Ours(benchmark::State& s) { Run(s, TheCorpus().mp3s, TheCorpus().mp3Problem, OursSong); }
void BM_Mp3TagLib(benchmark::State& s) { Run(s, TheCorpus().mp3s, TheCorpus().mp3Problem, TagLibSong); }

}  // namespace

BENCHMARK(BM_JpegOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JpegExiv2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mp3Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mp3TagLib)->Unit(benchmark::kMicrosecond);
