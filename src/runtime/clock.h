#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace moravel::runtime {

// A monotonic clock that keeps counting while the computer sleeps (CLOCK_BOOTTIME).
struct ContinuousClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ContinuousClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

using Instant = ContinuousClock::time_point;
using Duration = ContinuousClock::duration;
using Date = std::chrono::system_clock::time_point;

// The time source a service is given, so that tests can drive its timers. `now()` is the
// continuous clock for intervals and deadlines; `date()` is the wall clock for dates.
class Clock {
public:
    using WakeId = std::uint64_t;

    virtual ~Clock() = default;

    virtual Instant now() const = 0;
    virtual Date date() const = 0;

    // Runs `wake` once, on an unspecified thread, when now() reaches `deadline` (at once
    // when it already has). `wake` must only hand work on (post), never block.
    virtual WakeId scheduleWake(Instant deadline, std::function<void()> wake) = 0;
    // True when the wake was withdrawn and will never run; false when it ran or is running.
    virtual bool cancelWake(WakeId id) = 0;
};

// The real clocks. Wakes are served by one timer thread, started on first use.
class SystemClock final : public Clock {
public:
    SystemClock();
    ~SystemClock() override;
    SystemClock(const SystemClock&) = delete;
    SystemClock& operator=(const SystemClock&) = delete;

    // The process's clock; never destroyed, so services may hold it to the end.
    static SystemClock& shared();

    Instant now() const override { return ContinuousClock::now(); }
    Date date() const override { return std::chrono::system_clock::now(); }
    WakeId scheduleWake(Instant deadline, std::function<void()> wake) override;
    bool cancelWake(WakeId id) override;

private:
    struct Timers;
    std::mutex mutex_;
    std::unique_ptr<Timers> timers_;
};

// A clock that moves only when a test advances it; due wakes run inside advance(), in
// deadline order.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Instant start = Instant{} + std::chrono::hours(1),
                         Date date = Date{} + std::chrono::hours(24 * 365 * 55));

    Instant now() const override;
    Date date() const override;
    WakeId scheduleWake(Instant deadline, std::function<void()> wake) override;
    bool cancelWake(WakeId id) override;

    // Moves both clocks forward and runs the wakes that fell due.
    void advance(Duration by);
    void setDate(Date date);
    // Wakes scheduled and not yet run or withdrawn.
    std::size_t pendingWakes() const;

private:
    mutable std::mutex mutex_;
    Instant now_;
    Date date_;
    WakeId nextId_ = 1;
    std::multimap<Instant, std::pair<WakeId, std::function<void()>>> wakes_;
};

}  // namespace moravel::runtime
