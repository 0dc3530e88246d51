/*
 * Public front of the server: a state object owns the registry, recorder, fault plan and core, and
 * each method forwards to one of them. Setting changes go through registry.EditConfig. Fault
 * switches go to the fault plan. Observations are read from the recorder. Pushes are built as a
 * TmList and sent by SendMessage, which encodes and frames them before core.Send. SendCustomStream
 * frames its own payload. SendRaw hands bytes to the core unchanged.
 */
#include "server/plix_server.h"

#include <atomic>

#include "message/framing.h"
#include "message/m_list.h"
#include "server/fault_plan.h"
#include "server/server_core.h"
#include "server/wire.h"

namespace plix {

// The declaration order matters. The core is built last and destroyed first, so the registry,
// recorder and fault plan it holds references to outlive it.
struct TPlixServer::TState {
  // The config is moved into the registry. Every later read or edit goes through the registry.
  explicit TState(TServerConfig config) : registry(std::move(config)), core(registry, recorder, faults) {}
  server::TServerRegistry registry;
  server::TRecorder recorder;
  server::TFaultPlan faults;
  server::TServerCore core;
  // This counter is atomic, so concurrent SendWaitMessage calls get distinct IDs.
  std::atomic<int32_t> next_wait_id{0};
};

namespace {

// Null or Empty values are left out rather than sent as an entry.
void AddValue(TmList& message, const char* name, const Variant& value) {
  if (!value.IsNull() && !value.IsEmpty()) message.AddVariant(name, value);
}

}  // namespace

TPlixServer::TPlixServer(TServerConfig config) : state_(std::make_unique<TState>(std::move(config))) {}

// The core is stopped before the state it refers to is destroyed.
TPlixServer::~TPlixServer() { Stop(); }

void TPlixServer::Start() {
  // Host and port are read here and passed to the core, so editing them while running takes effect
  // on the next Start.
  auto config = state_->registry.Config();
  state_->core.Start(config->Host, config->Port);
}

void TPlixServer::Stop() { state_->core.Stop(); }
bool TPlixServer::Running() const { return state_->core.Running(); }
uint16_t TPlixServer::Port() const { return state_->core.Port(); }

void TPlixServer::SetClientVersion(std::string version) {
  state_->registry.EditConfig([&](TServerConfig& c) { c.ClientVersion = std::move(version); });
}

void TPlixServer::SetRefuseLogin(bool refuse) {
  state_->registry.EditConfig([&](TServerConfig& c) { c.RefuseLogin = refuse; });
}

void TPlixServer::SetPongVersion(int32_t version) {
  state_->registry.EditConfig([&](TServerConfig& c) { c.PongVersion = version; });
}

void TPlixServer::EditConfig(const std::function<void(TServerConfig&)>& fn) { state_->registry.EditConfig(fn); }

void TPlixServer::RegisterBO(std::string name, TBusinessObject fn) { state_->registry.RegisterBO(name, std::move(fn)); }

void TPlixServer::RegisterHandler(std::string type, TMessageHandler fn) {
  state_->registry.RegisterHandler(type, std::move(fn));
}

void TPlixServer::SetClientMessageHandler(TClientMessageHandler fn) {
  state_->registry.SetClientMessageHandler(std::move(fn));
}

void TPlixServer::Publish(std::string alias, std::string path) { state_->registry.Files().Publish(alias, path); }

// The count comes from the recorder's connection list, not from the core.
size_t TPlixServer::ConnectionCount() const { return state_->recorder.Connections().size(); }
std::vector<int> TPlixServer::Connections() const { return state_->recorder.Connections(); }

bool TPlixServer::WaitForConnections(size_t n, int timeoutMs) const {
  // At least n connections are needed here. WaitForConnectionCount below needs exactly n, so it
  // can also wait for clients to leave.
  return state_->recorder.WaitForConnections([n](size_t count) { return count >= n; }, timeoutMs);
}

bool TPlixServer::WaitForConnectionCount(size_t n, int timeoutMs) const {
  return state_->recorder.WaitForConnections([n](size_t count) { return count == n; }, timeoutMs);
}

void TPlixServer::Disconnect(int connection) { state_->core.Disconnect(connection); }

std::vector<TRecordedMessage> TPlixServer::Received() const { return state_->recorder.Received(); }
void TPlixServer::ClearReceived() { state_->recorder.ClearReceived(); }
bool TPlixServer::WaitForReceived(size_t n, int timeoutMs) const {
  return state_->recorder.WaitForReceived(n, timeoutMs);
}
size_t TPlixServer::PingCount() const { return state_->recorder.Pings(); }
std::vector<TWaitAnswer> TPlixServer::WaitMessageAnswers() const { return state_->recorder.Answers(); }
bool TPlixServer::WaitForWaitAnswers(size_t n, int timeoutMs) const {
  return state_->recorder.WaitForAnswers(n, timeoutMs);
}

void TPlixServer::DelayReplies(int ms) { state_->faults.DelayReplies(ms); }
void TPlixServer::DropReplies(int n) { state_->faults.DropReplies(n); }
void TPlixServer::CloseAfterMessages(int n, bool replyFirst) { state_->faults.CloseAfterMessages(n, replyFirst); }
void TPlixServer::FailFileReadAt(int n, bool dropConnection) { state_->faults.FailFileReadAt(n, dropConnection); }
void TPlixServer::AnswerPings(bool on) { state_->faults.AnswerPings(on); }

void TPlixServer::Broadcast(const TBroadcastMessage& message, int connection) {
  TmList list;
  list.AddString("TYPE", "BROADCAST");
  list.AddString("SENDER", message.Sender);
  list.AddInteger("COUNTER", message.Counter);
  list.AddString("COMMAND", message.Command);
  AddValue(list, "DATA", message.Data);
  AddValue(list, "DATAEX", message.DataEx);
  SendMessage(list, connection);
}

int32_t TPlixServer::SendWaitMessage(const std::string& sender, const std::string& command, const Variant& data,
                                     int connection) {
  // Pre-increment makes the first ID 1, then 2, and so on, across all connections.
  int32_t id = ++state_->next_wait_id;
  TmList list;
  list.AddString("TYPE", "WAMSG");
  list.AddInteger("ID", id);
  list.AddString("SENDER", sender);
  list.AddString("COMMAND", command);
  AddValue(list, "DATA", data);
  SendMessage(list, connection);
  return id;
}

void TPlixServer::SendServerMessage(const std::string& command, const Variant& data, int connection) {
  TmList list;
  list.AddString("TYPE", "SERVERMSG");
  list.AddString("COMMAND", command);
  AddValue(list, "DATA", data);
  SendMessage(list, connection);
}

void TPlixServer::SendCustomStream(std::string_view bytes, int connection) {
  std::string payload;
  // The payload is the kind skCustomStream as a 32-bit prefix, followed by the caller's bytes
  // unchanged. Packet then frames the whole payload.
  server::AppendLe32(payload, skCustomStream);
  payload.append(bytes);
  state_->core.Send(connection, server::Packet(payload));
}

void TPlixServer::SendMessage(TmList& message, int connection) {
  state_->core.Send(connection, server::Packet(server::EncodeMessage(message)));
}

// The bytes go to core.Send as given, with no Packet framing.
void TPlixServer::SendRaw(std::string bytes, int connection) { state_->core.Send(connection, std::move(bytes)); }

}  // namespace plix
