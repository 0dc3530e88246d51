// What happens to every complete payload the server sends: pongs, custom
// streams, replies and the three kinds of server messages.
#include <memory>
#include <string>

#include "client/socket_request.h"
#include "message/framing.h"
#include "platform/exception.h"
#include "threads/pump.h"

namespace plix {

// Takes ownership of target; data is not used. Only a TMemoryStream payload is handled, and
// anything else is deleted.
void TSocketRequest::ProcessIncomingStream(TPlixThread* thread, const Variant& data, TObject* target) {
  (void)data;
  std::unique_ptr<TMemoryStream> stream(dynamic_cast<TMemoryStream*>(target));
  if (!stream) {
    delete target;  // not a payload stream: nothing to handle, but it is ours
    return;
  }

  // The receive hook may hand back a different stream, and in that case the received one is freed
  // here.
  stream = DoStreamHook(std::move(stream), false);
  stream->Rewind();
  int32_t version = 0;
  // version is read only in the pong case.
  switch (ClassifyPayload(stream->Memory(), stream->Size(), &version)) {
    case TPayloadClass::pcPong:
      // (With a PingInterval above 0 the keep-alive thread is told of the
      // traffic here once it exists.)
      FPongVersion = version;
      if (OnPong) OnPong(this, version);
      break;
    case TPayloadClass::pcTextRecord:
      break;
    case TPayloadClass::pcCustomStream:
      if (OnReceiveCustomStream) {
        // The handler sees the payload without its first 4 bytes, read from the stream's own
        // memory.
        TPlixBufferStream bytes(stream->Memory() + 4, false, false, stream->Size() - 4);
        OnReceiveCustomStream(this, bytes);
      }
      break;
    case TPayloadClass::pcMessage: {
      stream->Rewind();
      TmList message(this);
      bool loaded = false;
      try {
        loaded = message.LoadFromStream(*stream);
      } catch (const Exception&) {
        loaded = false;
      }
      // A payload that does not load, or that raises while loading, is dropped without a report.
      if (!loaded) break;
      // (The keep-alive thread, once it exists, is told of the traffic here.)
      DispatchIncoming(thread, message);
      break;
    }
  }
}

bool TSocketRequest::DispatchIncoming(TPlixThread* thread, TmList& message) {
  try {
    const std::string type = message.GetString("TYPE", "");
    const int32_t id = message.GetInteger("ID", 0);
    if (type == "BROADCAST") {
      DoBroadcast(thread, message);
    } else if (type == "WAMSG") {
      DoWaitMessage(thread, message);
    } else if (type == "SERVERMSG") {
      DoServerMessage(thread, message);
    } else if (id == FWaitingID.load()) {
      // The reply is stored before FWaitingID is cleared and the waiter is signalled, because
      // JudgeReply reads a zero FWaitingID as the reply having arrived.
      FReplyList->Clear();
      message.MoveEntriesTo(*FReplyList);
      FWaitingID = 0;
      FWaiter->Signal();
      return true;
    }
  } catch (const Exception& e) {
    // Only Exception is caught here; with doShowDlgOnFailRequest it is shown, otherwise it is
    // dropped, and the result is false.
    if (FOptions.Contains(doShowDlgOnFailRequest)) ShowErrorBox("Processing error : " + e.Message());
  }
  return false;
}

void TSocketRequest::DoBroadcast(TPlixThread* thread, TmList& message) {
  if (!OnReceiveMsg) return;
  const Variant clientData = message.GetVariant("DATA", Variant::Null());
  const std::string sender = message.GetString("SENDER", "");
  const int32_t counter = message.GetInteger("COUNTER", 0);
  const std::string command = message.GetString("COMMAND", "");
  const Variant serverData = message.GetVariant("DATAEX", Variant::Null());
  OnReceiveMsg(this, thread, sender, counter, command, clientData, serverData);
}

void TSocketRequest::DoWaitMessage(TPlixThread* thread, TmList& message) {
  const bool briefcase = FOptions.Contains(doBriefcase);
  // With doBriefcase the connection is opened just for the answer. finish clears the outgoing
  // message and closes the connection on both the normal and the raising path.
  if (briefcase) Open(true);
  auto finish = [&] {
    FRequestList->Clear();
    if (briefcase) Close();
  };
  try {
    const Variant data = message.GetVariant("DATA", Variant::Null());
    const std::string sender = message.GetString("SENDER", "");
    const std::string command = message.GetString("COMMAND", "");
    // It stays Null unless the handler sets it, and it is sent as DATA either way.
    Variant result = Variant::Null();
    if (OnReceiveWaitMsg) OnReceiveWaitMsg(this, thread, sender, command, data, result);

    FRequestList->Clear();
    // The answer reuses the incoming ID when there is one, otherwise the current one, and
    // FCurrentID keeps it afterwards.
    if (message.Find("ID")) FCurrentID = message.GetInteger("ID", FCurrentID);
    FRequestList->AddString("USERS", sender);
    FRequestList->AddInteger("ID", FCurrentID);
    FRequestList->AddString("TYPE", "WARMSG");
    FRequestList->AddVariant("DATA", result);
    SendList(*FRequestList);
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void TSocketRequest::DoServerMessage(TPlixThread* thread, TmList& message) {
  if (!OnReceiveServerMsg) return;
  const Variant data = message.GetVariant("DATA", Variant::Null());
  const std::string command = message.GetString("COMMAND", "");
  OnReceiveServerMsg(this, thread, command, data);
}

}  // namespace plix
