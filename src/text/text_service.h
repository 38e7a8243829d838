#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <memory>

#include "app/host_activity.h"
#include "link/host_text_handling.h"
#include "runtime/task_table.h"
#include "runtime/thread_pools.h"
#include "text/host_engines.h"
#include "wire/host_message.h"

namespace moravel::text {

// Answers the phones' "text.generate" and "text.count": each request runs as its own task on
// the service's strand, in a table by request id so that it can be cancelled alone or with
// every request of its phone; every failure becomes one wire answer, and the board and the
// work count are given back on every path.
class TextService final : public link::HostTextHandling, public std::enable_shared_from_this<TextService> {
public:
    // Text requests (replies and counts) one phone may have taken and not yet answered; more
    // are refused busy, so that one phone cannot queue without end.
    static constexpr std::size_t requestsPerPhone = 4;

    static std::shared_ptr<TextService> make(HostEngines& engines, app::HostActivity& board,
                                             runtime::Strand executor);

    boost::asio::awaitable<void> startGenerate(wire::HostTextGenerate request,
                                               std::shared_ptr<link::HostClientChannel> channel) override;
    boost::asio::awaitable<void> startCount(wire::HostTextCount request,
                                            std::shared_ptr<link::HostClientChannel> channel) override;
    boost::asio::awaitable<bool> cancelRequest(platform::UUID client, platform::UUID requestId) override;
    boost::asio::awaitable<void> cancelClientTasks(platform::UUID client) override;
    boost::asio::awaitable<void> dropSession(platform::UUID client, platform::UUID sessionId) override;

    // The requests now in the table.
    std::size_t runningRequests() const { return tasks_.size(); }

private:
    TextService(HostEngines& engines, app::HostActivity& board, runtime::Strand executor);

    // The intakes: on the strand, never suspending between the checks and the table insert.
    void takeGenerate(wire::HostTextGenerate request, std::shared_ptr<link::HostClientChannel> channel);
    void takeCount(wire::HostTextCount request, std::shared_ptr<link::HostClientChannel> channel);
    // "Duplicate request.", the phone's bound or the busy refusal, sent on the channel; false
    // when refused.
    bool admit(const platform::UUID& requestId, link::HostClientChannel& channel);

    boost::asio::awaitable<wire::HostTextDone> generate(wire::HostTextGenerate request,
                                                        std::shared_ptr<link::HostClientChannel> channel,
                                                        std::shared_ptr<const runtime::CancellationFlag> task);
    boost::asio::awaitable<std::int64_t> count(wire::HostTextCount request, platform::UUID phone,
                                               std::shared_ptr<const runtime::CancellationFlag> task);

    HostEngines& engines_;
    app::HostActivity& board_;
    runtime::Strand executor_;
    runtime::TaskTable<platform::UUID, platform::UUID> tasks_;  // request id → the phone that sent it
};

// The one mapping of failures to the answer of request `requestId`.
wire::HostError makeHostError(const std::exception_ptr& error, const platform::UUID& requestId);

// The engine's conversation of a phone's chat session: one phone can neither reach nor drop
// another's checkpoints by naming the same session id.
platform::UUID conversationKey(const platform::UUID& client, const platform::UUID& session);

// The engine request of a wire request.
assistant::InferenceRequest engineRequest(const wire::HostInferenceRequest& request,
                                          std::optional<platform::UUID> conversation);

}  // namespace moravel::text
