#include "transport/byte_reader.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace plix {

TPlixVirtualReader::~TPlixVirtualReader() { Stop(); }

bool TPlixVirtualReader::Feed(const void*, int32_t, bool) { return true; }

void TPlixVirtualReader::SetTag(int32_t Value) { Tag = Value; }

namespace {

// Sets a flag for a scope and puts the previous value back on every way out.
class TFlagScope {
 public:
  TFlagScope(bool& flag, bool value) : flag_(flag), saved_(flag) { flag_ = value; }
  ~TFlagScope() { flag_ = saved_; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

 private:
  bool& flag_;
  bool saved_;
};

}  // namespace

bool TByteReaderClient::Feed(const void* Data, int32_t Count, bool TakeLock) {
  if (IsStopped() || Count < 1) return true;
  std::unique_lock<TCriticalSection> guard(Lock, std::defer_lock);
  if (TakeLock) guard.lock();
  if (IsStopped()) return true;
  const auto* bytes = static_cast<const uint8_t*>(Data);

  if (Busy) {
    // Entered again from one of our own handlers on this thread: these bytes
    // come after everything the running calls have not consumed yet.
    try {
      FQueued.insert(FQueued.end(), bytes, bytes + Count);
    } catch (...) {
      Stop();
      FInputLeft = 0;
      FQueued.clear();
      return false;
    }
    return FCanTakeOver ? Drain() : true;
  }

  Busy = true;
  FInput = bytes;
  FInputLeft = Count;
  bool ok = Drain();
  FInput = nullptr;
  FInputLeft = 0;
  Busy = false;
  return ok;
}

bool TByteReaderClient::Drain() {
  std::vector<uint8_t> queued;
  try {
    for (;;) {
      // A prefix completed by this call reports the progress of the payload
      // being assembled once all of the call's input has been consumed.
      int prefixesDone = 0;
      for (;;) {
        if (FInputLeft == 0) {
          if (FQueued.empty()) break;
          queued.clear();
          queued.swap(FQueued);
          FInput = queued.data();
          FInputLeft = static_cast<int32_t>(queued.size());
        }
        if (!ConsumeInput(prefixesDone)) return false;
        if (IsStopped()) return true;  // stopped by a nested call or a handler
      }
      for (; prefixesDone > 0; --prefixesDone) {
        if (Expected > 0 && OnProgress) Progress(Buffer->Position(), Expected);
      }
      if (FQueued.empty()) return true;
    }
  } catch (...) {
    Stop();
    FInputLeft = 0;
    FQueued.clear();
    return false;
  }
}

// Consumes FInput up to its end or the delivery of one packet. False when a
// bad length stopped the reader.
bool TByteReaderClient::ConsumeInput(int& prefixesDone) {
  while (FInputLeft > 0) {
    if (Expected == 0) {
      int need = 4 - FPrefixLen;
      if (FInputLeft < need) {
        std::memcpy(FPrefix + FPrefixLen, FInput, static_cast<size_t>(FInputLeft));
        FPrefixLen += FInputLeft;
        FInput += FInputLeft;
        FInputLeft = 0;
        return true;
      }
      std::memcpy(FPrefix + FPrefixLen, FInput, static_cast<size_t>(need));
      FInput += need;
      FInputLeft -= need;
      FPrefixLen = 0;
      int64_t length = static_cast<int32_t>(uint32_t(FPrefix[0]) | uint32_t(FPrefix[1]) << 8 |
                                            uint32_t(FPrefix[2]) << 16 | uint32_t(FPrefix[3]) << 24);
      length -= 4;  // the prefix counts itself
      if (length <= 0 || (MaxPacketSize > 0 && length > MaxPacketSize)) {
        Stop();
        FInputLeft = 0;
        FQueued.clear();
        return false;
      }
      if (!Buffer) Buffer = std::make_unique<TMemoryStream>();
      Buffer->SetSize(length);  // the one allocation of this payload
      Buffer->Rewind();
      Expected = static_cast<int32_t>(length);
      ++prefixesDone;
      continue;
    }

    int64_t need = Expected - Buffer->Position();
    if (FInputLeft < need) {
      Buffer->Write(FInput, FInputLeft);
      FInput += FInputLeft;
      FInputLeft = 0;
      if (OnProgress) Progress(Buffer->Position(), Expected);
      return true;
    }
    Buffer->Write(FInput, need);
    FInput += need;
    FInputLeft -= static_cast<int32_t>(need);
    Buffer->Rewind();
    if (OnProgress) Progress(Expected, Expected);
    Deliver();
    return true;  // the caller looks at Stopped before going on
  }
  return true;
}

void TByteReaderClient::Progress(int64_t cur, int64_t total) {
  TFlagScope noTakeOver(FCanTakeOver, false);
  OnProgress(static_cast<uint32_t>(cur), static_cast<uint32_t>(total));
}

// Detaches the completed payload, makes the reader ready for the next prefix
// and hands the payload to OnPacket. Input that arrives while the handler runs
// can thus be consumed without touching the payload being handled.
void TByteReaderClient::Deliver() {
  std::unique_ptr<TMemoryStream> packet = std::move(Buffer);
  Expected = 0;
  if (OnPacket) {
    TFlagScope takeOver(FCanTakeOver, true);
    OnPacket(Tag, packet);
  }
  if (packet && !Buffer) {
    Buffer = std::move(packet);
    Buffer->SetSize(0);
  }
}

}  // namespace plix
