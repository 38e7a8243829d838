#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "link/psk.h"
#include "runtime/thread_pools.h"

namespace moravel::link {

// The WebSocket message limit: 16 MiB of file data plus room for framing.
inline constexpr std::size_t maximumMessageSize = 16'778'240;

enum class NetworkState { setup, ready, failed, cancelled };
enum class ListenerState { ready, waiting, failed, cancelled };

// One complete WebSocket message, or the peer's close.
struct NetworkFrame {
    enum class Kind { text, binary, close };
    Kind kind = Kind::text;
    std::string bytes;
};

// One accepted TLS 1.2 PSK connection carrying WebSocket frames. Every handler runs on the
// strand the listener was made with.
class NetworkConnection {
public:
    using StateHandler = std::function<void(NetworkState state, const std::string& error)>;
    using ReceiveHandler = std::function<void(std::optional<NetworkFrame> frame, std::error_code error)>;
    using SendHandler = std::function<void(std::error_code error)>;

    virtual ~NetworkConnection() = default;

    // Strand only. The handler is told of every change after start().
    virtual void setStateHandler(StateHandler handler) = 0;
    // Strand only: TLS handshake, then the WebSocket upgrade; ready after both.
    virtual void start() = 0;
    virtual NetworkState state() const = 0;
    // Names this connection's TLS session for the key selection; never reused in a process.
    virtual std::uint64_t sessionID() const = 0;
    // Strand only: whether the TLS handshake completed (a later failure is then not a wrong
    // key), also while the completion of its last write is still on its way.
    virtual bool tlsEstablished() const = 0;
    // Whether the TLS layer refused what the peer sent in the handshake (a wrong key shows
    // here), as opposed to a peer that went quiet or away before proving anything.
    virtual bool handshakeRefused() const = 0;
    // The peer's IP address in text form.
    virtual const std::string& remoteAddress() const = 0;

    // Any thread; ends the connection (state cancelled) unless it already has.
    virtual void cancel() = 0;
    // Strand only: like cancel, but the socket is closed before it returns, so the peer gets
    // no further answer, even to what it has already sent. The state handler hears of it on a
    // later turn.
    virtual void cancelNow() = 0;
    // Strand only, ready connections: one complete message; a close or any error ends reading.
    virtual void receive(ReceiveHandler handler) = 0;
    // Any thread: queues one complete message; sends go out in call order. A peer that lets
    // more than `maximumQueuedBytes` wait unsent is not reading: the connection is cancelled.
    virtual void send(std::string bytes, bool binary, SendHandler done = {}) = 0;
};

// Two largest messages and some room for replies: a phone that reads keeps far below it.
inline constexpr std::size_t maximumQueuedBytes = 2 * maximumMessageSize + 1024 * 1024;

// Connections that have not completed TLS yet, per peer address and in all. Beyond the limit
// of its address a new connection is closed as soon as it is accepted; beyond the total the
// oldest one waiting is closed to make room. So strangers holding idle sockets can neither use
// up the host's descriptors nor keep phones out.
struct HandshakeLimits {
    std::size_t perAddress = 8;
    std::size_t total = 64;
    // How long accepting pauses when the process is out of descriptors or memory.
    std::chrono::milliseconds resourcePause{100};
};

// A listening TCP socket whose connections speak TLS 1.2 with exactly PSK-AES128-GCM-SHA256
// (no resumption, no tickets, no certificate) and then WebSocket version 13.
class NetworkListener {
public:
    struct Handlers {
        std::function<void(ListenerState state, const std::string& error)> state;
        std::function<void(std::shared_ptr<NetworkConnection>)> accept;
        // During a handshake, on the strand: whether the offered identity may use its key.
        std::function<bool(std::uint64_t session, std::string_view identity)> selectKey;
    };

    virtual ~NetworkListener() = default;

    // Strand only: starts accepting; the state handler hears ready.
    virtual void start() = 0;
    // Strand only: replaces the state handler (the replacement path listens for the stop).
    virtual void setStateHandler(std::function<void(ListenerState, const std::string&)> handler) = 0;
    virtual std::uint16_t port() const = 0;
    // Strand only: connections accepted from now on use `keys` and `selectKey`; the listening
    // socket stays open and earlier connections keep the keys they were accepted with.
    virtual void replaceKeys(PreSharedKeyTable keys,
                             std::function<bool(std::uint64_t, std::string_view)> selectKey) = 0;
    // Connections accepted so far that have not completed TLS.
    virtual std::size_t handshakesInProgress() const = 0;
    // Any thread: stops accepting; the state handler hears cancelled once the port is free.
    // Connections already accepted keep running.
    virtual void cancel() = 0;
};

// Binds `address`:`port` (0 for any free port) with address reuse. Throws boost::system::system_error
// when the port cannot be had. `keys` is this listener's own copy.
std::shared_ptr<NetworkListener> makeNetworkListener(runtime::Strand strand, const std::string& address,
                                                     std::uint16_t port, PreSharedKeyTable keys,
                                                     NetworkListener::Handlers handlers,
                                                     HandshakeLimits limits = {});

}  // namespace moravel::link
