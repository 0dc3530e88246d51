// What the server offers, shared between the threads that configure it and
// the thread that serves: settings, business objects, message handlers and
// published files. Every member is thread-safe; callbacks are handed out as
// copies so that they run without any lock held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "message/variant.h"
#include "server/file_handles.h"
#include "server/server_config.h"

namespace plix {

class TmList;
class TPlixParams;

// A business object: reads its input list, fills its output list; raising
// makes the call fail with the exception's text.
using TBusinessObject = std::function<void(const TPlixParams& in, TPlixParams& out)>;

// A handler for one message "TYPE". The reply already holds "ID" and
// "RESULT" = true; the handler adds (or replaces) entries. Raising makes the
// reply a failure whose "MSG" is the exception's text.
using TMessageHandler = std::function<void(int connection, TmList& request, TmList& reply)>;

// Answers a "CLIENTMSG": returns the "MSGRLT" value and sets result (the
// reply's "DATA"; Null sends none).
using TClientMessageHandler =
    std::function<bool(int connection, const std::string& command, const Variant& data, Variant& result)>;

namespace server {

class TServerRegistry {
 public:
  explicit TServerRegistry(TServerConfig config);

  std::shared_ptr<const TServerConfig> Config() const;
  // Changes settings: fn edits a copy that then replaces the current one.
  void EditConfig(const std::function<void(TServerConfig&)>& fn);

  // Names compare ignoring ASCII case. A registered "Get_ClientVersion"
  // replaces the built-in one.
  void RegisterBO(const std::string& name, TBusinessObject fn);
  std::optional<TBusinessObject> FindBO(const std::string& name) const;

  // Message types compare exactly. A handler for a built-in type replaces it.
  void RegisterHandler(const std::string& type, TMessageHandler fn);
  std::optional<TMessageHandler> FindHandler(const std::string& type) const;

  void SetClientMessageHandler(TClientMessageHandler fn);
  TClientMessageHandler ClientMessageHandler() const;

  TPublishedFiles& Files() { return files_; }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const TServerConfig> config_;
  std::vector<std::pair<std::string, TBusinessObject>> bos_;
  std::map<std::string, TMessageHandler> handlers_;
  TClientMessageHandler client_message_;
  TPublishedFiles files_;
};

}  // namespace server
}  // namespace plix
