// The byte form of one Variant and of a length-prefixed 8-bit text.
//
// All numbers are little-endian; counts and lengths are signed 32-bit.
//
// A value is a 4-byte type tag followed by a body that depends on the tag.
// Some types come back as another one: Empty -> Null, ShortInt -> Smallint,
// Word -> LongWord, Single and Decimal -> Double, BCD -> Currency, typed
// arrays -> arrays of Variant (elements keep their own types), an empty byte
// array -> Null.
//
// Reading trusts nothing in the stream: a length or count that the bytes left
// in the stream cannot hold, a negative length or count where the format has
// no meaning for it, and a stream that ends inside a value all raise EReadError
// "Stream read error" before anything is allocated for them. Arrays nested
// deeper than kMaxValueNesting raise EReadError as well.
#pragma once

#include <string>
#include <string_view>

#include "message/variant.h"
#include "platform/stream.h"

namespace plix {

// Deepest nesting of arrays inside arrays that ReadValue accepts (the
// outermost array is level 1).
inline constexpr int kMaxValueNesting = 64;

// Appends the encoding of value at the stream's position. Raises
// PlixException "Invalid data format to save: $XXXX" for a type with no byte
// form, Exception "Failed to serialize BCD" for a BCD outside the Currency
// range, and PlixException "Error on saving byte array" for any failure while
// writing a byte array. What was written before a failure stays in the stream.
void WriteValue(const Variant& value, TStream& stream);

// Sets value to Null, then reads one encoded value and leaves the position
// just after it. Raises PlixException "Invalid data format to load: $XXXX" for
// an unknown tag, EConvertError "'%s' is not a valid integer value" for an
// Int64 whose text is not a decimal integer, and EReadError as described
// above. On failure value holds Null or the partly filled array.
void ReadValue(TStream& stream, Variant& value);

// Writes the 4-byte length of text and then its bytes.
void WriteText(std::string_view text, TStream& stream);

// Reads a 4-byte length and that many bytes; a length of 0 or less gives an
// empty text and nothing more is read.
void ReadText(TStream& stream, std::string& text);

// The whole content of stream (from position 0, Size() bytes) as a zero-based
// byte array; an empty stream gives Null. The position ends at the end.
void StreamToByteArray(TStream& stream, Variant& value);

}  // namespace plix
