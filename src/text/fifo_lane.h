#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <mutex>

#include "platform/uuid.h"

namespace moravel::text {

// The gate of one chat model: its owners follow each other strictly in the order in which
// they asked. A waiter whose task is cancelled leaves the queue without disturbing it.
class FIFOLane : public std::enable_shared_from_this<FIFOLane> {
public:
    static std::shared_ptr<FIFOLane> make() { return std::shared_ptr<FIFOLane>(new FIFOLane()); }

    // Returns once the caller owns the lane. Throws CancellationError, owning nothing, when the
    // calling task is cancelled before or while it waits. An owner must release() once.
    boost::asio::awaitable<void> acquire();
    // Hands the lane to the oldest waiter, or frees it.
    void release();
    // Fails the wait with that id with CancellationError; nothing when no waiter has it.
    void cancelWaiter(const platform::UUID& id);
    // Takes a free lane without waiting; false when it is held.
    bool tryHold();

    bool held() const;
    std::size_t waiting() const;

private:
    using Resume = boost::asio::any_completion_handler<void(std::exception_ptr)>;
    // Only ever move-constructed: Boost 1.81's any_completion_handler move assignment
    // recurses into itself, so no container may shift a waiter by assignment.
    struct Waiter {
        Waiter(platform::UUID id, boost::asio::any_io_executor executor, Resume resume)
            : id(id), executor(std::move(executor)), resume(std::move(resume)) {}
        Waiter(Waiter&&) = default;
        Waiter& operator=(Waiter&&) = delete;

        platform::UUID id;
        boost::asio::any_io_executor executor;  // where the waiter resumes
        Resume resume;
    };

    FIFOLane() = default;
    // Queues the waiter, or (cancelled by now) fails it at once.
    void enqueue(Waiter waiter, bool cancelled);
    static void resumeLater(Waiter waiter, std::exception_ptr error);

    mutable std::mutex mutex_;
    bool held_ = false;
    // A list: a waiter that leaves from the middle moves no other.
    std::list<Waiter> waiters_;
};

}  // namespace moravel::text
