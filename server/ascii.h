// ASCII helpers shared by the server's name lookups and its log.
#pragma once

#include <string>
#include <string_view>

namespace plix::server {

// True when a and b are equal ignoring ASCII letter case (the protocol's rule
// for entry names; the server applies it to business objects and aliases).
bool SameTextAscii(std::string_view a, std::string_view b);

// `text` with bytes outside printable ASCII shown as \xHH, cut to at most
// `limit` bytes of input: safe to print whatever a peer sent.
std::string Printable(std::string_view text, size_t limit = 64);

// At most `limit` bytes of a peer's text, for echoing it back in an error.
inline std::string Clip(std::string_view text, size_t limit = 256) {
  return std::string(text.substr(0, limit));
}

}  // namespace plix::server
