// A tiny blocking TCP client for the server tests: it frames and unframes
// packets itself, so that the tests see exactly what travels on the wire.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "message/m_list.h"

namespace plix::testkit {

class TRawClient {
 public:
  explicit TRawClient(uint16_t port);
  ~TRawClient();
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;

  void SendBytes(std::string_view bytes);
  // The payload behind its 4-byte length prefix.
  void SendPayload(std::string_view payload);
  void Send(TmList& message);

  // The next packet's payload; nullopt when none arrives in time or the
  // connection is closed.
  std::optional<std::string> ReadPayload(int timeoutMs = 5000);
  // The next packet loaded as a message; null when none arrives or it is not one.
  std::unique_ptr<TmList> ReadMessage(int timeoutMs = 5000);
  // Sends and reads the next message.
  std::unique_ptr<TmList> Call(TmList& request, int timeoutMs = 5000);
  // True when the server closes the connection within the time.
  bool WaitClosed(int timeoutMs = 5000);

 private:
  bool ReadExact(char* out, size_t count, int timeoutMs);
  int fd_ = -1;
};

// A request with "ID" and "TYPE" set.
std::unique_ptr<TmList> MakeRequest(int32_t id, std::string_view type);

// A message's payload (its stream form).
std::string Encode(TmList& message);

}  // namespace plix::testkit
