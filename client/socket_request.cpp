// Construction, destruction and the property setters of the socket request.
#include "client/socket_request.h"

#include "client/locale_date_format.h"
#include "message/plix_exception.h"
#include "platform/exception.h"
#include "threads/pump.h"
#include "threads/single_session.h"

namespace plix {

TSocketRequest::TSocketRequest(TObject* owner) : TCustomRequest(owner) {
  FTimedOut = false;
  FDateFormat = LocaleShortDateFormat();
  FOptions = {doBlockOnRequest, doResetPingOnResponse};
  FServerLock = std::make_unique<TServerLock>(this);
  FConnectProp = std::make_unique<TPlixClientConnectProp>(this);
  FClosing = false;
  FThreadCount = 1;
  FBulkPacketSize = 40960;
  FSessionData = std::make_unique<TPlixParams>();
  FLinkOption = std::make_unique<TPlixLinkOption>(this);
  FWaiter = std::make_unique<TWaitThread>();
  FWaiter->SetNoPump(FOptions.Contains(doThreadWait));
  FTimeOut = 5;
  FWaitCursor = -11;
  FThreadModel = tmSingleSession;
  CreateDispatcher();
}

TSocketRequest::~TSocketRequest() { Shutdown(); }

void TSocketRequest::Shutdown() {
  if (FShutDown) return;
  FShutDown = true;
  FClosing = true;
  if (FWaitingID.load() != 0) FWaitingID = -1;
  while (FBusy.load()) {
    // End an abandoned wait (also one that had not begun yet): it finds its
    // reply abandoned and returns false instead of running into its time-out.
    if (FWaitingID.load() == -1) FWaiter->Signal();
    PumpFor(50);
  }
  {
    // An exchange on another thread has cleared FBusy; let it leave the lock too.
    TCriticalSectionGuard requestLock(FRequestLock);
  }
  try {
    SetConnected(false);
  } catch (...) {
    // Destruction always completes.
  }
  DetachEngine();
}

void TSocketRequest::CreateDispatcher() {
  // Every model is served by the single-session dispatcher until the worker
  // models arrive; the chosen model is kept in FThreadModel.
  FWorkDispatcher = std::make_unique<TSingleSession>();
}

void TSocketRequest::SetThreadModel(TPlixThreadModel value) {
  if (value == FThreadModel && FWorkDispatcher) return;
  if (GetConnected()) throw PlixException("Plix: Can not change thread model on connected (SetThreadModel)");
  FWorkDispatcher.reset();
  FThreadModel = value;
  CreateDispatcher();
}

void TSocketRequest::SetThreadCount(int32_t value) {
  if (value < 1) throw PlixException("Plix: ThreadCount in ThreadPool have to be more than 1 (SetThreadCount)");
  FThreadCount = value;
}

void TSocketRequest::SetPingInterval(int32_t seconds) {
  if (GetConnected()) throw PlixException("Plix: Pinginterval can not be changed on Active(SetPingInterval)");
  FPingInterval = seconds;
}

void TSocketRequest::SetOptions(TRequestOptions options) {
  FOptions = options;
  FWaiter->SetNoPump(options.Contains(doThreadWait));
}

void TSocketRequest::SetClientEngine(TClientEngine* engine) {
  if (GetConnected()) throw PlixException("Plix: Can not change engine on active connection (SetClientEngine)");
  if (engine == FClientEngine) return;
  DetachEngine();
  FClientEngine = engine;
  if (engine != nullptr) {
    engine->SetRequest(this);
    engine->Reader().OnProgress = OnProgress;
  }
}

void TSocketRequest::DetachEngine() {
  if (FClientEngine == nullptr) return;
  if (FClientEngine->GetRequest() == this) FClientEngine->SetRequest(nullptr);
  FClientEngine->Reader().OnProgress = nullptr;
  FClientEngine = nullptr;
}

void TSocketRequest::SetLinkOption(const TPlixLinkOption& value) {
  if (GetConnected()) throw Exception("Can not change LinkOption on connected state");
  FLinkOption->Assign(value);
}

void TSocketRequest::Notification(TObject* component, TOperation operation) {
  TCustomRequest::Notification(component, operation);
  if (operation != opRemove || component == nullptr || component != FClientEngine) return;
  try {
    SetConnected(false);
  } catch (...) {
    // The engine goes away in any case.
  }
  DetachEngine();
}

}  // namespace plix
