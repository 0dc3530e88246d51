/*
 * Copies one property object into another of the same class, and joins the connection parameters
 * into a single text.
 */
#include "client/connect_prop.h"

#include "platform/exception.h"

namespace plix {

void TPlixClientConnectProp::Assign(const TObject& source) {
  auto* src = dynamic_cast<const TPlixClientConnectProp*>(&source);
  if (src == nullptr) throw EInvalidCast("Invalid class typecast");
  // Self-assignment returns before copying; the target's owner and banner_ are never copied.
  if (src == this) return;
  port_ = src->port_;
  user_name_ = src->user_name_;
  database_name_ = src->database_name_;
  password_ = src->password_;
  host_ = src->host_;
  app_name_ = src->app_name_;
  group_ = src->group_;
  params_ = src->params_;
}

std::string TPlixClientConnectProp::ParamsText() const {
  std::string text;
  for (const std::string& line : params_) {
    text += line;
    // Every line gets CR LF, the last one too: the two lines a and b give "a\r\nb\r\n".
    text += "\r\n";
  }
  return text;
}

void TPlixLinkOption::Assign(const TObject& source) {
  auto* src = dynamic_cast<const TPlixLinkOption*>(&source);
  if (src == nullptr) throw EInvalidCast("Invalid class typecast");
  link_type_ = src->link_type_;
  use_db_ = src->use_db_;
}

}  // namespace plix
