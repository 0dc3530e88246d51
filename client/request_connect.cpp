// Connecting, the login exchange, and the engine's report of a lost connection.
#include <memory>
#include <utility>

#include "client/locale_date_format.h"
#include "client/socket_request.h"
#include "client/wait_cursor.h"
#include "message/plix_exception.h"
#include "platform/clock.h"
#include "platform/cursor.h"

namespace plix {

namespace {

// Puts a message in place of the request's outgoing one for its lifetime.
class TRequestListSwap {
 public:
  TRequestListSwap(std::unique_ptr<TmList>& slot, std::unique_ptr<TmList>& replacement)
      : slot_(slot), other_(replacement) {
    std::swap(slot_, other_);
  }
  ~TRequestListSwap() { std::swap(slot_, other_); }
  TRequestListSwap(const TRequestListSwap&) = delete;
  TRequestListSwap& operator=(const TRequestListSwap&) = delete;

 private:
  std::unique_ptr<TmList>& slot_;
  std::unique_ptr<TmList>& other_;
};

}  // namespace

bool TSocketRequest::GetConnected() {
  if (FDllOwner->Enabled) return true;
  return FClientEngine != nullptr && FClientEngine->IsConnected();
}

void TSocketRequest::DoShakeHand() {
  if (OnShakeHand) OnShakeHand(this);
}

void TSocketRequest::SetConnected(bool value) {
  if (FDllOwner->Enabled) return;
  if (value == GetConnected()) return;
  if (FClientEngine == nullptr) return;

  {
    TCriticalSectionGuard connectLock(FConnectLock);
    if (!value) {
      FClientEngine->Disconnect();
      FPingThread = nullptr;  // (the keep-alive thread is asked to end here once it exists)
      FWaiter->ResetWait();
      SetWaitingID(0);
      Sleep(100);
      return;
    }

    if (GetConnected()) throw PlixException("Plix: The request is already connected to server (SetConnected)");
    if (FConnectProp->Port() == 0 || FConnectProp->Host().empty())
      throw PlixException("Plix: Invalid Host or Port (SetConnected)");
    FWaiter->ResetWait();
    FClientEngine->SetRequest(this);
    FLastError.clear();
    Screen().SetCursor(FWaitCursor);

    bool connected = false;
    try {
      connected = FClientEngine->Connect(FConnectProp->Host(), static_cast<int>(FConnectProp->Port()));
    } catch (...) {
      connected = false;
    }
    if (!connected) {
      Screen().SetCursor(crDefault);
      if (FOptions.Contains(doSilentException)) return;
      throw PlixException(std::string("Plix: Can not open connection\r\n") + "Failed to connect server" +
                          "(SetConnected)");
    }

    try {
      DoConnected();
    } catch (...) {
      Screen().SetCursor(crDefault);
      if (FOptions.Contains(doSilentException)) return;
      throw PlixException(FLastError + "\r\n (SetConencted-" + "Failed to login server" + ")");
    }
    Screen().SetCursor(crDefault);

    // (With doStreaming the message queue is created here once it exists.)
    FPingThread = nullptr;
    FPongVersion = -1;
    // (With SupportsPing and a PingInterval above 0 the keep-alive thread is
    // started here once it exists.)
  }
  if (FLoginState.load() == 2 && OnConnected) OnConnected(this);
}

void TSocketRequest::DoConnected() {
  if (FDllOwner->Enabled) return;
  if (FClientEngine != nullptr && !FClientEngine->NeedsLogin) return;
  if (FOptions.Contains(doUnBound)) {
    FLoginState = 2;
    return;
  }
  // (With tmThreadPooling the pool's workers are started here once it exists.)

  FRequestList->Compress = FOptions.Contains(doCompress);
  FRequestList->MinCompressSize = static_cast<int32_t>(FMinCompressSize);
  DoShakeHand();
  FCurrentID = NextRequestID();
  DoBeforeLogin();

  TmList reply;
  TWaitCursor cursor(FWaitCursor);
  FLoginState = 1;

  auto login = std::make_unique<TmList>(this);
  TRequestListSwap swap(FRequestList, login);
  TmList& message = *FRequestList;
  message.AddInteger("ID", FCurrentID);
  message.AddString("TYPE", "LOGIN");
  std::string params = FConnectProp->ParamsText();
  if (!params.empty()) message.AddString("PARAMS", params);
  if (FSessionData->Count() > 0) FSessionData->SaveToList("DATA", message);
  message.AddString("USERNAME", FConnectProp->UserName());
  message.AddString("PASSWORD", FConnectProp->Password());
  message.AddString("GROUP", FConnectProp->Group());
  message.AddString("APPNAME", FConnectProp->AppName());
  message.AddString("DATABASENAME", FConnectProp->DatabaseName());
  if (FLinkOption->LinkType() == ntSubLink) message.AddBoolean("MAINLINK", false);
  if (!FLinkOption->UseDB()) message.AddBoolean("USEDB", false);
  if (!FServerLock->LockID().empty()) message.AddString("LOCKID", FServerLock->LockID());

  bool accepted = SendWait(&reply, FCurrentID, 0);
  if (accepted) {
    if (GetConnected()) {
      FLoginState = 2;
      FConnectProp->SetBanner(reply.GetString("BANNER", ""));
      FDateFormat = reply.GetString("DATEFORMAT", LocaleShortDateFormat());
      FLocalAddr = reply.GetString("LOCALADDR", "");
      FHash = reply.GetInteger("HASH", 0);
      FSessionData->LoadFromList("DATA", reply);
    }
    return;
  }
  FLoginState = 0;
  if (FClientEngine != nullptr) FClientEngine->Disconnect();
  if (!FOptions.Contains(doSilentException))
    throw PlixException("Plix: Connection Error (DoConnected)\r\n" + FLastError);
}

void TSocketRequest::DoDisconnected() {
  FLoginState = 0;
  if (FDllOwner->Enabled) return;
  // (With doStreaming the message queue's worker is stopped here once it exists.)
  if (FThreadModel == tmThreadPooling && FWorkDispatcher) FWorkDispatcher->StopWork();
  // (The keep-alive thread is asked to end, and waited for up to 500 ms,
  // here once it exists.)
  FPingThread = nullptr;
  FWaiter->Signal();
  if (OnDisconnected) OnDisconnected(this);
}

}  // namespace plix
