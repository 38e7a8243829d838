#pragma once

#include "platform/uuid.h"

namespace moravel::wire {
using UUID = platform::UUID;
}  // namespace moravel::wire
