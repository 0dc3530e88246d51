/*
 * Stores a message as a vector of named, typed entries and reads entries back by name or index.
 * Each Add method builds a TRefInfo and passes it to Append, which removes any entry with the same
 * name and gives the new one the next Id. Getters by name call Find, which sets LastIndex, and
 * then the matching getter by index, which checks the entry's kind. Freeing goes through
 * FreeEntry, so every removed or cleared memory stream goes to ReleaseStream.
 */
#include "message/m_list.h"

#include <cstring>
#include <limits>

#include "message/framing.h"
#include "message/pools.h"
#include "message/value_encoding.h"
#include "platform/exception.h"

namespace plix {

// ---- TRefInfo

uint8_t* TRefInfo::AllocData(int32_t size) {
  // An entry holds either a byte payload or a stream, so any stream is dropped before bytes are
  // allocated.
  stream_.reset();
  if (size < 0) size = 0;
  // Sizes that fit in small_ get no heap block; larger sizes get a fresh block whose contents the
  // caller is expected to fill.
  if (size <= static_cast<int32_t>(sizeof(small_))) {
    block_.reset();
  } else {
    block_ = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size));
  }
  Size = size;
  return Data();
}

void TRefInfo::SetData(const void* bytes, int32_t size) {
  uint8_t* p = AllocData(size);
  if (Size > 0) std::memcpy(p, bytes, static_cast<size_t>(Size));
}

void TRefInfo::SetStream(std::unique_ptr<TStream> stream) {
  block_.reset();
  stream_ = std::move(stream);
  // The payload size follows the stream's size when it is attached; a null stream gives 0.
  Size = stream_ ? static_cast<int32_t>(stream_->Size()) : 0;
}

int32_t TRefInfo::InlineValue() const {
  int32_t v;
  std::memcpy(&v, small_, 4);
  return v;
}

void TRefInfo::SetInline(int32_t value) {
  FreePayload();
  std::memcpy(small_, &value, 4);
  // A Size of -1 marks small_ as holding a 4-byte value instead of a payload.
  Size = -1;
}

void TRefInfo::FreePayload() {
  block_.reset();
  stream_.reset();
  Size = 0;
}

// ---- TmList

namespace {

// Only ASCII letters are folded, so "Key" matches "kEY", while bytes outside A to Z must be equal.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

[[noreturn]] void Incompatible() { throw Exception("Incompatible data type"); }

int32_t LoadInt32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

int64_t LoadInt64(const uint8_t* p) {
  // The low word comes first; the bytes 01 00 00 00 00 00 00 00 give 1.
  return static_cast<int64_t>(static_cast<uint32_t>(LoadInt32(p)) | uint64_t(static_cast<uint32_t>(LoadInt32(p + 4))) << 32);
}

void CopyPayload(const TRefInfo& entry, TStream& dest) {
  if (entry.Kind == ekStream) {
    // CopyFrom with 0 appends the whole stream from its start, as GetStream promises.
    if (entry.Stream()) dest.CopyFrom(*entry.Stream(), 0);
  } else if (entry.Size > 0) {
    dest.WriteBuffer(entry.Data(), entry.Size);
  }
}

Variant EntryVariant(const TRefInfo& entry) {
  Variant value;
  // The wrapper neither owns nor frees the entry's bytes and is only read from; a Size of -1 gives
  // an empty stream.
  TPlixBufferStream bytes(const_cast<uint8_t*>(entry.Data()), false, false, entry.Size > 0 ? entry.Size : 0);
  if (entry.Kind == ekData) {
    StreamToByteArray(bytes, value);
  } else {
    ReadValue(bytes, value);
  }
  return value;
}

int64_t EntryInt64(const TRefInfo& entry) {
  if (entry.Size == 8) return LoadInt64(entry.Data());
  // A 4-byte entry is widened with its sign, so FF FF FF FF reads as -1.
  if (entry.Size == 4) return LoadInt32(entry.Data());
  Incompatible();
}

}  // namespace

TmList::TmList(const TListHookSource* request) {
  entries_.reserve(kInitialListCapacity);
  if (request) BindHooks(request);
}

TmList::~TmList() {
  for (TRefInfo& entry : entries_) FreeEntry(entry);
}

void TmList::FreeEntry(TRefInfo& entry) {
  if (entry.Kind == ekStream && entry.Stream()) {
    TStream* stream = entry.TakeStream().release();
    // Memory streams are handed to ReleaseStream instead of being deleted; any other stream is
    // deleted here.
    if (dynamic_cast<TMemoryStream*>(stream)) {
      ReleaseStream(stream, false);
    } else {
      delete stream;
    }
  }
  entry.FreePayload();
}

void TmList::ResetCapacity() {
  // reserve cannot shrink a vector, so a grown list is swapped with a fresh one reserved for 32
  // entries.
  if (entries_.capacity() > static_cast<size_t>(kInitialListCapacity)) {
    std::vector<TRefInfo> fresh;
    fresh.reserve(kInitialListCapacity);
    entries_.swap(fresh);
  } else {
    entries_.reserve(kInitialListCapacity);
  }
}

void TmList::ClearEntries() {
  for (TRefInfo& entry : entries_) FreeEntry(entry);
  entries_.clear();
  ResetCapacity();
}

void TmList::Clear() {
  ClearEntries();
  NextId = 0;
}

void TmList::SetCapacity(int32_t capacity) {
  if (capacity < Count()) throw EListError("List capacity out of bounds (" + std::to_string(capacity) + ")");
  if (static_cast<size_t>(capacity) > entries_.capacity()) {
    entries_.reserve(static_cast<size_t>(capacity));
  } else if (static_cast<size_t>(capacity) < entries_.capacity()) {
    // Shrinking needs a new vector reserved to the requested size, into which the entries are
    // moved in order.
    std::vector<TRefInfo> fresh;
    fresh.reserve(static_cast<size_t>(capacity));
    for (TRefInfo& entry : entries_) fresh.push_back(std::move(entry));
    entries_.swap(fresh);
  }
}

void TmList::MoveEntriesTo(TmList& target) {
  // Without this check, target.Clear() would destroy the very entries that were about to be moved.
  if (&target == this) return;
  target.Clear();
  target.entries_.reserve(entries_.size());
  for (TRefInfo& entry : entries_) target.entries_.push_back(std::move(entry));
  entries_.clear();
  ResetCapacity();
}

void TmList::BindHooks(const TListHookSource* request) {
  OnSendStream = request ? request->GetOnSendStream() : nullptr;
  OnReceiveStream = request ? request->GetOnReceiveStream() : nullptr;
}

const TRefInfo& TmList::Items(int32_t index) const {
  CheckListIndex(index, Count());
  return entries_[static_cast<size_t>(index)];
}

// ---- adding

void TmList::Append(std::string_view name, TRefInfo&& entry) {
  // Removing first keeps names unique; with [a(0), b(1)] and NextId 2, AddInteger("A", ...) leaves
  // [b(1), A(2)].
  Remove(name);
  entry.Name.assign(name);
  entry.Id = NextId++;
  entries_.push_back(std::move(entry));
}

void TmList::AddBoolean(std::string_view name, bool value) {
  TRefInfo entry;
  entry.Kind = ekBoolean;
  entry.AllocData(1)[0] = value ? 1 : 0;
  Append(name, std::move(entry));
}

void TmList::AddInteger(std::string_view name, int32_t value) {
  TRefInfo entry;
  entry.Kind = ekInteger;
  entry.SetData(&value, 4);
  Append(name, std::move(entry));
}

void TmList::AddString(std::string_view name, std::string_view value) {
  // Size is 32-bit, so longer text is refused before any entry is built.
  if (value.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) throw Exception("String too long");
  TRefInfo entry;
  entry.Kind = ekString;
  entry.Text.assign(value);
  // A string entry keeps its content in Text; Size only records the length and no data block is
  // allocated.
  entry.Size = static_cast<int32_t>(value.size());
  Append(name, std::move(entry));
}

void TmList::AddInt64(std::string_view name, int64_t value) {
  TRefInfo entry;
  entry.Kind = ekInt64;
  entry.SetData(&value, 8);
  Append(name, std::move(entry));
}

void TmList::AddData(std::string_view name, const void* bytes, int32_t size) {
  TRefInfo entry;
  entry.Kind = ekData;
  entry.SetData(bytes, size);
  Append(name, std::move(entry));
}

void TmList::AddStream(std::string_view name, TStream* stream, bool copyData) {
  if (!stream) return;
  if (!copyData) {
    // Wrapping the pointer first means a stream refused as too large is still freed.
    AddStream(name, std::unique_ptr<TStream>(stream));
    return;
  }
  const int64_t size = stream->Size();
  // Checked before allocating, so an oversized stream raises with the entries unchanged.
  if (size > std::numeric_limits<int32_t>::max()) throw Exception("Stream too large for a message entry");
  TRefInfo entry;
  entry.Kind = ekData;
  uint8_t* data = entry.AllocData(static_cast<int32_t>(size));
  // The copy always starts at position 0, whatever the caller's position was.
  stream->Rewind();
  stream->ReadBuffer(data, entry.Size);
  Append(name, std::move(entry));
}

void TmList::AddStream(std::string_view name, std::unique_ptr<TStream> stream) {
  if (!stream) return;
  if (stream->Size() > std::numeric_limits<int32_t>::max()) throw Exception("Stream too large for a message entry");
  TRefInfo entry;
  entry.Kind = ekStream;
  entry.SetStream(std::move(stream));
  Append(name, std::move(entry));
}

void TmList::AddVariant(std::string_view name, const Variant& value) {
  TMemoryStream encoded;
  // Encoding goes into a temporary stream first, so a failure leaves the list untouched.
  WriteValue(value, encoded);
  TRefInfo entry;
  entry.Kind = ekVariant;
  entry.SetData(encoded.Memory(), static_cast<int32_t>(encoded.Size()));
  Append(name, std::move(entry));
}

// No Remove and no new Id, so this can create duplicate names, and Find then returns the first of
// them.
void TmList::AddEntry(TRefInfo entry) { entries_.push_back(std::move(entry)); }

// ---- finding and removing

bool TmList::Find(std::string_view name) {
  // LastIndex is reset first, so a failed Find leaves -1 and never a stale index from an earlier
  // search.
  LastIndex = -1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (SameName(entries_[i].Name, name)) {
      LastIndex = static_cast<int32_t>(i);
      return true;
    }
  }
  return false;
}

void TmList::Remove(std::string_view name) {
  if (Find(name)) Delete(LastIndex);
}

void TmList::Delete(int32_t index) {
  CheckListIndex(index, Count());
  auto it = entries_.begin() + index;
  // The payload is freed before the erase so that the entry's stream still reaches ReleaseStream.
  FreeEntry(*it);
  entries_.erase(it);
}

// ---- readers

void TmList::CheckKind(int32_t index, TEntryKind kind) const {
  if (Items(index).Kind != kind) Incompatible();
}

void TmList::CheckKindIn(const TRefInfo& entry, std::initializer_list<TEntryKind> kinds) {
  for (TEntryKind kind : kinds)
    if (entry.Kind == kind) return;
  Incompatible();
}

const TRefInfo& TmList::EntryOfKind(int32_t index, TEntryKind kind) const {
  const TRefInfo& entry = Items(index);
  if (entry.Kind != kind) Incompatible();
  return entry;
}

bool TmList::BooleanAt(int32_t index) const {
  const TRefInfo& entry = EntryOfKind(index, ekBoolean);
  // The size checks protect entries whose size does not fit their kind, such as ones added through
  // AddEntry.
  if (entry.Size < 1) Incompatible();
  return entry.Data()[0] != 0;
}

int32_t TmList::IntegerAt(int32_t index) const {
  const TRefInfo& entry = EntryOfKind(index, ekInteger);
  if (entry.Size < 4) Incompatible();
  return LoadInt32(entry.Data());
}

int64_t TmList::Int64At(int32_t index) const { return EntryInt64(EntryOfKind(index, ekInt64)); }

const std::string& TmList::StringAt(int32_t index) const { return EntryOfKind(index, ekString).Text; }

void TmList::StreamAt(int32_t index, TStream& dest) const {
  const TRefInfo& entry = Items(index);
  CheckKindIn(entry, {ekData, ekStream});
  CopyPayload(entry, dest);
}

Variant TmList::VariantAt(int32_t index) const {
  const TRefInfo& entry = Items(index);
  CheckKindIn(entry, {ekData, ekVariant});
  return EntryVariant(entry);
}

// Relies on Find having just set LastIndex; the index getter raises for an entry of another kind
// instead of returning def.
bool TmList::GetBoolean(std::string_view name, bool def) { return Find(name) ? BooleanAt(LastIndex) : def; }

int32_t TmList::GetInteger(std::string_view name, int32_t def) { return Find(name) ? IntegerAt(LastIndex) : def; }

int64_t TmList::GetInt64(std::string_view name, int64_t def) { return Find(name) ? Int64At(LastIndex) : def; }

std::string TmList::GetString(std::string_view name, std::string_view def) {
  // Returns a copy, so the result stays valid after the entry is replaced or deleted.
  return Find(name) ? StringAt(LastIndex) : std::string(def);
}

Variant TmList::GetVariant(std::string_view name, const Variant& def) { return Find(name) ? VariantAt(LastIndex) : def; }

void TmList::GetStream(std::string_view name, TStream& dest) {
  if (Find(name)) StreamAt(LastIndex, dest);
}

}  // namespace plix
