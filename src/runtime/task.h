#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "runtime/cancellation.h"

namespace moravel::runtime {
namespace detail {

// Shared by a task's handle and its coroutine. `started`, `finished` and the signal are
// touched only on the task's executor.
struct TaskState {
    explicit TaskState(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}

    boost::asio::any_io_executor executor;
    CancellationFlag flag;
    std::atomic<bool> cancelRequested{false};
    std::atomic<bool> finishedFlag{false};
    boost::asio::cancellation_signal signal;
    bool started = false;
    bool emitted = false;

    void emitOnExecutor();
    void markFinished() { finishedFlag.store(true, std::memory_order_release); }
    // Turns Asio's operation_aborted of a cancelled task into CancellationError.
    std::exception_ptr mapError(std::exception_ptr error) const;
};

}  // namespace detail

// The handle of a spawned task. Copies share the task; an empty handle does nothing.
class TaskHandle {
public:
    TaskHandle() = default;

    // A handle for a task about to be started on `executor` (which must be serial: a
    // strand or the main executor), so that its flag can be handed to the task's code.
    static TaskHandle create(boost::asio::any_io_executor executor);

    // Asks the task to stop: its flag is set at once, and its next await (or the one it is
    // in) raises. Callable from any thread, any number of times, before or after it ends,
    // as long as the task's executor is alive.
    void cancel() const;

    bool isCancelled() const { return state_ && state_->cancelRequested.load(); }
    bool isFinished() const { return state_ && state_->finishedFlag.load(); }

    // The task's is-cancelled flag for blocking code; lives as long as the pointer.
    std::shared_ptr<const CancellationFlag> flag() const {
        return state_ ? std::shared_ptr<const CancellationFlag>(state_, &state_->flag) : nullptr;
    }

    explicit operator bool() const { return state_ != nullptr; }
    bool operator==(const TaskHandle& other) const { return state_ == other.state_; }

    const std::shared_ptr<detail::TaskState>& state() const { return state_; }

private:
    std::shared_ptr<detail::TaskState> state_;
};

// Raises CancellationError when the running task has been cancelled.
boost::asio::awaitable<void> checkCancelled();

// Starts `task` under `handle` on the handle's executor. `onDone` runs there with the
// outcome: (std::exception_ptr) for a task of void, (std::exception_ptr, T) otherwise; a
// cancelled task that ended by Asio's operation_aborted reports CancellationError.
template <typename T, typename OnDone>
void startTask(const TaskHandle& handle, boost::asio::awaitable<T> task, OnDone onDone) {
    auto state = handle.state();
    // Spawn on the executor, so that the slot is connected where it is later emitted; posted,
    // so that a task never starts inside the step of the code that starts it.
    boost::asio::post(state->executor, [state, task = std::move(task),
                                            onDone = std::move(onDone)]() mutable {
        if (state->cancelRequested.load()) {
            // Cancelled before it could start: the body never runs.
            state->markFinished();
            auto cancelled = std::make_exception_ptr(CancellationError());
            if constexpr (std::is_void_v<T>)
                onDone(cancelled);
            else
                onDone(cancelled, T{});
            return;
        }
        auto done = [state, onDone = std::move(onDone)](std::exception_ptr error,
                                                        auto&&... value) mutable {
            state->markFinished();
            onDone(state->mapError(error), std::forward<decltype(value)>(value)...);
        };
        boost::asio::co_spawn(state->executor, std::move(task),
                              boost::asio::bind_cancellation_slot(state->signal.slot(),
                                                                  std::move(done)));
        state->started = true;
        if (state->cancelRequested.load()) state->emitOnExecutor();
    });
}

template <typename T, typename Executor, typename OnDone>
TaskHandle spawnTask(const Executor& executor, boost::asio::awaitable<T> task, OnDone onDone) {
    auto handle = TaskHandle::create(executor);
    startTask(handle, std::move(task), std::move(onDone));
    return handle;
}

// A task whose outcome nobody waits for.
template <typename T, typename Executor>
TaskHandle spawnTask(const Executor& executor, boost::asio::awaitable<T> task) {
    return spawnTask(executor, std::move(task), [](std::exception_ptr, auto&&...) {});
}

}  // namespace moravel::runtime
