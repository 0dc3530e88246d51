// Work dispatch: where a unit of work (an incoming payload and its handler)
// runs. A dispatcher (TThreadedWork) runs each unit on the thread its model
// prescribes; TWorkUnit is one unit; TPlixThread is the workers' base class.
#pragma once

#include <cstdint>
#include <functional>

#include "message/variant.h"
#include "platform/object.h"
#include "platform/thread.h"

namespace plix {

class TPlixThread;

// The work callback: the worker thread (none on the receiving or main
// thread), the unit's data, and its target object.
using TWorkEvent = std::function<void(TPlixThread* thread, const Variant& data, TObject* target)>;

class TThreadedWork {
 public:
  virtual ~TThreadedWork();
  // Stops the workers and drops queued work. Nothing here.
  virtual void StopWork();
  // Runs callback on the main thread: through thread->RunInMainThread when a
  // thread is given, otherwise directly (callback(nullptr, data, target)).
  virtual void RunSynchronized(TPlixThread* thread, const Variant& data, TWorkEvent callback, TObject* target);
  // Runs one unit according to the model. sender identifies the sender (a tag
  // for CancelWork); target is freed after the callback when ownsTarget.
  virtual void ThrowWork(const void* sender, const Variant& data, TWorkEvent callback, TObject* target,
                         bool ownsTarget) = 0;
  // As ThrowWork, with the callback synchronised with the main thread.
  virtual void ThrowSyncWork(const void* sender, const Variant& data, TWorkEvent callback, TObject* target,
                             bool ownsTarget) = 0;
  // Withdraws work. Nothing here.
  virtual void CancelWork(intptr_t tag);
};

// One unit of work. Destroying it frees Target when OwnsTarget is set.
class TWorkUnit : public TObject {
 public:
  TWorkUnit() = default;
  ~TWorkUnit() override;
  TWorkUnit(const TWorkUnit&) = delete;
  TWorkUnit& operator=(const TWorkUnit&) = delete;

  TPlixThread* Thread = nullptr;  // the worker, filled before a synchronised call
  Variant Data;                   // passed to the callback
  TObject* Target = nullptr;      // passed to the callback
  bool Synchronized = false;      // run the callback on the main thread
  bool OwnsTarget = false;        // free Target after the callback
  TWorkEvent Callback;
  intptr_t Tag = 0;               // identifies the sender
};

// Base class of the dispatchers' worker threads.
class TPlixThread : public TThread {
 public:
  using TThread::TThread;
  // Runs callback(nullptr, data, target) on the main thread with a copy of
  // data; blocks until it has run there. An exception of the callback is
  // raised again here, in the calling thread. An empty callback runs nothing.
  void RunInMainThread(const Variant& data, TObject* target, const TWorkEvent& callback);
};

// The common body of every worker: runs unit's callback (on the main thread,
// with thread as its Thread, when thread is a TPlixThread and the unit is
// Synchronized; otherwise here), swallowing its exceptions; then empties Data
// and frees Target when OwnsTarget (Target is left null).
void RunWorkUnit(TWorkUnit& unit, TThread* thread);

}  // namespace plix
