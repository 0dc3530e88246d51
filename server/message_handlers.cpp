/*
 * Turns one client request list into its reply list in place. AnswerRequest reads "ID" and "TYPE",
 * pre-fills the reply with "ID" and "RESULT" true, and passes it to Dispatch. Dispatch checks
 * RequireLogin, then tries a registered handler for the type, then the built-in answers. Any
 * exception on that path ends in Fail, which rebuilds the reply as a failure. After a "LOGIN", the
 * connection's LoggedIn flag follows the reply's "RESULT".
 */
#include "server/message_handlers.h"

#include "message/m_list.h"
#include "message/plix_params.h"
#include "server/ascii.h"

namespace plix::server {

namespace {

constexpr const char* kBuiltinVersionBO = "Get_ClientVersion";

void Fail(TmList& reply, int32_t id, int32_t code, const std::string& text) {
  // Clear drops anything a handler had already added, so a failure reply carries only these four
  // entries.
  reply.Clear();
  reply.AddInteger("ID", id);
  reply.AddBoolean("RESULT", false);
  reply.AddInteger("ERRCODE", code);
  reply.AddString("MSG", text);
}

// Loads a parameter list entry of a request; a malformed one fails the request.
void LoadParams(TmList& request, const char* name, TPlixParams& params) {
  try {
    params.LoadFromList(name, request);
  } catch (const Exception& e) {
    // A malformed list fails with seBadRequest and a message naming the entry, e.g. "Invalid
    // PARAMS: " followed by the loader's text.
    throw ERequestFailed(seBadRequest, std::string("Invalid ") + name + ": " + e.Message());
  }
}

void AnswerLogin(TRequestContext& ctx, TmList& request, TmList& reply) {
  const TServerConfig& config = ctx.Config;
  std::string user = request.GetString("USERNAME", "");
  std::string password = request.GetString("PASSWORD", "");
  // RefuseLogin wins over CheckLogin. Without CheckLogin, every login that is not refused is
  // accepted.
  bool accepted = !config.RefuseLogin && (!config.CheckLogin || config.CheckLogin(user, password));
  if (!accepted) {
    throw ERequestFailed(config.RefuseCode, config.RefuseText);
  }
  TPlixParams session;
  LoadParams(request, "DATA", session);
  for (const auto& [name, value] : config.SessionParams) session.Add(name, value);

  reply.AddString("BANNER", config.Banner);
  reply.AddString("DATEFORMAT", config.DateFormat);
  reply.AddString("LOCALADDR", ctx.Connection.Peer());
  reply.AddInteger("HASH", ctx.Connection.Id());
  if (session.Count() > 0) session.SaveToList("DATA", reply);
}

void AnswerBusinessObject(TRequestContext& ctx, TmList& request, TmList& reply) {
  std::string name = request.GetString("BONAME", "");
  TPlixParams in;
  LoadParams(request, "PARAMS", in);
  TBusinessObject bo;
  // The registry is searched first, so a registered "Get_ClientVersion" takes the place of the
  // built-in one.
  if (auto found = ctx.Registry.FindBO(name)) {
    bo = std::move(*found);
  } else if (SameTextAscii(name, kBuiltinVersionBO)) {
    std::string version = ctx.Config.ClientVersion;
    bo = [version](const TPlixParams&, TPlixParams& out) { out.Add("RESULT", Variant(version)); };
  } else {
    throw ERequestFailed(seUnknownBO, "Unknown business object: " + Clip(name));
  }
  TPlixParams out;
  // ERequestFailed derives from Exception, so even a business object raising it ends with
  // seBOFailed.
  try {
    bo(in, out);
  } catch (const Exception& e) {
    throw ERequestFailed(seBOFailed, e.Message());
  } catch (const std::exception& e) {
    throw ERequestFailed(seBOFailed, e.what());
  }
  out.SaveToList("BORESULT", reply);
}

void AnswerClientMessage(TRequestContext& ctx, TmList& request, TmList& reply) {
  std::string command = request.GetString("COMMAND", "");
  Variant data = request.GetVariant("DATA", Variant::Null());
  // Without a handler, "DATA" is echoed and "MSGRLT" is true. With one, the result starts Null and
  // the handler decides both.
  Variant result = data;
  bool answer = true;
  if (TClientMessageHandler handler = ctx.Registry.ClientMessageHandler()) {
    result = Variant::Null();
    answer = handler(ctx.Connection.Id(), command, data, result);
  }
  reply.AddBoolean("MSGRLT", answer);
  if (!result.IsNull() && !result.IsEmpty()) reply.AddVariant("DATA", result);
}

void Dispatch(TRequestContext& ctx, const std::string& type, TmList& request, TmList& reply) {
  // This check runs before registered handlers, so a custom handler's type also needs a login when
  // RequireLogin is set.
  if (type != "LOGIN" && ctx.Config.RequireLogin && !ctx.Connection.LoggedIn)
    throw ERequestFailed(seNotLoggedIn, "Not logged in");
  if (auto handler = ctx.Registry.FindHandler(type)) {
    try {
      (*handler)(ctx.Connection.Id(), request, reply);
    } catch (const ERequestFailed&) {
      // ERequestFailed from a handler keeps its own code. Other exceptions become seHandlerFailed.
      throw;
    } catch (const Exception& e) {
      throw ERequestFailed(seHandlerFailed, e.Message());
    } catch (const std::exception& e) {
      throw ERequestFailed(seHandlerFailed, e.what());
    }
    return;
  }
  // The built-in answers are reached only when no handler is registered for the type.
  if (type == "LOGIN") return AnswerLogin(ctx, request, reply);
  if (type == "BOEXEC") return AnswerBusinessObject(ctx, request, reply);
  if (type == "CLIENTMSG") return AnswerClientMessage(ctx, request, reply);
  if (type == "#FILESERV") return ServeFileRequest(ctx, request, reply);
  throw ERequestFailed(seUnknownType, "Unknown request type: " + Clip(type));
}

}  // namespace

void AnswerRequest(TRequestContext& ctx, TmList& request, TmList& reply) {
  // id is set before the try, so if reading "ID" throws, the failure reply still carries "ID" 0.
  int32_t id = 0;
  std::string type;
  try {
    id = request.GetInteger("ID", 0);
    type = request.GetString("TYPE", "");
    reply.Clear();
    reply.AddInteger("ID", id);
    reply.AddBoolean("RESULT", true);
    Dispatch(ctx, type, request, reply);
  } catch (const ERequestFailed& e) {
    Fail(reply, id, e.Code(), e.Message());
  } catch (const Exception& e) {
    Fail(reply, id, seBadRequest, e.Message());
  } catch (const std::exception& e) {
    Fail(reply, id, seBadRequest, e.what());
  }
  // A session is logged in by its last login, whoever answered it.
  if (type == "LOGIN") {
    try {
      // LoggedIn is read back from the reply itself, so it also follows a registered "LOGIN"
      // handler. A failed read clears the flag.
      ctx.Connection.LoggedIn = reply.GetBoolean("RESULT", false);
    } catch (const Exception&) {
      ctx.Connection.LoggedIn = false;
    }
  }
}

}  // namespace plix::server
