#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "link/host_client_channel.h"
#include "wire/host_file.h"
#include "wire/host_message.h"
#include "link/wire_names.h"

namespace moravel::link {

// One verified file received from a phone: the announcement as it came (name unchanged) and
// the local copy in the request's temporary folder.
struct HostReceivedFile {
    HostFileInfo file;
    std::filesystem::path url;

    friend bool operator==(const HostReceivedFile&, const HostReceivedFile&) = default;
};

// The media service as the phone link sees it. No operation fails towards its caller: every
// outcome goes to the phone on the channel.
class HostMediaHandling {
public:
    virtual ~HostMediaHandling() = default;

    // The media work this machine can do now, in the service's order ("text" never among them).
    virtual boost::asio::awaitable<std::vector<std::string>> capabilities() = 0;
    // Answers the look on the channel and returns when it is over. The photo's folder is
    // deleted as soon as this returns.
    virtual boost::asio::awaitable<void> look(HostLook look, HostReceivedFile photo,
                                              std::shared_ptr<HostClientChannel> channel) = 0;
    // Accepts or refuses the job, answering on the channel. The inputs' folder is deleted as
    // soon as this returns: whatever the job keeps is copied or moved out first.
    virtual boost::asio::awaitable<void> start(HostJobStart request, std::vector<HostReceivedFile> inputs,
                                               std::shared_ptr<HostClientChannel> channel) = 0;
    // From now on the job's events go to the channel.
    virtual boost::asio::awaitable<void> attach(HostJobAttach request,
                                                std::shared_ptr<HostClientChannel> channel) = 0;
    // Whether a running look or job with that id, started by the phone `client`, was
    // cancelled; another phone's work is left alone.
    virtual boost::asio::awaitable<bool> cancel(UUID requestId, UUID client) = 0;
};

// The media service of a machine without media support: lists nothing and refuses every
// request with "unsupported".
class UnsupportedMedia final : public HostMediaHandling {
public:
    static constexpr const char* refusal = "This Mac can't do that yet.";

    boost::asio::awaitable<std::vector<std::string>> capabilities() override;
    boost::asio::awaitable<void> look(HostLook look, HostReceivedFile photo,
                                      std::shared_ptr<HostClientChannel> channel) override;
    boost::asio::awaitable<void> start(HostJobStart request, std::vector<HostReceivedFile> inputs,
                                       std::shared_ptr<HostClientChannel> channel) override;
    boost::asio::awaitable<void> attach(HostJobAttach request,
                                        std::shared_ptr<HostClientChannel> channel) override;
    boost::asio::awaitable<bool> cancel(UUID requestId, UUID client) override;
};

}  // namespace moravel::link
