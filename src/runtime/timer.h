#pragma once

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.h"

namespace moravel::runtime {

// Sleeps on `clock` until `deadline` without holding the caller's executor. Raises
// CancellationError when the awaiting task is cancelled before or during the sleep.
boost::asio::awaitable<void> sleepUntil(Clock& clock, Instant deadline);
boost::asio::awaitable<void> sleepFor(Clock& clock, Duration duration);

// Ticks every `interval` on `clock`, measured from construction. A tick that fell due
// while nobody waited fires at once; ticks missed beyond that are skipped, not queued.
class PeriodicTimer {
public:
    PeriodicTimer(Clock& clock, Duration interval);

    // Waits for the next tick; CancellationError as sleepUntil.
    boost::asio::awaitable<void> tick();

    Duration interval() const { return interval_; }
    Instant nextDeadline() const { return next_; }

private:
    Clock& clock_;
    Duration interval_;
    Instant next_;
};

}  // namespace moravel::runtime
