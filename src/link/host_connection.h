#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "link/host_message.h"
#include "link/tls_listener.h"
#include "link/uuid.h"
#include "runtime/thread_pools.h"

namespace moravel::link {

class HostServer;

// The host's end of one admitted phone connection. The server makes it once the TLS session
// of a known phone is ready, arms its receive loop and closes it. It logs nothing itself.
class HostConnection : public std::enable_shared_from_this<HostConnection> {
public:
    HostConnection(UUID clientID, std::shared_ptr<NetworkConnection> connection, runtime::Strand queue,
                   HostServer& server);

    const UUID& clientID() const { return clientID_; }
    NetworkConnection& connection() { return *connection_; }

    // Read under the open lock; false once the server has seen the connection end.
    bool isOpen() const;
    // Server queue: the connection has ended; sends go nowhere from now on.
    void markClosed();
    // Server queue only.
    bool greeted() const { return greeted_; }

    // Any thread: one message in one text frame; nothing once closed, nothing when it cannot
    // be encoded. The send's outcome is not reported.
    void send(const HostMessage& message);

    // Server queue: arms the next receive; the completion does not keep the connection alive.
    void receiveNext();

private:
    void handleFrame(std::optional<NetworkFrame> frame, std::error_code error);
    void handleText(const std::string& bytes);
    void handleHello(const HostHello& hello);
    void sendWelcome();

    const UUID clientID_;
    const std::shared_ptr<NetworkConnection> connection_;
    runtime::Strand queue_;
    HostServer& server_;
    bool greeted_ = false;
    mutable std::mutex openLock_;
    bool open_ = true;
};

}  // namespace moravel::link
