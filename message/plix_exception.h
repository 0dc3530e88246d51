// The system's own exception class: refusals of component operations and
// value-format errors. It carries only a message text.
#pragma once

#include "platform/exception.h"

namespace plix {

class PlixException : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace plix
