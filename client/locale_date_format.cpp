/*
 * Reads the date pattern (D_FMT) of the environment's LC_TIME locale and rewrites its strftime
 * conversions into d/M/y letters. When no locale can be created, or nothing survives the rewrite,
 * the result is "MM/dd/yy".
 */
#include "client/locale_date_format.h"

#include <langinfo.h>
#include <locale.h>

namespace plix {

namespace {

// Translates a strftime date pattern into the d/M/y letter form; anything
// that is not a date field is kept as it is.
std::string Translate(const std::string& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c != '%' || i + 1 == pattern.size()) {
      out += c;
      continue;
    }
    char f = pattern[++i];
    if (f == 'E' || f == 'O' || f == '-' || f == '_' || f == '0') {  // modifiers
      // A modifier at the very end stops the loop, so a trailing "%E" adds nothing.
      if (i + 1 == pattern.size()) break;
      f = pattern[++i];
    }
    switch (f) {
      case 'd': out += "dd"; break;
      case 'e': out += "d"; break;
      case 'm': out += "MM"; break;
      case 'y': out += "yy"; break;
      case 'Y': out += "yyyy"; break;
      case 'b': case 'h': out += "MMM"; break;
      case 'B': out += "MMMM"; break;
      case 'a': out += "ddd"; break;
      case 'A': out += "dddd"; break;
      case 'D': out += "MM/dd/yy"; break;
      case 'F': out += "yyyy-MM-dd"; break;
      case '%': out += '%'; break;
      // Other conversions such as %H are dropped while the text around them stays, so "%d.%m.%Y"
      // becomes "dd.MM.yyyy".
      default: break;
    }
  }
  return out;
}

}  // namespace

std::string LocaleShortDateFormat() {
  // The empty name takes LC_TIME from the environment; the C locale is the fallback.
  locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) loc = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return "MM/dd/yy";
  std::string pattern = nl_langinfo_l(D_FMT, loc);
  freelocale(loc);
  std::string format = Translate(pattern);
  return format.empty() ? "MM/dd/yy" : format;
}

}  // namespace plix
