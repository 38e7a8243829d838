/*
 * Listens for phones over TLS with pre-shared keys, pairs new ones with a short-lived code and
 * tracks the open connections. A connection is registered when accepted, its identity is recorded
 * while the handshake chooses a key, and once ready it is either paired or admitted as a known
 * phone; the session number links those steps. Shared state belongs to queue_, so timers and
 * outside callers post there, while saves and deletes run on storeQueue_ and post their results
 * back. The key table is built from the current code and phone list, so both must be updated
 * before the keys are replaced.
 */
#include "link/host_server.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <cmath>
#include <future>

#include "app/host_log.h"
#include "link/bonjour_advertiser.h"
#include "link/connection_input_files.h"
#include "link/host_connection.h"
#include "link/psk.h"
#include "platform/paths.h"
#include "platform/process_memory.h"
#include "platform/settings.h"

namespace moravel::link {

namespace asio = boost::asio;

namespace {

// `first`, doubled `times` times, at most `longest`.
std::chrono::seconds doubledPause(std::chrono::seconds first, std::chrono::seconds longest, int times) {
    // With first 5 s and longest 300 s, times 0 gives 5, 3 gives 40, and 6 reaches 320 and is cut
    // to 300. The loop stops once the cap is reached, so a large count cannot overflow the
    // duration.
    auto pause = first;
    for (int i = 0; i < times && pause < longest; ++i) pause *= 2;
    return std::min(pause, longest);
}

// Holds the service while its cancels run.
asio::awaitable<void> cancelPhoneTasks(std::shared_ptr<HostTextHandling> text, UUID client) {
    // Both parameters are taken by value so that the coroutine frame owns them: it is spawned
    // detached and can outlast the caller's locals.
    co_await text->cancelClientTasks(client);
}

}  // namespace

std::shared_ptr<HostServer> HostServer::make(HostServices services, StateCallback onState,
                                             Environment environment) {
    // The constructor is private, so std::make_shared could not reach it. Shared ownership is
    // required because the methods call shared_from_this and weak_from_this.
    return std::shared_ptr<HostServer>(
        new HostServer(std::move(services), std::move(onState), std::move(environment)));
}

// Members are initialized in the order the class declares them: the strands read
// environment.executor before environment is moved from, and clock_ reads environment_ after it is
// filled. Reordering the declarations would break this.
HostServer::HostServer(HostServices services, StateCallback onState, Environment environment)
    : services_(std::move(services)),
      queue_(asio::make_strand(environment.executor)),
      storeQueue_(asio::make_strand(environment.executor)),
      onState_(std::move(onState)),
      environment_(std::move(environment)),
      clock_(environment_.clock ? *environment_.clock : runtime::SystemClock::shared()) {}

HostServer::~HostServer() = default;

app::PairedPhoneStore& HostServer::store() const {
    return environment_.phones ? *environment_.phones : app::PairedPhoneStore::standard();
}

// The callback receives a copy of the state and runs inside this call, on the queue. A callback
// that waited for currentState would therefore block forever.
void HostServer::publish() {
    if (onState_) onState_(state_);
}

void HostServer::start() {
    asio::post(queue_, [self = shared_from_this()] {
        self->state_.phones = self->store().loadAll();
        // The advertiser talks to the responder on its own thread: a stalled daemon never
        // holds this queue.
        if (self->environment_.advertise)
            self->advertiser_ = std::make_unique<BonjourAdvertiser>(self->environment_.publisher);
        // The phones and the advertiser must be in place by now: the first key table is built from
        // state_.phones, and the first ready report is what starts the advertising.
        self->issueCode();
        self->armRotation(self->clock_.now() + rotationInterval);
    });
}

void HostServer::armRotation(runtime::Instant deadline) {
    rotationArmed_ = true;
    // The timer holds the server weakly, so a pending wake does not keep it alive, and the chain
    // ends at the first wake that finds it gone.
    std::weak_ptr<HostServer> weak = weak_from_this();
    clock_.scheduleWake(deadline, [weak, deadline] {
        auto self = weak.lock();
        if (!self) return;
        // The work is posted so that it runs on the queue whichever thread the clock wakes on.
        asio::post(self->queue_, [weak, deadline] {
            auto self = weak.lock();
            if (!self) return;
            self->releaseMemoryAfterBurst();
            self->rotateCodeIfDue();
            // A fixed 15 s cadence, measured from the first deadline.
            self->armRotation(deadline + rotationInterval);
        });
    });
}

// Gives the new code a full lifetime and a failure count of 0. The code is set before
// replaceListener, which builds the keys from it. Handshakes still under way on the previous code
// are not charged to this one, because each attempt remembers its own code.
void HostServer::issueCode() {
    state_.code = issuePairingCode();
    codeIssued_ = clock_.now();
    pairingFailures_ = 0;
    replaceListener();
}

// Looked at on the 15 s ticks, so a code lives until the first tick at or after 300 s. One issued
// 7 s after the start, following failed guesses, goes at the 315 s tick, not at 307 s.
void HostServer::rotateCodeIfDue() {
    if (!codeIssued_ || clock_.now() - *codeIssued_ >= codeLifetime) issueCode();
}

void HostServer::replaceListener() {
    // Without a listener this tries to listen at once instead of waiting for the pending retry,
    // which then finds a listener and does nothing.
    if (!listener_) {
        listen();
        return;
    }
    // The listening socket stays: only connections accepted from now on see the new code and
    // phone list, so a new code never turns a phone away.
    listener_->replaceKeys(PreSharedKeyTable::make(state_.code, services_.hostID, state_.phones),
                           listenerHandlers(listenerGeneration_, state_.code).selectKey);
    publish();
    // The new keys are already in place, so the waiting replies run here. When listen() had to
    // start afresh, they wait for its ready report instead.
    listenerReady();
}

// The generation marks state reports with the listener they belong to, so that late ones can be
// dropped. The code marks key selections with the code they were made under.
NetworkListener::Handlers HostServer::listenerHandlers(std::uint64_t generation, const std::string& code) {
    std::weak_ptr<HostServer> weak = weak_from_this();
    NetworkListener::Handlers handlers;
    handlers.state = [weak, generation](ListenerState listenerState, const std::string& error) {
        if (auto self = weak.lock()) self->listenerStateChanged(listenerState, error, generation);
    };
    handlers.accept = [weak](std::shared_ptr<NetworkConnection> connection) {
        if (auto self = weak.lock()) self->accept(std::move(connection));
    };
    // The code is captured by value: the caller passes state_.code, which changes with the next
    // issueCode. With the server gone the selection is refused.
    handlers.selectKey = [weak, code](std::uint64_t session, std::string_view identity) {
        auto self = weak.lock();
        return self && self->selectPreSharedKey(session, identity, code);
    };
    return handlers;
}

std::uint16_t HostServer::askedPort() const {
    // Once a port has been recorded, later attempts ask for the same one, so phones that know it
    // still find the host, whatever the setting says by then.
    if (state_.port) return *state_.port;
    const long long setting = environment_.portSetting
                                  ? environment_.portSetting()
                                  : platform::Settings::standard().integer(platform::settings_keys::port);
    // 0 (also an absent key) means the default; anything that is not a port number too.
    if (setting <= 0 || setting > 65535) return defaultPort;
    return static_cast<std::uint16_t>(setting);
}

void HostServer::listen() {
    const std::uint16_t port = askedPort();
    // Raised before the handlers are made, so reports from an earlier listener no longer match.
    const std::uint64_t generation = ++listenerGeneration_;
    NetworkListener::Handlers handlers = listenerHandlers(generation, state_.code);

    std::shared_ptr<NetworkListener> made;
    std::optional<std::string> failure;
    try {
        made = makeNetworkListener(queue_, environment_.address, port,
                                   PreSharedKeyTable::make(state_.code, services_.hostID, state_.phones),
                                   std::move(handlers), environment_.handshakeLimits);
    } catch (const boost::system::system_error& error) {
        failure = error.code().message();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        const std::string text = "The host could not listen: " + *failure;
        app::hostLog(text);
        state_.problem = text;
        publish();
        // listener_ is still empty here, which is what the retry tests for. Replies queued in
        // whenListening_ stay there for the attempt that succeeds.
        scheduleRelisten();
        return;
    }
    if (!cleanedLeftovers_) {
        // Holding the port means no other run of this host uses input folders; none of ours
        // exists yet since nothing has been accepted. What a killed run left goes now.
        cleanedLeftovers_ = true;
        removeLeftoverInputFolders(platform::runtimeDirectory());
    }
    // Stored before start(), because listenerStateChanged ignores reports while listener_ is
    // empty.
    listener_ = made;
    made->start();
    publish();
}

void HostServer::scheduleRelisten() {
    std::weak_ptr<HostServer> weak = weak_from_this();
    clock_.scheduleWake(clock_.now() + retryDelay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->queue_, [weak] {
            auto self = weak.lock();
            // Checked again because a code rotation or a forgotten phone may have started a
            // listener during the 2 s; a second one would compete with it for the port.
            if (self && !self->listener_) self->listen();
        });
    });
}

std::vector<std::pair<std::string, std::string>> HostServer::txtRecord(std::uint16_t port) const {
    return {{"v", "1"},
            {"id", services_.hostID.uuidString()},
            {"name", services_.hostName},
            {"host", localHostName()},
            {"port", std::to_string(port)}};
}

void HostServer::listenerStateChanged(ListenerState listenerState, const std::string& error,
                                      std::uint64_t generation) {
    if (!listener_ || generation != listenerGeneration_) return;
    switch (listenerState) {
        case ListenerState::ready: {
            // Advertises on the change from not listening to listening. A ready report after a
            // waiting one finds the flag still set and does not advertise again; after a failure
            // the flag was cleared, so it does.
            const bool first = !state_.listening;
            state_.listening = true;
            if (!state_.port && listener_->port() != 0) state_.port = listener_->port();
            state_.problem.reset();
            if (first && advertiser_) {
                BonjourAdvertiser::Service service{
                    services_.hostName, "_moravel._tcp", "local.", listener_->port(), {}};
                service.txt = txtRecord(listener_->port());
                advertiser_->advertise(std::move(service));
            }
            publish();
            listenerReady();
            break;
        }
        case ListenerState::waiting: {
            const std::string text = "The host is waiting for the network: " + error;
            app::hostLog(text);
            // Unlike a failure, this keeps the listener and schedules no retry; its next ready
            // report clears the problem.
            state_.problem = text;
            publish();
            break;
        }
        case ListenerState::failed: {
            const std::string text = "The host stopped listening: " + error;
            app::hostLog(text);
            state_.listening = false;
            if (advertiser_) advertiser_->withdraw();
            state_.problem = text;
            publish();
            // The listener is moved out and its handler removed before cancel(), so the cancel
            // cannot report back into this method. The local pointer keeps the object alive until
            // the block ends.
            auto failed = std::move(listener_);
            listener_.reset();
            failed->setStateHandler({});
            failed->cancel();
            scheduleRelisten();
            break;
        }
        case ListenerState::cancelled:
            break;
    }
}

// Decides during the handshake whether the chosen identity may go on, and records it for
// connectionReady. Only the pairing identity is limited here; a phone's own identity is checked
// against the list once the connection is ready.
bool HostServer::selectPreSharedKey(std::uint64_t session, std::string_view identity,
                                    const std::string& code) {
    const auto now = clock_.now();
    if (identity == pairingIdentity && !admitPairingAttempt(session, code, now)) return false;
    // Old records are swept on each selection rather than by a timer. The readiness guard ends an
    // unfinished connection at 15 s, well before its record reaches 60 s.
    std::erase_if(identities_,
                  [&](const auto& entry) { return now - entry.second.selected >= identityRecordLifetime; });
    identities_[session] = IdentityRecord{std::string(identity), now, code};
    return true;
}

bool HostServer::admitPairingAttempt(std::uint64_t session, const std::string& code, runtime::Instant now) {
    // This pause holds for pairing from every address, while the stall check further down concerns
    // the peer's own address.
    if (pairingPausedUntil_ && now < *pairingPausedUntil_) return false;
    // Every key guess costs one handshake: a replaced code is refused even on connections the
    // old listener accepted.
    if (code != state_.code) return false;
    // accept registers the session before it starts the connection, so a live handshake is found
    // here. Without its connection there is no address to count against, so the attempt is
    // refused.
    auto handshake = handshakes_.find(session);
    auto connection = handshake == handshakes_.end() ? nullptr : handshake->second.lock();
    if (!connection) return false;
    const std::string& address = connection->remoteAddress();
    if (auto stalling = stallingAddresses_.find(address);
        stalling != stallingAddresses_.end() && now < stalling->second.refusedUntil)
        return false;

    std::size_t fromThere = 0;
    int underWay = 0;
    auto oldest = pairingAttempts_.end();
    for (auto attempt = pairingAttempts_.begin(); attempt != pairingAttempts_.end(); ++attempt) {
        // One that proved the key is a phone on its way to the WebSocket, no longer a guess.
        auto open = attempt->second.connection.lock();
        // Entries whose connection is gone or already through TLS take up no place, although they
        // stay in the map until they are settled.
        if (!open || open->tlsEstablished()) continue;
        if (attempt->second.address == address) ++fromThere;
        // The limit per address counts attempts on any code; the places under the guess limit
        // count just those on the current code.
        if (attempt->second.code != state_.code) continue;
        ++underWay;
        if (oldest == pairingAttempts_.end() || attempt->second.selected < oldest->second.selected)
            oldest = attempt;
    }
    if (fromThere >= pairingHandshakesPerAddress) return false;
    // No more handshakes run at once than the code has guesses left. When they are all taken,
    // the oldest that has had its time makes room: it is closed before its peer can prove a
    // key, so it guessed nothing, and its address pays for the stall.
    if (pairingFailures_ + underWay >= pairingAttemptsPerCode) {
        if (oldest == pairingAttempts_.end() || now - oldest->second.selected < pairingHandshakeGrace)
            return false;
        // Moved out first, since erasing invalidates the iterator. The entry is erased before the
        // connection is cancelled, so settlePairingAttempt finds nothing for it and the stall is
        // counted once.
        const PairingAttempt stalled = std::move(oldest->second);
        pairingAttempts_.erase(oldest);
        if (auto open = stalled.connection.lock()) open->cancelNow();
        pairingStalled(stalled.address, now);
    }
    pairingAttempts_[session] = PairingAttempt{address, code, now, connection};

    // A peer that stalls after choosing the key gives its attempt back soon.
    std::weak_ptr<HostServer> weak = weak_from_this();
    clock_.scheduleWake(now + pairingHandshakeDeadline,
                        [weak, weakConnection = std::weak_ptr<NetworkConnection>(connection)] {
                            auto self = weak.lock();
                            if (!self) return;
                            // The connection is looked up again on the queue, as it may have
                            // finished or ended meanwhile. One cancelled here has neither proved
                            // nor failed its key, so settlePairingAttempt counts it as a stall.
                            asio::post(self->queue_, [weakConnection] {
                                if (auto open = weakConnection.lock(); open && !open->tlsEstablished())
                                    open->cancel();
                            });
                        });
    return true;
}

void HostServer::accept(std::shared_ptr<NetworkConnection> connection) {
    std::weak_ptr<HostServer> weak = weak_from_this();
    std::weak_ptr<NetworkConnection> weakConnection = connection;
    // Must precede start(): admitPairingAttempt looks the session up here as soon as a key is
    // chosen.
    handshakes_[connection->sessionID()] = weakConnection;
    ++acceptedSinceTrim_;
    // The handler belongs to the connection, so it holds the connection weakly; a strong pointer
    // would make the connection keep itself alive.
    connection->setStateHandler([weak, weakConnection](NetworkState networkState, const std::string&) {
        auto self = weak.lock();
        auto connection = weakConnection.lock();
        if (self && connection) self->connectionStateChanged(networkState, connection);
    });
    connection->start();
    // The guard holds the connection weakly: one that has ended is freed at once, not 15 s on.
    clock_.scheduleWake(clock_.now() + readinessGuard, [weak, weakConnection] {
        auto self = weak.lock();
        // With the server gone nobody else would end an unfinished connection, so the guard
        // cancels it directly.
        if (!self) {
            if (auto connection = weakConnection.lock()) connection->cancel();
            return;
        }
        asio::post(self->queue_, [weak, weakConnection] {
            auto connection = weakConnection.lock();
            if (!connection) return;
            if (auto self = weak.lock())
                self->cancelIfNotReady(connection);
            else
                connection->cancel();
        });
    });
}

// Admitted phones are in connections_. A connection being paired is not, but it is already ready
// and is left alone too. One that finished TLS without becoming ready is cancelled.
void HostServer::cancelIfNotReady(const std::shared_ptr<NetworkConnection>& connection) {
    if (connections_.contains(connection.get())) return;
    if (connection->state() != NetworkState::ready) connection->cancel();
}

void HostServer::connectionStateChanged(NetworkState networkState,
                                        const std::shared_ptr<NetworkConnection>& connection) {
    // Any state after setup ends the handshake, so the session's entry goes whatever the outcome.
    if (networkState != NetworkState::setup) handshakes_.erase(connection->sessionID());
    switch (networkState) {
        case NetworkState::ready:
            settlePairingAttempt(*connection);
            connectionReady(connection);
            break;
        case NetworkState::failed:
        case NetworkState::cancelled: {
            settlePairingAttempt(*connection);
            // A handshake that failed leaves no identity record behind.
            if (!connection->tlsEstablished()) identities_.erase(connection->sessionID());
            auto found = connections_.find(connection.get());
            if (found == connections_.end()) break;
            // The copy keeps the HostConnection alive past the erase. Erasing comes first, so
            // connectionClosed sees only the phone's other connections.
            auto closed = found->second;
            connections_.erase(found);
            connectionClosed(closed);
            break;
        }
        case NetworkState::setup:
            break;
    }
}

// Gives each pairing handshake one of three outcomes: proved, which clears the address's stalls;
// refused, which costs the code a guess; or ended without proof, which bars the address for a
// while. Other sessions, and attempts that lost their place, have no entry and return at once.
void HostServer::settlePairingAttempt(const NetworkConnection& connection) {
    auto found = pairingAttempts_.find(connection.sessionID());
    if (found == pairingAttempts_.end()) return;
    const PairingAttempt attempt = std::move(found->second);
    pairingAttempts_.erase(found);
    if (connection.tlsEstablished()) {
        stallingAddresses_.erase(attempt.address);
        return;
    }
    identities_.erase(connection.sessionID());
    // Only a handshake whose proof of the key was checked and refused is a guess; a peer that
    // stalled or left before proving anything learned nothing about the code, but held one of
    // its attempts.
    if (!connection.handshakeRefused()) {
        pairingStalled(attempt.address, clock_.now());
        return;
    }
    if (attempt.code != state_.code) return;  // counted against a code already replaced
    // With a limit of 5, failures one to four return here; the fifth starts a pause and replaces
    // the code.
    if (++pairingFailures_ < pairingAttemptsPerCode) return;
    app::hostLog("pairing code replaced after " + std::to_string(pairingAttemptsPerCode) +
                 " failed attempts");
    pausePairing();
    // Sets the failure count back to 0 but leaves the pause running, so guessing at the new code
    // cannot start before the pause ends.
    issueCode();
}

void HostServer::pairingStalled(const std::string& address, runtime::Instant now) {
    StallingAddress& entry = stallingAddresses_[address];
    // The quiet spell is measured from the last stall. After 900 s without one the next pause is 5
    // s again; otherwise the pauses run 5, 10, 20 s and so on, and from the seventh stall 300 s.
    if (entry.stalls > 0 && now - entry.lastStall >= pairingPauseQuiet) entry.stalls = 0;
    const auto pause = doubledPause(stalledPairingPauseFirst, stalledPairingPauseLongest, entry.stalls);
    ++entry.stalls;
    entry.lastStall = now;
    entry.refusedUntil = now + pause;
    app::hostLog("pairing handshake from " + address + " stalled; pairing from there refused for " +
                 std::to_string(pause.count()) + " s");
    // A call adds at most one address, so removing one is enough to get back under the limit.
    // Addresses whose pause and quiet spell are both over go first. `entry` may be among those
    // erased, so it must not be used from here on.
    if (stallingAddresses_.size() <= stallingAddressLimit) return;
    std::erase_if(stallingAddresses_, [&](const auto& other) {
        return now >= other.second.refusedUntil && now - other.second.lastStall >= pairingPauseQuiet;
    });
    if (stallingAddresses_.size() <= stallingAddressLimit) return;
    stallingAddresses_.erase(std::min_element(
        stallingAddresses_.begin(), stallingAddresses_.end(),
        [](const auto& a, const auto& b) { return a.second.refusedUntil < b.second.refusedUntil; }));
}

void HostServer::pausePairing() {
    const auto now = clock_.now();
    // Here the quiet spell counts from the end of the last pause. A pause that ended less than 900
    // s ago makes the next one twice as long, up to 300 s.
    if (pairingPausedUntil_ && now - *pairingPausedUntil_ >= pairingPauseQuiet) pairingPauses_ = 0;
    const auto pause = doubledPause(pairingPauseFirst, pairingPauseLongest, pairingPauses_);
    ++pairingPauses_;
    pairingPausedUntil_ = now + pause;
    app::hostLog("pairing refused for " + std::to_string(pause.count()) +
                 " s after repeated failed attempts");
}

void HostServer::listenerReady() {
    // The list is moved out before any action runs, so each runs once and an action may queue
    // another without disturbing the loop. The clear() gives the moved-from vector a known state.
    auto actions = std::move(whenListening_);
    whenListening_.clear();
    for (auto& action : actions) action();
}

void HostServer::releaseMemoryAfterBurst() {
    // Once during a burst and once more at the first tick after it, when it has ended.
    const bool burst = acceptedSinceTrim_ >= burstConnections;
    // After 120 connections a tick trims and sets the flag; a next tick with 3 trims once more and
    // clears it. Later quiet ticks return here without resetting the counter, so it counts from
    // the last trim, not from the last tick.
    if (!burst && !trimAfterBurst_) return;
    trimAfterBurst_ = burst;
    acceptedSinceTrim_ = 0;
    // What a burst of strangers allocated is free again, but the allocator keeps it.
    asio::post(environment_.executor, [] { platform::releaseFreeMemory(); });
}

void HostServer::connectionReady(const std::shared_ptr<NetworkConnection>& connection) {
    // The record is used up here. Without one there is no telling whether this peer holds the
    // pairing code or a phone's key, so the connection is closed.
    auto record = identities_.find(connection->sessionID());
    if (record == identities_.end()) {
        app::hostLog("connection without a known identity; closing");
        connection->cancel();
        return;
    }
    const std::string identity = std::move(record->second.identity);
    identities_.erase(record);
    if (identity == pairingIdentity) {
        pair(connection);
        return;
    }
    const auto id = UUID::parse(identity);
    // The list is checked again because the phone may have been forgotten after its key was
    // chosen.
    const bool known = id && std::any_of(state_.phones.begin(), state_.phones.end(),
                                         [&](const app::PairedPhone& phone) { return phone.id == *id; });
    if (!known) {
        connection->cancel();
        return;
    }
    auto admitted = std::make_shared<HostConnection>(*id, connection, queue_, *this);
    // Entered before receiveNext() so that closing, broadcasts and the readiness guard find the
    // connection from its first message on. The map owns the HostConnection until the network
    // connection ends.
    connections_[connection.get()] = admitted;
    state_.connected.insert(*id);
    publish();
    admitted->receiveNext();
    app::hostLog("phone " + id->uuidString() + " connected");
}

void HostServer::pair(const std::shared_ptr<NetworkConnection>& connection) {
    app::PairedPhone phone;
    phone.id = UUID::random();
    phone.key = randomPreSharedKey();
    phone.pairedAt = app::referenceDateSeconds(clock_.date());
    phone.lastSeen = phone.pairedAt;
    // The store may be slow (a keyring, a synced file): it is written off the server's queue.
    asio::post(storeQueue_, [self = shared_from_this(), connection, phone] {
        std::optional<std::string> failure;
        try {
            self->store().save(phone);
        } catch (const platform::SecretStoreError& error) {
            failure = error.description();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        asio::post(self->queue_,
                   [self, connection, phone, failure] { self->paired(connection, phone, failure); });
    });
}

void HostServer::paired(const std::shared_ptr<NetworkConnection>& connection, const app::PairedPhone& phone,
                        const std::optional<std::string>& failure) {
    if (failure) {
        app::hostLog("pairing failed to save: " + *failure);
        connection->cancel();
        return;
    }
    state_.phones.push_back(phone);
    // The next pause starts from 5 s again; one already running is not shortened.
    pairingPauses_ = 0;
    app::hostLog("paired phone " + phone.id.uuidString());
    std::string bytes;
    try {
        bytes = HostMessage(HostPaired{phone.id, phone.key}).encode();
    } catch (const std::exception&) {
        connection->cancel();
        return;
    }
    // The reply waits until the listener accepts the phone's new key, so that a phone reconnecting
    // at once is not turned away. It must be queued before issueCode, which may run the queue
    // within the call.
    whenListening_.push_back([weak = weak_from_this(), connection, bytes] {
        if (auto self = weak.lock()) self->sendPaired(connection, bytes);
    });
    // Retires the code just used and builds a key table that includes the new phone.
    issueCode();
}

void HostServer::sendPaired(const std::shared_ptr<NetworkConnection>& connection, const std::string& bytes) {
    // The completion captures the clock, not the server, so it works even if the server has gone;
    // the clock itself must outlive it. The connection closes 2 s after the send ends, with or
    // without an error, which leaves the phone time to read its key.
    runtime::Clock* clock = &clock_;
    connection->send(bytes, false, [clock, connection](std::error_code) {
        clock->scheduleWake(clock->now() + pairingCloseDelay, [connection] { connection->cancel(); });
    });
}

void HostServer::connectionClosed(const std::shared_ptr<HostConnection>& closed) {
    closed->markClosed();
    closed->resetInputs();
    const UUID id = closed->clientID();
    // A phone may have several connections open; it counts as disconnected when the last one ends.
    // This relies on the closed one having left connections_ already.
    const bool stillConnected = std::any_of(connections_.begin(), connections_.end(), [&](const auto& entry) {
        return entry.second->clientID() == id;
    });
    if (!stillConnected) state_.connected.erase(id);
    publish();
    app::hostLog("phone " + id.uuidString() + " disconnected");
    if (services_.text) asio::co_spawn(environment_.executor, cancelPhoneTasks(services_.text, id), asio::detached);
}

void HostServer::forgetPhone(const UUID& id) {
    asio::post(queue_, [self = shared_from_this(), id] {
        // A hello while the item is being deleted must store nothing: its write would follow
        // the delete and bring the phone's key back.
        self->forgetting_.insert(id);
        // The strand runs in order, so saves that noteHello posted earlier finish before this
        // delete.
        asio::post(self->storeQueue_, [self, id] {
            const bool deleted = self->store().deleteItem(id);
            asio::post(self->queue_, [self, id, deleted] { self->phoneDeleted(id, deleted); });
        });
    });
}

void HostServer::phoneDeleted(const UUID& id, bool deleted) {
    // Erasing by iterator removes one mark. If the same phone is being forgotten twice at once,
    // hellos stay blocked until the second delete is done too; erasing by value would lift both
    // marks.
    forgetting_.erase(forgetting_.find(id));
    if (!deleted) {
        // The key is still stored: keep the phone listed rather than hide a valid key.
        state_.problem = "The phone " + id.uuidString() + " could not be forgotten.";
        publish();
        return;
    }
    std::erase_if(state_.phones, [&](const app::PairedPhone& phone) { return phone.id == id; });
    for (auto& [key, connection] : connections_)
        if (connection->clientID() == id) connection->connection().cancel();
    app::hostLog("removed phone " + id.uuidString());
    // Comes after the phone has left the list, since the new key table is built from it.
    replaceListener();
}

// The welcome is built on the caller's coroutine and the sending is posted, because connections_
// belongs to the queue; completion does not mean that anything was sent. The caller must keep the
// server alive across the await.
asio::awaitable<void> HostServer::broadcastWelcome() {
    auto welcome = co_await makeHostWelcome(services_);
    asio::post(queue_, [self = shared_from_this(), welcome = std::move(welcome)] {
        const HostMessage message(welcome);
        for (auto& [key, connection] : self->connections_)
            if (connection->greeted() && connection->isOpen()) connection->send(message);
    });
    co_return;
}

void HostServer::noteHello(const UUID& client, const std::string& appBuild) {
    if (forgetting_.contains(client)) return;
    auto phone = std::find_if(state_.phones.begin(), state_.phones.end(),
                              [&](const app::PairedPhone& candidate) { return candidate.id == client; });
    if (phone == state_.phones.end()) return;
    const double now = app::referenceDateSeconds(clock_.date());
    // Whole days since the reference date: 86399 s falls in day 0 and 86400 s in day 1, so two
    // hellos a second apart can still cause a write. With an unchanged build, lastSeen keeps the
    // time of the day's first hello.
    const auto day = [](double seconds) { return std::floor(seconds / 86400.0); };
    // Phones say hello often: the store is written only when something worth keeping changed.
    if (phone->appBuild == appBuild && phone->lastSeen && day(*phone->lastSeen) == day(now)) {
        publish();
        return;
    }
    phone->appBuild = appBuild;
    phone->lastSeen = now;
    // The phone is copied because the list may change before the store strand gets to it.
    asio::post(storeQueue_, [self = shared_from_this(), saved = *phone] {
        try {
            self->store().save(saved);
        } catch (const std::exception&) {
        }
    });
    publish();
}

HostServer::State HostServer::currentState() {
    std::promise<State> promise;
    // Capturing locals by reference works because this call waits for the answer before they go
    // out of scope.
    asio::post(queue_, [&] { promise.set_value(state_); });
    return promise.get_future().get();
}

std::size_t HostServer::identityRecordCount() {
    std::promise<std::size_t> promise;
    asio::post(queue_, [&] { promise.set_value(identities_.size()); });
    return promise.get_future().get();
}

}  // namespace moravel::link
