// Streams over global memory: growth, seeking, clones sharing one block, and who frees it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/oleauto.h"
#include "platform/owners.h"

namespace {

using platform::ComPtr;

// A null h makes the call allocate a block of its own, which starts empty. EXPECT is used rather
// than ASSERT because ASSERT needs a function returning void.
ComPtr<IStream> NewStream(HGLOBAL h = nullptr, BOOL deleteOnRelease = TRUE_) {
  ComPtr<IStream> s;
  EXPECT_EQ(CreateStreamOnHGlobal(h, deleteOnRelease, s.put()), S_OK);
  return s;
}

// Returns the absolute position after the move, so a move of 0 from STREAM_SEEK_CUR simply reports
// where the stream stands.
ULONGLONG SeekTo(IStream* s, LONGLONG move, DWORD origin) {
  ULARGE_INTEGER pos{};
  EXPECT_EQ(s->Seek(LARGE_INTEGER{move}, origin, &pos), S_OK);
  return pos.QuadPart;
}

// A failed ASSERT here leaves only this helper; the calling test carries on.
void WriteText(IStream* s, std::string_view text) {
  ULONG written = 0;
  ASSERT_EQ(s->Write(text.data(), static_cast<ULONG>(text.size()), &written), S_OK);
  ASSERT_EQ(written, text.size());
}

// Reading at or near the end still gives S_OK with a smaller count, so the result is trimmed to
// what arrived and "" means nothing was left.
std::string ReadText(IStream* s, ULONG cb) {
  std::string out(cb, '\0');
  ULONG read = 0;
  EXPECT_EQ(s->Read(out.data(), cb, &read), S_OK);
  out.resize(read);
  return out;
}

// Looks at the memory directly, so the stream's position neither matters nor moves. GlobalSize
// serves as the content length, which holds the stream to keeping its block exactly as large as
// its data. The bytes are copied before the unlock.
std::string BlockText(IStream* s) {
  HGLOBAL h = nullptr;
  EXPECT_EQ(GetHGlobalFromStream(s, &h), S_OK);
  std::string out(static_cast<const char*>(GlobalLock(h)), GlobalSize(h));
  GlobalUnlock(h);
  return out;
}

TEST(HGlobalStreamTest, WritesGrowTheBlock) {
  ComPtr<IStream> s = NewStream();
  EXPECT_EQ(BlockText(s.get()), "");
  WriteText(s.get(), "hello");
  WriteText(s.get(), ", world");
  EXPECT_EQ(BlockText(s.get()), "hello, world");
  std::string big(200000, 'x');
  WriteText(s.get(), big);
  // 12 is the length of "hello, world", so the block must be 200012 bytes with no slack.
  EXPECT_EQ(BlockText(s.get()).size(), 12 + big.size());
}

TEST(HGlobalStreamTest, SeekFromEachOrigin) {
  ComPtr<IStream> s = NewStream();
  WriteText(s.get(), "0123456789");
  EXPECT_EQ(SeekTo(s.get(), 2, STREAM_SEEK_SET), 2u);
  EXPECT_EQ(SeekTo(s.get(), 3, STREAM_SEEK_CUR), 5u);
  EXPECT_EQ(ReadText(s.get(), 2), "56");
  // The read moved the position from 5 to 7, so one step back gives 6.
  EXPECT_EQ(SeekTo(s.get(), -1, STREAM_SEEK_CUR), 6u);
  EXPECT_EQ(SeekTo(s.get(), -3, STREAM_SEEK_END), 7u);
  // Position 7 of 10 leaves three bytes, however many are asked for.
  EXPECT_EQ(ReadText(s.get(), 100), "789");
  EXPECT_EQ(ReadText(s.get(), 100), "");
}

TEST(HGlobalStreamTest, NegativePositionsAndBadOriginsAreRefused) {
  ComPtr<IStream> s = NewStream();
  WriteText(s.get(), "abc");
  SeekTo(s.get(), 1, STREAM_SEEK_SET);
  ULARGE_INTEGER pos{};
  // With position 1 and size 3, these three moves all land on -1: 0 - 1, 1 - 2 and 3 - 4.
  EXPECT_EQ(s->Seek(LARGE_INTEGER{-1}, STREAM_SEEK_SET, &pos), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->Seek(LARGE_INTEGER{-2}, STREAM_SEEK_CUR, &pos), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->Seek(LARGE_INTEGER{-4}, STREAM_SEEK_END, &pos), STG_E_INVALIDFUNCTION);
  // The valid origins are 0, 1 and 2, so 3 is the first bad one.
  EXPECT_EQ(s->Seek(LARGE_INTEGER{0}, 3, &pos), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(SeekTo(s.get(), 0, STREAM_SEEK_CUR), 1u);  // unchanged by the failures
  // A position far past the end is legal, but one more step would overflow the signed 64-bit range
  // and has to be refused, not wrapped.
  SeekTo(s.get(), INT64_MAX, STREAM_SEEK_SET);
  EXPECT_EQ(s->Seek(LARGE_INTEGER{1}, STREAM_SEEK_CUR, &pos), STG_E_INVALIDFUNCTION);
}

TEST(HGlobalStreamTest, WritingPastTheEndFillsTheGapWithZeros) {
  ComPtr<IStream> s = NewStream();
  WriteText(s.get(), "ab");
  SeekTo(s.get(), 5, STREAM_SEEK_SET);
  // Seeking past the end does not grow the block; a read there succeeds with no bytes.
  EXPECT_EQ(ReadText(s.get(), 4), "");
  WriteText(s.get(), "z");
  // The write at offset 5 makes the size 6, with offsets 2 to 4 zeroed. The explicit length keeps
  // the string from stopping at its first zero.
  EXPECT_EQ(BlockText(s.get()), std::string("ab\0\0\0z", 6));
}

TEST(HGlobalStreamTest, SetSizeShrinksAndGrows) {
  ComPtr<IStream> s = NewStream();
  WriteText(s.get(), "abcdef");
  ASSERT_EQ(s->SetSize(ULARGE_INTEGER{3}), S_OK);
  EXPECT_EQ(BlockText(s.get()), "abc");
  ASSERT_EQ(s->SetSize(ULARGE_INTEGER{5}), S_OK);
  // The regrown bytes must be zero, not the "de" that was cut off.
  EXPECT_EQ(BlockText(s.get()), std::string("abc\0\0", 5));
  STATSTG stat;
  ASSERT_EQ(s->Stat(&stat, STATFLAG_DEFAULT), S_OK);
  EXPECT_EQ(stat.type, STGTY_STREAM);
  EXPECT_EQ(stat.cbSize.QuadPart, 5u);
  EXPECT_EQ(stat.pwcsName, nullptr);
}

TEST(HGlobalStreamTest, CloneSharesTheBlockWithItsOwnPosition) {
  ComPtr<IStream> s = NewStream();
  WriteText(s.get(), "shared");
  SeekTo(s.get(), 2, STREAM_SEEK_SET);
  ComPtr<IStream> clone;
  ASSERT_EQ(s->Clone(clone.put()), S_OK);
  // The clone starts at the source's position at the time of cloning, here 2, and then moves
  // independently.
  EXPECT_EQ(ReadText(clone.get(), 2), "ar");
  EXPECT_EQ(SeekTo(s.get(), 0, STREAM_SEEK_CUR), 2u);
  SeekTo(clone.get(), 0, STREAM_SEEK_END);
  WriteText(clone.get(), "!");
  HGLOBAL a = nullptr, b = nullptr;
  GetHGlobalFromStream(s.get(), &a);
  GetHGlobalFromStream(clone.get(), &b);
  EXPECT_EQ(a, b);
  SeekTo(s.get(), 0, STREAM_SEEK_SET);
  EXPECT_EQ(ReadText(s.get(), 100), "shared!");
  // The block outlives the original while the clone holds it.
  s.reset();
  EXPECT_EQ(BlockText(clone.get()), "shared!");
}

TEST(HGlobalStreamTest, CopyToAnotherStreamAndToAClone) {
  ComPtr<IStream> s = NewStream();
  WriteText(s.get(), "0123456789");
  SeekTo(s.get(), 4, STREAM_SEEK_SET);
  ComPtr<IStream> other = NewStream();
  ULARGE_INTEGER read{}, written{};
  // Asking for 100 bytes from position 4 of 10 copies the six that remain, and both counts report
  // 6.
  ASSERT_EQ(s->CopyTo(other.get(), ULARGE_INTEGER{100}, &read, &written), S_OK);
  EXPECT_EQ(read.QuadPart, 6u);
  EXPECT_EQ(written.QuadPart, 6u);
  EXPECT_EQ(BlockText(other.get()), "456789");
  EXPECT_EQ(SeekTo(s.get(), 0, STREAM_SEEK_CUR), 10u);

  // A clone shares the lock of the source: copying into it must not deadlock.
  ComPtr<IStream> clone;
  // The clone starts at position 10, the end, and rewinding the source does not move it. The three
  // copied bytes are therefore appended.
  ASSERT_EQ(s->Clone(clone.put()), S_OK);
  SeekTo(s.get(), 0, STREAM_SEEK_SET);
  ASSERT_EQ(s->CopyTo(clone.get(), ULARGE_INTEGER{3}, &read, &written), S_OK);
  EXPECT_EQ(BlockText(s.get()), "0123456789012");
  EXPECT_EQ(s->CopyTo(nullptr, ULARGE_INTEGER{1}, nullptr, nullptr), STG_E_INVALIDPOINTER);
}

TEST(HGlobalStreamTest, ExistingFixedBlockIsReadAndFollowedWhenItMovesToGrow) {
  // The handle of a GMEM_FIXED block is its address, so growing it may change the handle. After
  // the write below, only the handle fetched again from the stream may be used.
  HGLOBAL fixed = GlobalAlloc(GMEM_FIXED, 3);
  std::memcpy(fixed, "abc", 3);
  ComPtr<IStream> s = NewStream(fixed, FALSE_);
  EXPECT_EQ(ReadText(s.get(), 10), "abc");
  // The read left the position at 3, so this appends and the block ends up 4099 bytes long.
  WriteText(s.get(), std::string(4096, 'd'));
  HGLOBAL now = nullptr;
  ASSERT_EQ(GetHGlobalFromStream(s.get(), &now), S_OK);
  EXPECT_EQ(BlockText(s.get()), "abc" + std::string(4096, 'd'));
  EXPECT_EQ(GlobalLock(now), static_cast<void*>(now));  // still a fixed block
  s.reset();
  // Not the stream's to free: the caller still owns the (possibly moved) block.
  EXPECT_EQ(GlobalFree(now), nullptr);
}

TEST(HGlobalStreamTest, BlockIsFreedWithTheLastStreamOnlyWhenAsked) {
  ComPtr<IStream> keep = NewStream(nullptr, FALSE_);
  HGLOBAL kept = nullptr;
  GetHGlobalFromStream(keep.get(), &kept);
  keep.reset();
  // GlobalFree returns null on success and the handle itself on failure, so this shows that the
  // block was still allocated.
  EXPECT_EQ(GlobalFree(kept), nullptr);

  ComPtr<IStream> owner = NewStream(nullptr, TRUE_);
  HGLOBAL owned = nullptr;
  GetHGlobalFromStream(owner.get(), &owned);
  ComPtr<IStream> clone;
  owner->Clone(clone.put());
  owner.reset();
  // Nothing was written, so the size is 0. GlobalSize also returns 0 on failure, which is why the
  // lock below is needed to show that the block is alive.
  EXPECT_EQ(GlobalSize(owned), 0u);
  EXPECT_NE(GlobalLock(owned), nullptr);  // still alive through the clone
  GlobalUnlock(owned);
  clone.reset();
  EXPECT_EQ(GlobalFree(owned), owned);  // already freed
}

TEST(HGlobalStreamTest, InterfacesAndUnsupportedCalls) {
  ComPtr<IStream> s = NewStream();
  EXPECT_TRUE(s.As<ISequentialStream>());
  ComPtr<IUnknown> identity = s.As<IUnknown>();
  ComPtr<IUnknown> base = s;  // the converting copy
  // COM identity: asking one object for IUnknown has to give the same pointer by whichever route.
  EXPECT_EQ(identity, base);
  ComPtr<IClassFactory> none;
  EXPECT_EQ(s.As(&none), E_NOINTERFACE);
  EXPECT_EQ(s->LockRegion(ULARGE_INTEGER{0}, ULARGE_INTEGER{1}, 0), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->UnlockRegion(ULARGE_INTEGER{0}, ULARGE_INTEGER{1}, 0), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->Commit(0), S_OK);
  EXPECT_EQ(s->Revert(), S_OK);
  EXPECT_EQ(s->Read(nullptr, 1, nullptr), STG_E_INVALIDPOINTER);
  EXPECT_EQ(s->Write(nullptr, 1, nullptr), STG_E_INVALIDPOINTER);
}

TEST(HGlobalStreamTest, CreationAndLookupErrors) {
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE_, nullptr), E_INVALIDARG);
  int local = 0;
  // Starts as a non-null junk pointer so that the check below proves a failed call clears its out
  // parameter.
  IStream* s = reinterpret_cast<IStream*>(&local);
  EXPECT_EQ(CreateStreamOnHGlobal(reinterpret_cast<HGLOBAL>(&local), TRUE_, &s), E_HANDLE);
  EXPECT_EQ(s, nullptr);
  HGLOBAL h = nullptr;
  EXPECT_EQ(GetHGlobalFromStream(nullptr, &h), E_INVALIDARG);
}

// A stream that is not one of ours.
class OtherStream final : public IStream {
 public:
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are constants because the object lives on the test's stack and must never delete
  // itself.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT Commit(DWORD) override { return E_NOTIMPL; }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }
};

TEST(HGlobalStreamTest, ForeignStreamHasNoBlock) {
  OtherStream other;
  HGLOBAL h = nullptr;
  // A foreign stream gets the same error as a null one.
  EXPECT_EQ(GetHGlobalFromStream(&other, &h), E_INVALIDARG);
}

TEST(HGlobalStreamTest, ClonesWriteFromSeveralThreads) {
  ComPtr<IStream> s = NewStream();
  constexpr int kThreads = 4, kWrites = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    ComPtr<IStream> clone;
    ASSERT_EQ(s->Clone(clone.put()), S_OK);
    // Captured by value: t changes and the local clone goes away with each loop pass, while the
    // thread's copy holds its own reference.
    threads.emplace_back([clone, t] {
      // Each thread owns a disjoint region of the block.
      SeekTo(clone.get(), t * kWrites, STREAM_SEEK_SET);
      char c = static_cast<char>('a' + t);
      // Thread 2 fills offsets 1000 to 1499. A later region may be written first, so zero-filling
      // a gap must not wipe bytes another thread has already stored.
      for (int i = 0; i < kWrites; ++i) clone->Write(&c, 1, nullptr);
    });
  }
  // BlockText reads the raw memory, so every writer has to be finished first.
  for (auto& th : threads) th.join();
  std::string all = BlockText(s.get());
  // Fatal on mismatch, because substr below throws if its start lies past the end.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kWrites));
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(all.substr(t * kWrites, kWrites), std::string(kWrites, static_cast<char>('a' + t)));
}

}  // namespace
