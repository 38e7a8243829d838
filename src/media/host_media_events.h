#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "link/host_client_channel.h"
#include "media/host_media_job.h"

namespace moravel::media {

// Delivers one event of a job to one phone: "job.progress", a "file" header with the file's
// frames, or "job.done". Fails (CancellationError once the channel has closed, or the
// transfer's error) and then sends nothing more for that call; the caller gives it up.
using HostMediaEventSink = std::function<boost::asio::awaitable<void>(
    HostMediaJobEvent event, std::optional<std::filesystem::path> location)>;

// The sink for `requestId` on `channel`. Result files of all the channel's sinks go one at a
// time, so that a file's frames always follow its own header.
HostMediaEventSink makeHostMediaEventSink(std::shared_ptr<link::HostClientChannel> channel, UUID requestId);

}  // namespace moravel::media
