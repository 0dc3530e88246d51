/*
 * Test helpers for the request tests. The fixture starts the reference server and points a request
 * at it over loopback with a 5-second timeout; the pumping style clears doBlockOnRequest.
 * PumpUntil pumps the thread's messages until a condition holds, and the recording engine appends
 * each sent buffer under a mutex.
 */
#include "request_fixture.h"

#include "platform/clock.h"
#include "threads/pump.h"

namespace plix::test {

std::string WaitStyleName(TWaitStyle style) { return style == TWaitStyle::kBlocking ? "Blocking" : "Pumping"; }

bool PumpUntil(const std::function<bool()>& done, int ms) {
  // Each pass pumps one message and sleeps 1 ms, so ms counts passes and the real wait can run
  // longer. The final check means ms = 0 still tests done() once.
  for (int waited = 0; waited < ms; ++waited) {
    if (done()) return true;
    PumpOneMessage();
    Sleep(1);
  }
  return done();
}

TRequestFixture::TRequestFixture(TWaitStyle style, TServerConfig config) : server(std::move(config)) {
  server.Start();
  request.SetClientEngine(&engine);
  request.ConnectProp().SetHost("127.0.0.1");
  request.ConnectProp().SetPort(server.Port());
  request.SetTimeOut(5);
  if (style == TWaitStyle::kPumping) request.SetOptions(request.Options().Exclude(doBlockOnRequest));
}

// Detaching the engine through opRemove disconnects the request from it before the members are
// destroyed.
TRequestFixture::~TRequestFixture() { request.Notification(&engine, opRemove); }

void TRequestFixture::Connect() { request.SetConnected(true); }

void TRecordingEngine::Disconnect() {
  if (!connected_) return;
  connected_ = false;
  NotifyDisconnected();
}

bool TRecordingEngine::Connect(const std::string&, int) {
  connected_ = true;
  return true;
}

void TRecordingEngine::SendBuffer(const void* buffer, int32_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  sizes_.push_back(count);
  bytes_.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
}

std::vector<int32_t> TRecordingEngine::Sizes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sizes_;
}

std::string TRecordingEngine::Bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

}  // namespace plix::test
