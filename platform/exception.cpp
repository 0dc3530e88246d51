/*
 * Raises EListError naming the index when it falls outside [0, count).
 */
#include "platform/exception.h"

namespace plix {

void CheckListIndex(long long index, long long count) {
  if (index < 0 || index >= count)
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

}  // namespace plix
