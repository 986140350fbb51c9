/*
 * Turns an interrupt or termination signal into an atomic flag that other threads can poll.
 */
#include "cancel.h"

#include <atomic>
#include <csignal>

namespace orbclient {
namespace {

std::atomic<bool> cancelRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

extern "C" void OnInterrupt(int) { cancelRequested.store(true, std::memory_order_relaxed); }

}  // namespace

void CancelOnInterrupt() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets system calls the signal interrupted resume. SA_RESETHAND acts per signal:
  // after a SIGINT, SIGTERM still has its handler.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool CancelRequested() { return cancelRequested.load(std::memory_order_relaxed); }

}  // namespace orbclient
