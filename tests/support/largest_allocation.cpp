#include "support/largest_allocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "support/sanitized.h"

namespace {

std::atomic<std::size_t> largest{0};

void note(std::size_t size) {
    std::size_t seen = largest.load(std::memory_order_relaxed);
    while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}

}  // namespace

#if !MORAVEL_SANITIZED
// glibc's own allocator underneath, so that its free and realloc stay valid for these blocks.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* malloc(std::size_t size) {
    note(size);
    return __libc_malloc(size);
}
#endif

void* operator new(std::size_t size) {
    note(size);
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
// The library's temporary buffers come from the nothrow forms and go back through the plain
// deletes below: both sides must be ours, or a sanitizer sees new paired with free.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    note(size);
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return operator new(size, std::nothrow);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace moravel::testing {

std::size_t largestAllocation() {
    return largest.load();
}

void resetLargestAllocation() {
    largest = 0;
}

}  // namespace moravel::testing
