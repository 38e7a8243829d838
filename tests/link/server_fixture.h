#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/host_log.h"
#include "app/paired_phone.h"
#include "cli/phone_client.h"
#include "link/host_server.h"
#include "link/psk.h"
#include "platform/secret_store.h"
#include "runtime/clock.h"
#include "runtime/thread_pools.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace moravel::link::testing {

using moravel::testing::freePort;

inline std::string hostLogText() {
    app::flushHostLog();
    std::ifstream file(app::hostLogFilePath());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A server on the loopback address with a manual clock and its own key file.
class ServerFixture : public ::testing::Test {
protected:
    using State = HostServer::State;

    void startServer(HostServices services = {}, std::function<long long()> portSetting = {}) {
        services.hostID = hostID;
        if (services.hostName.empty()) services.hostName = "Test Mac";
        port = freePort();
        if (!portSetting) portSetting = [port = port] { return static_cast<long long>(port); };
        HostServer::Environment environment{.executor = io.executor(),
                                            .clock = &clock,
                                            .phones = phones ? phones : &store,
                                            .portSetting = std::move(portSetting),
                                            .address = "127.0.0.1",
                                            .advertise = advertise,
                                            .handshakeLimits = {},
                                            .publisher = publisher};
        server = HostServer::make(
            std::move(services), [this](State state) { record(std::move(state)); }, std::move(environment));
        server->start();
    }

    void TearDown() override {
        server.reset();
        io.stop();
    }

    void record(State state) {
        std::lock_guard lock(mutex_);
        states_.push_back(std::move(state));
        changed_.notify_all();
    }

    // The newest published state, once it satisfies `accept`.
    // The queue has then also finished the step that published it (timers armed after a
    // publish are armed).
    State waitFor(const std::function<bool(const State&)>& accept) {
        State found;
        bool met = false;
        {
            std::unique_lock lock(mutex_);
            // A replaced code waits for a new listener, which can take seconds on a loaded machine.
            met = changed_.wait_for(lock, std::chrono::seconds(30),
                                    [&] { return !states_.empty() && accept(states_.back()); });
            if (!met) ADD_FAILURE() << "no published state matched";
            if (!states_.empty()) found = states_.back();
        }
        // A queue that is stuck would hold the test here too; the failure above says enough.
        if (met) settle();
        return found;
    }

    // The newest published state once the listener is up with a code other than `old`.
    State waitForNewCode(const std::string& old = "") {
        return waitFor([&](const State& s) { return s.listening && !s.code.empty() && s.code != old; });
    }

    // Lets the queue run everything that was handed to it before this call.
    void settle() { server->currentState(); }

    void advance(std::chrono::milliseconds by) {
        clock.advance(by);
        settle();
        settle();
    }

    // A limit that only a hung host reaches: sanitizer builds under a full parallel run are slow.
    static constexpr std::chrono::milliseconds phoneTimeout = std::chrono::seconds(30);

    std::unique_ptr<cli::PhoneConnection> openAs(
        const std::string& identity, const std::string& key,
        std::chrono::milliseconds timeout = phoneTimeout) {
        return cli::PhoneConnection::open("127.0.0.1", port, identity, key, timeout);
    }

    // A "pair" handshake with a wrong key, waited for until the server has settled it: one
    // address has one pairing handshake under way at a time, so an attempt made before the last
    // one is settled is turned away uncounted.
    void failPairing(const std::string& key) {
        const auto before = server->identityRecordCount();
        EXPECT_THROW(openAs("pair", key), cli::PhoneClientError);
        for (int i = 0; i < 3000 && server->identityRecordCount() > before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::unique_ptr<cli::PhoneConnection> openAsPhone(
        const cli::PhoneCredentials& phone, std::chrono::milliseconds timeout = phoneTimeout) {
        return openAs(phone.clientId.uuidString(), phone.key, timeout);
    }

    cli::PhoneCredentials pairNow() {
        const auto before = server->currentState().code;
        auto phone = cli::pairWithHost("127.0.0.1", port, before, hostID);
        waitForNewCode(before);
        return phone;
    }

    static HostMessage receive(cli::PhoneConnection& connection) {
        return HostMessage::decode(connection.receiveText());
    }

    static void sayHello(cli::PhoneConnection& connection, const UUID& id, std::int64_t version = 1) {
        connection.sendText(HostMessage(HostHello{version, id, "test-build"}).encode());
    }

    const UUID hostID = *UUID::parse("11111111-2222-4333-8444-555555555555");
    bool advertise = false;
    BonjourAdvertiser::PublisherFactory publisher;  // the Avahi daemon when empty
    runtime::IoPool io{2};
    runtime::ManualClock clock;
    moravel::testing::TempDir dir{"server"};
    app::PairedPhoneStore store{platform::makeFileSecretStore(dir / "keys" / "phones.json")};
    app::PairedPhoneStore* phones = nullptr;  // `store` when null
    std::shared_ptr<HostServer> server;
    std::uint16_t port = 0;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<State> states_;
};

}  // namespace moravel::link::testing
