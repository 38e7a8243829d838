#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace moravel::link {

// One DNS-SD service published through the Avahi daemon. When no daemon is reachable the
// owner carries on; the reason is logged once, and the service appears when a daemon does.
//
// The daemon is reached over D-Bus, whose calls wait for a busy or stalled daemon for up to
// its timeout; they all run on the advertiser's own thread, so callers never wait for them.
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

    // What talks to the responder. Made, called and destroyed on the advertiser's thread
    // only; each call may block for as long as the responder takes.
    class Publisher {
    public:
        virtual ~Publisher() = default;
        // Publishes `service` in place of the earlier one.
        virtual void advertise(const Service& service) = 0;
        // Takes the service off the network until the next advertise.
        virtual void withdraw() = 0;
    };
    using PublisherFactory = std::function<std::unique_ptr<Publisher>()>;

    // Publishes through `makePublisher`'s publisher; through the Avahi daemon when it is empty.
    explicit BonjourAdvertiser(PublisherFactory makePublisher = {});
    // Waits for the call under way to return, drops what is still pending (the publisher's
    // end takes the service off the network) and ends the thread.
    ~BonjourAdvertiser();
    BonjourAdvertiser(const BonjourAdvertiser&) = delete;
    BonjourAdvertiser& operator=(const BonjourAdvertiser&) = delete;

    // Any thread, returning at once: publishes `service` in place of the earlier one. A TXT
    // entry "host" carries the host name that the responder publishes, when it has one.
    void advertise(Service service);
    // Any thread, returning at once: takes the service off the network until the next advertise.
    void withdraw();

private:
    struct Worker;
    std::unique_ptr<Worker> worker_;
};

// The publisher on the Avahi daemon.
std::unique_ptr<BonjourAdvertiser::Publisher> makeAvahiPublisher();

// This computer's mDNS host name: the first label of the host name followed by ".local";
// "localhost.local" when there is none.
std::string localHostName();

}  // namespace moravel::link
