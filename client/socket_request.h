// TSocketRequest: the request over a client engine. It connects and logs in,
// exchanges one request at a time with the server, handles what the server
// pushes, and holds every property setter. TRequest (client/request.h) is the
// class programs use.
//
// Threads and locks. FConnectLock serialises connecting and disconnecting;
// FRequestLock admits one exchange at a time (SendWait, RawSend), with FBusy
// mirroring it; FIDLock guards the exchange's writes of FWaitingID, which the
// dispatcher reads and clears without it. All three are re-entrant. Whole
// packets never interleave on the wire: SendList holds the engine's send lock
// (TClientEngine::LockSend) across all pieces of one packet, and every other
// sender of the connection takes the same lock.
//
// The password of ConnectProp goes into the login message and nowhere else:
// no error text, exception or event carries it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "client/connect_prop.h"
#include "client/request_base.h"
#include "client/server_lock.h"
#include "platform/critical_section.h"
#include "threads/threaded_work.h"
#include "threads/wait_thread.h"
#include "transport/byte_reader.h"
#include "transport/client_engine.h"
#include "transport/engine_request.h"

namespace plix {

class TPlixPingThread;

class TSocketRequest : public TCustomRequest, public TEngineRequest {
 public:
  // Unconnected, with the defaults: Options [doBlockOnRequest,
  // doResetPingOnResponse], TimeOut 5, ThreadCount 1, BulkPacketSize 40960,
  // WaitCursor hourglass, ThreadModel tmSingleSession, PingInterval and
  // MinCompressSize 0, no engine.
  explicit TSocketRequest(TObject* owner = nullptr);
  // Shutdown, then frees what the request owns.
  ~TSocketRequest() override;

  // ---- connecting (client/request_connect.cpp)

  // True: connects through the engine and logs in; false: disconnects.
  // Nothing happens in RawClient mode, without an engine, or when the value
  // is the current one. Raises PlixException for a bad host or port, a failed
  // connect and a refused login, unless doSilentException is set.
  void SetConnected(bool value) override;
  // RawClient mode: true; otherwise the engine's IsConnected (false without one).
  bool GetConnected() override;
  // The login exchange; called by SetConnected.
  void DoConnected();
  // The engine's report that the connection is gone.
  void DoDisconnected() override;
  virtual void DoBeforeLogin() {}
  // Raises OnShakeHand.
  virtual void DoShakeHand();

  // ---- exchanges (client/request_exchange.cpp)

  int32_t GetTimeOut() const override { return FTimeOut; }
  bool SendWait(TmList* reply, int32_t id, int32_t timeOut) override;
  void SendList(TmList& list) override;
  bool RawSend(TStream& source, TStream& reply, bool wait) override;
  bool SendClientMessage(const std::string& command, const Variant& data, Variant& result) override;
  // Applies OnStream to a whole payload: returns the stream the handler put
  // in ADest (stream is then freed), or stream itself.
  std::unique_ptr<TMemoryStream> DoStreamHook(std::unique_ptr<TMemoryStream> stream, bool send);
  // Passes an exchange's start (true) and end (false) to the keep-alive
  // thread; true while there is none.
  bool HoldKeepAlive(bool hold);

  // ---- incoming payloads (client/request_dispatch.cpp)

  // One complete payload from the engine; owns and frees target (a
  // TMemoryStream). Raises "Invalid network stream format" for an unknown
  // payload kind (the work dispatcher absorbs it).
  void ProcessIncomingStream(TPlixThread* thread, const Variant& data, TObject* target) override;
  // True when message was taken as the awaited reply. Errors are absorbed
  // (shown with doShowDlgOnFailRequest).
  bool DispatchIncoming(TPlixThread* thread, TmList& message);
  void DoBroadcast(TPlixThread* thread, TmList& message);
  // Raises OnReceiveWaitMsg and always answers with a "WARMSG".
  void DoWaitMessage(TPlixThread* thread, TmList& message);
  void DoServerMessage(TPlixThread* thread, TmList& message);

  // ---- components

  // When the attached engine is being removed (operation opRemove): sets
  // Connected to false and forgets the engine. The engine's owner calls this
  // before it destroys an engine that a request may still hold.
  void Notification(TObject* component, TOperation operation) override;

  // ---- properties (client/socket_request.cpp), in their stored order

  TOnReceiveUnboundData OnReceiveUnboundData;
  TPlixOnStream OnStream;
  uint32_t BulkPacketSize() const { return FBulkPacketSize; }
  void SetBulkPacketSize(uint32_t value) { FBulkPacketSize = value; }
  TServerLock& ServerLock() { return *FServerLock; }
  // Copies the values (not LockID) into the owned object.
  void SetServerLock(const TServerLock& value) { FServerLock->Assign(value); }
  TPlixThreadModel ThreadModel() const { return FThreadModel; }
  // Nothing when value is the current model and a dispatcher exists; refused
  // while connected; otherwise replaces the dispatcher.
  void SetThreadModel(TPlixThreadModel value);
  int32_t ThreadCount() const { return FThreadCount; }
  // Refuses values below 1; an existing dispatcher is not resized.
  void SetThreadCount(int32_t value);
  int16_t WaitCursor() const { return FWaitCursor; }
  void SetWaitCursor(int16_t value) { FWaitCursor = value; }
  int32_t TimeOut() const { return FTimeOut; }
  void SetTimeOut(int32_t seconds) { FTimeOut = seconds; }
  // Stores the set; doThreadWait is passed on to the wait object.
  void SetOptions(TRequestOptions options) override;
  TOnReceiveMsg OnReceiveMsg;
  TOnReceiveWaitMsg OnReceiveWaitMsg;
  TOnReceiveServerMsg OnReceiveServerMsg;
  TNotifyEvent OnConnected;
  TNotifyEvent OnDisconnected;
  TOnError OnError;
  int32_t PingInterval() const { return FPingInterval; }
  // Refused while connected.
  void SetPingInterval(int32_t seconds);
  TClientEngine* ClientEngine() const { return FClientEngine; }
  // Refused while connected. The old engine loses its owning request and its
  // progress handler; the new one gets this request and OnProgress as it is now.
  void SetClientEngine(TClientEngine* engine);
  // Handed to the engine's reader when the engine is attached.
  TPlixOnProgress OnProgress;
  TPlixReceiveCustomStream OnReceiveCustomStream;
  TOnPongEvent OnPong;
  TPingTimeoutEvent OnPingTimeout;
  TNotifyEvent OnShakeHand;
  TPlixClientConnectProp& ConnectProp() { return *FConnectProp; }
  // Copies the values (not Banner) into the owned object, also while connected.
  void SetConnectProp(const TPlixClientConnectProp& value) { FConnectProp->Assign(value); }
  uint32_t MinCompressSize() const { return FMinCompressSize; }
  void SetMinCompressSize(uint32_t value) { FMinCompressSize = value; }
  TPlixLinkOption& LinkOption() { return *FLinkOption; }
  // Refused while connected (Exception "Can not change LinkOption on
  // connected state"); otherwise copies the values.
  void SetLinkOption(const TPlixLinkOption& value);

  // ---- state, read-only

  int32_t PongVersion() const { return FPongVersion.load(); }
  uint8_t LoginState() const { return FLoginState.load(); }
  const std::string& DateFormat() const { return FDateFormat; }
  const std::string& LocalAddr() const { return FLocalAddr; }
  int32_t Hash() const { return FHash; }
  TPlixParams& SessionData() { return *FSessionData; }
  bool Busy() const { return FBusy.load(); }
  bool Closing() const { return FClosing.load(); }
  bool TimedOut() const { return FTimedOut.load(); }
  int32_t WaitingID() const { return FWaitingID.load(); }
  TWaitThread& Waiter() { return *FWaiter; }
  TThreadedWork* WorkDispatcher() { return FWorkDispatcher.get(); }

  // ---- TEngineRequest

  bool IsUnBound() const override { return FOptions.Contains(doUnBound); }
  TThreadedWork* GetWorkDispatcher() override { return FWorkDispatcher.get(); }
  TWaitThread& GetWaiter() override { return *FWaiter; }
  const TOnReceiveUnboundData& GetOnReceiveUnboundData() const override { return OnReceiveUnboundData; }
  TObject* GetSender() override { return this; }

 protected:
  // Judges a finished wait (SendWait steps after the wait).
  bool JudgeReply(TmList* reply, int8_t code);
  // Sends FRequestList and waits in the way the engine and options choose.
  int8_t SendAndWait();
  // The exchange of an engine that carries whole requests.
  bool EngineExchange(TmList* reply, int32_t id);
  // Hands the framed payload to the engine in pieces of at most 8192 bytes.
  void SendPieces(TMemoryStream& payload);
  // RawClient mode: the send through FOnRawSend or the plug-in callback.
  void RawClientSend(std::unique_ptr<TMemoryStream> stream);
  // Raises OnError; true when the handler marked the failure handled.
  bool RaiseOnError(int32_t code, const std::string& text);
  void SetWaitingID(int32_t id);
  // The first steps of destruction, run once: refuses new exchanges, abandons
  // a pending wait, waits (pumping, 50 ms at a time) for a running exchange,
  // disconnects and detaches the engine. The most derived destructor calls
  // it, so that an exchange still running on another thread never sees the
  // object change its class while it finishes.
  void Shutdown();
  void CreateDispatcher();
  void DetachEngine();

  std::atomic<int32_t> FPongVersion{-1};
  std::atomic<uint8_t> FLoginState{0};
  std::string FDateFormat;
  std::unique_ptr<TServerLock> FServerLock;
  std::unique_ptr<TPlixClientConnectProp> FConnectProp;
  std::atomic<bool> FBusy{false};
  std::atomic<bool> FClosing{false};
  std::unique_ptr<TWaitThread> FWaiter;
  TClientEngine* FClientEngine = nullptr;  // not owned
  TPlixPingThread* FPingThread = nullptr;  // the keep-alive thread; none yet
  std::atomic<int32_t> FWaitingID{0};
  int32_t FTimeOut = 5;
  TPlixThreadModel FThreadModel = tmSingleSession;
  int32_t FThreadCount = 1;
  std::unique_ptr<TThreadedWork> FWorkDispatcher;
  std::unique_ptr<TPlixParams> FSessionData;
  TCriticalSection FConnectLock;
  TCriticalSection FIDLock;
  TCriticalSection FRequestLock;
  int16_t FWaitCursor = -11;
  int32_t FPingInterval = 0;
  // (FMsgQueue, the message queue of doStreaming, arrives with the worker models.)
  uint32_t FBulkPacketSize = 40960;
  uint32_t FMinCompressSize = 0;
  std::string FLocalAddr;
  int32_t FHash = 0;
  std::unique_ptr<TPlixLinkOption> FLinkOption;
  std::atomic<bool> FTimedOut{false};
  bool FShutDown = false;
};

}  // namespace plix
