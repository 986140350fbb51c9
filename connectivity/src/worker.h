// A thread of the layer with a queue of jobs, run in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <thread>

#include "platform/clock.h"

namespace connectivity {

class Worker {
 public:
  Worker() : thread_([this] { Run(); }) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Runs what is queued, then ends and joins the thread (see Stop). Should the last owner
  // go on the worker's own thread, that thread cannot be joined and is let go instead.
  ~Worker() {
    Stop();
    if (thread_.joinable()) thread_.detach();
  }

  // Queues `job`; false once Stop was called. Jobs must not throw (an escaping exception
  // is dropped).
  bool Post(std::function<void()> job) {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return true;
  }

  bool IsCurrentThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Waits until the jobs queued before this call have run, at most `timeoutMs` clock ms.
  // False on time-out or once stopped; true at once on the worker's own thread.
  bool Flush(DWORD timeoutMs) {
    if (IsCurrentThread()) return true;
    struct Mark {
      std::mutex lock;
      std::condition_variable cv;
      bool reached = false;
    };
    auto mark = std::make_shared<Mark>();
    if (!Post([mark] {
          std::lock_guard<std::mutex> hold(mark->lock);
          mark->reached = true;
          mark->cv.notify_all();
        }))
      return false;
    std::unique_lock<std::mutex> hold(mark->lock);
    return mark->cv.wait_until(hold, platform::RealDeadlineAfter(timeoutMs),
                               [&] { return mark->reached; });
  }

  // Refuses new jobs, lets the queued ones run, and joins the thread. Called on the
  // worker's own thread it only stops the queue: the thread ends after the current job and
  // is joined by the destructor, which must then run on another thread.
  void Stop() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
      wake_.notify_one();
    }
    if (!IsCurrentThread() && thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      hold.unlock();
      try {
        job();
      } catch (...) {
      }
      hold.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace connectivity
