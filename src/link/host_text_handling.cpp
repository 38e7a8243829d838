/*
 * Answers text requests on a host without chat models: both start operations send one error on the
 * channel, and since no task is begun, cancelling and dropping have nothing to do.
 */
#include "link/host_text_handling.h"

namespace moravel::link {

HostError modelMissingError(const std::string& modelId, const UUID& requestId) {
    return HostError(HostErrorCode::modelMissing,
                     wire::echoedText(modelId) + " is not available on this Mac.", requestId);
}

boost::asio::awaitable<void> ModelMissingText::startGenerate(HostTextGenerate request,
                                                             std::shared_ptr<HostClientChannel> channel) {
    // The request id travels in the error, so the phone can match the refusal to its request.
    channel->send(modelMissingError(request.modelId, request.requestId));
    co_return;
}

boost::asio::awaitable<void> ModelMissingText::startCount(HostTextCount request,
                                                          std::shared_ptr<HostClientChannel> channel) {
    channel->send(modelMissingError(request.modelId, request.requestId));
    co_return;
}

boost::asio::awaitable<bool> ModelMissingText::cancelRequest(UUID, UUID) {
    // Nothing runs here, so nothing was cancelled, whatever the ids.
    co_return false;
}

boost::asio::awaitable<void> ModelMissingText::cancelClientTasks(UUID) {
    co_return;
}

boost::asio::awaitable<void> ModelMissingText::dropSession(UUID, UUID) {
    co_return;
}

}  // namespace moravel::link
