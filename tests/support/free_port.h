#pragma once

#include <cstdint>

namespace moravel::testing {

// A loopback port for a server that a test starts later, by number. It lies below the range the
// kernel hands out for port 0, so no other socket takes it meanwhile, and the test processes
// running at once never share one: each port is held with a lock until its process ends.
std::uint16_t freePort();

}  // namespace moravel::testing
