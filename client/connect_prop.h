// The request component's nested property objects: the connection settings
// (TPlixClientConnectProp) and the link settings (TPlixLinkOption).
//
// Both derive from TPlixServerProp, a persistent object that remembers the
// component owning it. Assign copies from another object of the same class and
// raises EInvalidCast "Invalid class typecast" for anything else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/object.h"

namespace plix {

enum TPlixLinkType : uint8_t { ntMainLink, ntSubLink };

class TPlixServerProp : public TObject {
 public:
  explicit TPlixServerProp(TObject* owner = nullptr) : owner_(owner) {}
  TObject* Owner() const { return owner_; }
  // Copies the values of source; raises EInvalidCast for a source of another class.
  virtual void Assign(const TObject& source) = 0;

 private:
  TObject* owner_;
};

// Where and as whom the request logs in. The password is a secret: nothing of
// this class ever writes it anywhere but into the login message.
class TPlixClientConnectProp : public TPlixServerProp {
 public:
  explicit TPlixClientConnectProp(TObject* owner = nullptr) : TPlixServerProp(owner) {}

  // Copies Port, UserName, DatabaseName, Password, Host, AppName, Group and the
  // lines of Params; Banner is not copied.
  void Assign(const TObject& source) override;

  const std::string& Host() const { return host_; }
  void SetHost(std::string v) { host_ = std::move(v); }
  uint32_t Port() const { return port_; }
  void SetPort(uint32_t v) { port_ = v; }
  const std::string& AppName() const { return app_name_; }
  void SetAppName(std::string v) { app_name_ = std::move(v); }
  const std::string& DatabaseName() const { return database_name_; }
  void SetDatabaseName(std::string v) { database_name_ = std::move(v); }
  const std::string& UserName() const { return user_name_; }
  void SetUserName(std::string v) { user_name_ = std::move(v); }
  const std::string& Password() const { return password_; }
  void SetPassword(std::string v) { password_ = std::move(v); }
  // The connection parameters, one per line.
  const std::vector<std::string>& Params() const { return params_; }
  void SetParams(std::vector<std::string> lines) { params_ = std::move(lines); }
  // The lines of Params, each followed by CR LF ("" when there are none).
  std::string ParamsText() const;
  // Set from the server's "BANNER" at login.
  const std::string& Banner() const { return banner_; }
  void SetBanner(std::string v) { banner_ = std::move(v); }
  const std::string& Group() const { return group_; }
  void SetGroup(std::string v) { group_ = std::move(v); }

 private:
  std::string host_ = "localhost";
  uint32_t port_ = 8899;
  std::string app_name_;
  std::string database_name_;
  std::string user_name_;
  std::string password_;
  std::vector<std::string> params_;
  std::string banner_;
  std::string group_;
};

// Whether the connection is a main or a sub link, and whether it uses the
// server's database. Only the non-default values are announced at login.
class TPlixLinkOption : public TPlixServerProp {
 public:
  explicit TPlixLinkOption(TObject* owner = nullptr) : TPlixServerProp(owner) {}

  // Copies LinkType and UseDB.
  void Assign(const TObject& source) override;

  TPlixLinkType LinkType() const { return link_type_; }
  void SetLinkType(TPlixLinkType v) { link_type_ = v; }
  bool UseDB() const { return use_db_; }
  void SetUseDB(bool v) { use_db_ = v; }

 private:
  TPlixLinkType link_type_ = ntMainLink;
  bool use_db_ = true;
};

}  // namespace plix
