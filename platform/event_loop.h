// The per-thread message queue: the stand-in for a GUI toolkit's message loop.
//
// Every thread that uses this layer has one queue. It holds messages posted to
// windows the thread owns and calls that other threads asked it to run
// (RunOnThread, TThread::Synchronize); besides, the thread watches the client
// sockets it created (platform/client_socket.h). Nothing runs behind the
// thread's back: items are processed only while the thread pumps, through
// DispatchOneMessage, ProcessMessages or RunMessageLoop. Pumping is re-entrant:
// a handler may pump again (a nested wait).
//
// Order: posted messages and calls in arrival order first; only when none is
// pending are the thread's sockets polled (without blocking) and their
// readiness turned into events, one event per dispatch.
//
// An exception that escapes a message handler or a socket event is not passed
// to the pumping caller: it goes to the uncaught-exception handler (default:
// an error box with the exception's message), and pumping goes on.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <thread>

namespace plix {

// 0 = none. Our own windows are numbered from 0x100000000 upwards, so they
// never collide with 32-bit X11 window ids.
using TWindowHandle = uintptr_t;

struct TMessage {
  uint32_t Msg;
  uintptr_t WParam;
  intptr_t LParam;
  intptr_t Result;
};

// Creates a window owned by the calling thread; its messages run on that
// thread through handler.
TWindowHandle AllocateWindow(std::function<void(TMessage&)> handler);
// Destroys a window (any thread); messages still pending for it are dropped.
void DeallocateWindow(TWindowHandle window);
// True for a window made by AllocateWindow and not yet deallocated.
bool IsOwnWindow(TWindowHandle window);
// Queues a message for window on its owner's queue; any thread. False for an
// unknown handle.
bool PostWindowMessage(TWindowHandle window, uint32_t msg, uintptr_t wParam, intptr_t lParam);

// Calling thread: removes and runs at most one pending item (a posted message,
// a socket event, or a call another thread asked to run here). Never blocks;
// true when one ran.
bool DispatchOneMessage();
// Runs everything that is pending now, then returns.
void ProcessMessages();
// Dispatches until QuitMessageLoop; sleeps in the kernel while nothing is
// pending (no busy spin).
void RunMessageLoop();
// Ends the main thread's RunMessageLoop (from any thread) once the messages
// posted before it have run. A quit that arrives before the loop runs ends the
// next loop; each quit ends one loop.
void QuitMessageLoop();
// The same for the loop of the given thread.
void QuitMessageLoop(std::thread::id owner);

// Marks the calling thread as the main (GUI) thread. Without a call the main
// thread is the process's initial thread.
void SetMainThread();
bool IsMainThread();
std::thread::id MainThreadId();

// Queues call for owner's pump (any thread, owner's queue is created when
// needed). Calls queued for a thread that ends unpumped are dropped.
void RunOnThread(std::thread::id owner, std::function<void()> call);
// Runs call on the main thread and returns when it has run there; from the
// main thread it runs directly. An exception it raises is rethrown here.
void RunOnMainThreadAndWait(std::function<void()> call);

// Receives exceptions that escape handlers run by the pump. Any thread may
// install one; an empty handler restores the default (an error box).
using TUncaughtExceptionHandler = std::function<void(std::exception_ptr)>;
void SetUncaughtExceptionHandler(TUncaughtExceptionHandler handler);

namespace detail {

// A pollable source of events watched by the queue of the thread that
// registered it (the client socket). The owning thread calls every member.
class TEventSource {
 public:
  virtual ~TEventSource() = default;
  // True when an event is due without looking at the descriptor.
  virtual bool HasPendingEvent() = 0;
  // The descriptor and the poll events to watch. kNoFd: nothing to watch;
  // kRecheckFd: nothing now, but what to watch may change from another thread
  // (a sleeping loop then looks again every few milliseconds).
  static constexpr int kNoFd = -1;
  static constexpr int kRecheckFd = -2;
  virtual int PollFd(short& events) = 0;
  // Raises the event that readiness revents (0 for a pending event) stands for.
  virtual void Dispatch(short revents) = 0;
};

// Registers source with the calling thread's queue; returns that thread's id.
std::thread::id WatchSource(TEventSource* source);
// Removes source from owner's queue. From another thread than the owner this
// is safe only while the owner is not dispatching the source's event.
void UnwatchSource(std::thread::id owner, TEventSource* source);
// Wakes owner's RunMessageLoop so that it looks at its sources again.
void WakeThread(std::thread::id owner);

}  // namespace detail
}  // namespace plix
