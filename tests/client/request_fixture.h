// Shared pieces of the request tests: a request wired to a native engine and
// an in-process reference server on an ephemeral port, the two waiting
// styles, and an engine double that records what it is asked to send.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/request.h"
#include "server/plix_server.h"
#include "transport/client_native.h"

namespace plix::test {

// How SendWait waits for its reply.
enum class TWaitStyle {
  kBlocking,  // doBlockOnRequest: the engine reads the socket itself
  kPumping,   // the wait object pumps the thread's socket events
};
std::string WaitStyleName(TWaitStyle style);

// Pumps the calling thread's queue until done() answers true or ms pass.
bool PumpUntil(const std::function<bool()>& done, int ms = 3000);

struct TRequestFixture {
  explicit TRequestFixture(TWaitStyle style = TWaitStyle::kBlocking, TServerConfig config = {});
  ~TRequestFixture();

  // Connects and logs in (raises what SetConnected raises).
  void Connect();

  TPlixServer server;
  TClientNative engine;
  TRequest request;
};

// An engine that is "connected" without a socket and records every
// SendBuffer call (sizes, and all bytes in order). No login is needed.
class TRecordingEngine : public TClientEngine {
 public:
  TRecordingEngine() { NeedsLogin = false; }
  void Disconnect() override;
  TClientSocket* GetSocket() override { return nullptr; }
  bool Connect(const std::string&, int) override;
  void SendBuffer(const void* buffer, int32_t count) override;
  bool IsConnected() override { return connected_; }
  int32_t ReceiveBuffer(void*, int32_t) override { return -1; }
  int8_t WaitForReply() override { return wrTimeout; }

  std::vector<int32_t> Sizes() const;
  std::string Bytes() const;

 private:
  mutable std::mutex mu_;
  std::atomic<bool> connected_{false};
  std::vector<int32_t> sizes_;
  std::string bytes_;
};

}  // namespace plix::test
