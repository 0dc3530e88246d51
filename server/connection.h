// One client connection of the server: its socket, the frame reader that cuts
// its byte flow into payloads, the bytes waiting to be sent, and what the
// session holds (login state, open files). Used by the server's loop thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/file_handles.h"
#include "server/frame_reader.h"
#include "server/socket_io.h"

namespace plix::server {

class TConnection {
 public:
  TConnection(int id, TFd fd, int64_t maxPayload, size_t maxOpenFiles);

  int Id() const { return id_; }
  int Fd() const { return fd_.Get(); }
  // The peer's numeric address ("127.0.0.1").
  const std::string& Peer() const { return peer_; }
  TFrameReader& Reader() { return reader_; }
  TFileHandles& Files() { return files_; }

  bool LoggedIn = false;
  // Close once everything queued has been sent.
  bool CloseAfterFlush = false;

  // Reads what the socket holds, at most about `budget` bytes, into the frame
  // reader. False when the peer closed the connection or it failed.
  bool ReadAvailable(size_t budget);

  // Queues bytes to send (whole packets, or raw bytes for tests).
  void Queue(std::string_view bytes);
  // Sends queued bytes until the socket would block. False on a send error.
  bool Flush();
  size_t Queued() const { return out_.size() - out_start_; }

 private:
  int id_;
  TFd fd_;
  std::string peer_;
  TFrameReader reader_;
  TFileHandles files_;
  std::string out_;
  size_t out_start_ = 0;
};

}  // namespace plix::server
