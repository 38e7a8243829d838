#pragma once

#include <cstddef>

// The largest single allocation since the last reset, so that a test can see that a picture
// which claims to be huge never gets its buffer. Link support/largest_allocation.cpp into the
// test binary: it replaces operator new and, outside sanitizer builds (whose runtime owns
// malloc, so that only operator new is counted there), stands in front of malloc, which the C
// codec libraries call.
namespace moravel::testing {

std::size_t largestAllocation();
void resetLargestAllocation();

}  // namespace moravel::testing
