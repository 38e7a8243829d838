#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace moravel::testing {

// A forward proxy on 127.0.0.1 that only tunnels: it answers "CONNECT host:port" with
// "200 Connection established" and then copies bytes both ways, as a company proxy does for
// HTTPS. Targets outside 127.0.0.0/8 are refused with 403.
class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    // "http://127.0.0.1:<port>", as https_proxy holds it.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The "host:port" of every CONNECT received, in order.
    std::vector<std::string> tunnels() const;

private:
    void acceptLoop();
    void serve(int client);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex lock_;
    std::vector<std::string> tunnels_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

// Points https_proxy and HTTPS_PROXY at `proxyURL` and clears no_proxy and NO_PROXY for its
// lifetime; the previous values come back afterwards.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const std::string& proxyURL);
    ~ProxyEnvironment();
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

private:
    struct Saved {
        const char* name;
        bool present;
        std::string value;
    };
    std::vector<Saved> saved_;
};

}  // namespace moravel::testing
