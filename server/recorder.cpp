/*
 * A single mutex guards every observation list and count. Each change releases it and then wakes
 * all waiters, who recheck their predicates under the lock.
 */
#include "server/recorder.h"

#include <chrono>

namespace plix::server {

bool TRecorder::WaitFor(const std::function<bool()>& pred, int timeoutMs) const {
  std::unique_lock lock(mu_);
  // A negative timeout counts as 0, so the predicate is checked once. The result is the
  // predicate's value when the wait ends.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs), pred);
}

void TRecorder::Record(TRecordedMessage record) {
  {
    std::lock_guard lock(mu_);
    received_.push_back(std::move(record));
  }
  // Waiters are notified after the lock is released, so they can take it at once.
  changed_.notify_all();
}

std::vector<TRecordedMessage> TRecorder::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void TRecorder::ClearReceived() {
  std::lock_guard lock(mu_);
  // The connection list is kept, and no waiter is notified.
  received_.clear();
  answers_.clear();
  pings_ = 0;
}

bool TRecorder::WaitForReceived(size_t n, int timeoutMs) const {
  return WaitFor([&] { return received_.size() >= n; }, timeoutMs);
}

void TRecorder::RecordAnswer(TWaitAnswer answer) {
  {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
  }
  changed_.notify_all();
}

std::vector<TWaitAnswer> TRecorder::Answers() const {
  std::lock_guard lock(mu_);
  return answers_;
}

bool TRecorder::WaitForAnswers(size_t n, int timeoutMs) const {
  return WaitFor([&] { return answers_.size() >= n; }, timeoutMs);
}

void TRecorder::CountPing() {
  {
    std::lock_guard lock(mu_);
    ++pings_;
  }
  changed_.notify_all();
}

size_t TRecorder::Pings() const {
  std::lock_guard lock(mu_);
  return pings_;
}

void TRecorder::SetConnections(std::vector<int> ids) {
  {
    std::lock_guard lock(mu_);
    connections_ = std::move(ids);
  }
  changed_.notify_all();
}

std::vector<int> TRecorder::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

}  // namespace plix::server
