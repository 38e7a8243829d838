#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "runtime/main_executor.h"

namespace moravel::runtime {

// The main thread without a display: an io_context run by the thread that calls run().
class HeadlessMainExecutor final : public MainExecutor {
public:
    HeadlessMainExecutor();

    void post(std::function<void()> work) override;
    bool isMainThread() const override;

    // Runs queued work on the calling thread until stop(); that thread is the main thread.
    // Runs once: after stop() the loop does not start again.
    void run();
    // Makes run() return; callable from any thread.
    void stop();

    // For coroutines and timers that belong to the main thread.
    boost::asio::io_context::executor_type executor() { return context_.get_executor(); }

private:
    boost::asio::io_context context_{1};
    std::atomic<std::thread::id> mainThread_{};
};

}  // namespace moravel::runtime
