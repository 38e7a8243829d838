#include "text/fifo_lane.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "runtime/cancellation.h"

namespace moravel::text {

namespace asio = boost::asio;

// On the waiter's own executor, never inside the caller's step or the lane's lock.
void FIFOLane::resumeLater(Waiter waiter, std::exception_ptr error) {
    auto executor = waiter.executor;
    asio::post(executor, [resume = std::move(waiter.resume), error]() mutable { std::move(resume)(error); });
}

asio::awaitable<void> FIFOLane::acquire(Party party) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw runtime::CancellationError();
    if (tryHold(party)) co_return;  // a free lane: no wait, no queue entry
    const auto id = platform::UUID::random();
    auto self = shared_from_this();
    // Named before the co_await: g++ 12 destroys a capturing temporary there twice.
    auto initiate = [self, id, party, state](auto handler) {
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        Resume resume(std::move(handler));
        // Installed after the handler is wrapped, which would replace it. Runs in the
        // cancelling step and only withdraws the wait.
        if (slot.is_connected()) slot.assign([self, id](asio::cancellation_type) { self->cancelWaiter(id); });
        const bool cancelled = state.cancelled() != asio::cancellation_type::none;
        self->enqueue(Waiter{id, party, std::move(executor), std::move(resume)}, cancelled);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(std::move(initiate),
                                                                                          asio::use_awaitable);
}

void FIFOLane::enqueue(Waiter waiter, bool cancelled) {
    if (cancelled) {
        resumeLater(std::move(waiter), std::make_exception_ptr(runtime::CancellationError()));
        return;
    }
    std::lock_guard lock(mutex_);
    if (!held_) {
        // Freed since acquire looked: the lane is this caller's at once.
        held_ = true;
        noteServed(waiter.party);
        resumeLater(std::move(waiter), nullptr);
        return;
    }
    waiters_.push_back(std::move(waiter));
}

void FIFOLane::release() {
    std::list<Waiter> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        const auto chosen = nextWaiter();
        noteServed(chosen->party);
        next.splice(next.end(), waiters_, chosen);
    }
    // The lane passes straight to the chosen waiter; `held_` stays set.
    resumeLater(std::move(next.front()), nullptr);
}

void FIFOLane::cancelWaiter(const platform::UUID& id) {
    std::list<Waiter> withdrawn;
    {
        std::lock_guard lock(mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->id == id) {
                withdrawn.splice(withdrawn.end(), waiters_, it);
                break;
            }
        }
    }
    if (!withdrawn.empty())
        resumeLater(std::move(withdrawn.front()), std::make_exception_ptr(runtime::CancellationError()));
}

bool FIFOLane::tryHold(Party party) {
    std::lock_guard lock(mutex_);
    if (held_) return false;
    held_ = true;
    noteServed(party);
    return true;
}

std::list<FIFOLane::Waiter>::iterator FIFOLane::nextWaiter() {
    // The list is in arrival order, so the first waiter met of a party is its oldest, and on
    // equal turns the party that has waited longest wins.
    auto best = waiters_.begin();
    std::uint64_t bestTurn = std::numeric_limits<std::uint64_t>::max();
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        const auto served = lastServed_.find(it->party);
        const std::uint64_t turn = served == lastServed_.end() ? 0 : served->second;
        if (turn < bestTurn) {
            best = it;
            bestTurn = turn;
            if (turn == 0) break;
        }
    }
    return best;
}

void FIFOLane::noteServed(const Party& party) {
    lastServed_[party] = ++turns_;
    while (lastServed_.size() > rememberedParties) {
        // Forgets the party served longest ago that waits for nothing now.
        auto oldest = lastServed_.end();
        for (auto it = lastServed_.begin(); it != lastServed_.end(); ++it) {
            if (it->first == party) continue;
            bool waits = false;
            for (const auto& waiter : waiters_)
                if (waiter.party == it->first) {
                    waits = true;
                    break;
                }
            if (!waits && (oldest == lastServed_.end() || it->second < oldest->second)) oldest = it;
        }
        if (oldest == lastServed_.end()) break;
        lastServed_.erase(oldest);
    }
}

bool FIFOLane::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::size_t FIFOLane::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace moravel::text
