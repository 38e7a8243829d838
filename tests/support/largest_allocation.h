#pragma once

#include <cstddef>

// The largest single allocation since the last reset, so that a test can see that a picture
// which claims to be huge never gets its buffer. Link support/largest_allocation.cpp into the
// test binary: it replaces operator new and, outside sanitizer builds, stands in front of
// malloc, which the C codec libraries call.
namespace moravel::testing {

std::size_t largestAllocation();
void resetLargestAllocation();
// False under a sanitizer, which owns malloc: only operator new is counted then.
bool countsMalloc();

}  // namespace moravel::testing
