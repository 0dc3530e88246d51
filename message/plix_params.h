// TPlixParams: a list of named parameters (TPlixParam), each a Variant with
// three attributes carried unchanged, that travels inside a message as one
// data entry.
//
// Byte form (little-endian):
//   [4  -1 marker, extended form only]
//   4  parameter count N
//   N times: TypeCode (1), name (4-byte length + bytes), SizeValue (4),
//            ModeCode (1), [ExtraCode (1), extended form only], the value as
//            WriteValue writes it (tag and body).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message/m_list.h"
#include "message/variant.h"
#include "platform/stream.h"

namespace plix {

class TPlixParams;

struct TPlixParam {
  std::string Name;
  Variant Value = Variant::Null();
  uint8_t TypeCode = 0;
  int32_t SizeValue = 0;
  uint8_t ModeCode = 0;
  uint8_t ExtraCode = 0;  // on the wire only in the extended form

  // The list the parameter belongs to.
  TPlixParams* Owner() const { return owner_; }

 private:
  friend class TPlixParams;
  TPlixParams* owner_ = nullptr;
};

class TPlixParams {
 public:
  TPlixParams() = default;
  TPlixParams(const TPlixParams&) = delete;
  TPlixParams& operator=(const TPlixParams&) = delete;

  // The list uses the extended form (leading marker and ExtraCode).
  bool Extended = false;

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  // EListError outside the list.
  TPlixParam& Items(int32_t index);
  const TPlixParam& Items(int32_t index) const;
  // Frees every parameter; Extended false.
  void Clear();

  // The first parameter whose name equals name without regard to letter case
  // (Unicode case rules for UTF-8 names, ASCII rules for other bytes), or null.
  TPlixParam* FindParam(std::string_view name);
  const TPlixParam* FindParam(std::string_view name) const;
  // The found parameter's value, else def.
  Variant ParamValue(std::string_view name, const Variant& def) const;

  // Sets the value of the parameter with that name, appending a new one
  // (attributes 0) when there is none; returns it.
  TPlixParam& Add(std::string_view name, const Variant& value);

  // Writes the byte form at the stream's position.
  void SaveToStream(TStream& stream) const;
  // Clears, then reads the byte form from the stream's position. A negative
  // first word marks the extended form (a negative count after it reads as
  // an empty list). Failures raise: EReadError "Stream
  // read error" for a stream that ends inside a parameter (or announces a name
  // longer than what remains), and the value errors of ReadValue. A failed
  // load keeps the parameters read so far, the failing one included with its
  // value Null. Nothing is allocated from an unchecked count.
  void LoadFromStream(TStream& stream);

  // Saves the list into a new memory stream added to message under name as an
  // ekStream entry (owned by the message).
  void SaveToList(std::string_view name, TmList& message) const;
  // Clears, then loads from the message's ekData / ekStream entry name when it
  // holds at least one byte. A missing entry leaves the list empty; an entry
  // of another kind raises "Incompatible data type".
  void LoadFromList(std::string_view name, TmList& message);

 private:
  TPlixParam& Append();
  std::vector<std::unique_ptr<TPlixParam>> items_;
};

}  // namespace plix
