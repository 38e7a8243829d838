/*
 * Runs one job at a time on a single thread and hands its result back to the caller. startErased
 * posts the job, loop runs it and records its error and duration, and finish collects the outcome,
 * called from the Pending's wait or destructor. A Pending holds callers_ from start to finish,
 * while lock_ covers only the handover.
 */
#include "llm/evaluation_thread.h"

#include <chrono>
#include <utility>

namespace moravel::llm {

EvaluationThread::EvaluationThread() : thread_([this] { loop(); }) {}

EvaluationThread::~EvaluationThread() {
    {
        // Setting the flag under the lock keeps it from slipping in between the loop's check and
        // its sleep, where the wake-up would be lost.
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

namespace {

// How long the thread looks for the next call after one ends (a reply's next token comes
// within tens of microseconds), and the window a caller spins around the expected end of its
// call, judged by the last call's length.
constexpr auto idleSpin = std::chrono::microseconds(250);
constexpr auto finishSpin = std::chrono::microseconds(250);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

template <typename Ready>
void spinFor(std::chrono::steady_clock::duration span, Ready ready) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (!ready() && std::chrono::steady_clock::now() < until) relax();
}

}  // namespace

EvaluationThread::Pending EvaluationThread::startErased(void* work, void (*call)(void*)) {
    // Posting from the thread itself would deadlock, as the loop cannot take a job while it is
    // running one. The null thread tells wait() and the destructor that there is nothing left to
    // finish.
    if (std::this_thread::get_id() == thread_.get_id()) {
        Pending done(nullptr, {});
        try {
            call(work);
        } catch (...) {
            done.error_ = std::current_exception();
        }
        return done;
    }
    // The turn is taken before lock_ and kept in the Pending. A std::mutex must be unlocked by the
    // thread that locked it, so the Pending has to be finished on the thread that started it.
    std::unique_lock turn(callers_);
    {
        std::lock_guard guard(lock_);
        work_ = work;
        call_ = call;
        error_ = nullptr;
        finished_ = false;
        started_ = std::chrono::steady_clock::now();
        posted_.store(true, std::memory_order_release);
    }
    wake_.notify_one();
    return Pending(this, std::move(turn));
}

void EvaluationThread::finish(Pending& pending) {
    std::unique_lock guard(lock_);
    if (!finished_) {
        // Sleep until shortly before the call should end, then watch for its end.
        const auto expected = started_ + lastDuration_;
        // After a 10 ms call this sleeps until 9.75 ms, spins for up to 0.5 ms and then sleeps
        // again if needed. On the first call lastDuration_ is zero, so the sleep ends at once.
        done_.wait_until(guard, expected - finishSpin, [this] { return finished_.load(); });
        if (!finished_) {
            // The loop needs lock_ to publish its result, so the spin must not hold it.
            guard.unlock();
            spinFor(2 * finishSpin, [this] { return finished_.load(std::memory_order_acquire); });
            guard.lock();
            done_.wait(guard, [this] { return finished_.load(); });
        }
    }
    work_ = nullptr;
    // Taken while the turn is still held, because the next caller's start clears error_.
    pending.error_ = std::exchange(error_, nullptr);
}

EvaluationThread::Pending::Pending(Pending&& other) noexcept
    : thread_(std::exchange(other.thread_, nullptr)),
      turn_(std::move(other.turn_)),
      error_(std::move(other.error_)) {}

EvaluationThread::Pending::~Pending() {
    if (thread_ != nullptr) thread_->finish(*this);
}

void EvaluationThread::Pending::wait() {
    if (thread_ != nullptr) {
        std::exchange(thread_, nullptr)->finish(*this);
        // The turn is given up before any rethrow, so a failed job does not hold up the next
        // caller.
        turn_ = {};
    }
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void EvaluationThread::loop() {
    std::unique_lock guard(lock_);
    for (;;) {
        if (!stopping_ && call_ == nullptr) {
            guard.unlock();
            spinFor(idleSpin, [this] { return posted_.load(std::memory_order_acquire); });
            guard.lock();
        }
        wake_.wait(guard, [this] { return stopping_ || call_ != nullptr; });
        // A job posted before stopping still runs, since the loop leaves only when call_ is null.
        if (call_ == nullptr) return;  // stopping, nothing in hand
        auto* const call = std::exchange(call_, nullptr);
        void* const work = work_;
        posted_.store(false, std::memory_order_relaxed);
        guard.unlock();
        std::exception_ptr error;
        try {
            call(work);
        } catch (...) {
            error = std::current_exception();
        }
        guard.lock();
        error_ = error;
        lastDuration_ = std::chrono::steady_clock::now() - started_;
        finished_.store(true, std::memory_order_release);
        done_.notify_one();
    }
}

}  // namespace moravel::llm
