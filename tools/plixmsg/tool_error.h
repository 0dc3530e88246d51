// The one error class of plixmsg: a one-line text for the user.
#pragma once

#include <stdexcept>
#include <string>

namespace plix::plixmsg {

class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace plix::plixmsg
