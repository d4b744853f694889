/*
 * The event throttle: a debounce on one timer thread per throttle. The
 * timer thread starts with the first delayed event and sleeps on a
 * condition variable until the due time of the latest event; a newer event
 * moves the due time and the thread sleeps on. The handler runs with the
 * lock released, so it may report events itself.
 */
#include "utils.h"

namespace vx::utils {

EventThrottle::EventThrottle(std::chrono::nanoseconds delay, std::function<void()> handler)
    : delay_(delay), handler_(std::move(handler)) {}

EventThrottle::~EventThrottle() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

void EventThrottle::AddEvent() {
  if (delay_.count() <= 0) {
    if (handler_) handler_();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    handleAt_ = std::chrono::steady_clock::now() + delay_;
    if (isRetrying_) return;  // the timer is waiting already and sees the new time
    isRetrying_ = true;
    Logger()->Verbf("retry in %lld nanos", static_cast<long long>(delay_.count()));
    if (!timer_.joinable()) timer_ = std::thread([this] { timerLoop(); });
  }
  cv_.notify_all();
}

void EventThrottle::timerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!quit_) {
    if (!isRetrying_) {
      cv_.wait(lock, [this] { return quit_ || isRetrying_; });
      continue;
    }
    if (std::chrono::steady_clock::now() < handleAt_) {
      // Wakes at the due time as it stands now; a later event moves it and
      // the loop sleeps again for the rest.
      cv_.wait_until(lock, handleAt_);
      continue;
    }
    isRetrying_ = false;
    lock.unlock();
    if (handler_) handler_();
    lock.lock();
  }
}

std::unique_ptr<EventThrottle> GetEventThrottle(std::chrono::nanoseconds delay, std::function<void()> handler) {
  return std::make_unique<EventThrottle>(delay, std::move(handler));
}

}  // namespace vx::utils
