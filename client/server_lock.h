// The request's server lock settings. Only LockID has an effect: it is
// announced to the server at login as "LOCKID" when not empty. The other four
// values are kept and copied, and nothing reads them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/object.h"

namespace plix {

class TServerLock : public TObject {
 public:
  explicit TServerLock(TObject* owner = nullptr) : owner_(owner) {}

  // Copies Timeout, Interval, AutoRepeat and LockName from another
  // TServerLock; LockID keeps its value. Raises EInvalidCast "Invalid class
  // typecast" for a source of another class.
  void Assign(const TObject& source);

  TObject* Owner() const { return owner_; }
  int32_t Timeout() const { return timeout_; }
  void SetTimeout(int32_t v) { timeout_ = v; }
  int32_t Interval() const { return interval_; }
  void SetInterval(int32_t v) { interval_ = v; }
  bool AutoRepeat() const { return auto_repeat_; }
  void SetAutoRepeat(bool v) { auto_repeat_ = v; }
  const std::string& LockName() const { return lock_name_; }
  void SetLockName(std::string v) { lock_name_ = std::move(v); }
  const std::string& LockID() const { return lock_id_; }
  void SetLockID(std::string v) { lock_id_ = std::move(v); }

 private:
  TObject* owner_;
  int32_t timeout_ = 0;
  int32_t interval_ = 15;
  bool auto_repeat_ = false;
  std::string lock_name_;
  std::string lock_id_;
};

}  // namespace plix
