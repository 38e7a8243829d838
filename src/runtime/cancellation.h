#pragma once

#include <atomic>
#include <exception>
#include <stdexcept>

namespace moravel::runtime {

// Raised when a task was asked to stop. Checked by type: catch it (or test with
// isCancellation) to tell a stop from a failure.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "The task was cancelled."; }
};

// True for CancellationError and for Asio's operation_aborted, which an awaited operation
// of a cancelled coroutine raises before the task boundary maps it.
bool isCancellation(const std::exception_ptr& error) noexcept;

// An is-cancelled flag that blocking code (model decode, hashing, long loops) polls.
// Cancelling a task sets its flag at once, from any thread.
class CancellationFlag {
public:
    void cancel() noexcept { cancelled_.store(true, std::memory_order_release); }
    bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

    // Throws CancellationError once the flag is set.
    void throwIfCancelled() const {
        if (isCancelled()) throw CancellationError();
    }

    // The shape of llama.cpp's abort callback: pass the flag's address as its data.
    static bool abortCallback(void* flag) noexcept {
        return static_cast<const CancellationFlag*>(flag)->isCancelled();
    }

private:
    std::atomic<bool> cancelled_{false};
};

}  // namespace moravel::runtime
