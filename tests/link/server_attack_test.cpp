// The server under attack on loopback: strangers holding sockets or flooding handshakes from
// 127.0.0.2, peers stalling in the pairing handshake, while a phone on 127.0.0.1 carries on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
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

// A "pair" handshake that stops right after the host chose its key: the client's key exchange
// goes out, its proof of the key (change cipher spec and finished) is held back.
class StalledPairing {
public:
    StalledPairing(std::uint16_t port, const std::string& key) {
        key_ = key;
        fd_ = connectFrom("127.0.0.1", port);
        context_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(context_, "PSK-AES128-GCM-SHA256");
        SSL_CTX_set_psk_client_callback(context_, &StalledPairing::offer);
        ssl_ = SSL_new(context_);
        SSL_set_app_data(ssl_, this);
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_connect_state(ssl_);
        SSL_do_handshake(ssl_);
        flush(false);  // the client hello
        // Feed the host's answer until the client has its key exchange ready.
        char buffer[4096];
        while (BIO_pending(out_) == 0) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) return;
            BIO_write(in_, buffer, static_cast<int>(got));
            SSL_do_handshake(ssl_);
        }
        flush(true);
    }
    ~StalledPairing() {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
        if (fd_ >= 0) ::close(fd_);
    }

private:
    static unsigned int offer(SSL* ssl, const char*, char* identity, unsigned int, unsigned char* psk,
                              unsigned int) {
        auto* self = static_cast<StalledPairing*>(SSL_get_app_data(ssl));
        std::strcpy(identity, "pair");
        std::memcpy(psk, self->key_.data(), self->key_.size());
        return static_cast<unsigned int>(self->key_.size());
    }

    // Sends what the client wrote; with `firstRecordOnly`, only its first TLS record.
    void flush(bool firstRecordOnly) {
        std::string bytes(static_cast<std::size_t>(BIO_pending(out_)), '\0');
        BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
        if (firstRecordOnly && bytes.size() >= 5) {
            const std::size_t length =
                (static_cast<unsigned char>(bytes[3]) << 8) | static_cast<unsigned char>(bytes[4]);
            bytes.resize(std::min(bytes.size(), 5 + length));
        }
        (void)!::write(fd_, bytes.data(), bytes.size());
    }

    std::string key_;
    int fd_ = -1;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
};

std::uint64_t residentBytes() {
    const auto memory = platform::currentProcessMemory();
    return memory ? memory->residentBytes : 0;
}

class ServerAttackTest : public ServerFixture {
protected:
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

// Peers that stall after the host chose the pairing key give their attempts back after a
// short deadline, without counting as guesses: the right code then pairs, and stays.
TEST_F(ServerAttackTest, StalledPairingsDoNotKeepTheRightCodeOut) {
    startServer();
    const auto code = waitForNewCode().code;
    std::vector<std::unique_ptr<StalledPairing>> stalled;
    for (int i = 0; i < HostServer::pairingAttemptsPerCode; ++i)
        stalled.push_back(std::make_unique<StalledPairing>(port, pairingKey(code, hostID)));
    for (int i = 0; i < 500 && server->identityRecordCount() < stalled.size(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server->identityRecordCount(), stalled.size());
    EXPECT_THROW(cli::pairWithHost("127.0.0.1", port, code, hostID), cli::PhoneClientError)
        << "five attempts are under way";

    advance(HostServer::pairingHandshakeDeadline);
    EXPECT_EQ(server->identityRecordCount(), 0u);
    EXPECT_EQ(server->currentState().code, code);
    const auto phone = cli::pairWithHost("127.0.0.1", port, code, hostID);
    EXPECT_EQ(waitForNewCode(code).phones.at(0).id, phone.clientId);
    EXPECT_EQ(hostLogText().find("pairing code replaced"), std::string::npos);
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
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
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
