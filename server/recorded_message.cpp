/*
 * Gives typed, read-only access to a recorded message. RecordMessage builds the record from a
 * loaded TmList and its payload. Strings are kept in Text, and every other value as raw bytes.
 * Inline values are re-encoded to 4 little-endian bytes, the layout AsInteger reads back. Lookups
 * scan the entries for the first name equal under ASCII case. Asking for the wrong kind raises
 * "Incompatible data type".
 */
#include "server/recorded_message.h"

#include <cstring>

#include "message/m_list.h"
#include "message/plix_params.h"
#include "message/value_encoding.h"
#include "platform/exception.h"
#include "server/ascii.h"

namespace plix {

namespace {

[[noreturn]] void Incompatible() { throw Exception("Incompatible data type"); }

// Fewer than 4 bytes fails, and extra bytes are ignored. Example: bytes 01 02 00 00 give 1 + 2*256
// = 513.
int32_t LoadLe32(const std::string& bytes) {
  if (bytes.size() < 4) Incompatible();
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

void Fill(TMemoryStream& stream, const std::string& bytes) {
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Rewind sets the read position back to the first byte written.
  stream.Rewind();
}

}  // namespace

int32_t TRecordedEntry::AsInteger() const {
  // A Boolean entry reads as 1 or 0 from its first byte.
  if (Kind == ekBoolean) return AsBoolean() ? 1 : 0;
  if (Kind != ekInteger && Kind != ekInline) Incompatible();
  return LoadLe32(Bytes);
}

bool TRecordedEntry::AsBoolean() const {
  if (Kind != ekBoolean || Bytes.empty()) Incompatible();
  return Bytes[0] != 0;
}

Variant TRecordedEntry::AsVariant() const {
  if (Kind == ekData) {
    // Empty data gives Null rather than an empty byte array.
    if (Bytes.empty()) return Variant::Null();
    return Variant::ByteArray(std::vector<uint8_t>(Bytes.begin(), Bytes.end()));
  }
  if (Kind != ekVariant) Incompatible();
  TMemoryStream stream;
  Fill(stream, Bytes);
  Variant value;
  ReadValue(stream, value);
  return value;
}

const TRecordedEntry* TRecordedMessage::Find(std::string_view name) const {
  for (const auto& entry : Entries)
    if (server::SameTextAscii(entry.Name, name)) return &entry;
  return nullptr;
}

std::vector<std::string> TRecordedMessage::Names() const {
  std::vector<std::string> names;
  names.reserve(Entries.size());
  for (const auto& entry : Entries) names.push_back(entry.Name);
  return names;
}

std::string TRecordedMessage::GetString(std::string_view name, std::string_view def) const {
  const TRecordedEntry* entry = Find(name);
  if (entry == nullptr) return std::string(def);
  if (entry->Kind != ekString) Incompatible();
  return entry->Text;
}

int32_t TRecordedMessage::GetInteger(std::string_view name, int32_t def) const {
  const TRecordedEntry* entry = Find(name);
  if (entry == nullptr) return def;
  // Only ekInteger is accepted here, so an ekInline or ekBoolean entry raises, although AsInteger
  // would read it.
  if (entry->Kind != ekInteger) Incompatible();
  return entry->AsInteger();
}

bool TRecordedMessage::GetBoolean(std::string_view name, bool def) const {
  const TRecordedEntry* entry = Find(name);
  return entry == nullptr ? def : entry->AsBoolean();
}

Variant TRecordedMessage::GetVariant(std::string_view name) const {
  const TRecordedEntry* entry = Find(name);
  return entry == nullptr ? Variant::Null() : entry->AsVariant();
}

std::string TRecordedMessage::GetBytes(std::string_view name) const {
  const TRecordedEntry* entry = Find(name);
  if (entry == nullptr) return {};
  // String entries give their text, and every other kind gives its raw bytes.
  return entry->Kind == ekString ? entry->Text : entry->Bytes;
}

void TRecordedMessage::LoadParams(std::string_view name, TPlixParams& params) const {
  // The list is cleared first, so an absent entry leaves params empty. An empty entry of any kind
  // does too, because the empty test comes before the kind test.
  params.Clear();
  const TRecordedEntry* entry = Find(name);
  if (entry == nullptr || entry->Bytes.empty()) return;
  if (entry->Kind != ekData) Incompatible();
  TMemoryStream stream;
  Fill(stream, entry->Bytes);
  params.LoadFromStream(stream);
}

std::unique_ptr<TmList> TRecordedMessage::ToList() const {
  auto list = std::make_unique<TmList>();
  TMemoryStream stream;
  // The list is parsed afresh from Payload on each call, independently of Entries.
  Fill(stream, Payload);
  list->LoadFromStream(stream);
  return list;
}

namespace server {

TRecordedMessage RecordMessage(int connection, const TmList& message, std::string payload) {
  TRecordedMessage record;
  record.Connection = connection;
  record.Kind = skMessage;
  record.Payload = std::move(payload);
  record.Entries.reserve(static_cast<size_t>(message.Count()));
  for (int32_t i = 0; i < message.Count(); ++i) {
    const TRefInfo& info = message.Items(i);
    TRecordedEntry entry;
    entry.Name = info.Name;
    entry.Id = info.Id;
    entry.Kind = info.Kind;
    if (info.Kind == ekString) {
      entry.Text = info.Text;
    } else if (info.Kind == ekInline) {
      // Inline values are stored little-endian. Example: 513 becomes 01 02 00 00.
      uint32_t v = static_cast<uint32_t>(info.InlineValue());
      char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
      entry.Bytes.assign(b, 4);
    } else if (info.Size > 0) {
      entry.Bytes.assign(reinterpret_cast<const char*>(info.Data()), static_cast<size_t>(info.Size));
      if (info.Kind == ekData) entry.Text = info.Text;  // a received file entry keeps its file name
    }
    record.Entries.push_back(std::move(entry));
  }
  return record;
}

}  // namespace server

}  // namespace plix
