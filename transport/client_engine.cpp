#include "transport/client_engine.h"

#include <string>

#include "message/variant.h"
#include "platform/exception.h"

namespace plix {

TClientEngine::TClientEngine() : FReader(std::make_unique<TByteReaderClient>()) {
  FReader->OnPacket = [this](int32_t Tag, std::unique_ptr<TMemoryStream>& Stream) { StreamComplete(Tag, Stream); };
}

TClientEngine::~TClientEngine() = default;

void TClientEngine::DataReceived(void* Buffer, int32_t Count) {
  TEngineRequest* request = GetRequest();
  if (request && request->IsUnBound()) {
    const TOnReceiveUnboundData& handler = request->GetOnReceiveUnboundData();
    if (handler) handler(request->GetSender(), Buffer, Count);
    return;
  }
  FReader->Feed(Buffer, Count, true);
}

bool TClientEngine::SupportsPing() { return true; }

int32_t TClientEngine::ExecuteRequest(TmList&, TmList&) {
  throw Exception("Operation not supported by this engine (ExecuteRequest)");
}

bool TClientEngine::CarriesRequests() { return false; }

bool TClientEngine::SendListDirect(TmList&, TmList*) {
  throw Exception("Operation not supported by this engine (SendListDirect)");
}

void TClientEngine::PrepareBlockingRead() {}

void TClientEngine::StreamComplete(int32_t, std::unique_ptr<TMemoryStream>& Stream) {
  // The reader starts its next payload in a new stream whatever happens here.
  std::unique_ptr<TMemoryStream> payload = std::move(Stream);
  TEngineRequest* request = GetRequest();
  if (!request) return;
  TThreadedWork* dispatcher = request->GetWorkDispatcher();
  if (!dispatcher) return;
  static const Variant kNoData{std::string()};
  TWorkEvent callback = [request](TPlixThread* thread, const Variant& data, TObject* target) {
    request->ProcessIncomingStream(thread, data, target);
  };
  // From here on the payload belongs to the callback, which frees it. Should
  // the dispatcher fail before running it, the payload is lost.
  try {
    dispatcher->ThrowWork(request->GetSender(), kNoData, std::move(callback), payload.release(), false);
  } catch (...) {
  }
}

void TClientEngine::NotifyDisconnected() {
  if (TEngineRequest* request = GetRequest()) request->DoDisconnected();
}

}  // namespace plix
