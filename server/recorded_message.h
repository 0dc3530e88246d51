// What the server received: one record per message (or custom stream) that
// a client sent, kept in arrival order for tests to assert on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message/framing.h"
#include "message/ref_info.h"
#include "message/variant.h"

namespace plix {

class TmList;
class TPlixParams;

// One entry of a received message, in wire order.
struct TRecordedEntry {
  std::string Name;
  int32_t Id = 0;
  TEntryKind Kind = ekData;  // as received (ekStream never arrives: it travels as ekData)
  std::string Text;          // ekString: the text; a received file entry: its file name
  std::string Bytes;         // every other kind: the payload bytes (ekInteger: 4 bytes LE)

  // The value of an ekInteger / ekInline entry; ekBoolean: its first byte, as
  // the wire holds it. Exception "Incompatible data type" otherwise.
  int32_t AsInteger() const;
  // ekBoolean. Exception "Incompatible data type" otherwise.
  bool AsBoolean() const;
  // ekVariant: the decoded value; ekData: a byte array (Null when empty).
  Variant AsVariant() const;
};

struct TRecordedMessage {
  int Connection = 0;             // TPlixServer connection id
  TStreamKind Kind = skMessage;   // skMessage or skCustomStream
  std::string Payload;            // as received, without the packet length; a
                                  // compressed message is kept inflated
  std::vector<TRecordedEntry> Entries;  // messages only

  // Lookups ignore ASCII case, as the protocol does; the first match wins.
  const TRecordedEntry* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // The entry names in wire order.
  std::vector<std::string> Names() const;
  // "TYPE" and "ID" ("" and 0 when absent).
  std::string Type() const { return GetString("TYPE"); }
  int32_t Id() const { return GetInteger("ID"); }
  // Typed readers with defaults for a missing name; Exception "Incompatible
  // data type" for an entry of another kind.
  std::string GetString(std::string_view name, std::string_view def = {}) const;
  int32_t GetInteger(std::string_view name, int32_t def = 0) const;
  bool GetBoolean(std::string_view name, bool def = false) const;
  Variant GetVariant(std::string_view name) const;  // Null when absent
  // The raw payload bytes of an entry ("" when absent).
  std::string GetBytes(std::string_view name) const;
  // Loads the parameter list carried by an entry (empty when absent).
  void LoadParams(std::string_view name, TPlixParams& params) const;
  // The message itself, loaded afresh from Payload.
  std::unique_ptr<TmList> ToList() const;
};

namespace server {
// Builds the record of a message (the loaded list and the raw payload).
TRecordedMessage RecordMessage(int connection, const TmList& message, std::string payload);
}  // namespace server

}  // namespace plix
