/*
 * Default dispatcher behaviour, the owning work unit, and the two ways a callback reaches the main
 * thread. RunInMainThread wraps one call in a temporary unit handed to Synchronize; RunWorkUnit,
 * the worker body, does the same for Synchronized units.
 */
#include "threads/threaded_work.h"

#include <memory>
#include <string>

namespace plix {

TThreadedWork::~TThreadedWork() = default;

void TThreadedWork::StopWork() {}

void TThreadedWork::RunSynchronized(TPlixThread* thread, const Variant& data, TWorkEvent callback, TObject* target) {
  if (thread != nullptr) {
    thread->RunInMainThread(data, target, callback);
  } else if (callback) {
    callback(nullptr, data, target);
  }
}

void TThreadedWork::CancelWork(intptr_t) {}

TWorkUnit::~TWorkUnit() {
  if (OwnsTarget) delete Target;
}

void TPlixThread::RunInMainThread(const Variant& data, TObject* target, const TWorkEvent& callback) {
  auto unit = std::make_unique<TWorkUnit>();
  unit->Data = data;
  unit->Target = target;
  unit->Callback = callback;
  // The lambda captures unit by reference, which holds because Synchronize blocks until the lambda
  // has run.
  Synchronize([&unit] {
    std::unique_ptr<TWorkUnit> running = std::move(unit);  // freed on the main thread, even on an exception
    if (running->Callback) running->Callback(nullptr, running->Data, running->Target);
  });
}

void RunWorkUnit(TWorkUnit& unit, TThread* thread) {
  try {
    if (unit.Callback) {
      auto* plixThread = dynamic_cast<TPlixThread*>(thread);
      if (plixThread != nullptr && unit.Synchronized) {
        unit.Thread = plixThread;
        plixThread->Synchronize([&unit] { unit.Callback(unit.Thread, unit.Data, unit.Target); });
      } else {
        unit.Callback(plixThread, unit.Data, unit.Target);
      }
    }
  } catch (...) {
  }
  try {
    // Replacing Data releases the payload now rather than when the unit is destroyed.
    unit.Data = Variant(std::string());
    if (unit.OwnsTarget) delete unit.Target;
  } catch (...) {
  }
  // Cleared so TWorkUnit's destructor, which also deletes Target when OwnsTarget, cannot free it a
  // second time.
  unit.Target = nullptr;
}

}  // namespace plix
