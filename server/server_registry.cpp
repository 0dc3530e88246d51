/*
 * Holds the server's settings, business objects, message handlers and client message handler
 * behind one mutex. The configuration is an immutable shared snapshot: readers keep the pointer
 * they got while EditConfig builds and swaps in a new one. Lookups return copies of callbacks, so
 * callers run them after the lock is released.
 */
#include "server/server_registry.h"

#include "server/ascii.h"

namespace plix::server {

TServerRegistry::TServerRegistry(TServerConfig config)
    : config_(std::make_shared<const TServerConfig>(std::move(config))) {}

std::shared_ptr<const TServerConfig> TServerRegistry::Config() const {
  std::lock_guard lock(mu_);
  return config_;
}

void TServerRegistry::EditConfig(const std::function<void(TServerConfig&)>& fn) {
  std::lock_guard lock(mu_);
  // fn edits a copy, so a holder of the old snapshot never sees a half-edited one; fn runs under
  // the non-recursive lock, so calling back into the registry from it would deadlock.
  auto copy = std::make_shared<TServerConfig>(*config_);
  fn(*copy);
  config_ = std::move(copy);
}

void TServerRegistry::RegisterBO(const std::string& name, TBusinessObject fn) {
  std::lock_guard lock(mu_);
  // A linear scan ignoring ASCII case; registering a known name replaces it in place, keeping one
  // entry per name.
  for (auto& [known, bo] : bos_) {
    if (SameTextAscii(known, name)) {
      bo = std::move(fn);
      return;
    }
  }
  bos_.emplace_back(name, std::move(fn));
}

std::optional<TBusinessObject> TServerRegistry::FindBO(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& [known, bo] : bos_)
    if (SameTextAscii(known, name)) return bo;
  return std::nullopt;
}

void TServerRegistry::RegisterHandler(const std::string& type, TMessageHandler fn) {
  std::lock_guard lock(mu_);
  // A std::map keyed exactly, so types differing only in case are separate handlers.
  handlers_[type] = std::move(fn);
}

std::optional<TMessageHandler> TServerRegistry::FindHandler(const std::string& type) const {
  std::lock_guard lock(mu_);
  auto it = handlers_.find(type);
  if (it == handlers_.end()) return std::nullopt;
  return it->second;
}

void TServerRegistry::SetClientMessageHandler(TClientMessageHandler fn) {
  std::lock_guard lock(mu_);
  client_message_ = std::move(fn);
}

TClientMessageHandler TServerRegistry::ClientMessageHandler() const {
  std::lock_guard lock(mu_);
  return client_message_;
}

}  // namespace plix::server
