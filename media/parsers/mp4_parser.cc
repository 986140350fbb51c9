// MP4 item atoms of M4A files.
//
// Box: u32 BE size (of the whole box), 4-byte type; size 1: a u64 BE size follows the type;
// size 0: the box runs to the end of its parent. A child never reaches past its parent: one
// that claims to is a lying file and ends the walk of that parent.
//
//   ftyp  4-byte major brand, ...
//   moov  trak* (mdia: mdhd, hdlr), udta (meta: [u8 version, u24 flags] hdlr, ilst)
//   mdhd  u8 version, u24 flags; version 0: u32 created, u32 modified, u32 time scale, u32
//         duration; version 1: u64, u64, u32 time scale, u64 duration
//   hdlr  u32 version and flags, u32 pre-defined, 4-byte handler type ("soun", "vide")
//   ilst  one box per item, its type the item's name ("\251nam", "trkn", "----"...), holding
//         a "data" box: u32 type indicator, u32 locale, the value
//
// Values: texts UTF-8; gnre a u16 BE genre index plus one; trkn and disk u16 reserved, u16
// number, u16 count (read as one u32 BE); covr the picture bytes.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media/audio_parsers.h"
#include "platform/coding.h"
#include "platform/text.h"

namespace orbpim {
namespace {

using Span = std::span<const BYTE>;

// Boxes nest this deep at most in the paths we walk; deeper is stepped over.
constexpr int kMaxDepth = 8;
constexpr DWORD kNeededSlack = 1000;

// The 4-byte type or brand at `at`, as text.
std::string_view FourCc(const BYTE* at) { return {reinterpret_cast<const char*>(at), 4}; }

struct Box {
  std::string_view type;    // 4 bytes, into the parsed bytes
  std::uint64_t begin = 0;  // of the body, in the file
  std::uint64_t end = 0;    // declared end, in the file (may lie past the bytes)
};

// Iterates the children of a region [begin, end) of the file whose bytes start at `bytes`.
class Children {
 public:
  Children(Span bytes, std::uint64_t begin, std::uint64_t end)
      : bytes_(bytes), pos_(begin), end_(end) {}

  // The next child; nullopt at the end of the region, at the end of the bytes, or at a
  // malformed header.
  std::optional<Box> Next() {
    if (pos_ >= end_ || pos_ + 8 > bytes_.size() || pos_ + 8 > end_) return std::nullopt;
    const BYTE* at = bytes_.data() + pos_;
    std::uint64_t size = platform::coding::DecodeBE32(at);
    std::uint64_t header = 8;
    if (size == 1) {
      if (pos_ + 16 > bytes_.size() || pos_ + 16 > end_) return std::nullopt;
      size = platform::coding::DecodeBE64(at + 8);
      header = 16;
    } else if (size == 0) {
      size = end_ - pos_;
    }
    if (size < header || size > end_ - pos_) return std::nullopt;
    Box box{FourCc(at + 4), pos_ + header, pos_ + size};
    pos_ += size;  // at least 8: the walk always advances
    return box;
  }

 private:
  Span bytes_;
  std::uint64_t pos_;
  std::uint64_t end_;
};

class Mp4Reader {
 public:
  Mp4Reader(Span bytes, AudioMetadata* record) : bytes_(bytes), record_(record) {}

  bool video() const { return video_; }
  std::uint64_t needed() const { return needed_; }

  // The body of `box` when it lies wholly inside the bytes; else records the request.
  std::optional<Span> Whole(const Box& box) {
    if (box.end > bytes_.size()) {
      if (needed_ == 0)
        needed_ = box.end > UINT64_MAX - kNeededSlack ? UINT64_MAX : box.end + kNeededSlack;
      return std::nullopt;
    }
    return bytes_.subspan(box.begin, box.end - box.begin);
  }

  void ReadMoov(const Box& moov) {
    Children children(bytes_, moov.begin, moov.end);
    while (auto box = children.Next()) {
      if (box->type == "trak") {
        ReadTrack(*box, 0);
      } else if (box->type == "udta") {
        ReadUserData(*box);
      }
    }
  }

 private:
  // trak and mdia: the media header and the handler.
  void ReadTrack(const Box& parent, int depth) {
    if (depth > kMaxDepth) return;
    Children children(bytes_, parent.begin, parent.end);
    while (auto box = children.Next()) {
      if (box->type == "mdia") {
        ReadTrack(*box, depth + 1);
      } else if (box->type == "hdlr") {
        if (auto body = Whole(*box);
            body && body->size() >= 12 && FourCc(body->data() + 8) == "vide")
          video_ = true;
      } else if (box->type == "mdhd" && !durationSeen_) {
        if (auto body = Whole(*box)) ReadMediaHeader(*body);
      }
    }
  }

  void ReadMediaHeader(Span body) {
    platform::coding::Reader r(body);
    std::uint8_t version = 0;
    std::uint32_t scale = 0;
    std::uint64_t duration = 0;
    if (!r.U8(&version)) return;
    if (version == 1) {
      r.Skip(3 + 16);
      r.BE32(&scale);
      r.BE64(&duration);
    } else {
      std::uint32_t d32 = 0;
      r.Skip(3 + 8);
      r.BE32(&scale);
      r.BE32(&d32);
      duration = d32;
    }
    if (!r.ok()) return;
    durationSeen_ = true;
    if (scale == 0) return;
    const std::uint64_t seconds = duration / scale;
    const DWORD ms =
        seconds > 0xFFFFFFFFu / 1000 ? 0xFFFFFFFFu : static_cast<DWORD>(seconds * 1000);
    if (record_->durationMs == 0) record_->durationMs = ms;
  }

  void ReadUserData(const Box& udta) {
    Children children(bytes_, udta.begin, udta.end);
    while (auto meta = children.Next()) {
      if (meta->type != "meta") continue;
      // The ISO form is a full box (version and flags first); the QuickTime form starts
      // with its first child at once.
      Box inner = *meta;
      if (!(inner.begin + 8 <= bytes_.size() && FourCc(bytes_.data() + inner.begin + 4) == "hdlr"))
        inner.begin = std::min(inner.begin + 4, inner.end);
      Children metaChildren(bytes_, inner.begin, inner.end);
      while (auto ilst = metaChildren.Next())
        if (ilst->type == "ilst") ReadItems(*ilst);
    }
  }

  void ReadItems(const Box& ilst) {
    Children items(bytes_, ilst.begin, ilst.end);
    while (auto item = items.Next()) {
      if (item->type == "----") continue;  // freeform items carry nothing of ours
      const auto whole = Whole(*item);
      if (!whole) return;  // the items after it lie past the bytes too
      Children inside(bytes_, item->begin, item->end);
      while (auto data = inside.Next()) {
        if (data->type != "data") continue;
        if (data->end - data->begin < 8) break;
        ReadItem(item->type, bytes_.subspan(data->begin + 8, data->end - data->begin - 8));
        break;
      }
    }
  }

  void ReadItem(std::string_view type, Span value) {
    struct TextItem {
      std::string_view type;
      unsigned field;
    };
    static constexpr TextItem kTexts[] = {
        {"\251nam", kAudioTitle},     {"\251gen", kAudioGenre},  {"\251ART", kAudioArtist},
        {"\251alb", kAudioAlbum},     {"\251day", kAudioYear},   {"\251wrt", kAudioComposer},
        {"\251cpy", kAudioCopyright}, {"cprt", kAudioCopyright}, {"\251cmt", kAudioComment},
        {"\251url", kAudioUrl},
    };
    for (const TextItem& t : kTexts) {
      if (type != t.type) continue;
      std::u16string& field = record_->Text(t.field);
      if (field.empty()) {
        const auto end = std::find(value.begin(), value.end(), BYTE{0});
        field = platform::Utf8ToUtf16(
            std::string_view(reinterpret_cast<const char*>(value.data()), end - value.begin()));
      }
      return;
    }
    if (type == "gnre" && value.size() >= 2) {
      const unsigned index = platform::coding::DecodeBE16(value.data());
      std::u16string& field = record_->Text(kAudioGenre);
      if (field.empty() && index >= 1) field = GenreName(index - 1);
    } else if (type == "trkn" && value.size() >= 4) {
      const std::uint32_t track = platform::coding::DecodeBE32(value.data());
      std::u16string& field = record_->Text(kAudioTrackNumber);
      if (field.empty() && track != 0) field = platform::FromAscii(std::to_string(track));
    } else if (type == "covr" && record_->cover.empty()) {
      record_->cover.assign(value.begin(), value.end());
    }
  }

  Span bytes_;
  AudioMetadata* record_;
  bool video_ = false;
  bool durationSeen_ = false;
  std::uint64_t needed_ = 0;
};

bool AnyField(const AudioMetadata& r) {
  return r.durationMs != 0 || !r.cover.empty() ||
         std::any_of(r.texts.begin(), r.texts.end(), [](const auto& t) { return !t.empty(); });
}

}  // namespace

bool ParseMp4Items(std::span<const BYTE> bytes, AudioMetadata* record, DWORD* needed) {
  if (needed) *needed = 0;
  Children top(bytes, 0, UINT64_MAX);
  const auto ftyp = top.Next();
  if (!ftyp || ftyp->type != "ftyp" || ftyp->begin + 4 > bytes.size() ||
      ftyp->end < ftyp->begin + 4)
    return false;
  const std::string_view brand = FourCc(bytes.data() + ftyp->begin);
  if (brand != "M4A " && brand != "mp42" && brand != "3gp6") return false;

  // Writers that stream put the media data before the movie box (ffmpeg does unless told
  // otherwise): it is stepped over like padding, and the movie box behind it asked for.
  std::optional<Box> moov;
  std::uint64_t steppedTo = 0;
  while ((moov = top.Next()) && moov->type != "moov") {
    if (moov->type != "free" && moov->type != "skip" && moov->type != "wide" &&
        moov->type != "mdat")
      return false;
    steppedTo = moov->end;
  }
  if (!moov) {
    if (needed && steppedTo != 0 && (bytes.size() < 8 || steppedTo > bytes.size() - 8))
      *needed = static_cast<DWORD>(std::min<std::uint64_t>(steppedTo, 0xFFFFFFFFu - kNeededSlack) +
                                   kNeededSlack);
    return false;
  }

  // Filled aside, so that a video leaves the record as it was.
  AudioMetadata found = *record;
  Mp4Reader reader(bytes, &found);
  reader.ReadMoov(*moov);
  // A walk that ran into the end of the bytes before a box asked for anything (the items
  // behind a long track table) asks for the rest of the movie box.
  std::uint64_t request = reader.needed();
  if (request == 0 && moov->end > bytes.size())
    request = moov->end > UINT64_MAX - kNeededSlack ? UINT64_MAX : moov->end + kNeededSlack;
  if (needed) *needed = static_cast<DWORD>(std::min<std::uint64_t>(request, 0xFFFFFFFFu));
  if (reader.video()) return false;
  const bool any = AnyField(found) && !(found == *record);
  *record = std::move(found);
  return any;
}

}  // namespace orbpim
