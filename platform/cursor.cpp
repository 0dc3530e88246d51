/*
 * Keeps the process's one TScreen as a static created on first use.
 */
#include "platform/cursor.h"

namespace plix {

TScreen& Screen() {
  static TScreen screen;
  return screen;
}

}  // namespace plix
