// The server's event loop: one thread that accepts connections, reads and
// cuts their byte flows into payloads, answers them, sends what is queued and
// fires delayed replies. It never blocks on one client: sockets are
// non-blocking, reads are bounded per turn, and a connection whose queued
// output grows too large is not read from until it drains.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/connection.h"
#include "server/fault_plan.h"
#include "server/recorder.h"
#include "server/server_registry.h"
#include "server/socket_io.h"

namespace plix::server {

class TServerCore {
 public:
  TServerCore(TServerRegistry& registry, TRecorder& recorder, TFaultPlan& faults);
  ~TServerCore();
  TServerCore(const TServerCore&) = delete;
  TServerCore& operator=(const TServerCore&) = delete;

  // Binds host:port and starts the loop thread. Raises plix::Exception
  // "Cannot listen on HOST:PORT: REASON". Does nothing when running.
  void Start(const std::string& host, uint16_t port);
  // Stops the loop, tries once more to send what is queued, closes every
  // connection. Idempotent. From a callback on the loop thread it only asks
  // the loop to end; a later Stop from another thread completes it.
  void Stop();
  bool Running() const { return running_; }
  uint16_t Port() const { return port_; }

  // Bytes to send to one connection (0 = every connection), in call order.
  // Thread-safe; ignored while stopped.
  void Send(int connection, std::string bytes);
  // Closes one connection (0 = every connection). Thread-safe.
  void Disconnect(int connection);

 private:
  using TClock = std::chrono::steady_clock;
  struct TDelayed {
    int connection;
    std::string bytes;
    bool closeAfter;
  };

  void Post(std::function<void()> task);
  void Run();
  void RunTasks();
  void Accept();
  void Serve(TConnection& conn, short revents);
  void HandlePayload(TConnection& conn, std::string& payload);
  void HandleMessage(TConnection& conn, std::string& payload);
  void Deliver(TConnection& conn, std::string bytes, int delayMs, bool closeAfter);
  void RunTimers();
  void Reap();
  int PollTimeout();
  // True when the connection holds a payload it can be served now.
  bool Busy(TConnection& conn);
  void Wake();
  TConnection* Find(int id);
  void Doom(int id) { doomed_.insert(id); }
  void Log(const std::string& line) const;

  TServerRegistry& registry_;
  TRecorder& recorder_;
  TFaultPlan& faults_;

  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint16_t> port_{0};
  TFd listen_;
  TFd wake_;
  std::thread thread_;

  std::mutex tasks_mu_;
  std::vector<std::function<void()>> tasks_;

  // Loop thread only.
  std::shared_ptr<const TServerConfig> config_;  // for the current turn
  std::map<int, std::unique_ptr<TConnection>> connections_;
  std::set<int> doomed_;
  std::multimap<TClock::time_point, TDelayed> timers_;
  std::map<int, TClock::time_point> reply_not_before_;
  int next_id_ = 0;
  bool connections_changed_ = false;
};

}  // namespace plix::server
