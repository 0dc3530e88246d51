// What the server observed, for tests: every message received, the "WARMSG"
// answers, pings and the number of open connections. Thread-safe; the Wait
// operations block the calling thread until the condition holds or the time
// limit passes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "message/variant.h"
#include "server/recorded_message.h"

namespace plix {

// A client's "WARMSG" answer to a "WAMSG".
struct TWaitAnswer {
  int Connection = 0;
  int32_t Id = 0;        // the "ID" it carried (the "WAMSG"'s)
  std::string Users;     // its "USERS" (the "SENDER" of the "WAMSG")
  Variant Data;          // its "DATA" (Null when absent)
};

namespace server {

class TRecorder {
 public:
  void Record(TRecordedMessage record);
  std::vector<TRecordedMessage> Received() const;
  void ClearReceived();
  bool WaitForReceived(size_t n, int timeoutMs) const;

  void RecordAnswer(TWaitAnswer answer);
  std::vector<TWaitAnswer> Answers() const;
  bool WaitForAnswers(size_t n, int timeoutMs) const;

  void CountPing();
  size_t Pings() const;

  void SetConnections(std::vector<int> ids);
  std::vector<int> Connections() const;
  // pred(count) checked under the lock whenever the count changes.
  template <class Pred>
  bool WaitForConnections(Pred pred, int timeoutMs) const;

 private:
  bool WaitFor(const std::function<bool()>& pred, int timeoutMs) const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<TRecordedMessage> received_;
  std::vector<TWaitAnswer> answers_;
  size_t pings_ = 0;
  std::vector<int> connections_;
};

template <class Pred>
bool TRecorder::WaitForConnections(Pred pred, int timeoutMs) const {
  return WaitFor([&] { return pred(connections_.size()); }, timeoutMs);
}

}  // namespace server
}  // namespace plix
