#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/paired_phone.h"
#include "wire/host_message.h"
#include "link/bonjour_advertiser.h"
#include "link/wire_names.h"
#include "link/host_services.h"
#include "link/large_message_gate.h"
#include "link/tls_listener.h"
#include "link/uuid.h"
#include "runtime/clock.h"
#include "runtime/thread_pools.h"

namespace moravel::link {

class HostConnection;

// The listening end for phones: one TLS-PSK WebSocket listener, the pairing code, the paired
// phones and their open connections. Everything runs on one strand ("MoravelHost.server").
class HostServer : public std::enable_shared_from_this<HostServer> {
public:
    struct State {
        bool listening = false;
        std::optional<std::uint16_t> port;
        std::string code;
        std::vector<app::PairedPhone> phones;
        std::set<UUID> connected;
        std::optional<std::string> problem;
        friend bool operator==(const State&, const State&) = default;
    };
    using StateCallback = std::function<void(State)>;

    // Where the server runs and what it stands on; tests replace the clock, the store and the
    // port.
    struct Environment {
        runtime::PoolExecutor executor;
        runtime::Clock* clock = nullptr;          // the system clock when null
        app::PairedPhoneStore* phones = nullptr;  // the standard store when null
        std::function<long long()> portSetting;   // the "Port" setting when empty
        std::string address = "::";               // every interface, IPv4 and IPv6
        bool advertise = true;                    // Bonjour on Avahi
        HandshakeLimits handshakeLimits;          // connections not yet through TLS
        BonjourAdvertiser::PublisherFactory publisher;  // the Avahi daemon when empty
    };

    static constexpr std::uint16_t defaultPort = 47900;
    static constexpr auto rotationInterval = std::chrono::seconds(15);
    static constexpr auto codeLifetime = std::chrono::seconds(300);
    static constexpr auto retryDelay = std::chrono::seconds(2);
    static constexpr auto pairingCloseDelay = std::chrono::seconds(2);
    static constexpr auto readinessGuard = std::chrono::seconds(15);
    static constexpr auto identityRecordLifetime = std::chrono::seconds(60);
    // Failed "pair" handshakes that a code survives; the next one replaces it.
    static constexpr int pairingAttemptsPerCode = 5;
    // A "pair" handshake must finish this soon after its key was chosen, so that peers that
    // stall cannot hold the code's few attempts for long. A phone needs one round trip.
    static constexpr auto pairingHandshakeDeadline = std::chrono::seconds(2);
    // When the code's attempts are all under way, a "pair" handshake from another address
    // takes the place of the oldest one that has had this long: a phone has long finished.
    static constexpr auto pairingHandshakeGrace = std::chrono::milliseconds(500);
    // "pair" handshakes one address may have under way at once.
    static constexpr std::size_t pairingHandshakesPerAddress = 1;
    // A "pair" handshake that ends without proving or failing its key (it stalled, or its
    // place was taken) bars its address from pairing for a pause that doubles with each
    // further stall, up to the longest; a quiet spell forgets the address.
    static constexpr auto stalledPairingPauseFirst = std::chrono::seconds(5);
    static constexpr auto stalledPairingPauseLongest = std::chrono::seconds(300);
    // Addresses remembered for their stalls; beyond this, the one whose pause ends first goes.
    static constexpr std::size_t stallingAddressLimit = 4096;
    // After a code is replaced for failed attempts, "pair" handshakes are refused for a pause
    // that doubles with each further replacement, up to the longest; a successful pairing or
    // a quiet spell resets it.
    static constexpr auto pairingPauseFirst = std::chrono::seconds(5);
    static constexpr auto pairingPauseLongest = std::chrono::seconds(300);
    static constexpr auto pairingPauseQuiet = std::chrono::seconds(900);
    // "appBuild" texts longer than this are refused.
    static constexpr std::size_t appBuildByteLimit = 256;
    // Connections accepted since the last trim that make a burst worth giving memory back for.
    static constexpr std::size_t burstConnections = 100;

    static std::shared_ptr<HostServer> make(HostServices services, StateCallback onState,
                                            Environment environment);
    ~HostServer();

    // Loads the phones, issues the first code (which starts the listener) and arms the
    // rotation timer. Returns at once; called once.
    void start();
    // Deletes the phone's item, drops it from the list, closes its connections and replaces the
    // listener so that its key is gone. Returns at once.
    void forgetPhone(const UUID& id);
    // Sends the welcome again to every greeted, open connection.
    boost::asio::awaitable<void> broadcastWelcome();

    // On the queue, by a connection whose hello was accepted.
    void noteHello(const UUID& client, const std::string& appBuild);

    const HostServices& services() const { return services_; }
    // Every connection's large text frames are parsed through this one gate.
    LargeMessageGate& largeMessages() { return largeMessages_; }
    runtime::Strand& queue() { return queue_; }
    runtime::PoolExecutor executor() const { return environment_.executor; }

    // For tests; block until the queue answers, so never call them on it.
    State currentState();
    std::size_t identityRecordCount();

private:
    struct IdentityRecord {
        std::string identity;
        runtime::Instant selected;
        std::string code;  // the pairing code of the listener that selected it
    };
    // A "pair" handshake whose key was chosen and whose outcome is still open.
    struct PairingAttempt {
        std::string address;
        std::string code;
        runtime::Instant selected;
        std::weak_ptr<NetworkConnection> connection;
    };
    struct StallingAddress {
        int stalls = 0;
        runtime::Instant lastStall;
        runtime::Instant refusedUntil;
    };

    HostServer(HostServices services, StateCallback onState, Environment environment);

    void publish();
    void issueCode();
    void armRotation(runtime::Instant deadline);
    void rotateCodeIfDue();
    void replaceListener();
    void listen();
    void scheduleRelisten();
    void listenerStateChanged(ListenerState listenerState, const std::string& error,
                              std::uint64_t generation);
    std::vector<std::pair<std::string, std::string>> txtRecord(std::uint16_t port) const;

    bool selectPreSharedKey(std::uint64_t session, std::string_view identity, const std::string& code);
    void accept(std::shared_ptr<NetworkConnection> connection);
    void connectionStateChanged(NetworkState networkState,
                                const std::shared_ptr<NetworkConnection>& connection);
    void connectionReady(const std::shared_ptr<NetworkConnection>& connection);
    void pair(const std::shared_ptr<NetworkConnection>& connection);
    void sendPaired(const std::shared_ptr<NetworkConnection>& connection, const std::string& bytes);
    void connectionClosed(const std::shared_ptr<HostConnection>& connection);
    void cancelIfNotReady(const std::shared_ptr<NetworkConnection>& connection);
    bool admitPairingAttempt(std::uint64_t session, const std::string& code, runtime::Instant now);
    void settlePairingAttempt(const NetworkConnection& connection);
    void pairingStalled(const std::string& address, runtime::Instant now);
    void pausePairing();
    void paired(const std::shared_ptr<NetworkConnection>& connection, const app::PairedPhone& phone,
                const std::optional<std::string>& failure);
    void phoneDeleted(const UUID& id, bool deleted);
    void listenerReady();
    void releaseMemoryAfterBurst();
    NetworkListener::Handlers listenerHandlers(std::uint64_t generation, const std::string& code);
    std::uint16_t askedPort() const;
    app::PairedPhoneStore& store() const;

    const HostServices services_;
    LargeMessageGate largeMessages_;
    runtime::Strand queue_;
    runtime::Strand storeQueue_;  // the phone store's reads and writes, in order
    const StateCallback onState_;
    Environment environment_;
    runtime::Clock& clock_;
    std::unique_ptr<BonjourAdvertiser> advertiser_;

    // Everything below is touched on the queue only.
    std::shared_ptr<NetworkListener> listener_;
    std::uint64_t listenerGeneration_ = 0;
    State state_;
    std::optional<runtime::Instant> codeIssued_;  // none: the distant past
    bool rotationArmed_ = false;
    std::map<std::uint64_t, IdentityRecord> identities_;
    std::map<const NetworkConnection*, std::shared_ptr<HostConnection>> connections_;
    std::map<std::uint64_t, std::weak_ptr<NetworkConnection>> handshakes_;  // by session, until TLS ends
    std::vector<std::function<void()>> whenListening_;
    std::multiset<UUID> forgetting_;  // phones whose items are being deleted
    bool cleanedLeftovers_ = false;
    int pairingFailures_ = 0;
    std::map<std::uint64_t, PairingAttempt> pairingAttempts_;  // by session
    std::map<std::string, StallingAddress> stallingAddresses_;
    int pairingPauses_ = 0;
    std::optional<runtime::Instant> pairingPausedUntil_;
    std::size_t acceptedSinceTrim_ = 0;
    bool trimAfterBurst_ = false;
};

}  // namespace moravel::link
