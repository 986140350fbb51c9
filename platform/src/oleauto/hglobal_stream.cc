// IStream over a global memory block.
//
// A stream and its clones share one Backing: the block's handle, the flag that frees it, and
// the one mutex that guards the handle and every clone's seek position. The block itself is
// reached through GlobalLock for the length of one copy; the Backing's mutex is never held
// while calling out of the stream (CopyTo's target may be a clone).
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/com_object.h"
#include "platform/oleauto.h"

namespace {

// Answered only by our own streams; lets GetHGlobalFromStream find the block.
constexpr IID IID_PlatformHGlobalStream =
    platform::MakeGuid("{6E0F3C52-9B1D-4A8E-B7C4-2D5A8E913F06}");

constexpr DWORD kStgmReadWrite = 0x2;
constexpr ULONG kCopyChunk = 64 * 1024;
constexpr ULONGLONG kMaxPosition = static_cast<ULONGLONG>(INT64_MAX);

struct Backing {
  Backing(HGLOBAL handle, bool freeOnRelease) : h(handle), deleteOnRelease(freeOnRelease) {}
  Backing(const Backing&) = delete;
  Backing& operator=(const Backing&) = delete;
  ~Backing() {
    if (deleteOnRelease) GlobalFree(h);
  }

  std::mutex mu;
  HGLOBAL h;  // guarded by mu; changes when a fixed block has to move to grow
  bool deleteOnRelease;
};

// Copies between the block and caller memory under the Backing's lock.
bool CopyOut(HGLOBAL h, ULONGLONG at, void* to, SIZE_T n) {
  void* p = GlobalLock(h);
  if (!p) return false;
  std::memcpy(to, static_cast<const char*>(p) + at, n);
  GlobalUnlock(h);
  return true;
}
bool CopyIn(HGLOBAL h, ULONGLONG at, const void* from, SIZE_T n) {
  void* p = GlobalLock(h);
  if (!p) return false;
  std::memcpy(static_cast<char*>(p) + at, from, n);
  GlobalUnlock(h);
  return true;
}

class HGlobalStream final : public platform::ComObject<HGlobalStream, IStream> {
 public:
  HGlobalStream(std::shared_ptr<Backing> backing, ULONGLONG position)
      : backing_(std::move(backing)), pos_(position) {}

  // The base interface, and the private IID that finds the block.
  void* QueryExtraInterface(REFIID riid) {
    if (riid == IID_ISequentialStream || riid == IID_PlatformHGlobalStream)
      return static_cast<IStream*>(this);
    return nullptr;
  }

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    if (!pv) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(backing_->mu);
    SIZE_T size = GlobalSize(backing_->h);
    ULONG n = pos_ < size ? static_cast<ULONG>(std::min<ULONGLONG>(cb, size - pos_)) : 0;
    if (n > 0 && !CopyOut(backing_->h, pos_, pv, n)) return E_HANDLE;
    pos_ += n;
    if (pcbRead) *pcbRead = n;
    return S_OK;
  }

  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (!pv) return STG_E_INVALIDPOINTER;
    if (cb == 0) return S_OK;
    std::lock_guard lock(backing_->mu);
    ULONGLONG end = pos_ + cb;  // pos_ <= 2^63 - 1: no overflow
    if (end > GlobalSize(backing_->h) && !ResizeLocked(end)) return STG_E_MEDIUMFULL;
    if (!CopyIn(backing_->h, pos_, pv, cb)) return E_HANDLE;
    pos_ = end;
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }

  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
    std::lock_guard lock(backing_->mu);
    LONGLONG base = 0;
    switch (origin) {
      case STREAM_SEEK_SET:
        break;
      case STREAM_SEEK_CUR:
        base = static_cast<LONGLONG>(pos_);
        break;
      case STREAM_SEEK_END:
        base = static_cast<LONGLONG>(GlobalSize(backing_->h));
        break;
      default:
        return STG_E_INVALIDFUNCTION;
    }
    LONGLONG target = 0;
    if (__builtin_add_overflow(base, move.QuadPart, &target) || target < 0)
      return STG_E_INVALIDFUNCTION;
    pos_ = static_cast<ULONGLONG>(target);
    if (newPosition) newPosition->QuadPart = pos_;
    return S_OK;
  }

  HRESULT SetSize(ULARGE_INTEGER newSize) override {
    std::lock_guard lock(backing_->mu);
    if (newSize.QuadPart > kMaxPosition || !ResizeLocked(newSize.QuadPart))
      return STG_E_MEDIUMFULL;
    return S_OK;
  }

  HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                 ULARGE_INTEGER* pcbWritten) override {
    if (pcbRead) pcbRead->QuadPart = 0;
    if (pcbWritten) pcbWritten->QuadPart = 0;
    if (!target) return STG_E_INVALIDPOINTER;
    std::vector<char> buffer;
    try {
      buffer.resize(static_cast<std::size_t>(std::min<ULONGLONG>(cb.QuadPart, kCopyChunk)));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    ULONGLONG left = cb.QuadPart, read = 0, written = 0;
    HRESULT hr = S_OK;
    while (left > 0) {
      ULONG n = 0;
      hr = Read(buffer.data(), static_cast<ULONG>(std::min<ULONGLONG>(left, buffer.size())), &n);
      if (FAILED(hr) || n == 0) break;
      read += n;
      left -= n;
      ULONG w = 0;
      hr = target->Write(buffer.data(), n, &w);
      written += w;
      if (SUCCEEDED(hr) && w < n) hr = STG_E_MEDIUMFULL;
      if (FAILED(hr)) break;
    }
    if (pcbRead) pcbRead->QuadPart = read;
    if (pcbWritten) pcbWritten->QuadPart = written;
    return FAILED(hr) ? hr : S_OK;
  }

  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }

  HRESULT Stat(STATSTG* stat, DWORD) override {
    if (!stat) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(backing_->mu);
    *stat = STATSTG{};
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = GlobalSize(backing_->h);
    stat->grfMode = kStgmReadWrite;
    return S_OK;
  }

  HRESULT Clone(IStream** ppstm) override {
    if (!ppstm) return STG_E_INVALIDPOINTER;
    *ppstm = nullptr;
    std::lock_guard lock(backing_->mu);
    return platform::CreateComInstance<HGlobalStream>(nullptr, IID_IStream,
                                                      reinterpret_cast<void**>(ppstm), backing_,
                                                      pos_);
  }

  HGLOBAL Handle() {
    std::lock_guard lock(backing_->mu);
    return backing_->h;
  }

 private:
  // New bytes are zero (global blocks always are). Requires backing_->mu.
  bool ResizeLocked(ULONGLONG size) {
    HGLOBAL h = GlobalReAlloc(backing_->h, static_cast<SIZE_T>(size), GMEM_MOVEABLE);
    if (!h) return false;
    backing_->h = h;
    return true;
  }

  std::shared_ptr<Backing> backing_;
  ULONGLONG pos_;  // guarded by backing_->mu
};

}  // namespace

ORB_API HRESULT CreateStreamOnHGlobal(HGLOBAL h, BOOL deleteOnRelease, IStream** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  bool ownBlock = false;
  if (!h) {
    h = GlobalAlloc(GMEM_MOVEABLE, 0);
    if (!h) return E_OUTOFMEMORY;
    ownBlock = true;
  } else if (!GlobalLock(h)) {
    return E_HANDLE;
  } else {
    GlobalUnlock(h);
  }
  // The block is the stream's to free only once the stream exists.
  std::shared_ptr<Backing> backing;
  try {
    backing = std::make_shared<Backing>(h, false);
  } catch (const std::bad_alloc&) {
    if (ownBlock) GlobalFree(h);
    return E_OUTOFMEMORY;
  }
  HRESULT hr = platform::CreateComInstance<HGlobalStream>(
      nullptr, IID_IStream, reinterpret_cast<void**>(out), backing, ULONGLONG{0});
  if (FAILED(hr)) {
    if (ownBlock) GlobalFree(h);
    return hr;
  }
  backing->deleteOnRelease = deleteOnRelease != FALSE_;
  return S_OK;
}

ORB_API HRESULT GetHGlobalFromStream(IStream* stream, HGLOBAL* out) {
  if (!stream || !out) return E_INVALIDARG;
  void* ours = nullptr;
  if (FAILED(stream->QueryInterface(IID_PlatformHGlobalStream, &ours)) || !ours)
    return E_INVALIDARG;
  auto* s = static_cast<HGlobalStream*>(static_cast<IStream*>(ours));
  *out = s->Handle();
  s->Release();
  return S_OK;
}
