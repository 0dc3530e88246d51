/*
 * Encodes one Variant as a 4-byte type tag followed by a body chosen by the tag, and decodes that
 * form back into a Variant. WriteImpl and ReadImpl each switch on the tag: fixed-size scalars go
 * through WriteTagged and ReadScalar, while texts, Int64 values and byte arrays carry a 32-bit
 * length. Arrays of Variant recurse once per element. Every length or count that is read is
 * checked against Remaining before anything is allocated, and nested arrays pass a running
 * reservation down so that their counts together stay within the input.
 */
#include "message/value_encoding.h"

#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

#include "message/plix_exception.h"
#include "platform/exception.h"

namespace plix {

namespace {

// Tags, lengths and scalar bodies are copied to and from the stream as raw native bytes with
// memcpy and ReadBuffer, so the byte order on the wire is whatever the host uses.
static_assert(std::endian::native == std::endian::little, "the wire format is little-endian");

constexpr uint32_t kBcdTag = varFMTBcd;
constexpr uint32_t kByteArrayTag = varArray | varByte;

// Formats a type code as at least four uppercase hex digits for the "$XXXX" error messages; for
// example, tag 0x2011 becomes "2011".
std::string Hex4(uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04X", code);
  return buf;
}

[[noreturn]] void ReadError() { throw EReadError("Stream read error"); }

// Bytes between the position and the end of the stream.
int64_t Remaining(TStream& stream) {
  // A position past the end yields 0 rather than a negative count, so a later comparison "n >
  // Remaining" still rejects every positive n.
  int64_t size = stream.Size();
  int64_t pos = stream.Position();
  return size > pos ? size - pos : 0;
}

// A length field that must be >= 0 and fit in what is left of the stream.
int32_t ReadLength(TStream& stream) {
  // Checking against Remaining first means a forged length such as 0x7FFFFFFF fails here instead
  // of causing a 2 GB allocation.
  int32_t n = stream.ReadInt32();
  if (n < 0 || n > Remaining(stream)) ReadError();
  return n;
}

template <typename T>
T ReadScalar(TStream& stream) {
  T v;
  stream.ReadBuffer(&v, sizeof v);
  return v;
}

// Tag and a scalar body in one write.
template <typename T>
void WriteTagged(TStream& stream, uint32_t tag, T body) {
  uint8_t buf[4 + sizeof(T)];
  std::memcpy(buf, &tag, 4);
  std::memcpy(buf + 4, &body, sizeof(T));
  stream.WriteBuffer(buf, sizeof buf);
}

void WriteLength(TStream& stream, size_t n) {
  // Rejects sizes that a signed 32-bit length field cannot hold.
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) throw EWriteError("Stream write error");
  stream.WriteInt32(static_cast<int32_t>(n));
}

void WriteImpl(const Variant& value, TStream& stream) {
  uint16_t type = value.VarType();
  switch (type) {
    // Empty and Null are a bare tag with no body; reading either one leaves the value as Null.
    case varEmpty: case varNull: stream.WriteInt32(type); return;
    // ShortInt keeps its own tag but gets a 2-byte body, which ReadImpl turns back into a
    // Smallint.
    case varSmallint: case varShortInt: WriteTagged(stream, type, static_cast<int16_t>(value.ToInt64())); return;
    case varInteger: WriteTagged(stream, type, static_cast<int32_t>(value.ToInt64())); return;
    case varByte: WriteTagged(stream, type, static_cast<uint8_t>(value.ToInt64())); return;
    case varWord: case varLongWord: WriteTagged(stream, type, static_cast<uint32_t>(value.ToInt64())); return;
    // Single and Decimal are widened to a double and tagged as varDouble, so they come back as
    // Double.
    case varSingle: case varDouble: case varDecimal: WriteTagged(stream, varDouble, value.ToDouble()); return;
    case varCurrency: WriteTagged(stream, type, value.CurrencyValue()); return;
    case varDate: WriteTagged(stream, type, value.DateValue()); return;
    case varBoolean: WriteTagged(stream, type, static_cast<uint8_t>(value.ToBoolean() ? 1 : 0)); return;
    // BCD is stored as a Currency, a 64-bit integer scaled by 10^4; BcdToCurrency fails for values
    // outside that range.
    case varFMTBcd: {
      int64_t scaled = 0;
      if (!BcdToCurrency(value.BcdValue(), scaled)) throw Exception("Failed to serialize BCD");
      WriteTagged(stream, varCurrency, scaled);
      return;
    }
    case varOleStr: case varStrArg: {
      const std::u16string& w = value.WideValue();
      // The length field counts bytes, that is two per UTF-16 unit, so the unit count is capped at
      // half of INT32_MAX.
      if (w.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) throw EWriteError("Stream write error");
      WriteTagged(stream, type, static_cast<int32_t>(w.size() * 2));
      stream.WriteBuffer(w.data(), static_cast<int64_t>(w.size() * 2));
      return;
    }
    // Int64 is written as decimal text: for example, -42 becomes the tag, the length 3 and the
    // bytes "-42"; 24 bytes of buffer hold any int64.
    case varInt64: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.ToInt64());
      stream.WriteInt32(type);
      WriteText(std::string_view(buf, end - buf), stream);
      return;
    }
    case varString:
      stream.WriteInt32(type);
      WriteText(value.StringValue(), stream);
      return;
    case kByteArrayTag: {
      // The tag is written before the try block, so if reading the bytes fails, the tag is already
      // in the stream. The lower bound is not written, and the array reads back zero-based.
      stream.WriteInt32(type);
      try {
        const std::vector<uint8_t>& bytes = value.Bytes();
        WriteLength(stream, bytes.size());
        stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
      } catch (const std::exception&) {
        throw PlixException("Error on saving byte array");
      }
      return;
    }
    default: break;
  }
  // Any other array code in this range is written as a 12-byte head (tag, low, high), followed by
  // each element with its own tag. The int64 index keeps high == INT32_MAX from overflowing the
  // loop, and high = low - 1 writes no elements.
  if (type > varArray && type < 0x3000) {
    uint8_t head[12];
    int32_t low = value.LowBound(), high = value.HighBound();
    uint32_t tag = type;
    std::memcpy(head, &tag, 4);
    std::memcpy(head + 4, &low, 4);
    std::memcpy(head + 8, &high, 4);
    stream.WriteBuffer(head, sizeof head);
    for (int64_t i = low; i <= high; ++i) WriteImpl(value.Element(static_cast<int32_t>(i)), stream);
    return;
  }
  throw PlixException("Invalid data format to save: $" + Hex4(type));
}

// reserved: bytes that the enclosing arrays still need for their unread
// elements (4 each). An array's count is checked against what is left after
// them, so nested arrays together never hold more elements than the input has
// room for.
void ReadImpl(TStream& stream, Variant& value, int depth, int64_t reserved) {
  // Setting Null first means that every early return or throw below leaves Null unless a later
  // assignment replaces it.
  value = Variant::Null();
  uint32_t tag = static_cast<uint32_t>(stream.ReadInt32());
  // This tag is handled before the switch and is followed by a raw 34-byte record. WriteImpl never
  // produces it because it writes BCD as Currency.
  if (tag == kBcdTag) {
    TBcd bcd;
    static_assert(sizeof(TBcd) == 34);
    stream.ReadBuffer(&bcd, sizeof bcd);
    value = Variant::Bcd(bcd);
    return;
  }
  switch (tag) {
    case varEmpty: case varNull: return;
    case varSmallint: case varShortInt: value = Variant::Smallint(ReadScalar<int16_t>(stream)); return;
    case varInteger: value = Variant(ReadScalar<int32_t>(stream)); return;
    case varByte: value = Variant::Byte(ReadScalar<uint8_t>(stream)); return;
    case varWord: case varLongWord: value = Variant::LongWord(ReadScalar<uint32_t>(stream)); return;
    case varSingle: case varDouble: case varDecimal: value = Variant(ReadScalar<double>(stream)); return;
    case varCurrency: value = Variant::Currency(ReadScalar<int64_t>(stream)); return;
    case varDate: value = Variant::Date(ReadScalar<double>(stream)); return;
    case varBoolean: value = Variant(ReadScalar<uint8_t>(stream) != 0); return;
    case varOleStr: case varStrArg: {
      int32_t n = stream.ReadInt32();
      std::u16string w;
      if (n > 0) {
        // A count of 0 or less gives an empty string without reading. A positive count must fit in
        // what remains of the stream.
        if (n > Remaining(stream)) ReadError();
        w.resize(static_cast<size_t>(n) / 2);
        stream.ReadBuffer(w.data(), static_cast<int64_t>(w.size() * 2));
        // For example, n = 5 reads two UTF-16 units and then consumes the fifth byte, so the
        // position still advances by n.
        if (n & 1) ReadScalar<uint8_t>(stream);  // odd count: the stray byte is dropped
      }
      value = Variant::OleStr(std::move(w));
      return;
    }
    case varInt64: {
      int32_t n = ReadLength(stream);
      std::string text(static_cast<size_t>(n), '\0');
      stream.ReadBuffer(text.data(), n);
      int64_t v = 0;
      // An empty text decodes as 0. Otherwise, the whole text must parse, so "12x" or "" padded
      // with spaces raises EConvertError.
      if (n > 0) {
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || end != text.data() + text.size())
          throw EConvertError("'" + text + "' is not a valid integer value");
      }
      value = Variant(v);
      return;
    }
    case varString: {
      std::string text;
      ReadText(stream, text);
      value = Variant(std::move(text));
      return;
    }
    case kByteArrayTag: {
      int32_t n = ReadLength(stream);
      // A zero-length byte array leaves the value as Null rather than creating an empty array.
      if (n == 0) return;
      std::vector<uint8_t> bytes(static_cast<size_t>(n));
      stream.ReadBuffer(bytes.data(), n);
      value = Variant::ByteArray(std::move(bytes));
      return;
    }
    default: break;
  }
  if (tag > varArray && tag < 0x3000) {
    int32_t low = stream.ReadInt32();
    int32_t high = stream.ReadInt32();
    // Worked in 64 bits so that low = INT32_MIN with high = INT32_MAX cannot overflow. low = 1,
    // high = 0 gives count 0, which is an empty array.
    int64_t count = int64_t{high} - low + 1;
    // Every element takes at least its 4-byte tag.
    if (count < 0 || count > (Remaining(stream) - reserved) / 4) ReadError();
    // The depth is checked only after the bounds pass, so a malformed count reports "Stream read
    // error" even at the nesting limit.
    if (depth >= kMaxValueNesting) throw EReadError("Variant arrays nested too deeply");
    std::vector<Variant> items(static_cast<size_t>(count), Variant::Null());
    try {
      for (int64_t i = 0; i < count; ++i)
        ReadImpl(stream, items[static_cast<size_t>(i)], depth + 1, reserved + 4 * (count - 1 - i));
    } catch (...) {
      // Publishes the elements read so far, with the rest still Null, before rethrowing, so the
      // caller sees the partial array.
      value = Variant::Array(std::move(items), low);
      throw;
    }
    value = Variant::Array(std::move(items), low);
    return;
  }
  throw PlixException("Invalid data format to load: $" + Hex4(tag));
}

}  // namespace

void WriteValue(const Variant& value, TStream& stream) { WriteImpl(value, stream); }

// Starts at depth 0 with nothing reserved, so the top-level array is the first level counted
// against kMaxValueNesting.
void ReadValue(TStream& stream, Variant& value) { ReadImpl(stream, value, 0, 0); }

void WriteText(std::string_view text, TStream& stream) {
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) throw EWriteError("Stream write error");
  uint8_t buf[64];
  int32_t n = static_cast<int32_t>(text.size());
  // Texts of up to 60 bytes go out with their length in one 64-byte buffer; longer texts take two
  // writes.
  if (text.size() <= sizeof buf - 4) {  // short texts go out in one write
    std::memcpy(buf, &n, 4);
    std::memcpy(buf + 4, text.data(), text.size());
    stream.WriteBuffer(buf, 4 + n);
    return;
  }
  stream.WriteInt32(n);
  stream.WriteBuffer(text.data(), n);
}

void ReadText(TStream& stream, std::string& text) {
  text.clear();
  int32_t n = stream.ReadInt32();
  // A negative length is treated like 0: the text stays empty and nothing further is consumed.
  if (n <= 0) return;
  if (n > Remaining(stream)) ReadError();
  text.resize(static_cast<size_t>(n));
  stream.ReadBuffer(text.data(), n);
}

void StreamToByteArray(TStream& stream, Variant& value) {
  value = Variant::Null();
  // The stream is rewound first, so content before the current position is included, and the read
  // leaves the position at the end.
  stream.Rewind();
  int64_t size = stream.Size();
  if (size <= 0) return;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  stream.ReadBuffer(bytes.data(), size);
  value = Variant::ByteArray(std::move(bytes));
}

}  // namespace plix
