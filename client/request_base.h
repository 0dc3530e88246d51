// TRequestBase: the protocol-independent request. It owns the outgoing message
// (FRequestList, cleared and refilled by every call) and the reply of the
// current exchange (FReplyList), hands out request IDs, keeps the text of the
// last failure, and builds the business-object call on top of SendWait.
// TCustomRequest adds nothing.
//
// Callers fill RequestList() before calling SendWait; two calls on one request
// must not be started from different threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/plix_dll_owner.h"
#include "client/plix_stream_base.h"
#include "client/request_types.h"
#include "message/m_list.h"
#include "message/plix_params.h"
#include "message/variant.h"

namespace plix {

class TFileClient;

class TRequestBase : public TPlixStreamBase {
 public:
  // Creates the message buffers (with this request as their owner, so that
  // they carry OnSendStream / OnReceiveStream), the plug-in owner and the
  // participants list.
  explicit TRequestBase(TObject* owner = nullptr);
  ~TRequestBase() override;
  TRequestBase(const TRequestBase&) = delete;
  TRequestBase& operator=(const TRequestBase&) = delete;

  // ---- virtual operations

  // Writes Connected. This base version only resets the ID counter when the
  // value differs from GetConnected; the socket request replaces it.
  virtual void SetConnected(bool value);
  virtual bool GetConnected() = 0;
  bool Connected() { return GetConnected(); }
  // The exchange time-out in seconds (0 here).
  virtual int32_t GetTimeOut() const { return 0; }
  // Sends a message the caller already serialised (Source); with Wait, writes
  // the reply's stream form into Reply.
  virtual bool RawSend(TStream& source, TStream& reply, bool wait) = 0;
  // Sets Connected to true and returns Connected. When that raises, calls
  // Close and re-raises with raiseOnError, otherwise returns false.
  virtual bool Open(bool raiseOnError);
  // Sets Connected to false.
  virtual void Close();
  // A new file client bound to this request; the caller owns it.
  std::unique_ptr<TFileClient> CreateFileClient();
  // The auxiliary server operations ("CHKLOCK", "LOCK", "UNLOCK", "TBLNAMES",
  // "STARTTRANSACTION", "COMMIT", "ROLLBACK", "INTRANSACTION") take their
  // slots here when they arrive.
  // A "CLIENTMSG" call; Result receives the reply's "DATA".
  virtual bool SendClientMessage(const std::string& command, const Variant& data, Variant& result) = 0;
  // Serialises, frames and sends one message without waiting.
  virtual void SendList(TmList& list) = 0;
  // ("UNIQUEID" takes its slot here.)
  // Sends RequestList() (whose "ID" is id) and waits for its reply; true when
  // the reply's "RESULT" is true. reply, when given, receives the reply's
  // values. timeOut is accepted and not used (the TimeOut property applies).
  virtual bool SendWait(TmList* reply, int32_t id, int32_t timeOut) = 0;
  // Increments the ID counter, stores the new ID as the current one and
  // returns it. IDs of one request run 1, 2, 3, ... over its whole life.
  virtual int32_t NextRequestID();

  // Calls the server's business object name with the input parameters (none,
  // or an empty list, sends no "PARAMS") and, on success, loads outParams
  // (when given) from the reply's "BORESULT". A failed call leaves outParams
  // untouched; failures are reported as SendWait reports them.
  bool ExecuteBO(const std::string& name, const TPlixParams* inParams, TPlixParams* outParams);

  // ---- state

  TRequestOptions Options() const { return FOptions; }
  virtual void SetOptions(TRequestOptions options) { FOptions = options; }

  TmList& RequestList() { return *FRequestList; }
  TmList& ReplyList() { return *FReplyList; }
  // The text of the last failure; only failures overwrite it.
  const std::string& LastError() const { return FLastError; }
  void SetLastError(std::string text) { FLastError = std::move(text); }
  int32_t CurrentID() const { return FCurrentID; }
  void SetCurrentID(int32_t id) { FCurrentID = id; }
  int32_t IDCounter() const { return FIDCounter; }
  TPlixDllOwner& DllOwner() { return *FDllOwner; }
  bool RawClient() const { return FDllOwner->Enabled; }
  // The send hook of RawClient mode (not a stored property).
  void SetOnRawSend(TPlixOnStream handler) { FOnRawSend = std::move(handler); }
  std::vector<TObject*>& Participants() { return FParticipants; }

 protected:
  std::unique_ptr<TPlixDllOwner> FDllOwner;
  TPlixOnStream FOnRawSend;
  int32_t FCurrentID = 0;
  int32_t FIDCounter = 0;
  std::string FLastError;
  std::unique_ptr<TmList> FRequestList;
  std::unique_ptr<TmList> FReplyList;
  TRequestOptions FOptions;
  std::vector<TObject*> FParticipants;  // the objects are not owned
};

class TCustomRequest : public TRequestBase {
 public:
  using TRequestBase::TRequestBase;
};

}  // namespace plix
