// Conversions between UTF-16 (OleStr values) and UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace plix {

// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
// Invalid bytes, overlong forms and encoded surrogates become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace plix
