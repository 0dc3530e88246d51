// TmList: the message of the protocol, an ordered list of named, typed entries
// (TRefInfo), and its stream form.
//
// Names are matched without regard to ASCII letter case; every Add... replaces
// an entry of the same name (the new entry goes to the end with Id = NextId).
// The message owns its entries and their payloads. A message has no lock: one
// thread uses it at a time.
//
// Stream form (little-endian):
//   0  4  kind word 0 (skMessage)
//   4  4  MessageSignature 0x00FF9ED6
//   8  1  compressed flag (body is a zlib stream)
//   9  1  encrypted flag (IsCrypt as left by the send hook)
//   10 14 reserved, zero
//   24 4  body length B
//   28 B  body: 24 reserved bytes, entry count N, then N entries:
//         Id (4), Name (4-byte length + bytes), kind byte (ekStream is written
//         as ekData), payload: ekString -> length-prefixed Text; ekInline ->
//         the 4-byte value; every other kind -> 4-byte Size and Size bytes.
//   A received ekFile entry carries a length-prefixed file name; its content is
//   every byte that follows the message in the source stream. A received kind
//   6 (ekStream) is read as the ekData entry it stands for.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message/list_hooks.h"
#include "message/ref_info.h"
#include "message/variant.h"
#include "platform/object.h"
#include "platform/stream.h"

namespace plix {

inline constexpr uint32_t MessageSignature = 0x00FF9ED6;
// Capacity of the entry list after creation and Clear.
inline constexpr int32_t kInitialListCapacity = 32;
// Default body size above which a message with Compress on is compressed.
inline constexpr int32_t kDefaultMinCompressSize = 20480;

class TmList : public TObject {
 public:
  // With a request, OnSendStream and OnReceiveStream are copied from it.
  explicit TmList(const TListHookSource* request = nullptr);
  ~TmList() override;
  TmList(const TmList&) = delete;
  TmList& operator=(const TmList&) = delete;

  // Index found by the last Find; -1 after a failed one.
  int32_t LastIndex = -1;
  // Id of the next entry added; 0 after creation and Clear.
  int32_t NextId = 0;
  // Compress the body on send when MinCompressSize is 0 or below the body size.
  bool Compress = false;
  int32_t MinCompressSize = kDefaultMinCompressSize;
  // Hook on the plain body before sending (see TOnListSTream).
  TOnListSTream OnSendStream;
  // Hook on a received body whose header says it is encrypted.
  TOnListSTream OnReceiveStream;

  // ---- bulk operations

  // Deletes every entry, sets the capacity back to 32 and NextId to 0.
  void Clear();
  // Clear without touching NextId.
  void ClearEntries();
  // Raises EListError when capacity is below Count().
  void SetCapacity(int32_t capacity);
  int32_t Capacity() const { return static_cast<int32_t>(entries_.capacity()); }
  int32_t Count() const { return static_cast<int32_t>(entries_.size()); }
  // target.Clear(), then moves every entry, in order and with its Id, to the
  // end of target; this message ends empty with NextId unchanged.
  void MoveEntriesTo(TmList& target);
  // Copies OnSendStream and OnReceiveStream from the request (clears them for
  // none).
  void BindHooks(const TListHookSource* request);

  // The entry at index; EListError outside the list.
  const TRefInfo& Items(int32_t index) const;

  // ---- adding (each replaces an entry of the same name)

  void AddBoolean(std::string_view name, bool value);
  void AddInteger(std::string_view name, int32_t value);
  void AddString(std::string_view name, std::string_view value);
  // An 8-byte ekInt64 entry (read back in full by GetInt64).
  void AddInt64(std::string_view name, int64_t value);
  // An ekData entry holding a copy of size bytes.
  void AddData(std::string_view name, const void* bytes, int32_t size);
  // A null stream adds nothing and deletes nothing. copyData true: an ekData
  // entry with a copy of the whole stream, read from position 0 (its position
  // ends at its end; the caller keeps the stream). copyData false: an ekStream
  // entry that takes ownership of the stream (the caller must not free it).
  // A stream of more than 2^31 - 1 bytes raises and leaves the entries
  // unchanged (a stream whose ownership was passed is freed).
  void AddStream(std::string_view name, TStream* stream, bool copyData);
  // The ownership-explicit form of AddStream(name, stream, false).
  void AddStream(std::string_view name, std::unique_ptr<TStream> stream);
  // An ekVariant entry with the encoded value; if encoding fails the message is
  // unchanged and the error propagates.
  void AddVariant(std::string_view name, const Variant& value);
  // Appends the entry unchanged, without the name check.
  void AddEntry(TRefInfo entry);

  // ---- finding and removing

  // Sets LastIndex to the first entry whose name matches (ASCII letters
  // without regard to case), or -1.
  bool Find(std::string_view name);
  void Remove(std::string_view name);
  // Removes the entry and frees its payload; an ekStream entry's memory stream
  // goes to ReleaseStream.
  void Delete(int32_t index);

  // ---- reading by name: a missing name gives the default; an entry of
  // another kind raises Exception "Incompatible data type".

  bool GetBoolean(std::string_view name, bool def);
  int32_t GetInteger(std::string_view name, int32_t def);
  // ekInt64: an 8-byte entry gives its full value, a 4-byte entry its signed
  // 32-bit value widened; any other size is "Incompatible data type".
  int64_t GetInt64(std::string_view name, int64_t def);
  std::string GetString(std::string_view name, std::string_view def);
  // ekData: the bytes as a byte array (none gives Null); ekVariant: the decoded
  // value.
  Variant GetVariant(std::string_view name, const Variant& def);
  // Appends the payload of an ekData or ekStream entry (a stream from its
  // beginning) at dest's position; a missing name appends nothing.
  void GetStream(std::string_view name, TStream& dest);

  // ---- reading by index (EListError outside the list; kinds as above)

  bool BooleanAt(int32_t index) const;
  int32_t IntegerAt(int32_t index) const;
  int64_t Int64At(int32_t index) const;
  const std::string& StringAt(int32_t index) const;
  void StreamAt(int32_t index, TStream& dest) const;
  Variant VariantAt(int32_t index) const;

  // Raise Exception "Incompatible data type" when the entry is not of kind /
  // of one of kinds (CheckKind also checks the index).
  void CheckKind(int32_t index, TEntryKind kind) const;
  static void CheckKindIn(const TRefInfo& entry, std::initializer_list<TEntryKind> kinds);

  // ---- stream form

  // Writes the stream form at the stream's position and leaves the position at
  // the end of the stream. The body goes through OnSendStream, then is
  // compressed (zlFastest) when Compress and MinCompressSize say so.
  void SaveToStream(TStream& stream);

  // Clears the message, then reads one stream form from the stream's position.
  // Returns false, leaving the message empty, when the stream is not a
  // well-formed message: a kind word other than 0, a wrong signature, a body
  // length that is negative or beyond the bytes present, a body (after
  // inflating and the receive hook) that ends inside its header or inside an
  // entry, a negative entry count or payload size, or a count or size larger
  // than what remains. Nothing is allocated from an unchecked count or size.
  // Errors of inflating (EZCompressionError) and of OnReceiveStream propagate
  // and also leave the message empty. On success the position is after the
  // message, or at the end of the stream when a file entry took the rest.
  bool LoadFromStream(TStream& stream);

 private:
  void Append(std::string_view name, TRefInfo&& entry);
  const TRefInfo& EntryOfKind(int32_t index, TEntryKind kind) const;
  void FreeEntry(TRefInfo& entry);
  void ResetCapacity();
  bool ParseBody(const uint8_t* body, int64_t length, int32_t& fileEntry);
  bool LoadForm(TStream& stream);

  std::vector<TRefInfo> entries_;
};

}  // namespace plix
