/*
 * Creates and closes the events shared by the caller's side and the sync worker, and translates
 * the client's media value for the device open.
 */
#include "access_state.h"

namespace orbpim {

namespace {

HANDLE ManualEvent(bool set) { return CreateEventW(nullptr, TRUE_, set ? TRUE_ : FALSE_, nullptr); }

void Close(HANDLE h) {
  if (h != nullptr) CloseHandle(h);
}

}  // namespace

// Both outputs are left untouched when the value is refused. Values 1 and 2 share code 0 and
// differ only in the flags, 0x101 against 0x1.
bool MapMedia(DWORD media, DWORD* mediaCode, DWORD* connectFlags) {
  DWORD code = 0;
  switch (media) {
    case 0x1: code = 0; break;
    case 0x2: code = 0; break;
    case 0x4: code = 1; break;
    case 0x8: code = 2; break;
    case 0x10: code = 3; break;
    default: return false;
  }
  *mediaCode = code;
  *connectFlags = media == 0x1 ? 0x101 : 0x1;
  return true;
}

AccessEvents::AccessEvents()
    : request(ManualEvent(false)),
      running(ManualEvent(false)),
      connectRetry(ManualEvent(false)),
      cancel(ManualEvent(false)),
      stop(ManualEvent(false)),
      done(ManualEvent(true)),
      workerEnded(ManualEvent(false)) {}

AccessEvents::~AccessEvents() {
  for (HANDLE h : {request, running, connectRetry, cancel, stop, done, workerEnded}) Close(h);
}

// CreateEventW returns null on failure and the constructor does not report it, so this check is
// how a missing event is noticed.
bool AccessEvents::AllCreated() const {
  for (HANDLE h : {request, running, connectRetry, cancel, stop, done, workerEnded}) {
    if (h == nullptr) return false;
  }
  return true;
}

}  // namespace orbpim
