/*
 * Checks the life of a pairing code: it pairs one phone and is then replaced, and it also changes
 * after five failed attempts or once it is 300 s old. Other tests cover who may complete a
 * handshake, when a pairing connection closes, and what the server does when its port is taken or
 * no Avahi daemon answers. Each test starts the server, waits for a published code and derives the
 * key from that code and the host id. Time moves only through the manual clock, so a test must let
 * the server arm a timer before it advances.
 */
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "link/connection_fakes.h"
#include "link/server_fixture.h"

namespace moravel::link::testing {
namespace {

using namespace std::chrono_literals;

class ServerPairingTest : public ServerFixture {};

// A TLS client under "pair" whose connection is accepted now and whose handshake runs later.
class LateHandshake {
public:
    // Connects over TCP only. No TLS byte is sent until handshake is called, so the host can
    // change its code in between.
    explicit LateHandshake(std::uint16_t port) : context_(makeContext()), stream_(io_, context_) {
        stream_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    }

    // Whether the host took `key` for "pair".
    bool handshake(const std::string& key) {
        // Set before the handshake, because OpenSSL asks for the key through offer while it runs.
        // The key is shared by all objects of this class, so their handshakes must not overlap.
        offered() = key;
        boost::system::error_code error;
        stream_.handshake(boost::asio::ssl::stream_base::client, error);
        return !error;
    }

private:
    // A stream copies its context's settings when it is made.
    static boost::asio::ssl::context makeContext() {
        boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
        SSL_CTX* native = context.native_handle();
        // The cipher list below governs suites up to TLS 1.2. Fixing the version makes the
        // pre-shared-key suite the one that is offered.
        SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(native, "PSK-AES128-GCM-SHA256");
        SSL_CTX_set_psk_client_callback(native, &LateHandshake::offer);
        return context;
    }

    static std::string& offered() {
        // The callback is a plain function pointer and cannot capture an object, so the key
        // reaches it through this static.
        static std::string key;
        return key;
    }

    static unsigned int offer(SSL*, const char*, char* identity, unsigned int maximumIdentity,
                              unsigned char* psk, unsigned int maximumKey) {
        const std::string& key = offered();
        // The name needs 5 bytes, four letters and the closing zero. Returning 0 tells OpenSSL
        // there is no key, and the handshake fails.
        if (key.size() > maximumKey || maximumIdentity < 5) return 0;
        std::strcpy(identity, "pair");
        // Copied by length, since a key is raw bytes and may contain a zero.
        std::memcpy(psk, key.data(), key.size());
        return static_cast<unsigned int>(key.size());
    }

    // The order matters: stream_ is built from io_ and context_, so both must be declared before
    // it and outlive it.
    boost::asio::io_context io_;
    boost::asio::ssl::context context_;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
};

TEST_F(ServerPairingTest, PairsSaysHelloAndChangesTheCode) {
    HostServices services;
    services.media = std::make_shared<FakeMedia>();
    services.engines = std::make_shared<FakeEngines>(1);
    services.models = []() -> boost::asio::awaitable<std::vector<HostModelStatus>> {
        co_return std::vector<HostModelStatus>{{"m", "m.gguf", "ab", 4096, true, "qwen"}};
    };
    startServer(services);
    const auto first = waitForNewCode();
    EXPECT_EQ(first.port, port);
    EXPECT_TRUE(first.phones.empty());

    const auto phone = cli::pairWithHost("127.0.0.1", port, first.code, hostID);
    EXPECT_EQ(phone.key.size(), 32u);
    // A code is used up by one pairing. The state with the next code must already list the phone,
    // with the same key that the phone received and the store kept.
    const auto after = waitForNewCode(first.code);
    ASSERT_EQ(after.phones.size(), 1u);
    EXPECT_EQ(after.phones[0].id, phone.clientId);
    EXPECT_EQ(after.phones[0].key, phone.key);
    const auto stored = store.loadAll();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].key, phone.key);

    const auto greeting = cli::helloHost("127.0.0.1", port, phone, "build-7");
    EXPECT_EQ(greeting.welcome.hostId, hostID);
    EXPECT_EQ(greeting.welcome.hostName, "Test Mac");
    EXPECT_EQ(greeting.welcome.capabilities, (std::vector<std::string>{"text", "look", "image"}));
    ASSERT_EQ(greeting.welcome.models.size(), 1u);
    EXPECT_TRUE(greeting.welcome.busy);

    // The hello is recorded with the phone and stored.
    const auto greeted = waitFor([](const State& s) {
        // The empty connected set means the greeting's connection has ended too, which the
        // "disconnected" log line below depends on.
        return s.phones.size() == 1 && s.phones[0].appBuild == "build-7" && s.connected.empty();
    });
    EXPECT_TRUE(greeted.phones[0].lastSeen.has_value());
    EXPECT_EQ(store.loadAll().at(0).appBuild, "build-7");

    settle();
    const auto log = hostLogText();
    const auto id = phone.clientId.uuidString();
    EXPECT_NE(log.find("paired phone " + id), std::string::npos);
    EXPECT_NE(log.find("phone " + id + " connected"), std::string::npos);
    EXPECT_NE(log.find("phone " + id + " disconnected"), std::string::npos);
    EXPECT_EQ(log.find(first.code), std::string::npos) << "the code is a secret";
}

TEST_F(ServerPairingTest, HandshakesWithoutTheRightKeyFail) {
    startServer();
    const auto state = waitForNewCode();
    // Pairing replaces the code, so state.code is now the previous one and the current one is read
    // again below.
    const auto phone = pairNow();
    const auto code = server->currentState().code;
    std::string wrongCode = code;
    // Changes one digit and keeps the length: 4 becomes 5, and 9 wraps to 0. The result is sure to
    // differ from the real code.
    wrongCode[5] = code[5] == '9' ? '0' : static_cast<char>(code[5] + 1);
    std::string lowerID = phone.clientId.uuidString();
    // The host compares identities by exact case. The cast is needed because tolower is undefined
    // for negative char values.
    for (auto& c : lowerID) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    struct Case {
        const char* what;
        std::string identity;
        std::string key;
    };
    // Two of these attempts fail under "pair", fewer than the five that replace the code, so the
    // right key still works after the loop.
    const Case cases[] = {
        {"key of another code", "pair", pairingKey(wrongCode, hostID)},
        {"code of the previous listener", "pair", pairingKey(state.code, hostID)},
        {"lower-case phone id", lowerID, phone.key},
        {"unknown phone", UUID::random().uuidString(), phone.key},
        {"phone id with another key", phone.clientId.uuidString(), std::string(32, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(openAs(c.identity, c.key), cli::PhoneClientError);
    }
    EXPECT_NO_THROW(openAsPhone(phone));
    EXPECT_NO_THROW(openAs("pair", pairingKey(code, hostID), 2s));
}

TEST_F(ServerPairingTest, FiveFailedPairingsReplaceTheCode) {
    startServer();
    const auto code = waitForNewCode().code;
    std::string wrongCode = code;
    wrongCode[0] = code[0] == '9' ? '0' : static_cast<char>(code[0] + 1);
    // Each call waits until the server has settled the attempt, so four calls are four counted
    // failures. The fifth, after the loop, tips it over.
    for (int attempt = 1; attempt <= 4; ++attempt) {
        SCOPED_TRACE(attempt);
        failPairing(pairingKey(wrongCode, hostID));
    }
    settle();
    EXPECT_EQ(server->currentState().code, code) << "four failures leave the code";
    failPairing(pairingKey(wrongCode, hostID));

    const auto replaced = waitForNewCode(code);
    EXPECT_THROW(cli::pairWithHost("127.0.0.1", port, code, hostID), cli::PhoneClientError);
    // Then pairing pauses, for the new code too; the pause doubles with each replacement.
    EXPECT_THROW(cli::pairWithHost("127.0.0.1", port, replaced.code, hostID), cli::PhoneClientError);
    EXPECT_NE(hostLogText().find("pairing refused for 5 s after repeated failed attempts"),
              std::string::npos);
    // The pause is measured on the manual clock, so the same new code is accepted once the clock
    // has moved by its length.
    advance(HostServer::pairingPauseFirst);
    const auto phone = cli::pairWithHost("127.0.0.1", port, replaced.code, hostID);
    EXPECT_EQ(waitForNewCode(replaced.code).phones.at(0).id, phone.clientId);
}

TEST_F(ServerPairingTest, ReplacedCodeIsRefusedOnConnectionsTheOldListenerAccepted) {
    startServer();
    const auto code = waitForNewCode().code;
    const auto wakesBefore = clock.pendingWakes();
    // This connection belongs to the listener of the first code and stays silent until that code
    // has been replaced.
    LateHandshake stale(port);
    // Accepted once its readiness guard is armed.
    for (int i = 0; i < 500 && clock.pendingWakes() == wakesBefore; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(clock.pendingWakes(), wakesBefore);
    // A control on a second connection: the client and the key are good, so the refusal at the end
    // must come from the replaced code.
    EXPECT_TRUE(LateHandshake(port).handshake(pairingKey(code, hostID))) << "the right code, before";

    std::string wrongCode = code;
    wrongCode[0] = code[0] == '9' ? '0' : static_cast<char>(code[0] + 1);
    for (int attempt = 1; attempt <= 5; ++attempt) failPairing(pairingKey(wrongCode, hostID));
    waitForNewCode(code);
    // The key is derived from the host's present state and not from the code that was valid when
    // the connection was accepted.
    EXPECT_FALSE(stale.handshake(pairingKey(code, hostID))) << "the old code would get further guesses";
}

TEST_F(ServerPairingTest, PairingConnectionClosesTwoSecondsAfterTheAnswer) {
    startServer();
    struct Case {
        std::chrono::milliseconds advanced;
        bool stillOpen;
    };
    // 1.9 s after the answer the connection must still be open, and at 2 s it must be closed. Each
    // case pairs anew with its own code.
    for (const Case c : {Case{1900ms, true}, Case{2000ms, false}}) {
        SCOPED_TRACE(c.advanced.count());
        const auto code = waitForNewCode().code;
        // The 1500 ms are real time and bound the wait in the case that stays open.
        auto pairing = openAs("pair", pairingKey(code, hostID), 1500ms);
        ASSERT_NE(receive(*pairing).get<HostPaired>(), nullptr);
        waitForNewCode(code);
        settle();  // the send's completion has armed the close
        advance(c.advanced);
        try {
            pairing->receiveText();
            ADD_FAILURE() << "a second message arrived";
        } catch (const cli::PhoneClientError& error) {
            // The read throws in both cases. The text tells a timeout on an open connection from a
            // closed one.
            const bool timedOut = std::string(error.what()).find("timed out") != std::string::npos;
            EXPECT_EQ(timedOut, c.stillOpen) << error.what();
        }
    }
}

TEST_F(ServerPairingTest, CodeRotatesOnceItIsThreeHundredSecondsOld) {
    startServer();
    const auto code = waitForNewCode().code;
    // Nineteen steps of 15 s reach 285 s with the code unchanged. The step after the loop makes it
    // 300 s.
    for (int tick = 1; tick < 20; ++tick) {
        advance(15s);
        ASSERT_EQ(server->currentState().code, code) << "after " << tick * 15 << " s";
    }
    advance(15s);
    const auto rotated = waitForNewCode(code);
    EXPECT_NE(rotated.code, code);
    EXPECT_TRUE(rotated.listening);
}

TEST_F(ServerPairingTest, ListenFailureRetriesAfterTwoSeconds) {
    boost::asio::io_context blockerIO;
    // Port 0 lets the system choose a free port, which this acceptor then keeps occupied.
    boost::asio::ip::tcp::acceptor blocker(blockerIO, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto taken = blocker.local_endpoint().port();
    // The setting replaces the fixture's own free port, so the state's port is compared with taken
    // and not with the port member.
    startServer({}, [taken] { return static_cast<long long>(taken); });
    const auto failed = waitFor([](const State& s) { return s.problem.has_value(); });
    EXPECT_FALSE(failed.listening);
    EXPECT_EQ(*failed.problem, "The host could not listen: Address already in use");
    EXPECT_NE(hostLogText().find("The host could not listen: "), std::string::npos);

    // The port must be free before the clock reaches the retry, or the retry would fail as well.
    blocker.close();
    advance(2s);
    const auto ready = waitFor([](const State& s) { return s.listening; });
    EXPECT_EQ(ready.port, taken);
    EXPECT_FALSE(ready.problem.has_value());
}

TEST_F(ServerPairingTest, ListensWithoutAnAvahiDaemonAndSaysWhyOnce) {
    advertise = true;
    // No socket exists at this path in the test's own directory, so the system bus cannot be
    // reached. It is set before the server starts, ahead of any advertising.
    const std::string bus = "unix:path=" + (dir / "no-bus").string();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
    startServer();
    waitForNewCode();
    const auto phone = pairNow();  // a second listener advertises again
    EXPECT_NO_THROW(cli::helloHost("127.0.0.1", port, phone));
    // The advertiser says why from its own thread.
    std::string log = hostLogText();
    // Waits up to 200 × 50 ms = 10 s of real time.
    for (int i = 0; i < 200 && log.find("Bonjour advertising is off: ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = hostLogText();
    }
    const auto first = log.find("Bonjour advertising is off: ");
    ASSERT_NE(first, std::string::npos) << log;
    // The search resumes just past the first match, so a repeat by the second listener would be
    // found.
    EXPECT_EQ(log.find("Bonjour advertising is off: ", first + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace moravel::link::testing
