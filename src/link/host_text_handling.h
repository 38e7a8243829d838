#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "link/host_client_channel.h"
#include "wire/host_message.h"
#include "link/wire_names.h"
#include "link/uuid.h"

namespace moravel::link {

// The text service as the phone link sees it. Each operation moves to the service's own
// executor; none fails towards its caller.
class HostTextHandling {
public:
    virtual ~HostTextHandling() = default;

    // The intake of a "text.generate": takes the request (its task answers on the channel
    // later) or refuses it on the channel, and returns without waiting for the model.
    virtual boost::asio::awaitable<void> startGenerate(HostTextGenerate request,
                                                       std::shared_ptr<HostClientChannel> channel) = 0;
    // The same for a "text.count".
    virtual boost::asio::awaitable<void> startCount(HostTextCount request,
                                                    std::shared_ptr<HostClientChannel> channel) = 0;
    // Cancels the running text request under `requestId` when `client` sent it. False, with
    // nothing cancelled, when there is none or it belongs to another phone.
    virtual boost::asio::awaitable<bool> cancelRequest(UUID client, UUID requestId) = 0;
    // Cancels every running text request of the phone.
    virtual boost::asio::awaitable<void> cancelClientTasks(UUID client) = 0;
    // Has every engine forget the phone's chat session; one phone cannot reach another's.
    virtual boost::asio::awaitable<void> dropSession(UUID client, UUID sessionId) = 0;
};

// The engine pool as the phone link sees it.
class HostEnginesHandling {
public:
    virtual ~HostEnginesHandling() = default;

    // The number of engine leases running on this machine, for any phone.
    virtual boost::asio::awaitable<std::int64_t> running() = 0;
};

// The text service of a host without chat models: every text request is answered
// "model_missing", as the engine pool answers for a model it does not have.
class ModelMissingText final : public HostTextHandling {
public:
    boost::asio::awaitable<void> startGenerate(HostTextGenerate request,
                                               std::shared_ptr<HostClientChannel> channel) override;
    boost::asio::awaitable<void> startCount(HostTextCount request,
                                            std::shared_ptr<HostClientChannel> channel) override;
    boost::asio::awaitable<bool> cancelRequest(UUID client, UUID requestId) override;
    boost::asio::awaitable<void> cancelClientTasks(UUID client) override;
    boost::asio::awaitable<void> dropSession(UUID client, UUID sessionId) override;
};

// The "model_missing" answer for a model this machine does not have.
HostError modelMissingError(const std::string& modelId, const UUID& requestId);

}  // namespace moravel::link
