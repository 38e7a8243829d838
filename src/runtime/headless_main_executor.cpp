/*
 * Queues work on an io_context and runs it on the thread that calls run(), recording that thread's
 * id for isMainThread().
 */
#include "runtime/headless_main_executor.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace moravel::runtime {

HeadlessMainExecutor::HeadlessMainExecutor() = default;

void HeadlessMainExecutor::post(std::function<void()> work) {
    boost::asio::post(context_, std::move(work));
}

bool HeadlessMainExecutor::isMainThread() const {
    // Outside run() the stored id is the default one, which matches no running thread, so this is
    // false everywhere.
    return mainThread_.load() == std::this_thread::get_id();
}

void HeadlessMainExecutor::run() {
    mainThread_.store(std::this_thread::get_id());
    // The main loop lives until stopped, even with nothing queued.
    auto work = boost::asio::make_work_guard(context_);
    context_.run();
    mainThread_.store(std::thread::id{});
}

void HeadlessMainExecutor::stop() { context_.stop(); }

}  // namespace moravel::runtime
