// TClientEngine: the transport under a request. The request never touches a
// socket; it connects, sends and (with a blocking read) receives through its
// engine, and every complete incoming payload comes back to it through the
// engine: the engine's byte reader cuts the incoming flow into payloads and
// StreamComplete hands each one to the request's work dispatcher.
//
// An engine serves one request at a time (SetRequest). The request sets the
// reader's OnProgress to its own progress handler when it attaches the engine
// (Reader().OnProgress) and clears it when it detaches it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/critical_section.h"
#include "platform/object.h"
#include "platform/stream.h"
#include "transport/byte_reader.h"
#include "transport/engine_request.h"

namespace plix {

class TClientSocket;
class TmList;

class TClientEngine : public TObject {
 public:
  // Creates the reader and binds its OnPacket to StreamComplete.
  TClientEngine();
  ~TClientEngine() override;
  TClientEngine(const TClientEngine&) = delete;
  TClientEngine& operator=(const TClientEngine&) = delete;

  // Closes the connection; the loss is reported (NotifyDisconnected) while it
  // runs when the connection was open.
  virtual void Disconnect() = 0;
  // The socket object of the current connection, or null.
  virtual TClientSocket* GetSocket() = 0;
  // Every received byte goes through here: in unbound mode to the request's
  // OnReceiveUnboundData (when assigned), otherwise to the reader.
  virtual void DataReceived(void* Buffer, int32_t Count);
  // True: the request may keep the connection alive with pings.
  virtual bool SupportsPing();
  // Connects to Host:Port. True only when the transport is connected; false
  // (or an exception) within about the request's TimeOut seconds otherwise.
  virtual bool Connect(const std::string& Host, int Port) = 0;
  // Returns when every byte was handed to the transport or the connection is
  // gone (the rest is then dropped). Bytes of one call leave in order. Any
  // thread.
  virtual void SendBuffer(const void* Buffer, int32_t Count) = 0;
  // The transport's state; any thread, no lock.
  virtual bool IsConnected() = 0;
  // One receive: bytes read, 0 when not connected, -1 when nothing waits.
  virtual int32_t ReceiveBuffer(void* Buffer, int32_t Count) = 0;
  // The blocking read of a request exchange: reads on the calling thread
  // until the request's waiter is signalled (0) or the time-out passes or the
  // connection is found gone (1).
  virtual int8_t WaitForReply() = 0;
  // For engines that carry whole exchanges (CarriesRequests). No engine of
  // the system does; this body raises.
  virtual int32_t ExecuteRequest(TmList& Request, TmList& Reply);
  virtual bool CarriesRequests();
  // For engines that send whole messages (ListLevel). No engine of the system
  // does; this body raises.
  virtual bool SendListDirect(TmList& List, TmList* Reply);
  // Called before a request is sent whose reply WaitForReply will read.
  virtual void PrepareBlockingRead();

  // The handler of the reader's OnPacket: hands the payload to the owning
  // request's work dispatcher (ProcessIncomingStream) and leaves Stream empty
  // in every case; without a request or a dispatcher the payload is dropped.
  void StreamComplete(int32_t Tag, std::unique_ptr<TMemoryStream>& Stream);
  // Tells the owning request, if any, that the connection is gone.
  void NotifyDisconnected();

  // The owning request (not owned); null when detached.
  void SetRequest(TEngineRequest* Request) { FRequest.store(Request, std::memory_order_release); }
  TEngineRequest* GetRequest() const { return FRequest.load(std::memory_order_acquire); }
  TByteReaderClient& Reader() { return *FReader; }

  // The send lock: SendBuffer holds it for each call. A sender that hands one
  // packet over in several SendBuffer calls holds it across them, so that
  // packets from different threads never interleave on the wire.
  void LockSend() { FSendLock.Enter(); }
  void UnlockSend() { FSendLock.Leave(); }

  bool NeedsLogin = true;     // the request logs in after the transport connects
  bool LengthPrefix = true;   // outgoing packets carry the 4-byte length prefix
  bool ListLevel = false;     // whole messages go through SendListDirect

 protected:
  std::atomic<TEngineRequest*> FRequest{nullptr};
  std::unique_ptr<TByteReaderClient> FReader;
  TCriticalSection FSendLock;
};

}  // namespace plix
