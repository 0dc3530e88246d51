/*
 * Orders version texts by unsigned byte comparison, length breaking ties, for IsNewerVersion's
 * update decision.
 */
#include "app/version_compare.h"

#include <algorithm>

namespace plix {

int CompareVersionText(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace plix
