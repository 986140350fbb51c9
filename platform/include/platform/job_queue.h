// A thread of its own with a queue of jobs, run one after another in the order posted: the
// stand-ins' way of doing work off the caller's thread (the connectivity layer's service and
// command threads, the phone server's command runner).
//
// Thread-safety: every method may be called from any thread, the queue's own included.
// Jobs must not throw; an exception escaping a job is dropped. Waits are in clock
// milliseconds (platform/clock.h).
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "platform/types.h"

namespace platform {

class JobQueue {
 public:
  // Starts the thread.
  JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;
  // Stop, then joins the thread. Should the last owner let go on the queue's own thread
  // (inside a job), that thread cannot join itself: it ends on its own once the job returns,
  // touching nothing of the destroyed object (what it uses it owns with it).
  ~JobQueue();

  // Queues `job`; false (and `job` dropped) once Stop was called.
  bool Post(std::function<void()> job);

  // Waits until the jobs queued before this call have run, at most `timeoutMs`. False on
  // time-out or once stopped; true at once on the queue's own thread.
  bool Flush(DWORD timeoutMs);

  // Refuses new jobs, lets the queued ones run and joins the thread. On the queue's own
  // thread it only refuses new jobs: the thread ends after the current job and is joined by
  // the destructor.
  void Stop();

  bool IsCurrentThread() const;

 private:
  struct State;
  static void Run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread thread_;  // last: starts once state_ exists
};

}  // namespace platform
