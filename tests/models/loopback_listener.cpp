/*
 * Accepts loopback TCP connections on one background thread and hands each to a callback on a
 * thread of its own. The constructor binds and listens, start begins accepting, and stop ends
 * accepting before it waits for the connections. The callback owns the descriptor it receives and
 * has to close it.
 */
#include "models/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace moravel::testing {

LoopbackListener::LoopbackListener(const std::string& address) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &endpoint.sin_addr) != 1)
        throw std::runtime_error("test listener: bad address " + address);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&endpoint), sizeof endpoint) != 0 || ::listen(fd_, 16) != 0) {
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("test listener: cannot listen on " + address);
    }
    // The port was left at zero, so the system picked a free one at bind; this asks which.
    socklen_t length = sizeof endpoint;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&endpoint), &length);
    port_ = ntohs(endpoint.sin_port);
}

LoopbackListener::~LoopbackListener() {
    stop();
    ::close(fd_);
}

void LoopbackListener::start(std::function<void(int fd)> serve) {
    acceptor_ = std::thread([this, serve = std::move(serve)] {
        while (!stopping_) {
            pollfd entry{fd_, POLLIN, 0};
            // Waits at most 50 ms at a time, so the loop notices stopping_ soon even when no
            // client connects.
            if (::poll(&entry, 1, 50) <= 0) continue;
            const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard guard(lock_);
            connections_.emplace_back([serve, fd] { serve(fd); });
        }
    });
}

void LoopbackListener::stop() {
    stopping_ = true;
    // With the acceptor gone, no connection can be added after the swap below. A second call finds
    // nothing left to join, so the destructor may follow an explicit stop.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard guard(lock_);
        connections.swap(connections_);
    }
    // Sockets are not closed here, so this waits until each callback returns; the owner must first
    // release any that are blocked.
    for (auto& thread : connections) thread.join();
}

}  // namespace moravel::testing
