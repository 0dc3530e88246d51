// The plug-in owner every request holds. While Enabled is set the request works
// in RawClient mode: it opens no connection of its own and sends each message,
// serialised, through Callback into a host module. Nothing in this system
// switches it on; the fields start at zero.
#pragma once

#include <cstdint>

namespace plix {

// The host's entry point: (reply record, context, code, reserved, data, size).
using TPlixDllCallback = void (*)(void* reply, uintptr_t context, int32_t code,
                                  int32_t reserved, const void* data, int32_t size);

class TPlixDllOwner {
 public:
  uintptr_t UserData = 0;              // the host's context, passed back unchanged
  TPlixDllCallback Callback = nullptr; // the host's entry point
  bool Enabled = false;                // RawClient mode is on while true
};

}  // namespace plix
