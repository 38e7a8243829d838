// The server under attack on loopback: strangers holding sockets or flooding handshakes from
// 127.0.0.2, peers stalling in the pairing handshake from other addresses, while a phone on
// 127.0.0.1 carries on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/loopback_attack.h"
#include "link/server_fixture.h"
#include "platform/process_memory.h"
#include "support/sanitized.h"

namespace moravel::link::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Idle TCP connections held by a child process, so that they use its descriptors, not ours.
class IdleCrowd {
public:
    IdleCrowd(std::uint16_t port, int count, const std::string& source = "127.0.0.2") {
        int ready[2];
        if (::pipe(ready) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
            int made = 0;
            for (int i = 0; i < count; ++i)
                if (connectFrom(source.c_str(), port) >= 0) ++made;
            (void)!::write(ready[1], &made, sizeof made);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        (void)!::read(ready[0], &made_, sizeof made_);
        ::close(ready[0]);
    }
    ~IdleCrowd() {
        if (child_ <= 0) return;
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }
    int made() const { return made_; }

private:
    pid_t child_ = -1;
    int made_ = 0;
};

std::uint64_t residentBytes() {
    const auto memory = platform::currentProcessMemory();
    return memory ? memory->residentBytes : 0;
}

class ServerAttackTest : public ServerFixture {
protected:
    // Waits until the host has chosen keys for `count` handshakes that are still under way.
    void waitForIdentityRecords(std::size_t count) {
        for (int i = 0; i < 500 && server->identityRecordCount() < count; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(server->identityRecordCount(), count);
    }

    // A hello on a new connection of `phone`, answered by its welcome; how long it took.
    std::chrono::milliseconds timedHello(const cli::PhoneCredentials& phone) {
        const auto start = Clock::now();
        auto connection = openAsPhone(phone, 5s);
        sayHello(*connection, phone.clientId);
        EXPECT_NE(receive(*connection).get<HostWelcome>(), nullptr);
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
};

// Strangers holding many idle sockets under a small descriptor limit neither stop the
// listener nor keep phones out.
TEST_F(ServerAttackTest, IdleStrangersLeaveTheListenerToPhones) {
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit small = saved;
    small.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);

    startServer();
    waitForNewCode();
    const auto phone = pairNow();
    {
        IdleCrowd crowd(port, 2000);
        ASSERT_EQ(crowd.made(), 2000);
        EXPECT_LT(timedHello(phone), 1000ms);
        const auto paired = pairNow();
        EXPECT_LT(timedHello(paired), 1000ms);
        EXPECT_TRUE(server->currentState().listening);
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(hostLogText().find("stopped listening"), std::string::npos);
}

// Idle sockets from more addresses than the places for connections still in TLS: the oldest
// make room, so phones from another address still get through.
TEST_F(ServerAttackTest, IdleStrangersFromManyAddressesLeaveRoomForPhones) {
    startServer();
    waitForNewCode();
    const auto phone = pairNow();
    const HandshakeLimits limits;
    const std::size_t addresses = limits.total / limits.perAddress + 1;
    std::vector<std::unique_ptr<IdleCrowd>> crowds;
    for (std::size_t i = 0; i < addresses; ++i) {
        crowds.push_back(std::make_unique<IdleCrowd>(port, static_cast<int>(limits.perAddress),
                                                     "127.0.0." + std::to_string(2 + i)));
        ASSERT_EQ(crowds.back()->made(), static_cast<int>(limits.perAddress));
    }
    EXPECT_LT(timedHello(phone), 1000ms);
    const auto paired = pairNow();
    EXPECT_LT(timedHello(paired), 1000ms);
}

// Strangers at five other addresses keep stalling "pair" handshakes with a wrong key, each
// starting again as soon as the host lets go of it: phones on 127.0.0.1 still pair, one after
// another and each at its first try, and no stall is taken for a guess.
TEST_F(ServerAttackTest, PhonesAtAnotherAddressPairWhileStrangersKeepStalling) {
    startServer();
    const auto first = waitForNewCode().code;
    const std::string wrongKey = pairingKey(first == "000000" ? "000001" : "000000", hostID);
    std::atomic<bool> stop{false};
    std::vector<std::thread> strangers;
    for (int i = 0; i < HostServer::pairingAttemptsPerCode; ++i)
        strangers.emplace_back([&, source = "127.0.0." + std::to_string(2 + i)] {
            while (!stop) {
                StalledPairing stalled(port, wrongKey, source.c_str());
                while (!stop && !stalled.closedWithin(20ms)) {
                }
                std::this_thread::sleep_for(10ms);
            }
        });
    waitForIdentityRecords(HostServer::pairingAttemptsPerCode);

    std::string code = first;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        advance(HostServer::pairingHandshakeGrace);
        UUID paired;
        try {
            paired = cli::pairWithHost("127.0.0.1", port, code, hostID).clientId;
        } catch (const cli::PhoneClientError& error) {
            ADD_FAILURE() << error.what();
            break;
        }
        const auto next = waitForNewCode(code);
        EXPECT_EQ(next.phones.back().id, paired);
        code = next.code;
    }
    stop = true;
    for (auto& stranger : strangers) stranger.join();
    const std::string log = hostLogText();
    // Which strangers have stalled by the time the phones are done depends on the machine's pace.
    bool stallLogged = false;
    for (int i = 0; i < HostServer::pairingAttemptsPerCode; ++i)
        stallLogged = stallLogged || log.find("pairing handshake from 127.0.0." + std::to_string(2 + i) +
                                              " stalled; pairing from there refused for 5 s") != std::string::npos;
    EXPECT_TRUE(stallLogged) << log;
    EXPECT_EQ(log.find("pairing handshake from 127.0.0.1"), std::string::npos) << log;
    EXPECT_EQ(log.find("pairing code replaced"), std::string::npos) << log;
}

// A stalled "pair" handshake costs its own address: one handshake at a time from there, and
// after each stall a pause that doubles, with a line in the log. The code keeps its guesses.
TEST_F(ServerAttackTest, StalledPairingBarsItsAddressForAPauseThatDoubles) {
    startServer();
    const auto code = waitForNewCode().code;
    const std::string wrongKey = pairingKey(code == "000000" ? "000001" : "000000", hostID);
    for (const auto pause :
         {HostServer::stalledPairingPauseFirst, 2 * HostServer::stalledPairingPauseFirst}) {
        SCOPED_TRACE(pause.count());
        StalledPairing stalled(port, wrongKey, "127.0.0.2");
        waitForIdentityRecords(1);
        EXPECT_TRUE(StalledPairing(port, wrongKey, "127.0.0.2").closedWithin(5s)) << "a second at once";
        EXPECT_FALSE(stalled.closedWithin(100ms));

        advance(HostServer::pairingHandshakeDeadline);
        EXPECT_TRUE(stalled.closedWithin(5s));
        const std::string line = "pairing handshake from 127.0.0.2 stalled; pairing from there refused for " +
                                 std::to_string(pause.count()) + " s";
        EXPECT_NE(hostLogText().find(line), std::string::npos) << hostLogText();
        advance(pause - 100ms);
        EXPECT_TRUE(StalledPairing(port, wrongKey, "127.0.0.2").closedWithin(5s))
            << "refused during the pause";
        advance(100ms);
    }
    EXPECT_EQ(server->currentState().code, code) << "stalls are no guesses";
    EXPECT_NO_THROW(cli::pairWithHost("127.0.0.1", port, code, hostID));
}

// Strangers flooding handshakes with made-up identities: the phone's hellos all succeed,
// each within a second, and once the burst is over the memory it cost is given back.
TEST_F(ServerAttackTest, StrangerFloodLeavesPhonesAndMemoryAlone) {
    startServer();
    waitForNewCode();
    const auto phone = pairNow();
    timedHello(phone);
    [[maybe_unused]] const std::uint64_t resting = residentBytes();

    SSL_CTX* context = strangerContext();
    std::atomic<bool> done{false};
    std::vector<std::thread> strangers;
    for (int t = 0; t < 4; ++t)
        strangers.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                strangerHandshake(context, port, UUID::random().uuidString(), std::string(32, 'k'));
        });
    std::thread ender([&] {
        for (auto& stranger : strangers) stranger.join();
        done = true;
    });
    int hellos = 0;
    while (!done) {
        EXPECT_LT(timedHello(phone), 1000ms);
        ++hellos;
    }
    ender.join();
    SSL_CTX_free(context);
    EXPECT_GT(hellos, 0);

    // The next timer tick after a burst trims the allocator.
    advance(HostServer::rotationInterval);
    std::this_thread::sleep_for(200ms);
#if !MORAVEL_SANITIZED
    EXPECT_LT(residentBytes(), resting + 8 * 1024 * 1024) << "resting " << resting;
#endif
    EXPECT_LT(timedHello(phone), 1000ms);
}

// A flood of wrong pairing codes replaces the code and pauses pairing, but never refuses a
// phone's connection: the listening socket stays.
TEST_F(ServerAttackTest, WrongCodeFloodRefusesNoHello) {
    startServer();
    waitForNewCode();
    const auto phone = pairNow();
    const std::string code = server->currentState().code;
    std::string wrongCode = code;
    wrongCode[0] = wrongCode[0] == '9' ? '0' : static_cast<char>(wrongCode[0] + 1);

    SSL_CTX* context = strangerContext();
    std::atomic<bool> done{false};
    std::thread guesser([&] {
        for (int i = 0; i < 300; ++i) strangerHandshake(context, port, "pair", pairingKey(wrongCode, hostID));
        done = true;
    });
    int hellos = 0;
    while (!done) {
        EXPECT_LT(timedHello(phone), 1000ms);
        ++hellos;
    }
    guesser.join();
    SSL_CTX_free(context);
    EXPECT_GT(hellos, 0);
    const std::string log = hostLogText();
    EXPECT_NE(log.find("pairing refused for 5 s"), std::string::npos);
    // Refused during the pause, guesses no longer count: one replacement, one pause.
    EXPECT_EQ(log.find("pairing refused for 10 s"), std::string::npos);
    EXPECT_NE(server->currentState().code, code);
}

}  // namespace
}  // namespace moravel::link::testing
