// The hooks a message applies to its serialised body, and the interface through
// which a message takes them from the request component it is created with.
#pragma once

#include <functional>
#include <memory>

#include "platform/stream.h"

namespace plix {

// Called with the plain body of a message (position 0). IsCompress tells
// whether the body is (on send: will be) compressed. The handler may transform
// the body in place, or put another stream into aStream (disposing of the one
// it was given by letting the unique_ptr go), and may change IsCrypt.
using TOnListSTream = std::function<void(std::unique_ptr<TMemoryStream>& aStream, bool IsCompress, bool& IsCrypt)>;

// What a message takes from the request component it is created with (the
// request implements it).
class TListHookSource {
 public:
  virtual ~TListHookSource() = default;
  virtual TOnListSTream GetOnSendStream() const = 0;
  virtual TOnListSTream GetOnReceiveStream() const = 0;
};

}  // namespace plix
