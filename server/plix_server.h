// TPlixServer: a reference application server that speaks the server side of
// the Plix protocol over TCP, for tests and for development against the
// protocol.
//
// It listens on Config.Host:Config.Port (127.0.0.1, an ephemeral port by
// default), serves any number of clients from one thread, and answers every
// request message with a message carrying the request's "ID", a Boolean
// "RESULT" and, on failure, "ERRCODE" and "MSG" (codes in server_config.h):
//
//   "LOGIN"      accepted unless refused by configuration; the reply carries
//                "BANNER", "DATEFORMAT", "LOCALADDR" (the client's address),
//                "HASH" (the connection id) and "DATA" (the session parameter
//                list the client sent, with TServerConfig::SessionParams set).
//   "BOEXEC"     calls the business object "BONAME" with the parameter list
//                "PARAMS" (absent = empty) and returns its output list as
//                "BORESULT". Built in: "Get_ClientVersion", whose output
//                "RESULT" is Config.ClientVersion (a String value).
//   "CLIENTMSG"  answers "MSGRLT" and "DATA"; by default "MSGRLT" = true and
//                "DATA" echoes the request's "DATA".
//   "#FILESERV"  the read-only file service over published aliases:
//                "FLE_OPEN" ("FLE_NAME" = alias) -> "FLE_ALIAS" (a handle valid
//                on this connection only); "FLE_SIZE" -> "FLE_SIZE";
//                "FLE_POS" with "DATA" = -1 -> "DATA" = position, other "DATA"
//                -> seek, "DATA" = new position; "FLE_NEXT" with "FLE_PSIZE" =
//                count -> "FLE_POS", "FLE_PSIZE" = bytes delivered (at most the
//                count and Config.MaxFileBlock) and "DATA" when above 0;
//                "FLE_CLOSE". A client can only open what was published.
//   "WARMSG"     (a client's answer to a "WAMSG") is collected, not answered.
//   a ping record "^PING^" gets an 18-byte pong carrying Config.PongVersion.
//   any other "TYPE" fails with seUnknownType unless a handler is registered.
//
// Malformed input (a packet length of 4 or less or above Config.MaxPayload, a
// payload of an unknown kind, a message that does not load, a compressed body
// that inflates beyond Config.MaxInflated) closes that connection only.
//
// Every public operation is thread-safe. Callbacks (business objects,
// handlers, Config.Log, CheckLogin) run on the server's thread: keep them
// short, and use DelayReplies rather than sleeping in them. They may call the
// push operations, whose messages then follow the current reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message/variant.h"
#include "server/recorded_message.h"
#include "server/recorder.h"
#include "server/server_config.h"
#include "server/server_registry.h"

namespace plix {

class TmList;

// The values of a pushed "BROADCAST".
struct TBroadcastMessage {
  std::string Sender;
  int32_t Counter = 0;
  std::string Command;
  Variant Data = Variant::Null();    // left out when Null or Empty
  Variant DataEx = Variant::Null();  // left out when Null or Empty
};

class TPlixServer {
 public:
  explicit TPlixServer(TServerConfig config = {});
  // Stops the server.
  ~TPlixServer();
  TPlixServer(const TPlixServer&) = delete;
  TPlixServer& operator=(const TPlixServer&) = delete;

  // Starts listening. Raises plix::Exception "Cannot listen on HOST:PORT:
  // REASON" (a port in use, a bad host). Does nothing when running.
  void Start();
  // Closes every connection and stops listening. Idempotent; Start may be
  // called again.
  void Stop();
  bool Running() const;
  // The port listened on (the chosen one when Config.Port was 0); 0 before Start.
  uint16_t Port() const;

  // ---- settings that may change while running

  void SetClientVersion(std::string version);
  void SetRefuseLogin(bool refuse);
  void SetPongVersion(int32_t version);
  // Any other setting (takes effect from the next message on).
  void EditConfig(const std::function<void(TServerConfig&)>& fn);

  // ---- what the server offers

  // A business object under name (ASCII case ignored); replaces an earlier one,
  // including the built-in "Get_ClientVersion". Raising fails the call with
  // "MSG" = the exception's text.
  void RegisterBO(std::string name, TBusinessObject fn);
  // A handler for a message "TYPE" (exact), replacing the built-in one if any.
  void RegisterHandler(std::string type, TMessageHandler fn);
  void SetClientMessageHandler(TClientMessageHandler fn);
  // Publishes the file at path (made absolute now) under alias (ASCII case
  // ignored) for the file service. The file is opened when a client asks.
  void Publish(std::string alias, std::string path);

  // ---- connections (ids start at 1 and are never reused)

  size_t ConnectionCount() const;
  std::vector<int> Connections() const;
  // Waits until at least n connections are open; false on time-out.
  bool WaitForConnections(size_t n, int timeoutMs) const;
  // Waits until exactly n connections are open (0: every client gone).
  bool WaitForConnectionCount(size_t n, int timeoutMs) const;
  // Closes one connection (0 = all), without a word to the client.
  void Disconnect(int connection = 0);

  // ---- what was received

  // Every message and custom stream received, in arrival order (compressed
  // bodies are kept inflated). Pings are only counted.
  std::vector<TRecordedMessage> Received() const;
  // Forgets the received messages, the "WARMSG" answers and the ping count.
  void ClearReceived();
  // Waits until at least n messages were received; false on time-out.
  bool WaitForReceived(size_t n, int timeoutMs) const;
  size_t PingCount() const;
  std::vector<TWaitAnswer> WaitMessageAnswers() const;
  bool WaitForWaitAnswers(size_t n, int timeoutMs) const;

  // ---- faults for tests (each counts from the call on, over all connections)

  // Replies to messages that arrive from now on (not pongs, not pushes)
  // leave ms later; 0 = at once. A connection's replies keep their order.
  void DelayReplies(int ms);
  // The next n requests get no reply.
  void DropReplies(int n);
  // The connection that delivers the n-th message from now is closed on
  // receiving it (replyFirst: right after its reply has been sent). 0 = off.
  void CloseAfterMessages(int n, bool replyFirst = false);
  // The n-th "FLE_NEXT" from now fails with "Simulated file read failure", or
  // with dropConnection closes its connection instead of answering. 0 = off.
  void FailFileReadAt(int n, bool dropConnection);
  // Pings are answered with a pong (default) or ignored.
  void AnswerPings(bool on);

  // ---- pushes (connection 0 = every connection), sent in call order

  void Broadcast(const TBroadcastMessage& message, int connection = 0);
  // A "WAMSG" with "ID", "SENDER", "COMMAND" and "DATA" (left out when Null);
  // returns its "ID". Answers arrive in WaitMessageAnswers().
  int32_t SendWaitMessage(const std::string& sender, const std::string& command, const Variant& data,
                          int connection = 0);
  // A "SERVERMSG" with "COMMAND" and "DATA" (left out when Null).
  void SendServerMessage(const std::string& command, const Variant& data, int connection = 0);
  // A custom stream: kind 3 followed by bytes.
  void SendCustomStream(std::string_view bytes, int connection = 0);
  // Any message, framed (e.g. an unsolicited reply or an odd "TYPE").
  void SendMessage(TmList& message, int connection = 0);
  // Bytes exactly as given, no framing.
  void SendRaw(std::string bytes, int connection = 0);

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

}  // namespace plix
