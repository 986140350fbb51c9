/*
 * Checks the reading and writing of the sync state file against bytes written out by hand, then
 * against damaged input. FolderRecord and ItemRecord supply two contrasting records, and ValidFile
 * encodes them into the 379-byte file (288 + 51 + 40) that the later tests cut, patch or damage
 * before decoding it. The hand-written hex fixes the layout independently of the encoder, which a
 * round trip alone could not do, since an encoder and a decoder that share a mistake still agree.
 * A change of layout therefore has to be made in the hex, in the offsets of the mutation table and
 * in the size sum of the round trip test.
 */
#include "access/state_file_format.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "orbpim/result_codes.h"
#include "platform/coding.h"

namespace orbpim::statefile {
namespace {

using Bytes = std::vector<BYTE>;

// "0A 1b" style hex (spaces ignored) as bytes.
Bytes Hex(std::string_view hex) {
  // Digits are paired across skipped characters, so "0A 1b" and "0A1b" give the same two bytes. A
  // single digit left at the end is dropped without an error.
  Bytes out;
  // The high digit waiting for its partner, -1 when there is none; for "1b" it holds 1 and the
  // byte becomes 1 * 16 + 11 = 27.
  int pending = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) continue;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<BYTE>(pending * 16 + v));
      pending = -1;
    }
  }
  return out;
}

// The left operand is a copy that grows, so a shared constant such as kFolderRecordBytes stays as
// it is.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Parentheses pick the constructor that takes a count and a value; braces would ask for a list of
// two bytes.
Bytes Zeros(std::size_t n) { return Bytes(n, 0); }

// Fills every field with a distinct value, so that two fields swapped in the file show up. Two
// session flags are set besides the folder bit to prove that they are left out of the file.
SyncItemRecord FolderRecord() {
  SyncItemRecord r;
  r.flags = kItemFolder | kItemNotConfirmed | kItemClientChangePending;
  r.luid = u"12";
  r.status = u"read";
  r.secondText = u"\u00e9\U0001F600";
  r.parentLuid = u"/";
  r.word1 = 0x11223344;
  r.word2 = 0xAABBCCDD;
  r.data = {1, 2, 3};
  return r;
}

// FolderRecord in its file form.
const Bytes kFolderRecordBytes =
    Hex("30000000"                  // marker 48
        "00000010"                  // flags: the folder bit only
        "0200 3100 3200"            // "12"
        "0400 7200 6500 6100 6400"  // "read"
        "0300 E900 3DD8 00DE"       // U+00E9, then U+1F600 as a surrogate pair
        "0100 2F00"                 // "/"
        "DDCCBBAA"                  // word 2 comes first
        "44332211"                  // word 1
        "03000000 010203");         // data

// The counterpart of FolderRecord: no flags, empty status and second text, no data. It takes 40
// bytes in the file, and its last four bytes are the zero data length.
SyncItemRecord ItemRecord() {
  SyncItemRecord r;
  r.luid = u"4711";
  r.parentLuid = u"12";
  return r;
}

// Uses EXPECT_EQ because the ASSERT macros return without a value and so only compile in functions
// returning void.
Bytes ValidFile() {
  SyncAnchorState h = NewFileHeader();
  h.status = kSessionEndedWell;
  // HeaderFailureChangesNothingAndRecordFailureKeepsEarlierRecords relies on this 3 to see that
  // the header was taken over.
  h.sessionCounter = 3;
  const SyncItemRecord records[] = {FolderRecord(), ItemRecord()};
  Bytes file;
  EXPECT_EQ(EncodeStateFile(h, records, &file), S_OK);
  return file;
}

TEST(StateFileFormatTest, NewFileStartIsByteForByteTheDefault) {
  const Bytes expected = Hex("CC5233FC E92C 1848 AFE336301A394006") +      // signature
                         Hex("30000000"                                    // header marker 48
                             "01000000"                                    // version 1
                             "00000000 00000000"                           // reserved words 1 and 2
                             "C9000000"                                    // status 201
                             "00000000"                                    // reserved word 3
                             "00000000") +                                 // session counter
                         Hex("3200 3000 3000 3500 3000 3200 3000 3200"     // "20050202
                             "5400 3000 3000 3000 3000 3000 3000 5A00") +  // T000000Z"
                         Zeros(60 - 32) +
                         Zeros(60) +        // rest of anchor A, anchor B
                         Hex("00000000") +  // record count
                         Zeros(120);
  // Checks the literal itself before it is used: 16 signature bytes, 28 of header words, two
  // anchors of 60, 4 for the count and 120 zeros make 288.
  ASSERT_EQ(expected.size(), 288u);

  const FileStart start = EncodeFileStart(NewFileHeader());
  EXPECT_EQ(Bytes(start.begin(), start.end()), expected);

  // The start alone is also the shortest valid file, one with no records.
  SyncAnchorState h;
  std::vector<SyncItemRecord> records;
  ASSERT_EQ(DecodeStateFile(expected, &h, &records), S_OK);
  EXPECT_EQ(h, NewFileHeader());
  EXPECT_EQ(AnchorText(h.anchorA), u"20050202T000000Z");
  EXPECT_EQ(AnchorText(h.anchorB), u"");
  EXPECT_TRUE(records.empty());
}

TEST(StateFileFormatTest, RecordIsWrittenAndReadByteForByte) {
  Bytes out = {0xEE};  // appends after what is there
  ASSERT_EQ(AppendRecord(FolderRecord(), &out), S_OK);
  EXPECT_EQ(out, Bytes{0xEE} + kFolderRecordBytes);

  // Two bytes follow the record, so the span must advance by exactly 51 and leave 2.
  Bytes in = kFolderRecordBytes + Hex("FFFF");
  std::span<const BYTE> rest(in);
  SyncItemRecord r;
  ASSERT_EQ(DecodeRecord(&rest, &r), S_OK);
  EXPECT_EQ(rest.size(), 2u) << "reads exactly one record";
  SyncItemRecord expected = FolderRecord();
  expected.flags = kItemFolder;  // the session flags are not stored
  EXPECT_EQ(r, expected);
}

TEST(StateFileFormatTest, WholeFileRoundTrip) {
  SyncAnchorState h;
  // The reserved words get different nonzero values because the file must carry them through
  // unchanged, not reset them.
  h.reserved1 = 0x01020304;
  h.reserved2 = 5;
  h.status = kSessionEndedWell;
  h.reserved3 = 6;
  h.sessionCounter = 41;
  SetAnchorText(h.anchorA, u"20240101T120000Z");
  SetAnchorText(h.anchorB, u"0123456789012345678901234567890123456789");  // cut at 30
  h.recordCount = 99;  // replaced by the number of records written

  const SyncItemRecord records[] = {FolderRecord(), ItemRecord()};
  Bytes file;
  ASSERT_EQ(EncodeStateFile(h, records, &file), S_OK);
  // The second record field by field: marker 4, flags 4, "4711" as 2 + 8, two empty texts of 2
  // each, "12" as 2 + 4, then two words and a data length of 4 each.
  ASSERT_EQ(file.size(), kRecordsOffset + kFolderRecordBytes.size() + 4 + 4 + 10 + 2 + 2 + 6 + 12);
  EXPECT_EQ(Bytes(file.begin() + kRecordsOffset,
                  file.begin() + kRecordsOffset + kFolderRecordBytes.size()),
            kFolderRecordBytes);

  SyncAnchorState read;
  std::vector<SyncItemRecord> readRecords;
  ASSERT_EQ(DecodeStateFile(file, &read, &readRecords), S_OK);
  // The header is compared as a whole, so the 99 set above has to become the count that the
  // encoder wrote.
  h.recordCount = 2;
  EXPECT_EQ(read, h);
  EXPECT_EQ(AnchorText(read.anchorB), u"012345678901234567890123456789");
  ASSERT_EQ(readRecords.size(), 2u);
  EXPECT_EQ(readRecords[0].flags, kItemFolder);
  EXPECT_EQ(readRecords[1], ItemRecord());
}

// One row of damage: what is done to a valid file and the code that decoding must then give. A
// plain function pointer is enough because the lambdas capture nothing.
struct Mutation {
  const char* name;
  void (*apply)(Bytes& file);
  HRESULT expected;
};

// Overwrites in place without a bounds check; the offset and its four bytes have to lie inside the
// file.
void Put32At(Bytes& f, std::size_t at, std::uint32_t v) { platform::coding::EncodeLE32(f.data() + at, v); }
void Put16At(Bytes& f, std::size_t at, std::uint16_t v) { platform::coding::EncodeLE16(f.data() + at, v); }
// Offsets inside the first record, which starts at 288.
constexpr std::size_t kLuidCount = kRecordsOffset + 8;
// The data length follows marker 4, flags 4, texts of 6, 10, 8 and 4 bytes, and two words of 4: 44
// bytes in.
constexpr std::size_t kDataLength = kRecordsOffset + 44;

// The oversized lengths are chosen to tempt overflow: 0xFFFF units are 131070 bytes, and
// 0xFFFFFFF0 plus a position wraps around in 32 bits. The last three rows mark what the reader
// tolerates; with a count of 1 the second record simply becomes trailing bytes.
const Mutation kMutations[] = {
    {"empty", [](Bytes& f) { f.clear(); }, ORB_E_TOO_SHORT},
    {"287 bytes", [](Bytes& f) { f.resize(287); }, ORB_E_TOO_SHORT},
    {"first signature byte", [](Bytes& f) { f[0] ^= 1; }, ORB_E_WRONG_FORMAT},
    {"last signature byte", [](Bytes& f) { f[15] ^= 0x80; }, ORB_E_WRONG_FORMAT},
    {"header marker 49", [](Bytes& f) { Put32At(f, kHeaderMarkerOffset, 49); }, ORB_E_WRONG_FORMAT},
    {"header marker 0", [](Bytes& f) { Put32At(f, kHeaderMarkerOffset, 0); }, ORB_E_WRONG_FORMAT},
    {"record marker 47", [](Bytes& f) { Put32At(f, kRecordsOffset, 47); }, ORB_E_WRONG_FORMAT},
    {"empty LUID", [](Bytes& f) { Put16At(f, kLuidCount, 0); }, ORB_E_EMPTY_LUID},
    {"LUID longer than the file", [](Bytes& f) { Put16At(f, kLuidCount, 0xFFFF); },
     ORB_E_TOO_SHORT},
    {"data longer than the file", [](Bytes& f) { Put32At(f, kDataLength, 0xFFFFFFF0u); },
     ORB_E_TOO_SHORT},
    {"one record more than there are", [](Bytes& f) { Put32At(f, kRecordCountOffset, 3); },
     ORB_E_TOO_SHORT},
    {"record count 0xFFFFFFFF", [](Bytes& f) { Put32At(f, kRecordCountOffset, 0xFFFFFFFFu); },
     ORB_E_TOO_SHORT},
    {"other version is read", [](Bytes& f) { Put32At(f, kVersionOffset, 2); }, S_OK},
    {"trailing bytes are ignored", [](Bytes& f) { f.push_back(0x30); }, S_OK},
    {"fewer records counted", [](Bytes& f) { Put32At(f, kRecordCountOffset, 1); }, S_OK},
};

TEST(StateFileFormatTest, HostileFilesAreRejectedWithTheirCode) {
  // The first record's LUID "12" has 2 units and its data 3 bytes. If the layout of FolderRecord
  // changes, these fail first, before the table patches unrelated bytes.
  ASSERT_EQ(platform::coding::DecodeLE16(ValidFile().data() + kLuidCount), 2u) << "offsets of the table are off";
  ASSERT_EQ(platform::coding::DecodeLE32(ValidFile().data() + kDataLength), 3u) << "offsets of the table are off";
  for (const Mutation& m : kMutations) {
    SCOPED_TRACE(m.name);
    // A fresh file for each row, so that the damage of one does not add to the next.
    Bytes file = ValidFile();
    m.apply(file);
    SyncAnchorState h;
    std::vector<SyncItemRecord> records;
    EXPECT_EQ(DecodeStateFile(file, &h, &records), m.expected);
  }
}

TEST(StateFileFormatTest, HeaderFailureChangesNothingAndRecordFailureKeepsEarlierRecords) {
  SyncAnchorState h;
  h.sessionCounter = 77;
  std::vector<SyncItemRecord> records;
  Bytes file = ValidFile();
  file[0] ^= 1;
  EXPECT_EQ(DecodeStateFile(file, &h, &records), ORB_E_WRONG_FORMAT);
  // The header output still holds the caller's 77: nothing may be stored before the signature is
  // accepted.
  EXPECT_EQ(h.sessionCounter, 77u);

  file = ValidFile();
  file.pop_back();  // the second record runs past the end
  EXPECT_EQ(DecodeStateFile(file, &h, &records), ORB_E_TOO_SHORT);
  // Here the header was good and is already taken over, and the first record stays in the list
  // although the call fails. Callers cannot treat the outputs as untouched after ORB_E_TOO_SHORT.
  EXPECT_EQ(h.sessionCounter, 3u);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].luid, u"12");
}

TEST(StateFileFormatTest, EveryTruncationIsRefusedWithoutReadingPastTheEnd) {
  const Bytes file = ValidFile();
  for (std::size_t n = 0; n < file.size(); ++n) {
    // A copy of exactly n bytes, so that ASan sees any read past them.
    const Bytes prefix(file.begin(), file.begin() + n);
    SyncAnchorState h;
    std::vector<SyncItemRecord> records;
    ASSERT_EQ(DecodeStateFile(prefix, &h, &records), ORB_E_TOO_SHORT) << n << " bytes";
    // subspan needs an offset within the span, so shorter prefixes stop at the whole-file check.
    if (n >= kRecordsOffset) {
      std::span<const BYTE> rest = std::span<const BYTE>(prefix).subspan(kRecordsOffset);
      SyncItemRecord r;
      // Reads records until one is cut off. At 288 bytes the first read already fails; at 339 one
      // succeeds and the second finds no input.
      for (;;) {
        const std::span<const BYTE> before = rest;
        if (FAILED(DecodeRecord(&rest, &r))) {
          EXPECT_EQ(rest.data(), before.data()) << "a failed read consumed input";
          EXPECT_EQ(rest.size(), before.size());
          break;
        }
      }
    }
  }
}

TEST(StateFileFormatTest, RandomlyDamagedFilesAreReadOrRefusedAndReadOnesRoundTrip) {
  const Bytes valid = ValidFile();
  // A fixed seed, and a generator whose output the standard defines, make a failing trial
  // repeatable.
  std::mt19937 rng(20050202);
  for (int trial = 0; trial < 3000; ++trial) {
    Bytes file = valid;
    // One to four bytes are overwritten; a random byte may equal the old one, which leaves that
    // place undamaged.
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) {
      // Mostly the records, where the lengths are.
      std::size_t at = rng() % 4 == 0 ? rng() % file.size()
                                      : kRecordsOffset + rng() % (file.size() - kRecordsOffset);
      file[at] = static_cast<BYTE>(rng());
    }
    // A third of the files are also cut to a length from 0 up to the full size.
    if (rng() % 3 == 0) file.resize(rng() % (file.size() + 1));
    SyncAnchorState h;
    std::vector<SyncItemRecord> records;
    if (FAILED(DecodeStateFile(file, &h, &records))) continue;
    Bytes again;
    // Whatever the reader accepts, the writer must accept too. Decoded values are compared rather
    // than bytes, since bytes after the counted records are not written again.
    ASSERT_EQ(EncodeStateFile(h, records, &again), S_OK);
    SyncAnchorState h2;
    std::vector<SyncItemRecord> records2;
    ASSERT_EQ(DecodeStateFile(again, &h2, &records2), S_OK);
    EXPECT_EQ(h2, h);
    EXPECT_EQ(records2, records);
  }
}

TEST(StateFileFormatTest, RecordsThatCouldNotBeReadBackAreNotWritten) {
  SyncItemRecord noLuid = ItemRecord();
  noLuid.luid.clear();
  SyncItemRecord longText = ItemRecord();
  // Text lengths are stored in 16 bits: 65535 units are the longest that fit, and 65536 would be
  // written as 0.
  longText.secondText.assign(65536, u'x');
  SyncItemRecord longest = ItemRecord();
  longest.secondText.assign(65535, u'x');

  Bytes out = {1, 2};
  EXPECT_EQ(AppendRecord(noLuid, &out), ORB_E_EMPTY_LUID);
  EXPECT_EQ(AppendRecord(longText, &out), ORB_E_INVALID_ARGUMENT);
  EXPECT_EQ(out, (Bytes{1, 2}));
  // The good record comes first, so a writer that appended as it went would leave it behind in the
  // output.
  const SyncItemRecord both[] = {ItemRecord(), noLuid};
  EXPECT_EQ(EncodeStateFile(NewFileHeader(), both, &out), ORB_E_EMPTY_LUID);
  EXPECT_EQ(out, (Bytes{1, 2}));

  ASSERT_EQ(AppendRecord(longest, &out), S_OK);
  // Skips the two bytes that were in the buffer before the record was appended.
  std::span<const BYTE> rest = std::span<const BYTE>(out).subspan(2);
  SyncItemRecord r;
  ASSERT_EQ(DecodeRecord(&rest, &r), S_OK);
  EXPECT_EQ(r, longest);
}

}  // namespace
}  // namespace orbpim::statefile
