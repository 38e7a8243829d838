/*
 * Builds link messages for tests and stands in for the host's text, engine and media services.
 * Calls that a test wants to see are noted through a Recorder, whose mutex guards the lists, and
 * answers go out on the channel that came with the request. Tests read the lists back through the
 * same Recorder, because the calls arrive on the host's own tasks. A generate request for the
 * model "slow" stays in a map until a cancel finds it there, while the media service copies file
 * contents before it answers.
 */
#pragma once

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "link/host_services.h"

namespace moravel::link {

// GoogleTest finds this by the namespace of its argument, so it stands in moravel::link and not in
// testing. A failed comparison then shows the code, the message and the request id, or "(no id)"
// for an error that answers no particular request.
inline void PrintTo(const HostError& error, std::ostream* out) {
    *out << rawValue(error.code) << " \"" << error.message << "\" "
         << (error.requestId ? error.requestId->uuidString() : "(no id)");
}

namespace testing {

// Requests and answers with the fields a test cares about; the rest keep their defaults.
inline HostTextGenerate generateRequest(const UUID& id, std::string model) {
    HostTextGenerate request;
    request.requestId = id;
    request.modelId = std::move(model);
    return request;
}

inline HostTextCount countRequest(const UUID& id, std::string model) {
    HostTextCount request;
    request.requestId = id;
    request.modelId = std::move(model);
    return request;
}

inline HostLook lookRequest(const UUID& id, HostFileInfo image) {
    HostLook request;
    request.requestId = id;
    request.image = std::move(image);
    return request;
}

inline HostJobStart jobRequest(const UUID& id, std::vector<HostFileInfo> inputs = {}) {
    HostJobStart request;
    request.requestId = id;
    request.inputs = std::move(inputs);
    return request;
}

inline HostTextDone doneAnswer(const UUID& id, HostStopReason reason = HostStopReason::eos) {
    HostTextDone done;
    done.requestId = id;
    done.stopReason = reason;
    return done;
}

// Waits, with a deadline, for what the fakes record from the host's tasks.
class Recorder {
public:
    // The change is made under the mutex before the waiters wake, so a waiter sees it whole. f
    // must not use the same recorder, because the mutex is not recursive.
    template <typename F>
    void change(F f) {
        std::lock_guard lock(mutex_);
        f();
        changed_.notify_all();
    }
    // Returns false when ten seconds pass and the condition is still false, so a test fails and
    // does not hang. The condition runs with the mutex held and may look at the recorded lists
    // directly, but must not call read or change.
    template <typename Condition>
    bool waitUntil(Condition condition) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), condition);
    }
    // The plain auto return type makes the result a copy, taken while the mutex is held, so the
    // caller can use it after the host's tasks have moved on.
    template <typename F>
    auto read(F f) {
        std::lock_guard lock(mutex_);
        return f();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string fileContents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A text service whose requests for the model "slow" run until cancelled; any other model is
// answered at once with one piece and the end.
class FakeText final : public HostTextHandling {
public:
    struct Running {
        UUID client;
        std::shared_ptr<HostClientChannel> channel;
    };

    boost::asio::awaitable<void> startGenerate(HostTextGenerate request,
                                               std::shared_ptr<HostClientChannel> channel) override {
        recorder.change([&] { generated.push_back(request); });
        if (request.modelId == "slow") {
            recorder.change([&] { running[request.requestId] = Running{channel->clientID(), channel}; });
            co_return;
        }
        channel->send(HostTextDelta{request.requestId, "hi"});
        channel->send(doneAnswer(request.requestId));
    }

    boost::asio::awaitable<void> startCount(HostTextCount request,
                                            std::shared_ptr<HostClientChannel> channel) override {
        channel->send(HostTextCounted{request.requestId, static_cast<std::int64_t>(request.modelId.size())});
        co_return;
    }

    // Answers true only for an entry with this id that belongs to this client; a foreign or
    // unknown id gives false and leaves the map alone. The entry is erased before the answer goes
    // out, so a second cancel of the same id gives false.
    boost::asio::awaitable<bool> cancelRequest(UUID client, UUID requestId) override {
        std::shared_ptr<HostClientChannel> channel;
        recorder.change([&] {
            auto found = running.find(requestId);
            if (found == running.end() || found->second.client != client) return;
            channel = found->second.channel;
            running.erase(found);
        });
        if (!channel) co_return false;
        channel->send(doneAnswer(requestId, HostStopReason::cancelled));
        co_return true;
    }

    boost::asio::awaitable<void> cancelClientTasks(UUID client) override {
        recorder.change([&] { cancelledClients.push_back(client); });
        co_return;
    }

    boost::asio::awaitable<void> dropSession(UUID client, UUID sessionId) override {
        recorder.change([&] { dropped.emplace_back(client, sessionId); });
        co_return;
    }

    Recorder recorder;
    std::vector<HostTextGenerate> generated;
    std::map<UUID, Running> running;
    std::vector<UUID> cancelledClients;
    std::vector<std::pair<UUID, UUID>> dropped;
};

class FakeEngines final : public HostEnginesHandling {
public:
    explicit FakeEngines(std::int64_t count) : count(count) {}
    boost::asio::awaitable<std::int64_t> running() override { co_return count; }
    std::int64_t count;
};

// A media service that records what reaches it, with the files' contents read while they
// exist. Its job start answers with the result files set in `results`, then "job.done".
class FakeMedia final : public HostMediaHandling {
public:
    struct Received {
        std::vector<HostReceivedFile> files;
        std::vector<std::string> contents;
    };

    boost::asio::awaitable<std::vector<std::string>> capabilities() override {
        co_return std::vector<std::string>{"look", "image"};
    }

    boost::asio::awaitable<void> look(HostLook look, HostReceivedFile photo,
                                      std::shared_ptr<HostClientChannel> channel) override {
        // Read before the answer, while the photo is still on disk: the request's folder is
        // removed once this coroutine returns.
        Received seen{{photo}, {fileContents(photo.url)}};
        recorder.change([&] { received.push_back(seen); });
        channel->send(doneAnswer(look.requestId));
        co_return;
    }

    boost::asio::awaitable<void> start(HostJobStart request, std::vector<HostReceivedFile> inputs,
                                       std::shared_ptr<HostClientChannel> channel) override {
        Received seen{inputs, {}};
        for (const auto& file : inputs) seen.contents.push_back(fileContents(file.url));
        recorder.change([&] {
            received.push_back(seen);
            channels.push_back(channel);
        });
        for (const auto& [info, path] : results) {
            try {
                co_await channel->sendFile(request.requestId, info, path);
            } catch (const std::exception& error) {
                // A failed transfer is noted and the loop goes on with the next file. The job's
                // end is sent either way, so a test has to look at failures to learn of it.
                recorder.change([&] { failures.push_back(error.what()); });
            }
        }
        channel->send(HostJobDone{request.requestId, true, std::nullopt});
    }

    boost::asio::awaitable<void> attach(HostJobAttach request,
                                        std::shared_ptr<HostClientChannel> channel) override {
        HostJobProgress progress;
        progress.requestId = request.requestId;
        progress.fraction = 0.5;
        channel->send(progress);
        co_return;
    }

    boost::asio::awaitable<bool> cancel(UUID requestId, UUID client) override {
        // The pair holds the request id first and then the client, the other way round from
        // dropped in FakeText.
        recorder.change([&] { cancels.emplace_back(requestId, client); });
        co_return false;
    }

    Recorder recorder;
    std::vector<std::pair<HostFileInfo, std::filesystem::path>> results;
    std::vector<Received> received;
    std::vector<std::shared_ptr<HostClientChannel>> channels;
    std::vector<std::string> failures;
    std::vector<std::pair<UUID, UUID>> cancels;
};

}  // namespace testing
}  // namespace moravel::link
