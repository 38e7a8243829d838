/*
 * Stands in for a media service by offering no capabilities, answering each look, job start or
 * attach with one refusal on the channel, and having nothing to cancel.
 */
#include "link/host_media_handling.h"

namespace moravel::link {
namespace {

// The request's id goes into the error so the phone can tell which request was refused.
void refuse(HostClientChannel& channel, const UUID& requestId) {
    channel.send(HostError(HostErrorCode::unsupported, UnsupportedMedia::refusal, requestId));
}

}  // namespace

boost::asio::awaitable<std::vector<std::string>> UnsupportedMedia::capabilities() {
    co_return std::vector<std::string>{};
}

boost::asio::awaitable<void> UnsupportedMedia::look(HostLook look, HostReceivedFile,
                                                    std::shared_ptr<HostClientChannel> channel) {
    refuse(*channel, look.requestId);
    // Makes this a coroutine, so the refusal goes out when the call is awaited.
    co_return;
}

boost::asio::awaitable<void> UnsupportedMedia::start(HostJobStart request, std::vector<HostReceivedFile>,
                                                     std::shared_ptr<HostClientChannel> channel) {
    refuse(*channel, request.requestId);
    co_return;
}

boost::asio::awaitable<void> UnsupportedMedia::attach(HostJobAttach request,
                                                      std::shared_ptr<HostClientChannel> channel) {
    refuse(*channel, request.requestId);
    co_return;
}

boost::asio::awaitable<bool> UnsupportedMedia::cancel(UUID, UUID) {
    // No work is ever started here, so no id can match.
    co_return false;
}

}  // namespace moravel::link
