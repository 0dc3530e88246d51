// Shows a wait cursor for the lifetime of a scope and sets the default cursor
// back at its end.
#pragma once

#include <cstdint>

#include "platform/cursor.h"

namespace plix {

class TWaitCursor {
 public:
  // Sets cursor when it is not 0, or always when always is set.
  explicit TWaitCursor(int16_t cursor, bool always = false) : changed_(always || cursor != 0) {
    if (changed_) Screen().SetCursor(cursor);
  }
  ~TWaitCursor() {
    if (changed_) Screen().SetCursor(crDefault);
  }
  TWaitCursor(const TWaitCursor&) = delete;
  TWaitCursor& operator=(const TWaitCursor&) = delete;

 private:
  bool changed_;
};

}  // namespace plix
