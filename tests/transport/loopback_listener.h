// A plain blocking TCP listener on 127.0.0.1 for the engine tests: the peer
// side of a connection, driven by the test (often from a thread of its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plix::testing {

class TLoopbackListener {
 public:
  // Listens on an ephemeral port; rcvbuf > 0 sets the accepted sockets'
  // receive buffer (small buffers make senders hit a full buffer).
  explicit TLoopbackListener(int rcvbuf = 0);
  ~TLoopbackListener();
  TLoopbackListener(const TLoopbackListener&) = delete;
  TLoopbackListener& operator=(const TLoopbackListener&) = delete;

  int Port() const { return port_; }
  // Accepts one connection within timeoutMs; -1 when none came.
  int Accept(int timeoutMs = 5000);

  // A port on which nothing listens (connections are refused).
  static int UnusedPort();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Blocking helpers on a connected descriptor.
void SendAll(int fd, const void* data, size_t size);
// Reads exactly size bytes; false on close, error or timeoutMs without data.
bool RecvAll(int fd, void* data, size_t size, int timeoutMs = 5000);
void CloseFd(int fd);

// A packet: the 4-byte little-endian length (counting itself) and payload.
std::vector<uint8_t> Packet(const std::string& payload);

}  // namespace plix::testing
