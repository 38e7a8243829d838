#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "models/loopback_listener.h"

namespace moravel::testing {

// A forward proxy on 127.0.0.1 that only tunnels: it answers "CONNECT host:port" with
// "200 Connection established" and then copies bytes both ways, as a company proxy does for
// HTTPS. Targets outside 127.0.0.0/8 are refused with 403.
class ConnectProxy {
public:
    ConnectProxy() {
        listener_.start([this](int fd) { serve(fd); });
    }
    ~ConnectProxy() { listener_.stop(); }
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    // "http://127.0.0.1:<port>", as https_proxy holds it.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
    // The "host:port" of every CONNECT received, in order.
    std::vector<std::string> tunnels() const;

private:
    void serve(int client);

    mutable std::mutex lock_;
    std::vector<std::string> tunnels_;
    LoopbackListener listener_{"127.0.0.1"};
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
