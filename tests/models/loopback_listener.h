#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace moravel::testing {

// A TCP listener on a loopback address (port chosen by the system) that serves each accepted
// connection on a thread of its own. `stop` ends accepting and joins every thread; the
// threads watch `stopping()` to end long waits.
class LoopbackListener {
public:
    explicit LoopbackListener(const std::string& address);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int port() const { return port_; }
    bool stopping() const { return stopping_; }
    // `serve` owns the connection's descriptor and closes it.
    void start(std::function<void(int fd)> serve);
    void stop();

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace moravel::testing
