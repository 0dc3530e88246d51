// Version texts of the order program are compared as byte strings, not as
// numbers: "1.10" is older than "1.9", and "2.0" is newer than "10.0".
#pragma once

#include <string_view>

namespace plix {

// Compares a and b byte by byte as unsigned values; the first differing byte
// decides, and when one is a prefix of the other the shorter one is smaller
// (so the empty text is smaller than any other). Letters compare
// case-sensitively. Returns a negative number, 0 or a positive number.
int CompareVersionText(std::string_view a, std::string_view b);

// True when server is strictly greater than local under CompareVersionText.
inline bool IsNewerVersion(std::string_view server, std::string_view local) {
  return CompareVersionText(server, local) > 0;
}

}  // namespace plix
