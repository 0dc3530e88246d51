// Options, thread models and event types of the request component.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "platform/object.h"
#include "platform/stream.h"

namespace plix {

class Variant;
class TPlixThread;

// What each option changes (bit 0 first).
enum TRequestOption : uint8_t {
  doBriefcase,             // every exchange opens the connection itself and closes it when done
  doAutoConnect,           // SendList opens the connection first when it is closed
  doBlockOnRequest,        // SendWait reads its reply through the engine's blocking receive
  doCompress,              // copied into the request message's Compress switch at login
  doSilentException,       // connect and login failures raise nothing
  doUnBound,               // no login; received bytes go to OnReceiveUnboundData unparsed
  doStreaming,             // a message queue exists while connected
  doBlockClientMsg,        // no behaviour depends on it
  doResetPingOnResponse,   // no behaviour depends on it
  doSyncPingEvent,         // the keep-alive's time-out event runs on the main thread
  doThreadWait,            // the wait object waits by sleeping only, without pumping
  doTimeoutException,      // a timed-out SendWait raises when no box is shown
  doShowDlgOnTimeOut,      // time-outs and "not connected" refusals show an error box
  doShowDlgOnFailRequest,  // server-reported failures and dispatch errors show an error box
};

// A set of TRequestOption members held in 16 bits.
class TRequestOptions {
 public:
  constexpr TRequestOptions() = default;
  constexpr TRequestOptions(std::initializer_list<TRequestOption> members) {
    for (TRequestOption m : members) bits_ |= Bit(m);
  }
  static constexpr TRequestOptions FromBits(uint16_t bits) {
    TRequestOptions o;
    o.bits_ = bits;
    return o;
  }

  constexpr bool Contains(TRequestOption m) const { return (bits_ & Bit(m)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr uint16_t Bits() const { return bits_; }
  constexpr TRequestOptions& Include(TRequestOption m) { bits_ |= Bit(m); return *this; }
  constexpr TRequestOptions& Exclude(TRequestOption m) { bits_ &= ~Bit(m); return *this; }

  friend constexpr TRequestOptions operator+(TRequestOptions a, TRequestOptions b) {
    return FromBits(a.bits_ | b.bits_);
  }
  friend constexpr TRequestOptions operator-(TRequestOptions a, TRequestOptions b) {
    return FromBits(a.bits_ & ~b.bits_);
  }
  friend constexpr bool operator==(TRequestOptions a, TRequestOptions b) = default;

 private:
  static constexpr uint16_t Bit(TRequestOption m) { return uint16_t(1u << unsigned(m)); }
  uint16_t bits_ = 0;
};

// On which thread incoming payloads are handled.
enum TPlixThreadModel : uint8_t { tmSingleThread, tmThreadPooling, tmSemiPooling, tmSingleSession };

// Events. Sender is the request unless stated otherwise; aThread is the worker
// thread that handles the payload, or null on the receiving thread.
using TNotifyEvent = std::function<void(TObject* Sender)>;
// A "BROADCAST" message.
using TOnReceiveMsg = std::function<void(TObject* Sender, TPlixThread* aThread, const std::string& aSender,
                                         int32_t aCounter, const std::string& aCmd,
                                         const Variant& aClientData, const Variant& aServerData)>;
// A "WAMSG" message; aResult (initially Null) is sent back in the "WARMSG" answer.
using TOnReceiveWaitMsg = std::function<void(TObject* Sender, TPlixThread* aThread, const std::string& aSender,
                                             const std::string& aCmd, const Variant& aData, Variant& aResult)>;
// A "SERVERMSG" message.
using TOnReceiveServerMsg = std::function<void(TObject* Sender, TPlixThread* aThread,
                                               const std::string& aCommand, const Variant& aData)>;
// A failed or timed-out exchange (a time-out has code 101); setting aHandled
// suppresses the error box and the time-out exception.
using TOnError = std::function<void(TObject* Sender, bool isTimeOut, int32_t aErrorCode,
                                    const std::string& aErrorMsg, bool& aHandled)>;
// Every outgoing (ASend true) and incoming (ASend false) payload. A handler
// that fills ADest replaces ASource by it; ASource is then freed.
using TPlixOnStream = std::function<void(TObject* Sender, bool ASend, TMemoryStream& ASource,
                                         std::unique_ptr<TMemoryStream>& ADest)>;
// An incoming custom stream: the payload's bytes after its kind word, valid
// only during the call.
using TPlixReceiveCustomStream = std::function<void(TObject* Sender, TStream& aStream)>;
// A pong and the version value it carries.
using TOnPongEvent = std::function<void(TObject* Sender, int32_t aVersion)>;
// The keep-alive's silence time-out; Sender is the keep-alive thread. Leaving
// ADisconnect true disconnects.
using TPingTimeoutEvent = std::function<void(TObject* Sender, bool& ADisconnect)>;

}  // namespace plix
