// The short date format of the user's locale, written with the letters the
// protocol's date formats use (d, M, y), e.g. "MM/dd/yy" or "dd.MM.yyyy".
#pragma once

#include <string>

namespace plix {

// Taken from the LC_TIME settings of the environment (LC_ALL, LC_TIME, LANG);
// the C locale gives "MM/dd/yy".
std::string LocaleShortDateFormat();

}  // namespace plix
