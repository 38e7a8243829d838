#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/host_client_channel.h"
#include "runtime/cancellation.h"
#include "text/chat_engine.h"

namespace moravel::text::testing {

using namespace std::chrono_literals;

// Runs an awaitable on `executor` and waits for its result.
template <typename Executor, typename T>
T runOn(const Executor& executor, boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future).get();
}

// Waits up to a few seconds for `done`, polling.
inline bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// A phone channel that keeps what is sent to it.
class RecordingChannel final : public link::HostClientChannel {
public:
    explicit RecordingChannel(platform::UUID client) : client_(client) {}

    const platform::UUID& clientID() const override { return client_; }
    bool isOpen() const override { return true; }
    void send(const wire::HostMessage& message) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
    }
    boost::asio::awaitable<void> sendFile(platform::UUID, wire::HostFileInfo, std::filesystem::path) override {
        co_return;
    }

    std::vector<wire::HostMessage> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // The messages about one request, in order.
    std::vector<wire::HostMessage> about(const platform::UUID& id) const {
        std::vector<wire::HostMessage> found;
        for (const auto& message : messages())
            if (message.requestId() == id) found.push_back(message);
        return found;
    }
    // Waits for the last answer of a request: "text.done", "text.count" or "error".
    std::optional<wire::HostMessage> answer(const platform::UUID& id) const {
        std::optional<wire::HostMessage> last;
        eventually([&] {
            for (const auto& message : about(id))
                if (!message.get<wire::HostTextDelta>()) last = message;
            return last.has_value();
        });
        return last;
    }

    // Waits for a message of kind T about a request.
    template <typename T>
    std::optional<T> waitFor(const platform::UUID& id) const {
        std::optional<T> found;
        eventually([&] {
            for (const auto& message : about(id))
                if (const auto* record = message.get<T>()) found = *record;
            return found.has_value();
        });
        return found;
    }

private:
    platform::UUID client_;
    mutable std::mutex mutex_;
    std::vector<wire::HostMessage> messages_;
};

// An engine that replies with scripted pieces; a reply can be held until the test lets it go.
class FakeEngine final : public ChatEngine {
public:
    struct Log {
        std::vector<std::pair<models::ModelLoadTarget, std::int64_t>> loads;
        int unloads = 0;
        int attaches = 0;
        std::vector<platform::UUID> forgotten;
        std::vector<std::optional<platform::UUID>> conversations;
    };

    std::vector<std::string> pieces{"Hel", "lo"};
    assistant::GenerationMetrics metrics;
    // Set by the test while replies wait on it.
    std::atomic<bool> holdReplies = false;

    void attachCheckpointStore() override { locked([&] { ++log_.attaches; }); }
    std::optional<models::ModelLoadTarget> loadedTarget() const override {
        std::lock_guard lock(mutex_);
        return target_;
    }
    std::int64_t contextSize() const override {
        std::lock_guard lock(mutex_);
        return contextSize_;
    }
    void load(const models::ModelLoadTarget& target, std::int64_t contextSize,
              const runtime::CancellationFlag* task) override {
        if (task) task->throwIfCancelled();
        locked([&] {
            log_.loads.emplace_back(target, contextSize);
            target_ = target;
            contextSize_ = contextSize;
        });
    }
    void unload() override {
        locked([&] {
            ++log_.unloads;
            target_.reset();
        });
    }
    void forgetConversation(const platform::UUID& id) override { locked([&] { log_.forgotten.push_back(id); }); }
    assistant::GenerationMetrics respond(const assistant::InferenceRequest& request, bool, const PieceHandler& onPiece,
                                         const runtime::CancellationFlag* task) override {
        {
            std::unique_lock lock(mutex_);
            log_.conversations.push_back(request.conversationID);
            ++replying_;
            changed_.notify_all();
            // Polls: a cancelled task sets its flag without notifying anyone here.
            while (!(!holdReplies || released_ > 0 || (task && task->isCancelled()))) changed_.wait_for(lock, 5ms);
            if (released_ > 0) --released_;
            --replying_;
        }
        if (task) task->throwIfCancelled();
        for (const auto& piece : pieces) onPiece(piece);
        return metrics;
    }
    std::int64_t countPromptTokens(const assistant::InferenceRequest& request) override {
        if (!loadedTarget()) throw std::runtime_error("not loaded");
        return static_cast<std::int64_t>(request.messages.size()) * 10 + 7;
    }

    // Lets one held reply go on.
    void releaseOne() { locked([&] { ++released_; }); }
    // Waits until `count` replies are held inside respond.
    bool waitForReplying(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return replying_ >= count; });
    }
    Log log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }

private:
    template <typename F>
    void locked(F f) {
        {
            std::lock_guard lock(mutex_);
            f();
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Log log_;
    std::optional<models::ModelLoadTarget> target_;
    std::int64_t contextSize_ = 0;
    int replying_ = 0;
    int released_ = 0;
};

}  // namespace moravel::text::testing
