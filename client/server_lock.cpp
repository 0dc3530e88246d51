/*
 * Copies server lock settings between TServerLock objects and refuses a source of any other class.
 */
#include "client/server_lock.h"

#include "platform/exception.h"

namespace plix {

void TServerLock::Assign(const TObject& source) {
  // A pointer dynamic_cast yields null rather than throwing, so the next line reports the
  // mismatch.
  auto* src = dynamic_cast<const TServerLock*>(&source);
  if (src == nullptr) throw EInvalidCast("Invalid class typecast");
  timeout_ = src->timeout_;
  interval_ = src->interval_;
  auto_repeat_ = src->auto_repeat_;
  lock_name_ = src->lock_name_;
}

}  // namespace plix
