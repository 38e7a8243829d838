/*
 * Handles one client per serve call: it reads the request head, checks that the target is on
 * loopback, connects to it and copies bytes until one side closes or the listener stops. The
 * targets are collected under lock_, since tunnels may be called from another thread while serve
 * runs. The environment class stands apart: it saves the proxy variables, replaces them and puts
 * them back at the end of its life.
 */
#include "models/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace moravel::testing {
namespace {

// send may take just a part, so the loop goes on from where it stopped. MSG_NOSIGNAL makes a write
// to a closed peer fail here instead of raising SIGPIPE, which would end the process.
bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The loopback address and port of "host:port", or false.
bool loopbackTarget(const std::string& authority, sockaddr_in& address) {
    const auto colon = authority.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = authority.substr(0, colon);
    // inet_pton below reads numeric addresses and resolves no names, so this one is translated by
    // hand.
    if (host == "localhost") host = "127.0.0.1";
    address = {};
    address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return false;
    if ((ntohl(address.sin_addr.s_addr) >> 24) != 127) return false;
    // atoi gives 0 for text without a number, which the range check then refuses.
    const int port = std::atoi(authority.c_str() + colon + 1);
    if (port <= 0 || port > 65535) return false;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return true;
}

}  // namespace

std::vector<std::string> ConnectProxy::tunnels() const {
    std::lock_guard guard(lock_);
    return tunnels_;
}

void ConnectProxy::serve(int client) {
    int server = -1;
    // Each way out of serve goes through done, so both sockets get closed; server stays -1 until
    // it is opened.
    auto done = [&] {
        if (server >= 0) ::close(server);
        ::close(client);
    };
    std::string head;
    char buffer[64 * 1024];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        pollfd entry{client, POLLIN, 0};
        if (listener_.stopping()) return done();
        // Waiting 50 ms at a time lets the loop notice stopping() while the client is silent.
        if (::poll(&entry, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) return done();
        head.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) return done();
    const std::string first = head.substr(0, head.find("\r\n"));
    const auto space = first.find(' ');
    const std::string authority = first.substr(space + 1, first.find(' ', space + 1) - space - 1);
    sockaddr_in target{};
    if (!first.starts_with("CONNECT ") || !loopbackTarget(authority, target)) {
        const std::string refused =
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        sendAll(client, refused.data(), refused.size());
        return done();
    }
    {
        // Recorded before connecting, so a target that then gets 502 is listed, while one refused
        // with 403 is not.
        std::lock_guard guard(lock_);
        tunnels_.push_back(authority);
    }
    server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        const std::string failed =
            "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        sendAll(client, failed.data(), failed.size());
        return done();
    }
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (!sendAll(client, established.data(), established.size())) return done();
    // Bytes the client sent after its request already belong to the tunnel.
    if (head.size() > end + 4 && !sendAll(server, head.data() + end + 4, head.size() - end - 4))
        return done();

    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!listener_.stopping()) {
        if (::poll(ends, 2, 50) < 0) break;
        bool closed = false;
        for (int i = 0; i < 2 && !closed; ++i) {
            if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
            // 1 - i is the other end. End of stream, a failed read or a failed send on one side
            // ends the whole tunnel.
            closed = n <= 0 || !sendAll(ends[1 - i].fd, buffer, static_cast<std::size_t>(n));
        }
        if (closed) break;
    }
    done();
}

ProxyEnvironment::ProxyEnvironment(const std::string& proxyURL) {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
        const char* value = std::getenv(name);
        // Presence is kept apart from the value, since a variable set to nothing differs from an
        // unset one. The value is copied because setenv may invalidate the pointer from getenv.
        saved_.push_back({name, value != nullptr, value ? value : ""});
    }
    ::setenv("https_proxy", proxyURL.c_str(), 1);
    ::setenv("HTTPS_PROXY", proxyURL.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
}

ProxyEnvironment::~ProxyEnvironment() {
    for (const auto& saved : saved_) {
        if (saved.present)
            ::setenv(saved.name, saved.value.c_str(), 1);
        else
            ::unsetenv(saved.name);
    }
}

}  // namespace moravel::testing
