/*
 * Sizes the two worker pools and shuts them down; a nonzero thread count is used as given, and
 * zero derives one from the hardware.
 */
#include "runtime/thread_pools.h"

#include <algorithm>
#include <thread>

namespace moravel::runtime {
namespace {

std::size_t ioThreads(std::size_t requested) {
    if (requested) return requested;
    // Half the hardware threads, held between 2 and 4: 6 gives 3, 16 gives 4, and an unknown
    // count, reported as 0, gives 2.
    return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
}

std::size_t computeThreads(std::size_t requested) {
    if (requested) return requested;
    return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

}  // namespace

IoPool::IoPool(std::size_t threads) : pool_(ioThreads(threads)) {}
IoPool::~IoPool() {
    pool_.stop();
    pool_.join();
}
void IoPool::stop() {
    pool_.stop();
    pool_.join();
}
void IoPool::join() { pool_.join(); }

ComputePool::ComputePool(std::size_t threads) : pool_(computeThreads(threads)) {}
ComputePool::~ComputePool() {
    pool_.stop();
    pool_.join();
}
void ComputePool::stop() {
    pool_.stop();
    pool_.join();
}
void ComputePool::join() { pool_.join(); }

}  // namespace moravel::runtime
