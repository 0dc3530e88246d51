/*
 * Creates and releases messages and memory streams, optionally reusing them through two pools,
 * each a process-wide TDummyList created on first use. The release functions take ownership and
 * null the caller's pointer, then either destroy the object or reset it and add it to its pool
 * unless that pool is being destroyed. NewMessage takes the first pooled message before it creates
 * a new one. The count functions read each pool through a pointer that is published only when the
 * pool is first used, so they never create a pool. TgStream changes how TMemoryStream grows and
 * frees its block for fixed and global blocks.
 */
#include "message/pools.h"

#include <malloc.h>

#include <cstdlib>

#include "platform/exception.h"

namespace plix {

std::atomic<bool> UseMessagePool{false};
std::atomic<bool> UseStreamPool{false};

// ---- TDummyList

TDummyList::TDummyList() { items_.reserve(20480); }

TDummyList::~TDummyList() {
  // The flag is set before the lock is taken, so ReleaseMessage and ReleaseStream stop adding
  // objects while destruction runs.
  destroying_ = true;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (auto& item : items_) {
    try {
      item.reset();
    } catch (...) {
      item.release();  // a destructor that raised has done what it could
    }
  }
  items_.clear();
}

void TDummyList::Add(std::unique_ptr<TObject> object) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  try {
    items_.push_back(std::move(object));
  } catch (...) {
  }
}

std::unique_ptr<TObject> TDummyList::TakeFirst() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (items_.empty()) return nullptr;
  std::unique_ptr<TObject> first = std::move(items_.front());
  // Erasing the front shifts every remaining element, so each take costs time in proportion to the
  // pool's size.
  items_.erase(items_.begin());
  return first;
}

int32_t TDummyList::Count() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return static_cast<int32_t>(items_.size());
}

// ---- the pools: one per process, made on first use, destroyed at exit.

namespace {

// These stay null until the matching pool function first runs. That lets the count functions
// report 0 without creating a pool.
std::atomic<TDummyList*> message_pool_seen{nullptr};
std::atomic<TDummyList*> stream_pool_seen{nullptr};

TDummyList& MessagePool() {
  static TDummyList pool;
  message_pool_seen = &pool;
  return pool;
}

TDummyList& StreamPool() {
  static TDummyList pool;
  stream_pool_seen = &pool;
  return pool;
}

}  // namespace

int32_t MessagePoolCount() {
  TDummyList* pool = message_pool_seen.load();
  return pool ? pool->Count() : 0;
}

int32_t StreamPoolCount() {
  TDummyList* pool = stream_pool_seen.load();
  return pool ? pool->Count() : 0;
}

TmList* NewMessage(const TListHookSource* request) {
  if (UseMessagePool) {
    std::unique_ptr<TObject> idle = MessagePool().TakeFirst();
    if (idle) {
      // This cast relies on the message pool holding only TmList objects; ReleaseMessage is the
      // only code shown that adds to it.
      auto* message = static_cast<TmList*>(idle.release());
      message->BindHooks(request);
      return message;
    }
  }
  return new TmList(request);
}

void ReleaseMessage(TmList*& message) {
  if (!message) return;
  // The caller's pointer is nulled before any work that can throw. From here on, owned destroys
  // the message unless it is handed to the pool.
  std::unique_ptr<TmList> owned(message);
  message = nullptr;
  if (!UseMessagePool) return;
  // The message is cleared before pooling, so a reused message starts empty and only needs its
  // hooks rebound.
  owned->Clear();
  TDummyList& pool = MessagePool();
  if (!pool.Destroying()) pool.Add(std::move(owned));
}

void ReleaseStream(TStream*& stream, bool keepContent) {
  if (!stream) return;
  std::unique_ptr<TStream> owned(stream);
  stream = nullptr;
  // A stream that is not a memory stream is destroyed here and never pooled.
  auto* memory = dynamic_cast<TMemoryStream*>(owned.get());
  if (!memory) return;
  // Content is dropped even when the stream pool is off, just before the stream is destroyed.
  if (!keepContent) memory->Clear();
  if (!UseStreamPool) return;
  TDummyList& pool = StreamPool();
  if (!pool.Destroying()) pool.Add(std::move(owned));
}

// ---- TgStream

TgStream::~TgStream() {
  // The base destructor frees memory_; a fixed block is not ours to free.
  if (fixed_block_) memory_ = nullptr;
}

void TgStream::AttachBlock(void* memory, int64_t size, int64_t capacity) {
  // The previous block is freed only when the stream owned it. An attached block belongs to the
  // caller.
  if (!fixed_block_) std::free(memory_);
  memory_ = static_cast<uint8_t*>(memory);
  capacity_ = capacity < 0 ? 0 : capacity;
  // Size is clamped into 0..capacity. For example, size 50 with capacity 32 gives 32.
  size_ = size < 0 ? 0 : (size > capacity_ ? capacity_ : size);
  position_ = 0;
  fixed_block_ = true;
}

void TgStream::SetSize(int64_t new_size) {
  // With a fixed block, a size change is ignored without raising.
  if (fixed_block_) return;
  TMemoryStream::SetSize(new_size);
}

uint8_t* TgStream::Realloc(int64_t& new_capacity) {
  // The global block is checked first, so it takes precedence over the fixed block for growth.
  if (global_block_) {
    // The limit is the usable size of the current heap block. With no block the limit is 0, so any
    // growth raises.
    const int64_t usable = memory_ ? static_cast<int64_t>(malloc_usable_size(memory_)) : 0;
    if (new_capacity > usable) throw EOutOfMemory("Out of memory. There is no capacity to write this data.");
    // Reporting the full usable size as the capacity means later writes within it need no further
    // reallocation call.
    new_capacity = usable;
    return memory_;
  }
  if (fixed_block_) {
    if (new_capacity > capacity_) throw EOutOfMemory("Out of memory. There is no capacity to write this data.");
    new_capacity = capacity_;
    return memory_;
  }
  return TMemoryStream::Realloc(new_capacity);
}

}  // namespace plix
