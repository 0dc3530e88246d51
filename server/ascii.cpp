/*
 * Compares and escapes text byte by byte; only 'A'..'Z' are treated as letters, so bytes above
 * 0x7F must match exactly.
 */
#include "server/ascii.h"

namespace plix::server {

namespace {
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
}  // namespace

bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string Printable(std::string_view text, size_t limit) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t n = text.size() < limit ? text.size() : limit;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Backslash is escaped too, so text that already contains an escape-like sequence cannot be
    // confused with one; "a\n" becomes "a\x0A".
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += char(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (n < text.size()) out += "...";
  return out;
}

}  // namespace plix::server
