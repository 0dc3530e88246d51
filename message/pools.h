// Creation and release of messages and memory streams, with object pools that
// can be switched in behind them, the locked object list the pools are built
// on, and TgStream, a memory stream with a switchable growth policy.
//
// Both pools are off (UseMessagePool and UseStreamPool are false): the
// functions then simply create and destroy. A pool instance exists only once
// its switch has been used, and is destroyed with what it holds at exit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "message/list_hooks.h"
#include "message/m_list.h"
#include "platform/object.h"
#include "platform/stream.h"

namespace plix {

// Module-wide switches, read on every call. Off by default.
extern std::atomic<bool> UseMessagePool;
extern std::atomic<bool> UseStreamPool;

// A new message with the request's hooks, or, with the message pool, the
// first idle pooled message with its hooks set from the request (cleared for
// none). The caller owns the result and gives it back with ReleaseMessage.
TmList* NewMessage(const TListHookSource* request);

// Nothing for a null message. Destroys the message, or Clears it and hands it
// to the message pool; the caller's pointer becomes null.
void ReleaseMessage(TmList*& message);

// Nothing for a null stream. A memory stream is emptied (size 0) unless
// keepContent is set, then goes to the stream pool when UseStreamPool is on;
// every other stream is destroyed as it is (a file is never truncated here).
// The caller's pointer becomes null.
void ReleaseStream(TStream*& stream, bool keepContent);

// A list of owned objects guarded by its own lock (initial capacity 20480).
class TDummyList {
 public:
  TDummyList();
  // Sets Destroying, then destroys every object under the lock, swallowing an
  // exception from any single destruction.
  ~TDummyList();
  TDummyList(const TDummyList&) = delete;
  TDummyList& operator=(const TDummyList&) = delete;

  // Appends under the lock; a failure while appending is swallowed (the
  // object is then destroyed).
  void Add(std::unique_ptr<TObject> object);
  // Takes the first object out under the lock; null when the list is empty.
  std::unique_ptr<TObject> TakeFirst();
  int32_t Count() const;
  bool Destroying() const { return destroying_.load(); }

 private:
  mutable std::recursive_mutex lock_;
  std::vector<std::unique_ptr<TObject>> items_;
  std::atomic<bool> destroying_{false};
};

// Number of objects the pools hold now (0 while a pool was never used); for
// tests and diagnostics.
int32_t MessagePoolCount();
int32_t StreamPoolCount();

// A memory stream with two extra flags, both off on creation.
//  FixedBlock: size changes are ignored, the block is never reallocated, and
//    it is detached instead of released on destruction. A write beyond the
//    block's capacity raises EOutOfMemory and writes nothing.
//  GlobalBlock: growth keeps the current block and takes as capacity the
//    usable size of the heap block that holds it (this takes precedence over
//    FixedBlock for growth); a write beyond that raises EOutOfMemory.
class TgStream : public TMemoryStream {
 public:
  TgStream() = default;
  ~TgStream() override;

  bool FixedBlock() const { return fixed_block_; }
  void SetFixedBlock(bool value) { fixed_block_ = value; }
  bool GlobalBlock() const { return global_block_; }
  void SetGlobalBlock(bool value) { global_block_ = value; }

  // Lays the stream over a block of capacity bytes that it does not own,
  // holding size bytes of content, and sets FixedBlock. A block the stream
  // owned before is released.
  void AttachBlock(void* memory, int64_t size, int64_t capacity);

  void SetSize(int64_t new_size) override;

 protected:
  uint8_t* Realloc(int64_t& new_capacity) override;

 private:
  bool fixed_block_ = false;
  bool global_block_ = false;
};

}  // namespace plix
