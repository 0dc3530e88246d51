// The "#FILESERV" file service: clients open a published alias, then size,
// position, read and close it through the handle they got back. The server
// keeps each handle's position between commands.
#include <algorithm>

#include "message/m_list.h"
#include "server/ascii.h"
#include "server/message_handlers.h"

namespace plix::server {

namespace {

// Runs a file operation; its errors become a failure of the request.
template <class Fn>
auto FileOp(Fn&& fn) {
  try {
    return fn();
  } catch (const ERequestFailed&) {
    throw;
  } catch (const Exception& e) {
    throw ERequestFailed(seFileService, e.Message());
  }
}

}  // namespace

void ServeFileRequest(TRequestContext& ctx, TmList& request, TmList& reply) {
  TFileHandles& files = ctx.Connection.Files();
  std::string command = request.GetString("COMMAND", "");
  if (command == "FLE_OPEN") {
    // The mode word is accepted as sent; the service only ever reads.
    std::string alias = request.GetString("FLE_NAME", "");
    request.GetInteger("FLE_MODE", 0);
    std::optional<std::string> path = ctx.Registry.Files().Lookup(alias);
    if (!path) throw ERequestFailed(seFileService, "Unknown file alias: " + Clip(alias));
    reply.AddString("FLE_ALIAS", FileOp([&] { return files.Open(*path, alias); }));
    return;
  }
  std::string handle = request.GetString("FLE_ALIAS", "");
  if (command == "FLE_SIZE") {
    reply.AddInteger("FLE_SIZE", FileOp([&] { return files.Size(handle); }));
  } else if (command == "FLE_POS") {
    int32_t wanted = request.GetInteger("DATA", -1);
    reply.AddInteger("DATA", FileOp([&] { return wanted == -1 ? files.Position(handle) : files.Seek(handle, wanted); }));
  } else if (command == "FLE_NEXT") {
    int32_t count = request.GetInteger("FLE_PSIZE", 0);
    switch (ctx.Faults.NoteFileRead()) {
      case TFaultPlan::TReadFault::kFail:
        throw ERequestFailed(seFileService, "Simulated file read failure");
      case TFaultPlan::TReadFault::kDrop:
        ctx.DropConnection = true;
        return;
      case TFaultPlan::TReadFault::kNone:
        break;
    }
    std::string block;
    int32_t n = FileOp([&] { return files.Read(handle, std::min(count, ctx.Config.MaxFileBlock), block); });
    reply.AddInteger("FLE_POS", files.Position(handle));
    reply.AddInteger("FLE_PSIZE", n);
    if (n > 0) reply.AddData("DATA", block.data(), n);
  } else if (command == "FLE_CLOSE") {
    FileOp([&] {
      files.Close(handle);
      return 0;
    });
  } else {
    throw ERequestFailed(seFileService, "Unknown file service command: " + Clip(command));
  }
}

}  // namespace plix::server
