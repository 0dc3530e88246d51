/*
 * Runs each thrown unit at once on the caller's thread while holding FLock, so units from
 * different threads never overlap; both entry points share RunNow and differ only in whether an
 * empty callback is reported.
 */
#include "threads/single_session.h"

#include "message/plix_exception.h"

namespace plix {
namespace {

void RunNow(const Variant& data, const TWorkEvent& callback, TObject* target, bool ownsTarget, bool checkCallback) {
  try {
    if (!callback) {
      // The throw is caught a few lines below, so a missing callback ends as a silent no-op.
      if (checkCallback) throw PlixException("Internal error: Invalid event to throw work");
    } else {
      callback(nullptr, data, target);
    }
  } catch (...) {
    // Errors of a unit of work go no further than the dispatcher.
  }
  // Runs after the catch, so an owned target is freed even when the callback threw.
  if (ownsTarget) delete target;
}

}  // namespace

void TSingleSession::ThrowWork(const void*, const Variant& data, TWorkEvent callback, TObject* target,
                               bool ownsTarget) {
  TCriticalSectionGuard guard(FLock);
  RunNow(data, callback, target, ownsTarget, true);
}

void TSingleSession::ThrowSyncWork(const void*, const Variant& data, TWorkEvent callback, TObject* target,
                                   bool ownsTarget) {
  TCriticalSectionGuard guard(FLock);
  RunNow(data, callback, target, ownsTarget, false);
}

}  // namespace plix
