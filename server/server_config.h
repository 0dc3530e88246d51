// Settings of the reference application server (TPlixServer).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "message/variant.h"

namespace plix {

// Error codes the server puts in "ERRCODE" of a failure reply. A refused
// login uses TServerConfig::RefuseCode instead.
enum TServerError : int32_t {
  seUnknownType = 2,      // no handler for the message's "TYPE"
  seUnknownBO = 3,        // "BOEXEC" with a name nobody registered
  seBOFailed = 4,         // a business object raised
  seFileService = 5,      // "#FILESERV": unknown alias or handle, bad command, I/O
  seBadRequest = 6,       // a request value of the wrong kind or form
  seNotLoggedIn = 7,      // RequireLogin and no accepted "LOGIN" yet
  seHandlerFailed = 8,    // a custom handler raised
};

struct TServerConfig {
  // Where to listen. Port 0 picks a free port (TPlixServer::Port tells which).
  std::string Host = "127.0.0.1";
  uint16_t Port = 0;

  // The "RESULT" output parameter of the built-in business object
  // "Get_ClientVersion" (a String value).
  std::string ClientVersion = "1.0";

  // Login. With RefuseLogin every "LOGIN" fails with RefuseCode/RefuseText.
  // CheckLogin, when set, decides on the user name and password (the password
  // is handed to it and to nothing else; the server never logs or stores it).
  bool RefuseLogin = false;
  int32_t RefuseCode = 1;
  std::string RefuseText = "Login refused";
  std::function<bool(const std::string& user, const std::string& password)> CheckLogin;
  // Refuse every request but "LOGIN" (and ping) until a login was accepted.
  bool RequireLogin = false;
  // Values of the accepted login reply: "BANNER", "DATEFORMAT"; "LOCALADDR"
  // is the client's address and "HASH" its connection id. "DATA" is the
  // parameter list the client sent under "DATA" with SessionParams set in it
  // (added or replaced by name); it is left out when that list is empty.
  std::string Banner = "Plix development server";
  std::string DateFormat = "yyyy-MM-dd";
  std::vector<std::pair<std::string, Variant>> SessionParams;

  // The signed 32-bit value of every pong.
  int32_t PongVersion = 1;

  // Compression of the server's own messages (replies and pushes), by the
  // same switch and threshold as the client's.
  bool Compress = false;
  int32_t MinCompressSize = 20480;

  // Limits on what a peer can make the server hold. A packet above
  // MaxPayload, or a compressed body that inflates beyond MaxInflated, closes
  // that connection. One "FLE_NEXT" delivers at most MaxFileBlock bytes;
  // a connection keeps at most MaxOpenFiles files open.
  int64_t MaxPayload = int64_t(64) << 20;
  int64_t MaxInflated = int64_t(256) << 20;
  int32_t MaxFileBlock = 1 << 20;
  int32_t MaxOpenFiles = 64;

  // Keep every received message for Received() (tests). A long-running
  // server turns it off so that memory does not grow with traffic.
  bool Record = true;

  // One line per event (connection, message, disconnection) when set; never
  // carries a password. Called on the server's thread.
  std::function<void(const std::string& line)> Log;
};

}  // namespace plix
