#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "platform/uuid.h"

namespace moravel::text {

// The gate of one chat model. Waiters take turns by phone: the lane passes to the phone served
// least recently, and within one phone in the order its requests asked, so that a phone that
// keeps requests queued never holds another phone's reply behind them. A waiter whose task is
// cancelled leaves the queue without disturbing it.
class FIFOLane : public std::enable_shared_from_this<FIFOLane> {
public:
    // Whose turn a wait is: a phone's id; the nil id stands for the host's own work.
    using Party = platform::UUID;

    static std::shared_ptr<FIFOLane> make() { return std::shared_ptr<FIFOLane>(new FIFOLane()); }

    // Returns once the caller owns the lane. Throws CancellationError, owning nothing, when the
    // calling task is cancelled before or while it waits. An owner must release() once.
    boost::asio::awaitable<void> acquire(Party party = {});
    // Hands the lane to the oldest waiter of the phone served least recently, or frees it.
    void release();
    // Fails the wait with that id with CancellationError; nothing when no waiter has it.
    void cancelWaiter(const platform::UUID& id);
    // Takes a free lane without waiting; false when it is held.
    bool tryHold(Party party = {});

    bool held() const;
    std::size_t waiting() const;

private:
    using Resume = boost::asio::any_completion_handler<void(std::exception_ptr)>;
    // Only ever move-constructed: Boost 1.81's any_completion_handler move assignment
    // recurses into itself, so no container may shift a waiter by assignment.
    struct Waiter {
        Waiter(platform::UUID id, Party party, boost::asio::any_io_executor executor, Resume resume)
            : id(id), party(party), executor(std::move(executor)), resume(std::move(resume)) {}
        Waiter(Waiter&&) = default;
        Waiter& operator=(Waiter&&) = delete;

        platform::UUID id;
        Party party;
        boost::asio::any_io_executor executor;  // where the waiter resumes
        Resume resume;
    };

    FIFOLane() = default;
    // Queues the waiter, or (cancelled by now) fails it at once.
    void enqueue(Waiter waiter, bool cancelled);
    static void resumeLater(Waiter waiter, std::exception_ptr error);
    // Under the lock: notes that `party` owns the lane now.
    void noteServed(const Party& party);
    // Under the lock: the waiter whose turn it is; waiters_ must not be empty.
    std::list<Waiter>::iterator nextWaiter();

    // Turns remembered, beyond those of parties waiting now; the oldest are forgotten first,
    // which keeps them ahead of every remembered one as before.
    static constexpr std::size_t rememberedParties = 64;

    mutable std::mutex mutex_;
    bool held_ = false;
    // A list in arrival order: a waiter that leaves from the middle moves no other.
    std::list<Waiter> waiters_;
    // When each party last got the lane (a count of hand-overs); a party not in it comes first.
    std::map<Party, std::uint64_t> lastServed_;
    std::uint64_t turns_ = 0;
};

}  // namespace moravel::text
