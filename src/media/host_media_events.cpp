/*
 * Turns job events into messages on a phone's channel. Each sink holds its channel, a request id
 * and the gate shared by the channel's sinks. Progress and done messages are sent straight away,
 * while a file first waits for the gate and keeps it until its transfer has ended or failed.
 * Progress of one job can therefore go out while another job's file is still under way.
 */
#include "media/host_media_events.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>

#include "runtime/cancellation.h"
#include "runtime/thread_pools.h"

namespace moravel::media {
namespace {

namespace asio = boost::asio;

// Lets one result file at a time onto a channel; waiters go in arrival order.
class FileGate {
public:
    // Returns once the caller holds the gate. Every acquire needs one release, which GateHold
    // gives.
    asio::awaitable<void> acquire() {
        auto initiate = [this](auto handler) {
            // The handler can only be moved, but std::function needs something copyable, so it is
            // held through a shared pointer.
            auto held = std::make_shared<decltype(handler)>(std::move(handler));
            std::function<void()> resume = [held] {
                // The coroutine is posted to its own executor instead of being resumed in place;
                // otherwise release() would run the next transfer inside its own call, on the
                // releasing coroutine's thread.
                auto executor = asio::get_associated_executor(*held);
                auto run = [held] { std::move (*held)(); };
                if (auto strand = runtime::detail::concreteStrand(executor))
                    asio::post(*strand, std::move(run));
                else
                    asio::post(executor, std::move(run));
            };
            std::unique_lock lock(mutex_);
            // Testing busy_ and joining the queue happen under one lock, so a release cannot slip
            // in between and leave this waiter behind.
            if (busy_) {
                waiting_.push_back(std::move(resume));
                return;
            }
            busy_ = true;
            lock.unlock();
            resume();
        };
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(initiate, asio::use_awaitable);
    }

    // With waiters, busy_ stays true and the gate passes directly to the first one, so a newcomer
    // cannot overtake. If A holds it and B and C wait, A's release wakes B, B's wakes C, and C's
    // clears busy_.
    void release() {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                busy_ = false;
                return;
            }
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // Called after the lock is dropped, so the resumption does not run under the mutex.
        next();
    }

private:
    std::mutex mutex_;
    bool busy_ = false;
    // Resume functions in arrival order; not empty only while busy_ is true.
    std::deque<std::function<void()>> waiting_;
};

// Takes over a gate that is already acquired and gives it back on every way out, a throwing
// transfer included.
class GateHold {
public:
    explicit GateHold(FileGate& gate) : gate_(gate) {}
    ~GateHold() { gate_.release(); }
    GateHold(const GateHold&) = delete;
    GateHold& operator=(const GateHold&) = delete;

private:
    FileGate& gate_;
};

// One gate per channel, shared by all of its sinks. The sinks hold the channel, so its
// address is not reused while a gate for it lives.
std::shared_ptr<FileGate> gateFor(const link::HostClientChannel* channel) {
    static std::mutex mutex;
    static std::map<const link::HostClientChannel*, std::weak_ptr<FileGate>> gates;
    std::lock_guard lock(mutex);
    // Drops the gates whose sinks are all gone, so the map does not grow with every channel that
    // ever connected.
    std::erase_if(gates, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = gates[channel];
    auto gate = slot.lock();
    if (!gate) {
        gate = std::make_shared<FileGate>();
        slot = gate;
    }
    return gate;
}

// Takes its arguments by value because the coroutine can outlive the call that made it; references
// would dangle across the waits.
asio::awaitable<void> deliver(std::shared_ptr<link::HostClientChannel> channel,
                              std::shared_ptr<FileGate> gate, UUID requestId, HostMediaJobEvent event,
                              std::optional<std::filesystem::path> location) {
    if (!channel->isOpen()) throw runtime::CancellationError();
    switch (event.eventCase) {
        case HostMediaJobEvent::Case::progress:
            channel->send(wire::HostJobProgress{requestId, event.progress.fraction, event.progress.part,
                                                event.progress.parts, event.progress.note});
            break;
        case HostMediaJobEvent::Case::file:
            // A file whose stored name is unusable has no location and is skipped.
            if (location) {
                // The hold is made only after the acquire has returned. Made earlier, a failed
                // wait would release a gate that belongs to another sink.
                co_await gate->acquire();
                GateHold hold(*gate);
                co_await channel->sendFile(requestId, event.file, *location);
            }
            break;
        case HostMediaJobEvent::Case::done:
            channel->send(wire::HostJobDone{requestId, event.ok, event.error});
            break;
    }
}

}  // namespace

HostMediaEventSink makeHostMediaEventSink(std::shared_ptr<link::HostClientChannel> channel, UUID requestId) {
    // Looked up before the channel is moved into the closure, where the pointer would already be
    // null.
    auto gate = gateFor(channel.get());
    return [channel = std::move(channel), gate = std::move(gate), requestId](
               HostMediaJobEvent event, std::optional<std::filesystem::path> location) {
        return deliver(channel, gate, requestId, std::move(event), std::move(location));
    };
}

}  // namespace moravel::media
