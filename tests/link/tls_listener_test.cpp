// The listener's connections on their own, with the strand held at chosen moments.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <thread>

#include "cli/phone_client.h"
#include "link/psk.h"
#include "link/tls_listener.h"

namespace moravel::link {
namespace {

using namespace std::chrono_literals;

// The phone's side of the handshake completes when the host's last flight arrives; the host
// learns that its write went out only in a later handler. A deadline that looks at the
// connection in between must see a completed handshake, not a failed one.
TEST(TlsListener, HandshakeCountsAsEstablishedOnceThePeerHasFinished) {
    boost::asio::thread_pool pool(2);
    const runtime::Strand strand = boost::asio::make_strand(pool.get_executor());
    const UUID hostID = UUID::random();
    const std::string key = pairingKey("123456", hostID);
    PreSharedKeyTable keys;
    keys.add(std::string(pairingIdentity), key);

    std::shared_ptr<NetworkConnection> connection;  // strand only
    std::promise<void> phoneFinished;
    std::shared_future<void> finished = phoneFinished.get_future().share();
    std::promise<bool> seen;
    int looks = 0;  // strand only
    // Holds the strand until the phone has finished, then looks; handlers queued meanwhile
    // (the completion of the host's last write among them) run only after the look.
    std::function<void()> look = [&] {
        if (finished.wait_for(500ms) == std::future_status::ready || ++looks == 20) {
            seen.set_value(connection && connection->tlsEstablished());
            return;
        }
        boost::asio::post(strand, look);
    };

    NetworkListener::Handlers handlers;
    handlers.accept = [&](std::shared_ptr<NetworkConnection> accepted) {
        connection = std::move(accepted);
        connection->start();
    };
    handlers.selectKey = [&](std::uint64_t, std::string_view) {
        boost::asio::post(strand, look);  // after this handler, before the write's completion
        return true;
    };
    std::shared_ptr<NetworkListener> listener;
    std::promise<std::uint16_t> port;
    boost::asio::post(strand, [&] {
        listener = makeNetworkListener(strand, "127.0.0.1", 0, keys, handlers);
        listener->start();
        port.set_value(listener->port());
    });

    std::thread phone([&, port = port.get_future().get()] {
        try {
            auto opened =
                cli::PhoneConnection::open("127.0.0.1", port, std::string(pairingIdentity), key, 5s, false);
            phoneFinished.set_value();
            std::this_thread::sleep_for(200ms);  // holds the connection while the host looks
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    });
    auto result = seen.get_future();
    ASSERT_EQ(result.wait_for(15s), std::future_status::ready);
    EXPECT_TRUE(result.get());
    phone.join();
    boost::asio::post(strand, [&] {
        if (connection) connection->cancel();
        listener->cancel();
    });
    pool.join();
}

}  // namespace
}  // namespace moravel::link
