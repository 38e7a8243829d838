/*
 * Tells the time and runs callbacks at deadlines, either in real time or under a test's control.
 * SystemClock builds its Timers on the first scheduleWake, records each wake in a map and arms its
 * timer on the timer thread; firing and cancelWake both go through claim, so a wake runs at most
 * once. ManualClock keeps its wakes sorted by deadline and runs them from advance(), or straight
 * from scheduleWake when they are already due. Both clocks run wakes with no lock held.
 */
#include "runtime/clock.h"

#include <time.h>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace moravel::runtime {

ContinuousClock::time_point ContinuousClock::now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    // 5 s and 250 ns become 5,000,000,250 ns since boot.
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// One io_context on its own thread holds a waitable timer per pending wake. Whoever first
// claims a wake (the timer firing or cancelWake) decides whether it runs.
struct SystemClock::Timers {
    using Timer = boost::asio::basic_waitable_timer<ContinuousClock>;
    struct Entry {
        explicit Entry(boost::asio::io_context& context) : timer(context) {}
        Timer timer;
        std::function<void()> wake;
        bool claimed = false;  // guarded by Timers::mutex
    };

    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        context.get_executor()};
    // Declared after the context and the guard, because run() starts at once and would return
    // early if nothing kept it busy.
    std::thread thread{[this] { context.run(); }};
    std::mutex mutex;
    std::unordered_map<WakeId, std::shared_ptr<Entry>> entries;
    WakeId nextId = 1;

    // Does not wait for pending deadlines: wakes still scheduled never run, and the join waits
    // only for a handler in progress.
    ~Timers() {
        work.reset();
        context.stop();
        thread.join();
    }

    // Looks up and erases under one lock, so a single caller gets the entry and later ones get
    // null, as for an unknown id.
    std::shared_ptr<Entry> claim(WakeId id) {
        std::lock_guard lock(mutex);
        auto it = entries.find(id);
        if (it == entries.end() || it->second->claimed) return nullptr;
        it->second->claimed = true;
        auto entry = it->second;
        entries.erase(it);
        return entry;
    }
};

SystemClock::SystemClock() = default;
SystemClock::~SystemClock() = default;

SystemClock& SystemClock::shared() {
    static auto* clock = new SystemClock();
    return *clock;
}

Clock::WakeId SystemClock::scheduleWake(Instant deadline, std::function<void()> wake) {
    Timers* timers;
    {
        std::lock_guard lock(mutex_);
        if (!timers_) timers_ = std::make_unique<Timers>();
        timers = timers_.get();
    }
    auto entry = std::make_shared<Timers::Entry>(timers->context);
    entry->wake = std::move(wake);
    WakeId id;
    {
        std::lock_guard lock(timers->mutex);
        id = timers->nextId++;
        // Recorded before the timer is armed; a deadline already past could otherwise fire first,
        // find no entry and lose its wake.
        timers->entries.emplace(id, entry);
    }
    // The timer is touched only on the timer thread.
    boost::asio::post(timers->context, [timers, entry, id, deadline] {
        entry->timer.expires_at(deadline);
        // The error code can be ignored: a cancelled wait also completes here, but its entry is
        // already claimed, so nothing runs.
        entry->timer.async_wait([timers, entry, id](const boost::system::error_code&) {
            if (auto claimed = timers->claim(id)) std::exchange(claimed->wake, nullptr)();
        });
    });
    return id;
}

bool SystemClock::cancelWake(WakeId id) {
    Timers* timers;
    {
        std::lock_guard lock(mutex_);
        timers = timers_.get();
    }
    if (!timers) return false;
    auto entry = timers->claim(id);
    if (!entry) return false;
    // Drop the wake here: what it holds belongs to the caller, not to the timer thread.
    auto wake = std::exchange(entry->wake, nullptr);
    // Queued behind the arming step from scheduleWake, so the wait has been started by the time
    // this cancels it.
    boost::asio::post(timers->context, [entry] { entry->timer.cancel(); });
    return true;
}

ManualClock::ManualClock(Instant start, Date date) : now_(start), date_(date) {}

Instant ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

Date ManualClock::date() const {
    std::lock_guard lock(mutex_);
    return date_;
}

Clock::WakeId ManualClock::scheduleWake(Instant deadline, std::function<void()> wake) {
    WakeId id;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        // A deadline equal to now_ counts as due and is not stored, so cancelWake returns false
        // for its id.
        if (deadline > now_) {
            wakes_.emplace(deadline, std::make_pair(id, std::move(wake)));
            return id;
        }
    }
    wake();
    return id;
}

bool ManualClock::cancelWake(WakeId id) {
    std::function<void()> withdrawn;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    // The map is ordered by deadline, not by id, so finding an id takes a scan.
    for (auto it = wakes_.begin(); it != wakes_.end(); ++it) {
        if (it->second.first == id) {
            withdrawn = std::move(it->second.second);
            wakes_.erase(it);
            return true;
        }
    }
    return false;
}

void ManualClock::advance(Duration by) {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(mutex_);
        now_ += by;
        date_ += std::chrono::duration_cast<Date::duration>(by);
        // Includes deadlines equal to the new time: going from 10 s to 15 s takes wakes at 12 s
        // and 15 s and leaves one at 16 s. They all see 15 s as now().
        auto end = wakes_.upper_bound(now_);
        for (auto it = wakes_.begin(); it != end; ++it) due.push_back(std::move(it->second.second));
        wakes_.erase(wakes_.begin(), end);
    }
    // Run outside the lock: a wake may schedule the next one.
    for (auto& wake : due) wake();
}

// Moves only the wall date; now_ and the pending wakes are unaffected.
void ManualClock::setDate(Date date) {
    std::lock_guard lock(mutex_);
    date_ = date;
}

std::size_t ManualClock::pendingWakes() const {
    std::lock_guard lock(mutex_);
    return wakes_.size();
}

}  // namespace moravel::runtime
