// TEngineRequest: what a client engine needs from the request that owns it.
//
// The request component implements this interface; the engine holds a
// pointer to it (not owned) from the moment the request attaches it until it
// is detached (and sets again at every connect). The engine calls these
// members on the thread that receives the bytes: the thread that owns its
// socket, or the thread blocked in a blocking read. ProcessIncomingStream is
// run by the work dispatcher, on the thread of its model.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/object.h"
#include "threads/threaded_work.h"
#include "threads/wait_thread.h"

namespace plix {

// Bytes received in unbound mode, unparsed. Sender is the request; aData holds
// aSize bytes, valid only during the call (the handler may change them).
using TOnReceiveUnboundData = std::function<void(TObject* Sender, void* aData, int32_t aSize)>;

class TEngineRequest {
 public:
  virtual ~TEngineRequest() = default;

  // True when the request's options contain doUnBound: received bytes go to
  // the unbound-data event and no payload is cut.
  virtual bool IsUnBound() const = 0;
  // The request's TimeOut in seconds; 0 or less means no limit.
  virtual int32_t GetTimeOut() const = 0;
  // The dispatcher of the request's thread model, which runs
  // ProcessIncomingStream for every complete payload. Null: payloads are
  // dropped.
  virtual TThreadedWork* GetWorkDispatcher() = 0;
  // The request's own wait object (FWaiter), on which a blocking read waits.
  virtual TWaitThread& GetWaiter() = 0;
  // The connection is gone (also when the request disconnected it itself):
  // the request forgets its login, stops its keep-alive, signals its waiter
  // and raises its disconnect event.
  virtual void DoDisconnected() = 0;
  // The request's Connected setter; the engine calls it with false after a
  // socket error, which disconnects a connected request and does nothing to
  // an unconnected one.
  virtual void SetConnected(bool Value) = 0;
  // The request's OnReceiveUnboundData event (may be empty).
  virtual const TOnReceiveUnboundData& GetOnReceiveUnboundData() const = 0;
  // The request's TObject identity, passed as Sender to its events.
  virtual TObject* GetSender() = 0;
  // Handles one complete payload, with the shape of a work callback: target is
  // the payload stream (a TMemoryStream positioned at 0), which the handler
  // owns and frees; data is an empty string; thread is the worker, or null on
  // the receiving thread.
  virtual void ProcessIncomingStream(TPlixThread* thread, const Variant& data, TObject* target) = 0;
};

}  // namespace plix
