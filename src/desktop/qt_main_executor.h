#pragma once

#include <QObject>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <functional>
#include <memory>

#include "runtime/main_executor.h"

namespace moravel::desktop {

// The main thread of the tray build: Qt's event loop. Work posted here runs as a queued call
// on the thread that created the executor (the one that runs QApplication::exec()).
//
// It is also an asio execution context, so that coroutines and timers that belong to the main
// thread (the download manager's) resume on Qt's loop. Timers wait on asio's own reactor
// thread and hand their completions back here.
class QtMainExecutor final : public runtime::MainExecutor, public boost::asio::execution_context {
public:
    // The asio face: every completion is queued on Qt's loop, never run inline.
    class Executor {
    public:
        explicit Executor(QtMainExecutor& owner) noexcept : owner_(&owner) {}

        QtMainExecutor& query(boost::asio::execution::context_t) const noexcept { return *owner_; }
        static constexpr boost::asio::execution::blocking_t::never_t query(boost::asio::execution::blocking_t) noexcept {
            return {};
        }
        Executor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

        template <typename Function>
        void execute(Function function) const {
            // Qt copies its slot objects; asio's handlers may only be moved.
            auto held = std::make_shared<Function>(std::move(function));
            owner_->queue([held] { (*held)(); });
        }

        friend bool operator==(const Executor& a, const Executor& b) noexcept { return a.owner_ == b.owner_; }
        friend bool operator!=(const Executor& a, const Executor& b) noexcept { return a.owner_ != b.owner_; }

    private:
        QtMainExecutor* owner_;
    };

    // Call on the thread that will run Qt's event loop, after QApplication exists.
    QtMainExecutor();
    ~QtMainExecutor() override;

    void post(std::function<void()> work) override { queue(std::move(work)); }
    bool isMainThread() const override;

    Executor executor() noexcept { return Executor(*this); }

private:
    void queue(std::function<void()> work) const;

    std::unique_ptr<QObject> receiver_;
};

}  // namespace moravel::desktop
