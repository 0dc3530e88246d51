// TClientNative: the client engine over the platform's event-driven TCP
// socket.
//
// The socket belongs to the thread that calls Connect: its connect, read,
// disconnect and error events run there while that thread pumps (its message
// loop, or a pumping wait). A complete incoming payload is therefore handled
// on that thread, inside the read event, or on the thread blocked in
// WaitForReply, which reads the socket itself.
//
// Every Connect throws the previous socket away and builds a new one. A
// socket error other than "would block" (10035) disconnects the owning
// request through its SetConnected(false); a lost connection reaches it as
// DoDisconnected.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/client_socket.h"
#include "threads/wait_thread.h"
#include "transport/client_engine.h"

namespace plix {

class TClientNative : public TClientEngine {
 public:
  // The most bytes read from the socket in one receive.
  static constexpr int32_t ReadChunkSize = 8384;
  // The socket error code for an operation that would block.
  static constexpr int kWouldBlock = 10035;

  TClientNative();
  // Closes an open connection (reporting its loss) and frees the socket.
  ~TClientNative() override;

  // Closes the socket; on an open connection the loss is reported
  // (NotifyDisconnected) before this returns.
  void Disconnect() override;
  TClientSocket* GetSocket() override { return FSocket.get(); }
  // Builds a new socket owned by the calling thread and starts connecting:
  // to Host as a numeric address when it is made only of digits and dots
  // (also when empty), otherwise to Host looked up as a name. Then waits,
  // pumping the calling thread's queue, for the connect event or the owning
  // request's TimeOut seconds (no limit when TimeOut is 0 or less). True when
  // the connect event came; otherwise the attempt is abandoned and the answer
  // is false. A refused connection thus answers false after the time-out, not
  // at once.
  bool Connect(const std::string& Host, int Port) override;
  // Hands all Count bytes to the socket, continuing a partial send after a
  // 1 ms pause, until done or the connection is gone. Holds the send lock and
  // the socket's lock. Any thread.
  void SendBuffer(const void* Buffer, int32_t Count) override;
  // One flag, no lock; any thread.
  bool IsConnected() override { return FActive.load(std::memory_order_acquire); }
  int32_t ReceiveBuffer(void* Buffer, int32_t Count) override;
  // With the socket's read event detached, reads on the calling thread (no
  // pumping) and feeds the reader until the request's waiter is signalled,
  // the connection is gone or the request's TimeOut passes (then the waiter
  // is cancelled). Waits at most 1 ms between reads for data. Answers the
  // waiter's WaitResult: 0 when it was signalled (the reply was dispatched,
  // or the lost connection was handled), 1 otherwise. The read event is bound
  // again on every way out.
  int8_t WaitForReply() override;

  TWaitThread& ConnectWaiter() { return *FConnectWaiter; }

 private:
  void BindEvents(TClientSocket& Socket);
  void AttachRead(TClientSocket& Socket, bool Attach);
  // Lowers the connected flag when the socket is gone or inactive.
  void NoteInactive();

  void SocketConnect(TClientSocket& Socket);
  void SocketDisconnect(TClientSocket& Socket);
  void SocketRead(TClientSocket& Socket);
  void SocketError(TClientSocket& Socket, int& ErrorCode);

  std::unique_ptr<TClientSocket> FSocket;
  std::unique_ptr<TWaitThread> FConnectWaiter;
  // Mirrors the socket's Active for IsConnected. Raised by the connect event
  // only; lowered wherever the socket closes.
  std::atomic<bool> FActive{false};
};

}  // namespace plix
