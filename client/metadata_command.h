// `orbpim metadata [--json] FILE...`: the component's file parsers run on files of the PC,
// with no phone and no component loaded.
#pragma once

#include <string>
#include <vector>

namespace orbclient {

struct MetadataRequest {
  std::vector<std::string> files;
  bool json = false;
};

// Prints every field the parsers found in each file: as text, the file and its kind, then
// one "name value" line per field (empty texts left out); as JSON, an array of one object
// per file read: "file", "kind" ("audio" or "image"), then
//   audio: "album" "track" "artist" "comment" "composer" "copyright" "genre" "title" "url"
//          "year" (texts, "" when absent), "tagType" "durationMs" "coverLength" (numbers);
//   image: "dateTime" "digitisedTime" "captureTime" "cameraMake" "cameraModel" (texts) and
//          "exposure/xResolution/yResolution" + "Numerator"/"Denominator", "width",
//          "height", "bitsPerPixel" (numbers), each only when the file holds it; any other
//          field as "textN" / "valueN"; always "thumbnailLength" and "thumbnailFormat"
//          ("jpeg", "bmp" or "").
// kExitDone; kExitFailed when a file could not be read or held nothing the parsers know (a
// message on standard error names it; the other files are still printed).
int RunMetadata(const MetadataRequest& request);

}  // namespace orbclient
