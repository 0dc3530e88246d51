// TRequest: the request component programs use to talk to the application
// server. It publishes the properties of TSocketRequest and adds no
// behaviour.
//
// Typical use:
//   TClientNative engine;
//   TRequest request;
//   request.SetClientEngine(&engine);
//   request.ConnectProp().SetHost("127.0.0.1");
//   request.ConnectProp().SetPort(8000);
//   request.SetConnected(true);                 // connects and logs in
//   TPlixParams out;
//   if (request.ExecuteBO("Get_ClientVersion", nullptr, &out)) ...
//   else ... request.LastError() ...
//
// The engine is not owned. An engine that goes away before the request must
// tell it first: request.Notification(&engine, opRemove).
#pragma once

#include "client/socket_request.h"

namespace plix {

class TRequest : public TSocketRequest {
 public:
  using TSocketRequest::TSocketRequest;
  ~TRequest() override { Shutdown(); }
};

}  // namespace plix
