/*
 * Gives each thread a queue of posted window messages and calls, plus the socket-like event
 * sources it watches, all kept in one process-wide registry. Posting finds the target queue
 * through the registry, appends an item and writes an eventfd only when the owner is asleep.
 * DispatchOneMessage runs one queued item, or failing that one source event in round-robin order,
 * and RunMessageLoop repeats this, sleeping in poll on the sources and the eventfd until a quit
 * request finds the queue empty. Handlers and calls run on the owner thread with no lock held;
 * their exceptions go to the uncaught-exception handler or an error box.
 */
#include "platform/event_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/error_box.h"
#include "platform/exception.h"

namespace plix {
namespace {

using detail::TEventSource;

// One pending item: a message for a window, or a call when window is 0.
struct TItem {
  // Window handles start at 2^32, so 0 never names a window and marks a plain call.
  TWindowHandle window = 0;
  uint32_t msg = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
  std::function<void()> call;
};

struct TThreadQueue {
  // Non-blocking, so draining it after poll ends when no count is left instead of hanging.
  TThreadQueue() : wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~TThreadQueue() {
    if (wake_fd >= 0) close(wake_fd);
  }

  // Called with mutex held.
  void WakeLocked() {
    // No write while the owner is awake: it checks items under this mutex before setting sleeping,
    // so a push it missed finds sleeping true and writes the eventfd.
    if (!sleeping || wake_fd < 0) return;
    const uint64_t one = 1;
    ssize_t ignored = write(wake_fd, &one, sizeof one);
    (void)ignored;
  }

  void Push(TItem item) {
    std::lock_guard<std::mutex> lock(mutex);
    items.push_back(std::move(item));
    WakeLocked();
  }

  std::mutex mutex;
  std::deque<TItem> items;               // guarded by mutex
  std::vector<TEventSource*> sources;    // guarded by mutex
  bool sleeping = false;                 // guarded by mutex: the owner blocks in poll
  // A count, so each QuitMessageLoop ends one RunMessageLoop, nested or still to be entered.
  int quit_requests = 0;                 // guarded by mutex
  const int wake_fd;
  // Owner only.
  size_t next_source = 0;                // round robin over ready sources
  std::vector<TEventSource*> scratch_sources;
  std::vector<pollfd> scratch_fds;
};

struct TWindow {
  std::shared_ptr<TThreadQueue> queue;
  std::shared_ptr<const std::function<void(TMessage&)>> handler;
};

struct TRegistry {
  std::mutex mutex;
  std::unordered_map<std::thread::id, std::shared_ptr<TThreadQueue>> queues;
  std::unordered_map<TWindowHandle, TWindow> windows;
  TWindowHandle next_window = TWindowHandle{1} << 32;
  std::shared_ptr<const TUncaughtExceptionHandler> uncaught;
};

// Never destroyed: threads may still post while the process exits.
TRegistry& Registry() {
  static TRegistry* registry = new TRegistry;
  return *registry;
}

// Recorded by the initial thread while the program starts.
std::atomic<std::thread::id> gMainThread{std::this_thread::get_id()};

std::shared_ptr<TThreadQueue> QueueOf(std::thread::id id, bool create) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.queues.find(id);
  if (it != r.queues.end()) return it->second;
  // Lookups made with create false (unwatch, wake) do not make a queue for a thread that never had
  // one.
  if (!create) return nullptr;
  auto queue = std::make_shared<TThreadQueue>();
  r.queues.emplace(id, queue);
  return queue;
}

// The calling thread's queue; leaves the registry when the thread ends, and
// calls still queued for it are dropped.
struct TLocalQueue {
  ~TLocalQueue() {
    if (!queue) return;
    TRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.queues.find(id);
    // The entry is erased only while it is still this queue, since a later thread may reuse the id
    // and have registered its own.
    if (it != r.queues.end() && it->second == queue) r.queues.erase(it);
  }
  std::thread::id id;
  std::shared_ptr<TThreadQueue> queue;
};

thread_local TLocalQueue tLocal;

TThreadQueue& LocalQueue() {
  if (!tLocal.queue) {
    tLocal.id = std::this_thread::get_id();
    tLocal.queue = QueueOf(tLocal.id, true);
  }
  return *tLocal.queue;
}

void HandleUncaught(std::exception_ptr error) {
  std::shared_ptr<const TUncaughtExceptionHandler> handler;
  {
    TRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    handler = r.uncaught;
  }
  // An installed handler replaces the error box entirely.
  if (handler) {
    (*handler)(error);
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    DisplayErrorBox(e.Message());
  } catch (const std::exception& e) {
    DisplayErrorBox(e.what());
  } catch (...) {
    DisplayErrorBox("Unknown exception");
  }
}

// Runs a posted message or call; false when it was dropped (window gone).
bool RunItem(TItem& item) {
  try {
    if (item.window == 0) {
      if (item.call) item.call();
      return true;
    }
    std::shared_ptr<const std::function<void(TMessage&)>> handler;
    {
      TRegistry& r = Registry();
      std::lock_guard<std::mutex> lock(r.mutex);
      auto it = r.windows.find(item.window);
      // A message for a deallocated window is dropped, and false lets DispatchOneMessage move on
      // to the next item.
      if (it == r.windows.end()) return false;
      handler = it->second.handler;
    }
    TMessage message{item.msg, item.wparam, item.lparam, 0};
    // The handler was copied out of the registry so it can run unlocked and outlive a
    // DeallocateWindow done inside it.
    if (*handler) (*handler)(message);
  } catch (...) {
    HandleUncaught(std::current_exception());
  }
  return true;
}

bool StillWatched(TThreadQueue& q, TEventSource* source) {
  std::lock_guard<std::mutex> lock(q.mutex);
  return std::find(q.sources.begin(), q.sources.end(), source) != q.sources.end();
}

void DispatchSource(TEventSource* source, short revents) {
  try {
    source->Dispatch(revents);
  } catch (...) {
    HandleUncaught(std::current_exception());
  }
}

// Fills q.scratch_sources and q.scratch_fds with what the sources want
// watched; true when one of them asks to be looked at again soon.
bool CollectSources(TThreadQueue& q) {
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    q.scratch_sources = q.sources;
  }
  q.scratch_fds.clear();
  bool recheck = false;
  for (TEventSource* source : q.scratch_sources) {
    short events = 0;
    const int fd = source->PollFd(events);
    if (fd == TEventSource::kRecheckFd) recheck = true;
    // Negative descriptors become -1, which poll ignores, so scratch_fds stays index-aligned with
    // scratch_sources.
    q.scratch_fds.push_back(pollfd{fd < 0 ? -1 : fd, events, 0});
  }
  return recheck;
}

// Raises at most one event of the calling thread's sources, without blocking.
bool DispatchSourceEvent(TThreadQueue& q) {
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.sources.empty()) return false;
  }
  CollectSources(q);
  const size_t n = q.scratch_sources.size();
  if (n == 0) return false;
  const size_t start = q.next_source % n;
  for (size_t i = 0; i < n; ++i) {
    const size_t index = (start + i) % n;
    TEventSource* source = q.scratch_sources[index];
    // Events that need no descriptor, such as a connect that already finished or failed, are
    // served before polling.
    if (source->HasPendingEvent()) {
      q.next_source = index + 1;
      DispatchSource(source, 0);
      return true;
    }
  }
  // A zero timeout: this only looks at readiness and never blocks.
  int ready = poll(q.scratch_fds.data(), q.scratch_fds.size(), 0);
  if (ready <= 0) return false;
  for (size_t i = 0; i < n; ++i) {
    const size_t index = (start + i) % n;
    const short revents = q.scratch_fds[index].revents;
    if (revents == 0) continue;
    TEventSource* source = q.scratch_sources[index];
    // Skips a source that left the watch set since it was collected, so a destroyed source is not
    // called.
    if (!StillWatched(q, source)) continue;
    q.next_source = index + 1;
    DispatchSource(source, revents);
    return true;
  }
  return false;
}

// Blocks until something may be pending: a posted item, a wake-up, a source's
// readiness, or (for sources that ask it) a short recheck period.
void SleepUntilActivity(TThreadQueue& q) {
  constexpr int kRecheckMs = 20;
  // CollectSources runs again here because the dispatch just done may have changed what the
  // sources want watched.
  const bool recheck = CollectSources(q);
  for (TEventSource* source : q.scratch_sources) {
    if (source->HasPendingEvent()) return;
  }
  // The eventfd goes last, after every source entry, so the source indices stay unchanged.
  q.scratch_fds.push_back(pollfd{q.wake_fd, POLLIN, 0});
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    // Anything that arrived before sleeping is set is caught here; anything later writes the
    // eventfd and ends the poll.
    if (!q.items.empty() || q.quit_requests > 0) return;
    q.sleeping = true;
  }
  // With a recheck request, poll wakes every 20 ms so a reattached read handler is noticed without
  // a post.
  poll(q.scratch_fds.data(), q.scratch_fds.size(), recheck ? kRecheckMs : -1);
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    q.sleeping = false;
  }
  uint64_t count;
  // Drains the eventfd so the next poll blocks again; the read fails once the counter is zero.
  while (read(q.wake_fd, &count, sizeof count) > 0) {
  }
}

}  // namespace

TWindowHandle AllocateWindow(std::function<void(TMessage&)> handler) {
  // Called for its side effect, making sure the queue exists and leaves the registry with the
  // thread.
  LocalQueue();  // the thread's queue leaves the registry when it ends
  std::shared_ptr<TThreadQueue> queue = tLocal.queue;
  auto shared = std::make_shared<const std::function<void(TMessage&)>>(std::move(handler));
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const TWindowHandle window = r.next_window++;
  r.windows.emplace(window, TWindow{std::move(queue), std::move(shared)});
  return window;
}

void DeallocateWindow(TWindowHandle window) {
  std::shared_ptr<TThreadQueue> queue;
  {
    TRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.windows.find(window);
    if (it == r.windows.end()) return;
    queue = it->second.queue;
    r.windows.erase(it);
  }
  // Messages already queued for the window are removed as well, so none of them reaches RunItem.
  std::lock_guard<std::mutex> lock(queue->mutex);
  auto& items = queue->items;
  items.erase(std::remove_if(items.begin(), items.end(), [window](const TItem& i) { return i.window == window; }),
              items.end());
}

bool IsOwnWindow(TWindowHandle window) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.windows.count(window) != 0;
}

bool PostWindowMessage(TWindowHandle window, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  std::shared_ptr<TThreadQueue> queue;
  {
    TRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.windows.find(window);
    if (it == r.windows.end()) return false;
    queue = it->second.queue;
  }
  queue->Push(TItem{window, msg, wParam, lParam, nullptr});
  return true;
}

bool DispatchOneMessage() {
  TThreadQueue& q = LocalQueue();
  for (;;) {
    TItem item;
    {
      std::lock_guard<std::mutex> lock(q.mutex);
      if (q.items.empty()) break;
      item = std::move(q.items.front());
      q.items.pop_front();
    }
    // Dropped items do not count; the loop takes the next one until an item runs or the queue is
    // empty.
    if (RunItem(item)) return true;
  }
  // Sources are served only when no posted item is waiting, so posted items come first.
  return DispatchSourceEvent(q);
}

void ProcessMessages() {
  while (DispatchOneMessage()) {
  }
}

void RunMessageLoop() {
  TThreadQueue& q = LocalQueue();
  for (;;) {
    {
      // Messages posted before the quit still run.
      std::lock_guard<std::mutex> lock(q.mutex);
      if (q.quit_requests > 0 && q.items.empty()) {
        --q.quit_requests;
        return;
      }
    }
    // Sleeps only when nothing at all ran, then loops to recheck quits and items.
    if (!DispatchOneMessage()) SleepUntilActivity(q);
  }
}

void QuitMessageLoop() { QuitMessageLoop(MainThreadId()); }

void QuitMessageLoop(std::thread::id owner) {
  // Creates the queue when missing, so a quit posted before the owner starts its loop is kept.
  auto queue = QueueOf(owner, true);
  std::lock_guard<std::mutex> lock(queue->mutex);
  ++queue->quit_requests;
  queue->WakeLocked();
}

void SetMainThread() { gMainThread.store(std::this_thread::get_id()); }

bool IsMainThread() { return gMainThread.load() == std::this_thread::get_id(); }

std::thread::id MainThreadId() { return gMainThread.load(); }

void RunOnThread(std::thread::id owner, std::function<void()> call) {
  // If the owner thread ends first, its queue and the call stored in it are destroyed unrun.
  QueueOf(owner, true)->Push(TItem{0, 0, 0, 0, std::move(call)});
}

void RunOnMainThreadAndWait(std::function<void()> call) {
  // On the main thread the call runs directly, since waiting for its own queue would never return.
  if (IsMainThread()) {
    call();
    return;
  }
  // The call's outcome, handed from the main thread to the waiting caller.
  // The caller takes the exception out before it rethrows it, so that the
  // exception object lives on one thread at a time.
  struct TOutcome {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;

    void Finish(std::exception_ptr e) {
      std::lock_guard<std::mutex> lock(mutex);
      // Only the first Finish counts; after a normal run, the guard's later Finish from its
      // destructor is ignored.
      if (done) return;
      error = std::move(e);
      done = true;
      cv.notify_all();
    }
  };
  // Reports a call dropped unrun (its queue ended) when the last copy goes.
  struct TDropGuard {
    std::shared_ptr<TOutcome> outcome;
    ~TDropGuard() {
      outcome->Finish(std::make_exception_ptr(Exception("The main thread ended before running a call")));
    }
  };
  auto outcome = std::make_shared<TOutcome>();
  // The guard lives as long as the queued lambda; if the lambda is destroyed unrun, the destructor
  // releases the waiting caller with an exception.
  auto guard = std::make_shared<TDropGuard>();
  guard->outcome = outcome;
  RunOnThread(MainThreadId(), [guard, call = std::move(call)] {
    std::exception_ptr error;
    try {
      call();
    } catch (...) {
      error = std::current_exception();
    }
    guard->outcome->Finish(std::move(error));
  });
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(outcome->mutex);
    // Waits with no timeout, until the call has run or been dropped.
    outcome->cv.wait(lock, [&] { return outcome->done; });
    error = std::move(outcome->error);
  }
  if (error) std::rethrow_exception(error);
}

void SetUncaughtExceptionHandler(TUncaughtExceptionHandler handler) {
  auto shared = handler ? std::make_shared<const TUncaughtExceptionHandler>(std::move(handler)) : nullptr;
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.uncaught = std::move(shared);
}

namespace detail {

std::thread::id WatchSource(TEventSource* source) {
  TThreadQueue& q = LocalQueue();
  std::lock_guard<std::mutex> lock(q.mutex);
  q.sources.push_back(source);
  // The caller keeps this id to unwatch and wake the same queue later from any thread.
  return std::this_thread::get_id();
}

void UnwatchSource(std::thread::id owner, TEventSource* source) {
  auto queue = QueueOf(owner, false);
  if (!queue) return;
  std::lock_guard<std::mutex> lock(queue->mutex);
  auto& sources = queue->sources;
  sources.erase(std::remove(sources.begin(), sources.end(), source), sources.end());
}

void WakeThread(std::thread::id owner) {
  auto queue = QueueOf(owner, false);
  if (!queue) return;
  std::lock_guard<std::mutex> lock(queue->mutex);
  // Wakes the owner only if it sleeps in poll, so it recollects its sources.
  queue->WakeLocked();
}

}  // namespace detail
}  // namespace plix
