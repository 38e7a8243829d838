#pragma once

#include <cstdint>

#include "platform/uuid.h"

namespace moravel::assistant::testing {

// A fixed id whose bytes are all `fill`, so expected texts stay readable.
inline platform::UUID testID(std::uint8_t fill) {
  platform::UUID::Bytes bytes;
  bytes.fill(fill);
  return platform::UUID(bytes);
}

}  // namespace moravel::assistant::testing
