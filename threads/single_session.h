// TSingleSession: the model in which a unit of work runs at once on the thread
// that throws it, one at a time across threads (re-entrant for the thread that
// is running one, so a handler that pumps may be entered again).
#pragma once

#include "platform/critical_section.h"
#include "threads/threaded_work.h"

namespace plix {

class TSingleSession : public TThreadedWork {
 public:
  // Calls callback(nullptr, data, target) now. Without a callback nothing runs
  // (the internal error is raised and absorbed here). Exceptions of the
  // callback are swallowed. Target is freed afterwards when ownsTarget.
  void ThrowWork(const void* sender, const Variant& data, TWorkEvent callback, TObject* target,
                 bool ownsTarget) override;
  // As ThrowWork, without the callback check (an empty callback is skipped).
  void ThrowSyncWork(const void* sender, const Variant& data, TWorkEvent callback, TObject* target,
                     bool ownsTarget) override;

 private:
  TCriticalSection FLock;
};

}  // namespace plix
