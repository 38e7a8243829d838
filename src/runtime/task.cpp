#include "runtime/task.h"

#include <boost/asio/post.hpp>

namespace moravel::runtime {

namespace asio = boost::asio;

void detail::TaskState::emitOnExecutor() {
    if (!started || emitted || finishedFlag.load()) return;
    emitted = true;
    signal.emit(asio::cancellation_type::terminal);
}

std::exception_ptr detail::TaskState::mapError(std::exception_ptr error) const {
    if (error && cancelRequested.load() && isCancellation(error))
        return std::make_exception_ptr(CancellationError());
    return error;
}

TaskHandle TaskHandle::create(asio::any_io_executor executor) {
    TaskHandle handle;
    handle.state_ = std::make_shared<detail::TaskState>(std::move(executor));
    return handle;
}

void TaskHandle::cancel() const {
    if (!state_) return;
    if (!state_->cancelRequested.exchange(true))
        asio::post(state_->executor, [state = state_] { state->emitOnExecutor(); });
    // Set after queueing the signal: blocking code that sees the flag and then hands its
    // result to the task's executor lands behind the signal, so the task's next await raises.
    state_->flag.cancel();
}

asio::awaitable<void> checkCancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw CancellationError();
}

}  // namespace moravel::runtime
