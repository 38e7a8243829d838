#pragma once

#include "platform/uuid.h"

namespace moravel::link {
using UUID = platform::UUID;
}  // namespace moravel::link
