// The incoming byte reader: cuts the unstructured byte flow of a connection
// back into the payloads of length-prefixed packets.
//
// A packet is a 4-byte little-endian signed length N that counts itself,
// followed by N - 4 payload bytes. The reader hands every complete payload to
// OnPacket, in arrival order, and reports through OnProgress how much of the
// payload being assembled has arrived.
//
// A reader is stopped for good by a bad length (N <= 4, or a payload above
// MaxPacketSize when that is above 0), by a failed allocation of the payload
// buffer, or by a handler that raises; a stopped reader ignores all input.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/critical_section.h"
#include "platform/object.h"
#include "platform/stream.h"

namespace plix {

// One complete payload: Stream holds exactly the payload, positioned at 0.
// The handler may take the stream (move it out, leaving Stream empty) and then
// owns it; a stream left in place stays with the reader, which reuses it.
using TPacketEvent = std::function<void(int32_t Tag, std::unique_ptr<TMemoryStream>& Stream)>;

// aCur bytes of a payload of aTotal bytes have arrived.
using TPlixOnProgress = std::function<void(uint32_t aCur, uint32_t aTotal)>;

// The reader contract. Its own Feed consumes nothing.
class TPlixVirtualReader : public TObject {
 public:
  TPlixVirtualReader() = default;
  ~TPlixVirtualReader() override;
  TPlixVirtualReader(const TPlixVirtualReader&) = delete;
  TPlixVirtualReader& operator=(const TPlixVirtualReader&) = delete;

  // Consumes Count bytes at Data. TakeLock runs the whole call, handlers
  // included, under the reader's (re-entrant) lock, so that feeds from
  // different threads never mix. Returns false only when this call stopped
  // the reader; true otherwise, also when it was stopped already.
  virtual bool Feed(const void* Data, int32_t Count, bool TakeLock);
  virtual void SetTag(int32_t Value);

  // Stops the reader for good.
  void Stop() { Stopped.store(true, std::memory_order_release); }
  bool IsStopped() const { return Stopped.load(std::memory_order_acquire); }
  // True while a Feed runs (read it on the feeding thread).
  bool IsBusy() const { return Busy; }
  int32_t GetTag() const { return Tag; }
  // Length of the payload being assembled; 0 while a prefix is read.
  int32_t GetExpected() const { return Expected; }

  // Largest accepted payload length; 0 or less means no limit.
  int32_t MaxPacketSize = 0;
  TPacketEvent OnPacket;
  TPlixOnProgress OnProgress;

 protected:
  std::unique_ptr<TMemoryStream> Buffer;  // the payload being assembled; its position = bytes received
  int32_t Expected = 0;
  std::atomic<bool> Stopped{false};
  bool Busy = false;
  int32_t Tag = 0;
  TCriticalSection Lock;
};

// The reader of the client engines.
//
// Several packets in one buffer are all delivered within the one Feed call,
// before it returns. The payload buffer is sized once from the length prefix.
//
// Re-entrant feeding: a handler may pump events or read the socket on the
// feeding thread, so Feed can be entered again from inside OnPacket or
// OnProgress. Such bytes never touch the packet being handled (it is detached
// from the reader before OnPacket runs) and are consumed after the bytes the
// outer call has not consumed yet, in arrival order:
//  - inside OnPacket, the inner call consumes them at once, after the outer
//    call's remaining bytes (so a handler that waits for another reply can
//    receive it); packets still come out in arrival order;
//  - inside OnProgress (whose packet is not complete or not yet delivered),
//    they are queued and consumed by the running call once it has consumed
//    its own bytes.
class TByteReaderClient : public TPlixVirtualReader {
 public:
  bool Feed(const void* Data, int32_t Count, bool TakeLock) override;

 private:
  // Consumes the pending input (FInput, then FQueued) until none is left or the
  // reader stops. False when this stopped the reader.
  bool Drain();
  bool ConsumeInput(int& prefixesDone);
  void Progress(int64_t cur, int64_t total);
  void Deliver();

  uint8_t FPrefix[4] = {};
  int FPrefixLen = 0;
  const uint8_t* FInput = nullptr;  // input not consumed yet, owned by the running Feed's caller
  int32_t FInputLeft = 0;
  std::vector<uint8_t> FQueued;  // re-entrant input waiting for its turn
  bool FCanTakeOver = false;     // an inner Feed may consume input now (only inside OnPacket)
};

}  // namespace plix
