#include "platform/job_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/clock.h"

namespace platform {

// Shared by the object and its thread, so that a thread let go by a destructor running on
// it still has what it touches until it returns.
struct JobQueue::State {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;  // guarded by lock
  bool stopping = false;                   // guarded by lock
};

JobQueue::JobQueue() : state_(std::make_shared<State>()), thread_(&JobQueue::Run, state_) {}

JobQueue::~JobQueue() {
  Stop();
  if (thread_.joinable()) thread_.detach();
}

bool JobQueue::Post(std::function<void()> job) {
  std::lock_guard<std::mutex> hold(state_->lock);
  if (state_->stopping) return false;
  state_->jobs.push_back(std::move(job));
  state_->wake.notify_one();
  return true;
}

bool JobQueue::IsCurrentThread() const { return std::this_thread::get_id() == thread_.get_id(); }

bool JobQueue::Flush(DWORD timeoutMs) {
  if (IsCurrentThread()) return true;
  struct Mark {
    std::mutex lock;
    std::condition_variable reachedCv;
    bool reached = false;
  };
  auto mark = std::make_shared<Mark>();
  if (!Post([mark] {
        std::lock_guard<std::mutex> hold(mark->lock);
        mark->reached = true;
        mark->reachedCv.notify_all();
      }))
    return false;
  std::unique_lock<std::mutex> hold(mark->lock);
  return mark->reachedCv.wait_until(hold, RealDeadlineAfter(timeoutMs),
                                    [&] { return mark->reached; });
}

void JobQueue::Stop() {
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->stopping = true;
    state_->wake.notify_one();
  }
  if (!IsCurrentThread() && thread_.joinable()) thread_.join();
}

void JobQueue::Run(std::shared_ptr<State> state) {
  std::unique_lock<std::mutex> hold(state->lock);
  for (;;) {
    state->wake.wait(hold, [&] { return state->stopping || !state->jobs.empty(); });
    if (state->jobs.empty()) return;
    std::function<void()> job = std::move(state->jobs.front());
    state->jobs.pop_front();
    hold.unlock();
    try {
      job();
    } catch (...) {
    }
    // What the job holds goes before the lock is taken again: it may be the queue's last
    // owner, whose destructor takes the lock.
    job = nullptr;
    hold.lock();
  }
}

}  // namespace platform
