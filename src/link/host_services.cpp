/*
 * Collects the host's greeting by awaiting the media, model and engine services in turn; one that
 * is absent leaves its part of the message at its default.
 */
#include "link/host_services.h"

namespace moravel::link {

// Taken by value so that the coroutine frame keeps the services alive across each co_await.
boost::asio::awaitable<HostWelcome> makeHostWelcome(HostServices services) {
    HostWelcome welcome;
    welcome.protocolVersion = hostProtocolVersion;
    welcome.hostId = services.hostID;
    welcome.hostName = services.hostName;
    welcome.capabilities.push_back("text");
    if (services.media) {
        for (auto& capability : co_await services.media->capabilities())
            welcome.capabilities.push_back(std::move(capability));
    }
    if (services.models) welcome.models = co_await services.models();
    if (services.engines) {
        const std::int64_t running = co_await services.engines->running();
        welcome.busy = running > 0;
    }
    co_return welcome;
}

}  // namespace moravel::link
