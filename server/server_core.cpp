/*
 * Runs the server on one loop thread: Start opens the listening socket and an eventfd, then Run
 * polls the wake event, the listener and every connection each turn. Other threads never touch
 * connections; Send, Disconnect and Stop queue work or set stop_ under tasks_mu_ and write the
 * eventfd so poll returns. Each turn takes a fresh configuration snapshot, runs posted tasks,
 * accepts, serves connections through Serve, HandlePayload and HandleMessage, releases due delayed
 * replies, then closes marked connections in Reap. Connections are only marked with Doom during a
 * turn and erased at its end, so the TConnection references passed down the call chain stay valid.
 */
#include "server/server_core.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "message/framing.h"
#include "message/m_list.h"
#include "platform/exception.h"
#include "server/ascii.h"
#include "server/message_handlers.h"
#include "server/wire.h"

namespace plix::server {

namespace {

// Bytes read from one connection per loop turn, so that one busy client
// cannot starve the others.
constexpr size_t kReadBudget = 1 << 20;
// A connection with more than this queued is not read until it drains.
constexpr size_t kMaxQueued = 8 << 20;
// Accept closes at once any connection that arrives while this many are open.
constexpr size_t kMaxConnections = 1024;

// Reads a string entry without letting a mistyped one raise.
std::string SafeString(TmList& message, const char* name) {
  try {
    return message.GetString(name, "");
  } catch (const Exception&) {
    // Tells an entry of another type apart from an absent one, which yields the empty default.
    return "?";
  }
}

// One log line describing a request (never a password).
std::string Describe(TmList& request, const std::string& type) {
  // Every text taken from the client goes through Printable before it reaches the log.
  std::string line = Printable(type.empty() ? "(no TYPE)" : type);
  try {
    line += " id=" + std::to_string(request.GetInteger("ID", 0));
  } catch (const Exception&) {
    line += " id=?";
  }
  if (type == "LOGIN") line += " user=" + Printable(SafeString(request, "USERNAME"));
  if (type == "BOEXEC") line.append(" ").append(Printable(SafeString(request, "BONAME")));
  // Both kinds of request show their COMMAND entry.
  if (type == "#FILESERV" || type == "CLIENTMSG") line.append(" ").append(Printable(SafeString(request, "COMMAND")));
  return line;
}

// Sums up a reply for the log: "ok" when RESULT is true, else the ERRCODE in parentheses followed
// by the printable MSG, e.g. "failed (5) text".
std::string Outcome(TmList& reply) {
  try {
    if (reply.GetBoolean("RESULT", false)) return "ok";
    return "failed (" + std::to_string(reply.GetInteger("ERRCODE", 0)) + ") " +
           Printable(reply.GetString("MSG", ""), 200);
  } catch (const Exception&) {
    // A reply whose entries have unexpected types is still logged.
    return "answered";
  }
}

}  // namespace

TServerCore::TServerCore(TServerRegistry& registry, TRecorder& recorder, TFaultPlan& faults)
    : registry_(registry), recorder_(recorder), faults_(faults) {}

// The loop thread is joined before the members it uses are destroyed.
TServerCore::~TServerCore() { Stop(); }

void TServerCore::Start(const std::string& host, uint16_t port) {
  // A second Start while running keeps the current socket and thread.
  if (running_) return;
  // Both descriptors exist before any member changes, so a failure raises and leaves the core
  // stopped, with the local TFd closing the listener.
  TFd listen = ListenTcp(host, port);
  TFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.Valid()) throw Exception(std::string("Cannot create the server's wake-up event: ") + std::strerror(errno));
  listen_ = std::move(listen);
  wake_ = std::move(wake);
  // With port 0 the system picks a free port, which is read back from the bound socket.
  port_ = LocalPort(listen_.Get());
  stop_ = false;
  running_ = true;
  // Started last, after every member that Run reads has been set.
  thread_ = std::thread([this] { Run(); });
}

void TServerCore::Wake() {
  uint64_t one = 1;
  // Adds one to the eventfd counter so the loop's poll returns; a failed write needs no handling
  // because a full counter is already readable.
  [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
}

void TServerCore::Stop() {
  // With no joinable thread there is nothing to stop, so repeated calls and the destructor do
  // nothing.
  if (!thread_.joinable()) return;
  {
    // Set under the same lock that Post checks, so no task can be queued once stopping has begun.
    std::lock_guard lock(tasks_mu_);
    stop_ = true;
    Wake();
  }
  // Called from a callback on the loop itself: the loop ends after this turn
  // and the next Stop from another thread (or the destructor) joins it.
  if (std::this_thread::get_id() == thread_.get_id()) return;
  thread_.join();
  {
    // running_ is cleared only after the join, so Running stays true while the loop finishes its
    // last turn.
    std::lock_guard lock(tasks_mu_);
    running_ = false;
    tasks_.clear();
  }
  // Closed only after the thread has ended, so the loop never polls a closed descriptor.
  listen_.Reset();
  wake_.Reset();
}

void TServerCore::Post(std::function<void()> task) {
  std::lock_guard lock(tasks_mu_);
  // Work posted while stopped or stopping is dropped, not run.
  if (!running_ || stop_) return;
  tasks_.push_back(std::move(task));
  Wake();
}

void TServerCore::Send(int connection, std::string bytes) {
  // The bytes move into the task; tasks run on the loop thread in posting order, which keeps sends
  // in call order.
  Post([this, connection, bytes = std::move(bytes)] {
    for (auto& [id, conn] : connections_)
      if ((connection == 0 || id == connection) && !doomed_.count(id)) {
        conn->Queue(bytes);
        // Marking instead of erasing keeps the iteration over connections_ valid.
        if (!conn->Flush()) Doom(id);
      }
  });
}

void TServerCore::Disconnect(int connection) {
  // Only marks; Reap erases the marked connections at the end of the same turn.
  Post([this, connection] {
    for (auto& [id, conn] : connections_)
      if (connection == 0 || id == connection) Doom(id);
  });
}

void TServerCore::Log(const std::string& line) const {
  // config_ is null before the loop's first turn, and nothing is logged then.
  if (config_ && config_->Log) config_->Log(line);
}

TConnection* TServerCore::Find(int id) {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second.get();
}

void TServerCore::Run() {
  std::vector<pollfd> fds;
  std::vector<int> ids;
  while (!stop_) {
    // A snapshot per turn lets EditConfig take effect without locking inside the turn.
    config_ = registry_.Config();
    fds.clear();
    ids.clear();
    // The wake event and the listener always take slots 0 and 1, so the connection in ids[i] sits
    // at fds[i + 2].
    fds.push_back({wake_.Get(), POLLIN, 0});
    fds.push_back({listen_.Get(), POLLIN, 0});
    for (auto& [id, conn] : connections_) {
      short events = 0;
      // A connection that is closing, or holds kMaxQueued or more, is not read until its output
      // drains.
      if (!conn->CloseAfterFlush && conn->Queued() < kMaxQueued) events |= POLLIN;
      // POLLOUT is asked only with pending output, otherwise a writable socket would wake poll at
      // once every turn.
      if (conn->Queued() > 0) events |= POLLOUT;
      fds.push_back({conn->Fd(), events, 0});
      ids.push_back(id);
    }
    int ready = ::poll(fds.data(), fds.size(), PollTimeout());
    // An interrupted poll goes on with the turn; any other error ends the loop.
    if (ready < 0 && errno != EINTR) break;
    if (stop_) break;
    // Taken again because poll may have waited while settings changed.
    config_ = registry_.Config();
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      // Reading resets the eventfd counter to zero so the next poll blocks again.
      [[maybe_unused]] ssize_t n = ::read(wake_.Get(), &count, sizeof count);
    }
    RunTasks();
    // Connections accepted now are not in ids and are first polled next turn.
    if (fds[1].revents & POLLIN) Accept();
    for (size_t i = 0; i < ids.size(); ++i) {
      TConnection* conn = Find(ids[i]);
      // Busy connections are served without any event, since payloads read in an earlier turn may
      // still be waiting.
      if (conn != nullptr && !doomed_.count(ids[i]) && (fds[i + 2].revents != 0 || Busy(*conn)))
        Serve(*conn, fds[i + 2].revents);
    }
    RunTimers();
    Reap();
  }
  // Last chance for what was queued, then close everything.
  RunTasks();
  // One non-blocking flush each; what the socket does not take now is not retried.
  for (auto& [id, conn] : connections_) conn->Flush();
  connections_.clear();
  timers_.clear();
  reply_not_before_.clear();
  doomed_.clear();
  // The recorder is told that no connection is left.
  recorder_.SetConnections({});
}

void TServerCore::RunTasks() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // Swapping under the lock and running outside it lets a task call Post; tasks posted meanwhile
    // run next turn.
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task();
}

void TServerCore::Accept() {
  // Repeats until accept4 fails, so the whole backlog is taken in one turn.
  for (;;) {
    TFd fd(::accept4(listen_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.Valid()) {
      // Interrupted or aborted accepts are retried at once.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or out of descriptors: try again next turn
    }
    // The TFd closes the socket as the iteration ends; the loop goes on so the backlog still
    // drains.
    if (connections_.size() >= kMaxConnections) continue;  // closed at once
    int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Ids start at 1 and only grow, so 0 stays free to mean every connection.
    int id = ++next_id_;
    // A negative MaxOpenFiles becomes 0 before the cast to size_t.
    auto conn = std::make_unique<TConnection>(id, std::move(fd), config_->MaxPayload,
                                              static_cast<size_t>(std::max(config_->MaxOpenFiles, 0)));
    Log("conn " + std::to_string(id) + " connected from " + conn->Peer());
    connections_.emplace(id, std::move(conn));
    // Reap passes the new id list to the recorder at the end of the turn.
    connections_changed_ = true;
  }
}

bool TServerCore::Busy(TConnection& conn) {
  // The same read conditions Run uses for POLLIN, plus a complete payload already held.
  return !conn.CloseAfterFlush && conn.Queued() < kMaxQueued && conn.Reader().Ready();
}

void TServerCore::Serve(TConnection& conn, short revents) {
  bool open = true;
  // Hang-up and error also lead to a read so ReadAvailable can report the close; at most
  // kReadBudget bytes are read per turn.
  if ((revents & (POLLIN | POLLHUP | POLLERR)) && conn.Queued() < kMaxQueued)
    open = conn.ReadAvailable(kReadBudget);
  // Payloads already received wait while the client does not take its
  // answers, so that what the server holds for it stays bounded.
  std::string payload;
  // Checked again after each payload, since a reply may push the queue up to kMaxQueued.
  while (Busy(conn)) {
    if (conn.Reader().Next(payload) == TFrameReader::TResult::kBadLength) {
      Log("conn " + std::to_string(conn.Id()) + " sent a bad packet length");
      Doom(conn.Id());
      return;
    }
    HandlePayload(conn, payload);
    if (doomed_.count(conn.Id())) return;
  }
  // A closed peer is marked only after the payloads it sent before closing were handled.
  if (!open) {
    Doom(conn.Id());
    return;
  }
  if (conn.Queued() > 0 && !conn.Flush()) Doom(conn.Id());
}

void TServerCore::HandlePayload(TConnection& conn, std::string& payload) {
  const std::string who = "conn " + std::to_string(conn.Id());
  switch (PayloadKind(payload)) {
    case skTextRecord:
      if (IsPing(payload)) {
        recorder_.CountPing();
        // A pong does not wait behind delayed replies.
        if (faults_.PingsAnswered()) conn.Queue(Packet(PongPayload(config_->PongVersion)));
      }
      return;  // other text records mean nothing to the server
    case skCustomStream: {
      // PayloadKind returned a kind, so the payload holds at least 4 bytes and the count, which
      // leaves out the kind word, cannot go below 0.
      Log(who + " custom stream of " + std::to_string(payload.size() - 4) + " bytes");
      TRecordedMessage record;
      record.Connection = conn.Id();
      record.Kind = skCustomStream;
      record.Payload = std::move(payload);
      if (config_->Record) recorder_.Record(std::move(record));
      return;
    }
    case skMessage:
      HandleMessage(conn, payload);
      return;
    // A payload shorter than 4 bytes gets kind -1 and also lands here.
    default:
      Log(who + " sent an invalid payload kind");
      Doom(conn.Id());
  }
}

void TServerCore::HandleMessage(TConnection& conn, std::string& payload) {
  const std::string who = "conn " + std::to_string(conn.Id());
  TmList request;
  bool loaded = false;
  // Inflating in place first lets the list load from the plain form; a body that would exceed
  // MaxInflated counts as malformed.
  if (InflateBounded(payload, config_->MaxInflated)) {
    try {
      TPlixBufferStream stream(payload.data(), false, false, static_cast<int64_t>(payload.size()));
      loaded = request.LoadFromStream(stream);
    } catch (const Exception&) {
      loaded = false;
    }
  }
  if (!loaded) {
    Log(who + " sent a malformed message");
    Doom(conn.Id());
    return;
  }
  // The delay in force when the message arrived, taken before it is recorded
  // so that a test that saw it recorded may change the delay for later ones.
  int delayMs = faults_.ReplyDelayMs();
  // Recorded before the type and fault plan are consulted, so even messages that close the
  // connection appear.
  if (config_->Record) recorder_.Record(RecordMessage(conn.Id(), request, payload));
  std::string type = SafeString(request, "TYPE");
  // Consulted once for every loaded message, WARMSG included.
  TFaultPlan::TClose close = faults_.NoteMessage();
  if (close == TFaultPlan::TClose::kAtOnce) {
    Log(who + " " + Describe(request, type) + " -> connection closed");
    Doom(conn.Id());
    return;
  }
  bool closeAfter = close == TFaultPlan::TClose::kAfterReply;
  // A WARMSG carries an answer from the client: it is recorded and never replied to, though a
  // close after reply still applies.
  if (type == "WARMSG") {
    TWaitAnswer answer;
    answer.Connection = conn.Id();
    // Entries read before a wrong-typed one raises are kept; later ones stay at their defaults.
    try {
      answer.Id = request.GetInteger("ID", 0);
      answer.Users = request.GetString("USERS", "");
      answer.Data = request.GetVariant("DATA", Variant::Null());
    } catch (const Exception&) {
    }
    recorder_.RecordAnswer(std::move(answer));
    Log(who + " " + Describe(request, type));
    if (closeAfter) Doom(conn.Id());
    return;
  }
  // Checked after the WARMSG branch, so a WARMSG never uses up a planned drop.
  if (faults_.TakeDrop()) {
    Log(who + " " + Describe(request, type) + " -> reply dropped");
    if (closeAfter) Doom(conn.Id());
    return;
  }
  TmList reply;
  reply.Compress = config_->Compress;
  reply.MinCompressSize = config_->MinCompressSize;
  // The handler may set DropConnection to close without any reply.
  TRequestContext ctx{conn, *config_, registry_, faults_};
  AnswerRequest(ctx, request, reply);
  if (ctx.DropConnection) {
    Log(who + " " + Describe(request, type) + " -> connection dropped");
    Doom(conn.Id());
    return;
  }
  Log(who + " " + Describe(request, type) + " -> " + Outcome(reply));
  std::string bytes;
  try {
    bytes = Packet(EncodeMessage(reply));
  } catch (const Exception& e) {
    Log(who + " reply could not be encoded: " + e.Message());
    Doom(conn.Id());
    return;
  }
  Deliver(conn, std::move(bytes), delayMs, closeAfter);
}

void TServerCore::Deliver(TConnection& conn, std::string bytes, int delayMs, bool closeAfter) {
  auto now = TClock::now();
  auto due = now + std::chrono::milliseconds(delayMs);
  // Replies of one connection leave in the order of their requests.
  auto it = reply_not_before_.find(conn.Id());
  // A reply never leaves before an earlier delayed one of its connection: with one due in 500 ms
  // and a new one of 0 ms, both get the same time, and the multimap keeps equal keys in insertion
  // order.
  if (it != reply_not_before_.end() && it->second > due) due = it->second;
  if (due <= now) {
    conn.Queue(bytes);
    // Set after queueing, so Reap closes the connection only once this reply has gone.
    if (closeAfter) conn.CloseAfterFlush = true;
    if (!conn.Flush()) Doom(conn.Id());
    return;
  }
  reply_not_before_[conn.Id()] = due;
  timers_.emplace(due, TDelayed{conn.Id(), std::move(bytes), closeAfter});
}

void TServerCore::RunTimers() {
  auto now = TClock::now();
  // The multimap is ordered by due time, so only its front needs checking.
  while (!timers_.empty() && timers_.begin()->first <= now) {
    TDelayed delayed = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    TConnection* conn = Find(delayed.connection);
    // Replies for connections closed or marked since are dropped.
    if (conn == nullptr || doomed_.count(delayed.connection)) continue;
    conn->Queue(delayed.bytes);
    if (delayed.closeAfter) conn->CloseAfterFlush = true;
    if (!conn->Flush()) Doom(delayed.connection);
  }
  for (auto it = reply_not_before_.begin(); it != reply_not_before_.end();)
    it = it->second <= now ? reply_not_before_.erase(it) : std::next(it);
}

int TServerCore::PollTimeout() {
  for (auto& [id, conn] : connections_)
    if (Busy(*conn)) return 0;  // payloads wait that can be served now
  // -1 makes poll wait until an event or Wake.
  if (timers_.empty()) return -1;
  // Rounded up so poll does not return just before the due time; 2.3 ms left gives 3.
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - TClock::now()).count();
  return wait < 0 ? 0 : static_cast<int>(wait);
}

void TServerCore::Reap() {
  for (auto& [id, conn] : connections_)
    if (conn->CloseAfterFlush && conn->Queued() == 0) doomed_.insert(id);
  for (int id : doomed_) {
    // A marked id may already be gone, so erase is counted before logging.
    if (connections_.erase(id) > 0) {
      connections_changed_ = true;
      Log("conn " + std::to_string(id) + " closed");
    }
    // Timers of that connection stay and are skipped by RunTimers.
    reply_not_before_.erase(id);
  }
  doomed_.clear();
  // The recorder gets the id list at most once per turn.
  if (connections_changed_) {
    std::vector<int> ids;
    for (auto& [id, conn] : connections_) ids.push_back(id);
    recorder_.SetConnections(std::move(ids));
    connections_changed_ = false;
  }
}

}  // namespace plix::server
