// The server's answers to the requests clients send: "LOGIN", "BOEXEC",
// "CLIENTMSG", the file service "#FILESERV", and handlers registered for any
// other "TYPE".
#pragma once

#include <cstdint>
#include <string>

#include "platform/exception.h"
#include "server/connection.h"
#include "server/fault_plan.h"
#include "server/server_config.h"
#include "server/server_registry.h"

namespace plix {
class TmList;
}

namespace plix::server {

// A request that fails: its reply carries "RESULT" false, the code as
// "ERRCODE" and the text as "MSG".
class ERequestFailed : public Exception {
 public:
  ERequestFailed(int32_t code, std::string text) : Exception(std::move(text)), code_(code) {}
  int32_t Code() const { return code_; }

 private:
  int32_t code_;
};

struct TRequestContext {
  TConnection& Connection;
  const TServerConfig& Config;
  TServerRegistry& Registry;
  TFaultPlan& Faults;
  // Set by a handler when the connection is to be dropped instead of answered.
  bool DropConnection = false;
};

// Fills reply with the answer to request: "ID" (the request's), "RESULT",
// and on failure "ERRCODE" and "MSG", followed by what the request type adds.
// Never raises for anything a client can send.
void AnswerRequest(TRequestContext& ctx, TmList& request, TmList& reply);

// The "#FILESERV" service; raises ERequestFailed.
void ServeFileRequest(TRequestContext& ctx, TmList& request, TmList& reply);

}  // namespace plix::server
