#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "link/connection_input_files.h"
#include "link/host_client_channel.h"
#include "link/host_services.h"
#include "link/tls_listener.h"
#include "link/uuid.h"
#include "link/wire_names.h"
#include "runtime/thread_pools.h"
#include "wire/host_message.h"

namespace moravel::link {

class HostServer;

// The host's end of one admitted phone connection, and the channel on which the services
// answer the phone. The server makes it once the TLS session of a known phone is ready, arms
// its receive loop and closes it; every frame is handled on the server's queue, and every
// request goes to its service in a task of its own. It logs nothing itself.
class HostConnection : public std::enable_shared_from_this<HostConnection>, public HostClientChannel {
public:
    // The largest block of a result file held in memory and sent as one binary frame.
    static constexpr std::int64_t fileBlockSize = hostFileFrameLimit;

    HostConnection(UUID clientID, std::shared_ptr<NetworkConnection> connection, runtime::Strand queue,
                   HostServer& server);

    const UUID& clientID() const override { return clientID_; }
    NetworkConnection& connection() { return *connection_; }

    // Read under the open lock; false once the server has seen the connection end.
    bool isOpen() const override;
    // Server queue: the connection has ended; sends go nowhere from now on.
    void markClosed();
    // Server queue only.
    bool greeted() const { return greeted_; }

    // Any thread: one message in one text frame; nothing once closed, nothing when it cannot
    // be encoded. The send's outcome is not reported.
    void send(const HostMessage& message) override;
    // The "file" header, then the file in binary frames of at most 16 MiB, each read only
    // after the network took the one before, and never more than the announced size.
    boost::asio::awaitable<void> sendFile(UUID requestId, HostFileInfo file,
                                          std::filesystem::path contentsOf) override;

    // Server queue: arms the next receive; the completion does not keep the connection alive.
    void receiveNext();
    // Any thread: abandons the files being received, if any.
    void resetInputs();

private:
    void handleFrame(std::optional<NetworkFrame> frame, std::error_code error);
    // The message in a text frame, or the error that answers it; any thread.
    static std::variant<HostMessage, HostError> decodeText(const std::string& bytes);
    void handleDecoded(const std::variant<HostMessage, HostError>& decoded);
    void handleHello(const HostHello& hello);
    void dispatch(const HostMessage& message);
    void beginInputs(std::vector<HostFileInfo> files, const UUID& requestId,
                     ConnectionInputFiles::Deliver deliver);
    boost::asio::awaitable<void> sendBlock(std::string block);

    // The bodies of the tasks that the frames start; each holds the connection.
    static boost::asio::awaitable<void> sendWelcome(std::shared_ptr<HostConnection> self,
                                                    HostServices services);
    static boost::asio::awaitable<void> cancelRequest(std::shared_ptr<HostConnection> self,
                                                      HostServices services, UUID requestId);
    static boost::asio::awaitable<void> dropSession(std::shared_ptr<HostConnection> self,
                                                    HostServices services, UUID sessionId);

    const UUID clientID_;
    const std::shared_ptr<NetworkConnection> connection_;
    runtime::Strand queue_;
    HostServer& server_;
    bool greeted_ = false;
    mutable std::mutex openLock_;
    bool open_ = true;
    runtime::Strand inputQueue_;
    ConnectionInputFiles inputs_;  // input queue only
};

}  // namespace moravel::link
