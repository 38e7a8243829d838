/*
 * Drives connections by hand against a server on a manual clock, to pin down how long they may
 * stay unready, what they may say before and after hello, and what closes them. Most tests pair a
 * phone first, open connections with its key and then read the server's answers in order. Where
 * the server acts on its own queue or on pool threads, a test waits for a published state or
 * settles the queue before it checks. A secret store that can be made to block lets one test place
 * a hello in the middle of a removal.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "link/connection_fakes.h"
#include "link/server_fixture.h"

namespace moravel::link::testing {
namespace {

using namespace std::chrono_literals;

class ServerConnectionTest : public ServerFixture {};

// A secret store whose deletes wait, once held, until they are let go.
class HeldDeletes final : public platform::SecretStore {
public:
    // Takes ownership of the real store. Apart from remove, the calls go straight through to it.
    explicit HeldDeletes(std::unique_ptr<platform::SecretStore> inner) : inner_(std::move(inner)) {}

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    // Gives false after 10 s without a delete. The flag stays true once set, even by a delete that
    // was not held, so call this for the first delete after hold.
    bool waitUntilADeleteWaits() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return waiting_; });
    }
    void letGo() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }

    std::string description() const override { return inner_->description(); }
    platform::SecretListing list() override { return inner_->list(); }
    std::optional<std::string> lookup(std::string_view account) override { return inner_->lookup(account); }
    int store(std::string_view account, std::string_view label, std::string_view data) override {
        return inner_->store(account, label, data);
    }
    // Reports that a delete has arrived, then blocks the calling thread while held_ is true. The
    // lock ends with the inner block, so the wrapped store is called without it. With nothing held
    // the wait returns at once.
    int remove(std::string_view account) override {
        {
            std::unique_lock lock(mutex_);
            waiting_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
        }
        return inner_->remove(account);
    }

private:
    std::unique_ptr<platform::SecretStore> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool waiting_ = false;
};

TEST_F(ServerConnectionTest, UnreadyConnectionIsClosedAfterFifteenSeconds) {
    startServer();
    waitForNewCode();
    boost::asio::io_context clientIO;
    boost::asio::ip::tcp::socket idle(clientIO);
    // Taken before connecting, so that a higher count afterwards can only come from work begun
    // since.
    const auto wakesBefore = clock.pendingWakes();
    idle.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // The guard is armed when the server takes the connection, which may be a moment later.
    for (int i = 0; i < 500 && clock.pendingWakes() == wakesBefore; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(clock.pendingWakes(), wakesBefore);
    // The host sends nothing to a client that has not begun its handshake, so a readable socket
    // here means the host closed it. poll gives 0 when the time runs out.
    auto closedWithin = [&](int milliseconds) {
        pollfd descriptor{idle.native_handle(), POLLIN, 0};
        return ::poll(&descriptor, 1, milliseconds) == 1;
    };
    // The manual clock stands at 14 s after the guard was armed, one second short of the limit.
    // The 50 ms are real time, in which a wrong early close would show.
    advance(14s);
    EXPECT_FALSE(closedWithin(50));
    advance(1s);
    EXPECT_TRUE(closedWithin(5000));
}

TEST_F(ServerConnectionTest, IdentityRecordsExpireAfterSixtySeconds) {
    startServer();
    const auto code = waitForNewCode().code;
    const auto key = pairingKey(code, hostID);
    // Handshakes that never reach WebSocket leave their records behind.
    auto first = cli::PhoneConnection::open("127.0.0.1", port, "pair", key, 5s, false);
    auto second = cli::PhoneConnection::open("127.0.0.1", port, "pair", key, 5s, false);
    EXPECT_EQ(server->identityRecordCount(), 2u);
    // At 59 s the first two records still count, so the third makes 3.
    advance(59s);
    auto third = cli::PhoneConnection::open("127.0.0.1", port, "pair", key, 5s, false);
    EXPECT_EQ(server->identityRecordCount(), 3u);
    // Now the first two are 59 + 11 = 70 s old and the third is 11 s old. The fourth handshake
    // leaves 3 - 2 + 1 = 2 records.
    advance(11s);
    auto fourth = cli::PhoneConnection::open("127.0.0.1", port, "pair", key, 5s, false);
    EXPECT_EQ(server->identityRecordCount(), 2u) << "the first two were 70 s old";
}

TEST_F(ServerConnectionTest, GreetingRules) {
    startServer();
    waitForNewCode();
    const auto phone = pairNow();
    auto connection = openAsPhone(phone);
    // One id serves all the requests below, so an answer that names it shows that the host read
    // the id from the frame.
    const auto request = UUID::random();

    struct Case {
        const char* what;
        std::string frame;
        HostError answer;
    };
    // A frame that cannot be read has no id to give back, so its error carries none. The two
    // readable ones get their id returned.
    const Case beforeHello[] = {
        {"unreadable", "not json", HostError(HostErrorCode::badRequest, "Unreadable request.")},
        {"empty", "", HostError(HostErrorCode::badRequest, "Unreadable request.")},
        {"unknown type", R"({"type":"bogus","requestId":")" + request.uuidString() + R"("})",
         HostError(HostErrorCode::unsupported, "Unknown request bogus.", request)},
        {"request before hello", HostMessage(HostCancel{request}).encode(),
         HostError(HostErrorCode::badRequest, "Say hello first.", request)},
    };
    // All four frames go over the same connection, which shows that a refused frame does not close
    // it.
    for (const auto& c : beforeHello) {
        SCOPED_TRACE(c.what);
        connection->sendText(c.frame);
        const auto answer = receive(*connection);
        ASSERT_NE(answer.get<HostError>(), nullptr);
        EXPECT_EQ(*answer.get<HostError>(), c.answer);
    }

    sayHello(*connection, phone.clientId);
    EXPECT_NE(receive(*connection).get<HostWelcome>(), nullptr);
    // An error message decodes well but is something a host sends, so it is refused even after
    // hello. The connection stays usable for the second hello.
    connection->sendText(HostMessage(HostError(HostErrorCode::internal, "x", request)).encode());
    EXPECT_EQ(*receive(*connection).get<HostError>(),
              HostError(HostErrorCode::badRequest, "Not a request.", request));
    sayHello(*connection, phone.clientId);
    EXPECT_NE(receive(*connection).get<HostWelcome>(), nullptr) << "a second hello, a second welcome";

    struct Refused {
        const char* what;
        UUID id;
        std::int64_t version;
    };
    // Both handshakes succeed with the phone's real key, and only the hello is wrong: first the
    // version, then the id. Unlike the errors above, this one ends the connection, so each case
    // opens its own and the second read throws.
    for (const Refused& c :
         {Refused{"version 2", phone.clientId, 2}, Refused{"another phone", UUID::random(), 1}}) {
        SCOPED_TRACE(c.what);
        auto refused = openAsPhone(phone);
        sayHello(*refused, c.id, c.version);
        EXPECT_EQ(*receive(*refused).get<HostError>(),
                  HostError(HostErrorCode::badRequest, "Wrong phone or version."));
        EXPECT_THROW(refused->receiveText(), cli::PhoneClientError);
    }
}

TEST_F(ServerConnectionTest, WelcomeBroadcastReachesGreetedConnectionsOnly) {
    startServer();
    waitForNewCode();
    const auto phone = pairNow();
    auto greeted = openAsPhone(phone);
    sayHello(*greeted, phone.clientId);
    ASSERT_NE(receive(*greeted).get<HostWelcome>(), nullptr);
    // The short timeout is there because this test sits through it: the silent connection is
    // expected to receive nothing.
    auto silent = openAsPhone(phone, 700ms);
    // Connected is a set of phone ids. Both connections belong to one phone, so its size is 1
    // while two are open.
    waitFor([](const State& s) { return s.connected.size() == 1; });
    settle();

    // Runs on the pool without being awaited. The greeted connection's second welcome shows that
    // the broadcast went out.
    boost::asio::co_spawn(io.executor(), server->broadcastWelcome(), boost::asio::detached);
    EXPECT_NE(receive(*greeted).get<HostWelcome>(), nullptr);
    try {
        silent->receiveText();
        ADD_FAILURE() << "an ungreeted connection got a message";
    } catch (const cli::PhoneClientError& error) {
        // A closed connection would throw the same type, so the text must show that the read ran
        // out of time on an open one.
        EXPECT_NE(std::string(error.what()).find("timed out"), std::string::npos) << error.what();
    }
}

TEST_F(ServerConnectionTest, ForgottenPhoneIsClosedAndRefused) {
    // Shared with the pool threads, which may still report after the test body ends.
    auto text = std::make_shared<FakeText>();
    HostServices services;
    services.text = text;
    startServer(services);
    waitForNewCode();
    const auto phone = pairNow();
    const auto kept = pairNow();
    // Three connections but two phones, hence the wait for a connected size of 2. None of them
    // says hello, so a phone counts as connected from its handshake on.
    auto first = openAsPhone(phone);
    auto second = openAsPhone(phone);
    auto other = openAsPhone(kept);
    waitFor([](const State& s) { return s.connected.size() == 2; });
    settle();

    server->forgetPhone(phone.clientId);
    EXPECT_THROW(first->receiveText(), cli::PhoneClientError);
    EXPECT_THROW(second->receiveText(), cli::PhoneClientError);
    // Waits for one state in which both the phone list and the connected set have lost the
    // forgotten phone and kept the other.
    const auto after = waitFor(
        [&](const State& s) { return s.phones.size() == 1 && s.connected == std::set<UUID>{kept.clientId}; });
    EXPECT_EQ(after.phones[0].id, kept.clientId);
    ASSERT_EQ(store.loadAll().size(), 1u);
    // The removed key must fail in the handshake itself, while the kept phone can still connect
    // and greet.
    EXPECT_THROW(openAsPhone(phone), cli::PhoneClientError);
    EXPECT_NO_THROW(cli::helloHost("127.0.0.1", port, kept));
    EXPECT_NE(hostLogText().find("removed phone " + phone.clientId.uuidString()), std::string::npos);
    // The cancellations run on the pool, after the queue has handled the closes.
    auto cancelledForPhone = [&] {
        return text->recorder.read([&] {
            return std::count(text->cancelledClients.begin(), text->cancelledClients.end(), phone.clientId);
        });
    };
    // Waiting for at least 2 gives the pool time to report, and the exact check after it catches a
    // surplus cancellation that has already arrived.
    text->recorder.waitUntil([&] {
        return std::count(text->cancelledClients.begin(), text->cancelledClients.end(), phone.clientId) >= 2;
    });
    EXPECT_EQ(cancelledForPhone(), 2) << "each closed connection cancels the phone's text requests";
}

// A hello that arrives while the phone is being removed stores nothing: removal wins, and
// the forgotten phone's key does not come back.
TEST_F(ServerConnectionTest, HelloDuringRemovalLeavesThePhoneForgotten) {
    auto held = std::make_unique<HeldDeletes>(platform::makeFileSecretStore(dir / "held" / "phones.json"));
    // The reference is taken before the pointer moves into heldStore, which owns the object from
    // then on.
    HeldDeletes& deletes = *held;
    app::PairedPhoneStore heldStore(std::move(held));
    // Must come before startServer, which picks the store to hand to the server.
    phones = &heldStore;
    startServer();
    waitForNewCode();
    const auto phone = pairNow();
    auto connection = openAsPhone(phone);
    waitFor([](const State& s) { return s.connected.size() == 1; });

    // Hold first, or the delete could finish before the hello is sent and the overlap would not
    // happen.
    deletes.hold();
    server->forgetPhone(phone.clientId);
    ASSERT_TRUE(deletes.waitUntilADeleteWaits());
    sayHello(*connection, phone.clientId);
    // The welcome proves that the host handled the hello while the delete was still blocked.
    EXPECT_NE(receive(*connection).get<HostWelcome>(), nullptr);
    // Lets the queue finish what the hello started before the removal may go on.
    settle();
    deletes.letGo();
    waitFor([](const State& s) { return s.phones.empty(); });
    // The store's writes run in order: once a new phone is stored, any write of the hello's
    // has run too.
    const auto next = pairNow();
    const auto stored = heldStore.loadAll();
    // A write by the hello would show here as a second entry, next to the new phone.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, next.clientId);
}

}  // namespace
}  // namespace moravel::link::testing
