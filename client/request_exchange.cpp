// The request exchange: SendWait and its reporting, the send path
// (SendList), RawSend and the client message.
#include <climits>
#include <memory>
#include <string>

#include "client/socket_request.h"
#include "client/wait_cursor.h"
#include "message/framing.h"
#include "platform/clock.h"
#include "platform/exception.h"
#include "threads/pump.h"

namespace plix {

namespace {

constexpr const char* kNotConnectedText = "Plix: Can not perform operation on disconnected client (SendWait)";
constexpr const char* kTimeoutText = "Error: Request Timeout";
constexpr const char* kCancelledText = "Error: Request to server is timed out";
constexpr int32_t kTimeoutCode = 101;
// Outgoing packets leave in pieces of at most this many bytes.
constexpr int64_t kPieceSize = 8192;

}  // namespace

void TSocketRequest::SetWaitingID(int32_t id) {
  TCriticalSectionGuard idLock(FIDLock);
  FWaitingID = id;
}

bool TSocketRequest::RaiseOnError(int32_t code, const std::string& text) {
  bool handled = false;
  if (OnError) {
    const std::string message = text;  // the handler may start another exchange
    OnError(this, false, code, message, handled);
  }
  return handled;
}

bool TSocketRequest::HoldKeepAlive(bool hold) {
  (void)hold;
  // There is no keep-alive thread yet (FPingThread stays empty), so there is
  // nothing to hold. Once there is one, a hold that differs from its enabled
  // flag re-enables it with the flag's own value, which restarts its silence
  // counters, and the answer is the negation of that flag.
  return true;
}

// ---- SendWait

bool TSocketRequest::SendWait(TmList* reply, int32_t id, int32_t timeOut) {
  (void)timeOut;  // the TimeOut property applies
  if (FClientEngine != nullptr && FClientEngine->CarriesRequests()) return EngineExchange(reply, id);
  if (FClosing.load()) return false;

  FRequestLock.Enter();
  // A nested exchange (a handler that starts one while the outer one waits on
  // this thread) must not clear the outer exchange's busy mark.
  const bool wasBusy = FBusy.exchange(true);
  FReplyList->ClearEntries();
  const bool briefcase = FLoginState.load() != 1 && FOptions.Contains(doBriefcase);
  if (briefcase) {
    bool open = false;
    try {
      Open(true);
      open = GetConnected();
    } catch (...) {
      FBusy = wasBusy;
      FRequestLock.Leave();
      throw;
    }
    if (!open) {
      FBusy = wasBusy;
      FRequestLock.Leave();
      return false;
    }
  }

  auto finish = [&] {
    FReplyList->ClearEntries();
    SetWaitingID(0);
    // (Released before FBusy is cleared: a destructor waiting for FBusy on
    // another thread may free the request as soon as it is.)
    if (!briefcase) HoldKeepAlive(false);
    FBusy = wasBusy;
    FRequestLock.Leave();
    if (briefcase) Close();
  };

  bool result = false;
  try {
    HoldKeepAlive(true);
    FTimedOut = false;
    SetWaitingID(id);
    if (!GetConnected()) {
      FLastError = kNotConnectedText;
      if (FOptions.Contains(doShowDlgOnTimeOut)) ShowErrorBox(FLastError);
    } else {
      int8_t code;
      {
        TWaitCursor cursor(FWaitCursor);
        code = SendAndWait();
      }
      result = JudgeReply(reply, code);
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return result;
}

int8_t TSocketRequest::SendAndWait() {
  if (FClientEngine != nullptr && FClientEngine->ListLevel)
    return FClientEngine->SendListDirect(*FRequestList, FReplyList.get()) ? wrSignaled : wrTimeout;
  if (FDllOwner->Enabled) {
    SendList(*FRequestList);
    // A RawClient send that left no reply counts as a time-out.
    return FWaitingID.load() == 0 ? wrSignaled : wrTimeout;
  }
  if (FOptions.Contains(doBlockOnRequest)) {
    FClientEngine->PrepareBlockingRead();
    SendList(*FRequestList);
    return FClientEngine->WaitForReply();
  }
  if (!FWaiter->BeginWait()) return wrTimeout;
  try {
    SendList(*FRequestList);
  } catch (...) {
    FWaiter->Disarm();
    throw;
  }
  return FWaiter->Wait(FTimeOut * 1000);
}

bool TSocketRequest::JudgeReply(TmList* reply, int8_t code) {
  if (code == wrSignaled) {
    const bool listLevel = FClientEngine != nullptr && FClientEngine->ListLevel;
    // Signalled without the reply: the connection was lost, or destruction
    // abandoned the wait.
    if (FWaitingID.load() != 0 && !listLevel) return false;
    if (FReplyList->GetBoolean("RESULT", false)) {
      if (reply != nullptr) FReplyList->MoveEntriesTo(*reply);
      return true;
    }
    const int32_t errCode = FReplyList->GetInteger("ERRCODE", 0);
    if (errCode == -1) return false;
    FLastError = "ErrorCode: " + std::to_string(errCode) + ",  MessageCode:" +
                 std::to_string(FReplyList->GetInteger("ID", 0)) + "\r\n" + "ServerError:" +
                 FReplyList->GetString("MSG", "");
    if (reply != nullptr) FReplyList->MoveEntriesTo(*reply);
    if (!RaiseOnError(errCode, FLastError) && FOptions.Contains(doShowDlgOnFailRequest)) ShowErrorBox(FLastError);
    return false;
  }
  if (code == wrCancelled) {
    FLastError = kCancelledText;
    return false;
  }
  FLastError = kTimeoutText;
  FTimedOut = true;
  if (!RaiseOnError(kTimeoutCode, FLastError)) {
    if (FOptions.Contains(doShowDlgOnTimeOut))
      ShowErrorBox(FLastError);
    else if (FOptions.Contains(doTimeoutException))
      throw Exception(FLastError);
  }
  return false;
}

// The engine fills the list it is given (the caller's reply, or FReplyList
// when there is none), and the failure details are read from that list.
bool TSocketRequest::EngineExchange(TmList* reply, int32_t id) {
  FRequestLock.Enter();
  const bool wasBusy = FBusy.exchange(true);
  struct TFinish {
    TSocketRequest& self;
    bool wasBusy;
    ~TFinish() {
      self.SetWaitingID(0);
      self.FBusy = wasBusy;
      self.FRequestLock.Leave();
    }
  } finish{*this, wasBusy};

  FReplyList->ClearEntries();
  SetWaitingID(id);
  TmList& answer = reply != nullptr ? *reply : *FReplyList;
  const int32_t status = FClientEngine->ExecuteRequest(*FRequestList, answer);
  FWaitingID = status;
  if (status != 0) return false;
  if (answer.GetBoolean("RESULT", false)) return true;
  const int32_t errCode = answer.GetInteger("ERRCODE", 0);
  if (errCode == -1) return false;
  FLastError = std::to_string(errCode) + " Error :" + answer.GetString("MSG", "") + " (" +
               std::to_string(answer.GetInteger("ID", 0)) + ") ";
  if (!RaiseOnError(errCode, FLastError) && FOptions.Contains(doShowDlgOnFailRequest)) ShowErrorBox(FLastError);
  return false;
}

// ---- the send path

std::unique_ptr<TMemoryStream> TSocketRequest::DoStreamHook(std::unique_ptr<TMemoryStream> stream, bool send) {
  if (!OnStream) return stream;
  std::unique_ptr<TMemoryStream> dest;
  OnStream(this, send, *stream, dest);
  if (!dest) return stream;
  if (dest.get() == stream.get()) {
    (void)dest.release();  // the handler handed back the source itself
    return stream;
  }
  return dest;
}

void TSocketRequest::SendList(TmList& list) {
  if (FClientEngine != nullptr && FClientEngine->ListLevel) {
    FClientEngine->SendListDirect(list, nullptr);
    return;
  }
  auto stream = std::make_unique<TMemoryStream>();
  list.SaveToStream(*stream);
  const bool raw = FDllOwner->Enabled;
  if (!raw) stream = DoStreamHook(std::move(stream), true);
  stream->Rewind();
  list.BindHooks(this);
  if (raw) {
    RawClientSend(std::move(stream));
    return;
  }
  if (FOptions.Contains(doAutoConnect) && !GetConnected()) Open(true);
  if (FClientEngine == nullptr) return;
  SendPieces(*stream);
}

void TSocketRequest::SendPieces(TMemoryStream& payload) {
  if (payload.Size() > INT32_MAX - 4) throw Exception("Message too large to send");
  TPlixHeadStream frame(&payload, false);
  if (FClientEngine->LengthPrefix)
    frame.SetLengthHeader(static_cast<int32_t>(payload.Size() + 4));
  else
    frame.ClearHeader();

  uint8_t buffer[kPieceSize];
  FClientEngine->LockSend();
  struct TUnlock {
    TClientEngine* engine;
    ~TUnlock() { engine->UnlockSend(); }
  } unlock{FClientEngine};
  for (;;) {
    const int64_t n = frame.Read(buffer, kPieceSize);
    if (n <= 0) break;
    FClientEngine->SendBuffer(buffer, static_cast<int32_t>(n));
    if (FBulkPacketSize != 0) Sleep(1);
  }
}

void TSocketRequest::RawClientSend(std::unique_ptr<TMemoryStream> stream) {
  const bool busy = FBusy.load();
  std::unique_ptr<TMemoryStream> dest;
  if (FOnRawSend) FOnRawSend(this, busy, *stream, dest);
  // (Without FOnRawSend the plug-in callback of FDllOwner is called here once
  // the plug-in glue exists.)
  if (busy && dest) {
    dest->Rewind();
    FReplyList->LoadFromStream(*dest);
    FWaitingID = 0;
  }
}

// ---- RawSend

bool TSocketRequest::RawSend(TStream& source, TStream& reply, bool wait) {
  if (FDllOwner->Enabled) throw Exception("Cannot use RawSend on RawClient mode");
  if (FClosing.load()) return false;

  FRequestLock.Enter();
  const bool wasBusy = FBusy.exchange(true);
  const bool briefcase = FOptions.Contains(doBriefcase);
  if (briefcase) {
    try {
      Open(true);
    } catch (...) {
      FBusy = wasBusy;
      FRequestLock.Leave();
      throw;
    }
  }
  auto finish = [&] {
    FReplyList->ClearEntries();
    SetWaitingID(0);
    FBusy = wasBusy;
    FRequestLock.Leave();
    if (briefcase) Close();
  };

  bool result = false;
  try {
    source.Rewind();
    bool loaded = false;
    try {
      loaded = FRequestList->LoadFromStream(source);
    } catch (const Exception&) {
      loaded = false;
    }
    if (!loaded) throw Exception("Invalid raw stream format");

    if (!wait) {
      SendList(*FRequestList);
      result = true;
    } else {
      {
        TCriticalSectionGuard idLock(FIDLock);
        const int32_t id = NextRequestID();
        FWaitingID = id;
        FRequestList->AddInteger("ID", id);
      }
      if (!GetConnected()) {
        FLastError = kNotConnectedText;
        if (FOptions.Contains(doShowDlgOnTimeOut)) ShowErrorBox(FLastError);
      } else {
        int8_t code = wrTimeout;
        {
          TWaitCursor cursor(FWaitCursor, true);
          if (FWaiter->BeginWait()) {
            try {
              SendList(*FRequestList);
            } catch (...) {
              FWaiter->Disarm();
              throw;
            }
            code = FWaiter->Wait(FTimeOut * 1000);
          }
        }
        if (code == wrSignaled) {
          if (FWaitingID.load() == 0) {
            FReplyList->SaveToStream(reply);
            result = true;
          }
        } else if (code != wrCancelled) {
          FLastError = kTimeoutText;
          if (!RaiseOnError(kTimeoutCode, FLastError) && FOptions.Contains(doShowDlgOnTimeOut))
            ShowErrorBox(FLastError);
        }
      }
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return result;
}

// ---- the client message

bool TSocketRequest::SendClientMessage(const std::string& command, const Variant& data, Variant& result) {
  TmList reply;
  FRequestList->Clear();
  FCurrentID = NextRequestID();
  FRequestList->AddInteger("ID", FCurrentID);
  FRequestList->AddString("COMMAND", command);
  FRequestList->AddString("TYPE", "CLIENTMSG");
  if (!data.IsNull()) FRequestList->AddVariant("DATA", data);
  bool ok = SendWait(&reply, FCurrentID, FTimeOut);
  result = reply.GetVariant("DATA", Variant::Null());
  if (ok) ok = reply.GetBoolean("MSGRLT", false);
  return ok;
}

}  // namespace plix
