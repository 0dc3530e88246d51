// The root of the classes that are handed around as "an object": work targets,
// streams, components. Only the virtual destructor matters: whoever owns a
// TObject* may free it without knowing its class.
#pragma once

namespace plix {

class TObject {
 public:
  virtual ~TObject() = default;
};

}  // namespace plix
