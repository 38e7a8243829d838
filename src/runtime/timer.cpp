/*
 * Suspends coroutines until a Clock reaches a deadline, with support for cancellation. sleepUntil
 * passes its handler to InitiateSleep, which parks it in a shared SleepState and registers a wake
 * with the clock. Whichever comes first, the wake or a cancellation, completes that state and
 * posts the coroutine back to its own executor. PeriodicTimer builds on the same path and moves
 * its deadline along a fixed grid.
 */
#include "runtime/timer.h"

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <stdexcept>

#include "runtime/cancellation.h"
#include "runtime/thread_pools.h"

namespace moravel::runtime {
namespace {

namespace asio = boost::asio;
using detail::concreteStrand;

// One pending sleep: completed exactly once, by the clock's wake or by cancellation,
// always through the awaiting coroutine's executor.
template <typename Handler>
struct SleepState : std::enable_shared_from_this<SleepState<Handler>> {
    using Executor = asio::associated_executor_t<Handler, asio::any_io_executor>;

    SleepState(Handler&& h, Executor ex) : handler(std::move(h)) {
        if constexpr (std::is_same_v<Executor, asio::any_io_executor>) strand = concreteStrand(ex);
        // The guard counts as outstanding work, so a pool being joined does not run dry while this
        // sleep is pending.
        work.emplace(asio::make_work_guard(ex));
    }

    void complete(bool cancelled) {
        // The wake and a cancellation can race from different threads; the exchange lets one of
        // them through.
        if (done.exchange(true)) return;
        auto resume = [self = this->shared_from_this(), cancelled]() mutable {
            // Detach from the cancellation slot before resuming; the slot's handler holds us.
            auto slot = asio::get_associated_cancellation_slot(*self->handler);
            if (slot.is_connected()) slot.clear();
            auto handler = std::move(*self->handler);
            self->handler.reset();
            // Let go of the executor here, on it: the clock may drop its last reference to
            // this state on another thread, after the executor's pool is gone.
            self->work.reset();
            std::move(handler)(cancelled);
        };
        if (strand) {
            detail::postFromOutside(*strand, std::move(resume));
        } else {
            // A copy is needed, because the posted resume may reset `work` before postFromOutside
            // is done with the executor.
            auto target = work->get_executor();
            detail::postFromOutside(target, std::move(resume));
        }
    }

    std::optional<Handler> handler;
    std::optional<Strand> strand;
    std::optional<asio::executor_work_guard<Executor>> work;
    std::atomic<bool> done{false};
};

struct InitiateSleep {
    template <typename Handler>
    void operator()(Handler&& handler, Clock* clock, Instant deadline) const {
        using State = SleepState<std::decay_t<Handler>>;
        // Both are read before the handler is moved into the state.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto state = std::make_shared<State>(std::move(handler), ex);
        auto id = clock->scheduleWake(deadline, [state] { state->complete(false); });
        if (slot.is_connected()) {
            slot.assign([state, clock, id](asio::cancellation_type) {
                // A false result leaves completion to the wake, so the sleep ends normally.
                if (clock->cancelWake(id)) state->complete(true);
            });
        }
    }
};

}  // namespace

asio::awaitable<void> sleepUntil(Clock& clock, Instant deadline) {
    auto state = co_await asio::this_coro::cancellation_state;
    // The slot reports only later signals, so an earlier cancellation must be noticed here.
    if (state.cancelled() != asio::cancellation_type::none) throw CancellationError();
    bool cancelled = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
        InitiateSleep{}, asio::use_awaitable, &clock, deadline);
    if (cancelled) throw CancellationError();
}

asio::awaitable<void> sleepFor(Clock& clock, Duration duration) {
    co_await sleepUntil(clock, clock.now() + duration);
}

PeriodicTimer::PeriodicTimer(Clock& clock, Duration interval)
    : clock_(clock), interval_(interval), next_(clock.now() + interval) {
    // tick divides by the interval, so zero must not get through.
    if (interval <= Duration::zero())
        throw std::invalid_argument("PeriodicTimer: interval must be positive");
}

asio::awaitable<void> PeriodicTimer::tick() {
    co_await sleepUntil(clock_, next_);
    auto now = clock_.now();
    next_ += interval_;
    // Jumps to the first grid point after now. With interval 10, next_ at 20 after the addition
    // and now at 35, (35 - 20) / 10 + 1 = 2 steps give 40.
    if (next_ <= now) next_ += ((now - next_) / interval_ + 1) * interval_;
}

}  // namespace moravel::runtime
