#include "app/version_compare.h"

#include <gtest/gtest.h>

#include <string>

namespace plix {
namespace {

TEST(VersionCompare, ComparesAsUnsignedBytes) {
  struct TCase {
    std::string a, b;
    int sign;
  };
  const TCase cases[] = {
      {"1.10", "1.9", -1},       // text, not numbers
      {"2.0", "10.0", 1},
      {"1.0", "1.0.1", -1},      // a prefix is smaller
      {"", "0", -1},             // the empty text is smallest
      {"\xB0", "a", 1},          // bytes above 127 are large, not negative
      {"A", "a", -1},            // case-sensitive
      {std::string("1\0", 2), "1", 1},
      {"2.0", "2.0", 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    const int r = CompareVersionText(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    EXPECT_EQ(IsNewerVersion(c.a, c.b), c.sign > 0);
  }
}

}  // namespace
}  // namespace plix
