#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace moravel::runtime {

using PoolExecutor = boost::asio::thread_pool::executor_type;
// A serial queue: handlers on one strand never overlap, whichever pool thread runs them.
using Strand = boost::asio::strand<PoolExecutor>;

// The shared I/O threads: sockets, timers and the services' strands. Nothing here blocks.
class IoPool {
public:
    // 0 picks a small default.
    explicit IoPool(std::size_t threads = 0);
    ~IoPool();
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    PoolExecutor executor() { return pool_.get_executor(); }
    Strand makeStrand() { return boost::asio::make_strand(pool_.get_executor()); }

    // Abandons queued work and waits for the threads.
    void stop();
    // Waits until the pool runs out of work.
    void join();

private:
    boost::asio::thread_pool pool_;
};

// Threads for blocking work (model decode, array evaluation, hashing large files, big
// disk I/O), awaited from coroutines through runBlocking.
class ComputePool {
public:
    // 0 uses one thread per processor.
    explicit ComputePool(std::size_t threads = 0);
    ~ComputePool();
    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;

    PoolExecutor executor() { return pool_.get_executor(); }
    void stop();
    void join();

private:
    boost::asio::thread_pool pool_;
};

namespace detail {

// The pool strand behind a type-erased executor, if that is what it holds. Handing work back
// through the concrete strand keeps the erased executor's shared count, whose fences the
// thread sanitizer cannot follow, on the strand's own threads.
inline std::optional<Strand> concreteStrand(const boost::asio::any_io_executor& executor) {
    if (auto* strand = executor.target<Strand>()) return *strand;
    return std::nullopt;
}

// Posts `work` from a thread that is not the target's own (a timer thread, the compute pool, an
// awaiter handing a job to the compute pool).
// The scheduler wakes a thread before the posting call returns, so without the hold the woken
// work could finish, and its pool be destroyed, while the poster is still inside that pool.
template <typename Executor, typename Work>
void postFromOutside(const Executor& target, Work&& work) {
    auto posting = std::make_shared<std::mutex>();
    std::lock_guard hold(*posting);
    boost::asio::post(target, [posting, work = std::forward<Work>(work)]() mutable {
        { std::lock_guard posted(*posting); }
        std::move(work)();
    });
}

}  // namespace detail
}  // namespace moravel::runtime
