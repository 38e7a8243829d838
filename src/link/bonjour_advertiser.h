#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace moravel::link {

// One DNS-SD service published through the Avahi daemon. When no daemon is reachable the
// owner carries on; the reason is logged once, and the service appears when a daemon does.
class BonjourAdvertiser {
public:
    struct Service {
        std::string name;
        std::string type;
        std::string domain;
        std::uint16_t port = 0;
        std::vector<std::pair<std::string, std::string>> txt;
        friend bool operator==(const Service&, const Service&) = default;
    };

    BonjourAdvertiser();
    ~BonjourAdvertiser();
    BonjourAdvertiser(const BonjourAdvertiser&) = delete;
    BonjourAdvertiser& operator=(const BonjourAdvertiser&) = delete;

    // Any thread: publishes `service` in place of the earlier one. A TXT entry "host" carries
    // the host name that the responder publishes, when it has one.
    void advertise(Service service);
    // Any thread: takes the service off the network until the next advertise.
    void withdraw();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// This computer's mDNS host name: the first label of the host name followed by ".local";
// "localhost.local" when there is none.
std::string localHostName();

}  // namespace moravel::link
