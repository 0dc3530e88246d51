/*
 * Implements the native client engine: each Connect builds a fresh socket under the send lock,
 * binds its events to this engine and waits on FConnectWaiter until SocketConnect signals it or
 * the request's time-out passes. FActive is the one connected flag shared by all threads;
 * SocketConnect raises it, and closing paths lower it through Disconnect, NoteInactive or a failed
 * send. Received bytes reach DataReceived either from the read event (SocketRead) or from
 * WaitForReply, which detaches that event and reads the socket itself until the request's waiter
 * stops waiting.
 */
#include "transport/client_native.h"

#include <algorithm>
#include <climits>

#include "platform/clock.h"

namespace plix {

TClientNative::TClientNative()
    : FSocket(std::make_unique<TClientSocket>()), FConnectWaiter(std::make_unique<TWaitThread>()) {
  BindEvents(*FSocket);
}

// The flag falls before the send lock is taken, so a SendBuffer looping on this socket leaves its
// loop and releases the lock before the socket is freed.
TClientNative::~TClientNative() {
  FActive.store(false, std::memory_order_release);
  TCriticalSectionGuard guard(FSendLock);
  if (FSocket) {
    if (FSocket->Active()) FSocket->SetActive(false);
    FSocket.reset();
  }
  FConnectWaiter.reset();
}

void TClientNative::BindEvents(TClientSocket& Socket) {
  Socket.OnConnect = [this](TClientSocket& s) { SocketConnect(s); };
  Socket.OnDisconnect = [this](TClientSocket& s) { SocketDisconnect(s); };
  Socket.OnError = [this](TClientSocket& s, int& code) { SocketError(s, code); };
  AttachRead(Socket, true);
}

void TClientNative::AttachRead(TClientSocket& Socket, bool Attach) {
  // OnRead is swapped under the socket's own lock, the same lock SendBuffer holds while sending.
  Socket.Lock();
  if (Attach) {
    Socket.OnRead = [this](TClientSocket& s) { SocketRead(s); };
  } else {
    Socket.OnRead = nullptr;
  }
  Socket.Unlock();
}

void TClientNative::NoteInactive() {
  if (!FSocket || !FSocket->Active()) FActive.store(false, std::memory_order_release);
}

void TClientNative::Disconnect() {
  FActive.store(false, std::memory_order_release);
  if (FSocket) FSocket->SetActive(false);
}

bool TClientNative::Connect(const std::string& Host, int Port) {
  // A sender still looping on the old connection sees the flag fall and
  // leaves; the send lock then keeps its socket alive until it has.
  FActive.store(false, std::memory_order_release);
  {
    TCriticalSectionGuard guard(FSendLock);
    if (FSocket) {
      FSocket->SetActive(false);
      FSocket.reset();
    }
    FSocket = std::make_unique<TClientSocket>();
    BindEvents(*FSocket);
    FSocket->SetActive(false);
  }

  const bool numeric =
      std::all_of(Host.begin(), Host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
  // Both are cleared first, so that only the one set below is left.
  FSocket->SetAddress(std::string());
  FSocket->SetHost(std::string());
  if (numeric) {
    FSocket->SetAddress(Host);
  } else {
    FSocket->SetHost(Host);
  }
  FSocket->SetPort(Port);

  TEngineRequest* request = GetRequest();
  const int64_t seconds = request ? request->GetTimeOut() : 0;
  // TimeOut 30 gives 30000 ms; 3000000 s would give 3e9 ms, clamped to INT32_MAX; no request or
  // TimeOut 0 gives -1.
  const int32_t limitMs = seconds > 0 ? static_cast<int32_t>(std::min<int64_t>(seconds * 1000, INT32_MAX)) : -1;

  // The waiter is armed before activation; if activation raises, it is disarmed and the exception
  // passes on.
  FConnectWaiter->BeginWait();
  try {
    FSocket->SetActive(true);
  } catch (...) {
    FConnectWaiter->Disarm();
    throw;
  }
  if (FConnectWaiter->Wait(limitMs) == wrSignaled) return true;
  // Abandon the attempt, so that a late connect does not leave a connection
  // that nobody asked for.
  if (FSocket && !FSocket->Active()) FSocket->SetActive(false);
  return false;
}

void TClientNative::SendBuffer(const void* Buffer, int32_t Count) {
  TCriticalSectionGuard sendGuard(FSendLock);
  TClientSocket* socket = FSocket.get();
  if (!socket) return;
  socket->Lock();
  struct TUnlock {
    TClientSocket* s;
    ~TUnlock() { s->Unlock(); }
  } unlock{socket};

  const auto* p = static_cast<const uint8_t*>(Buffer);
  // A partial send advances: Count 10000 with n 6000 leaves 4000 for the next try after 1 ms. A
  // send of nothing on an inactive socket lowers the flag; once IsConnected is false the unsent
  // rest is dropped.
  while (IsConnected()) {
    const int n = socket->SendBuf(p, Count);
    if (n == Count) return;
    if (n > 0) {
      p += n;
      Count -= n;
    } else if (!socket->Active()) {
      FActive.store(false, std::memory_order_release);
      return;
    }
    Sleep(1);
  }
}

int32_t TClientNative::ReceiveBuffer(void* Buffer, int32_t Count) {
  if (!FSocket) return 0;
  const int32_t n = FSocket->ReceiveBuf(Buffer, Count);
  // Zero bytes lowers the flag only when the socket is gone or inactive.
  if (n == 0) NoteInactive();  // the loss has been reported by now
  return n;
}

int8_t TClientNative::WaitForReply() {
  const double start = Now();
  TEngineRequest* request = GetRequest();
  if (!request) return wrTimeout;
  TWaitThread& waiter = request->GetWaiter();
  const int32_t timeOut = request->GetTimeOut();

  // The read event stays detached while this thread reads the socket itself;
  // it is bound again on every way out (to the same socket, unless a handler
  // replaced it meanwhile: a new socket has its own binding).
  TClientSocket* socket = FSocket.get();
  if (socket) AttachRead(*socket, false);
  struct TRestore {
    TClientNative* engine;
    TClientSocket* socket;
    TWaitThread& waiter;
    // Runs on every way out of WaitForReply, exceptions from DataReceived included.
    ~TRestore() {
      // A read that ends unanswered leaves no wait behind.
      if (waiter.Waiting()) waiter.CancelWait();
      if (socket && engine->FSocket.get() == socket) engine->AttachRead(*socket, true);
    }
  } restore{this, socket, waiter};

  waiter.BeginBlockingWait();
  uint8_t buffer[ReadChunkSize];
  while (IsConnected() && waiter.Waiting()) {
    const int32_t n = ReceiveBuffer(buffer, ReadChunkSize);
    if (n > 0) DataReceived(buffer, n);
    if (!waiter.Waiting() || !IsConnected()) break;
    // Now() counts days, so 0.0001 days times 86400 gives 8.64 seconds.
    const double elapsed = (Now() - start) * 24 * 3600;
    if (timeOut > 0 && elapsed >= timeOut) {
      waiter.CancelWait();
      break;
    }
    if (FSocket) FSocket->WaitReadable(1);
  }
  return waiter.WaitResult();
}

void TClientNative::SocketConnect(TClientSocket& Socket) {
  // The waiter is signalled even when the socket is not active, so Connect then answers true while
  // IsConnected stays false.
  if (Socket.Active()) FActive.store(true, std::memory_order_release);
  FConnectWaiter->Signal();
}

void TClientNative::SocketDisconnect(TClientSocket&) {
  NoteInactive();
  NotifyDisconnected();
}

void TClientNative::SocketRead(TClientSocket& Socket) {
  uint8_t buffer[ReadChunkSize];
  const int n = Socket.ReceiveBuf(buffer, ReadChunkSize);
  if (n > 0) DataReceived(buffer, n);
}

void TClientNative::SocketError(TClientSocket&, int& ErrorCode) {
  // The code is zeroed in both cases; only errors other than would-block disconnect the request.
  if (ErrorCode == kWouldBlock) {
    ErrorCode = 0;
    return;
  }
  ErrorCode = 0;
  if (TEngineRequest* request = GetRequest()) request->SetConnected(false);
}

}  // namespace plix
