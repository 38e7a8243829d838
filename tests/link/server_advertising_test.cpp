/*
 * Runs BonjourAdvertiser, alone and inside the server, against a fake responder whose calls can be
 * held, and checks that its callers go on without waiting. The factory makes publishers that
 * report each call to the shared responder, which records it and may block it. A test waits until
 * a call is held, acts meanwhile, then lets go and compares the recorded steps. One mutex and one
 * condition variable carry the signals both ways between the test and the thread making the calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/bonjour_advertiser.h"
#include "link/server_fixture.h"

namespace moravel::link::testing {
namespace {

using namespace std::chrono_literals;

// A responder that answers only when let go: every call made to its publisher is written
// down, and the first one that starts with `stallAt` is held until `release`.
class StalledResponder : public std::enable_shared_from_this<StalledResponder> {
public:
    explicit StalledResponder(std::string stallAt) : stallAt_(std::move(stallAt)) {}

    BonjourAdvertiser::PublisherFactory factory() {
        // The captured shared_ptr keeps the responder alive for the factory and its publishers.
        // The responder must already be owned by a shared_ptr, or shared_from_this throws.
        return [self = shared_from_this()] { return std::make_unique<Publisher>(self); };
    }

    bool waitUntilStalled() {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, 10s, [&] { return stalled_; });
    }

    bool waitForStep(const std::string& step) {
        std::unique_lock guard(lock_);
        // Steps are kept, so one recorded before this call is found at once; false means 10 s
        // passed without it.
        return changed_.wait_for(guard, 10s, [&] { return std::find(steps_.begin(), steps_.end(), step) != steps_.end(); });
    }

    void release() {
        {
            std::lock_guard guard(lock_);
            // Never reset: later calls that match stallAt_ pass straight through, and a repeated
            // release changes nothing.
            released_ = true;
        }
        changed_.notify_all();
    }

    bool stalled() {
        std::lock_guard guard(lock_);
        return stalled_;
    }

    std::vector<std::string> steps() {
        std::lock_guard guard(lock_);
        return steps_;
    }

private:
    class Publisher final : public BonjourAdvertiser::Publisher {
    public:
        // Recording from the constructor lets a stallAt of "create" hold the factory call itself.
        explicit Publisher(std::shared_ptr<StalledResponder> responder) : responder_(std::move(responder)) {
            responder_->step("create");
        }
        ~Publisher() override { responder_->step("destroy"); }
        void advertise(const BonjourAdvertiser::Service& service) override {
            std::string step = "advertise " + service.name + " " + std::to_string(service.port);
            for (const auto& [key, value] : service.txt) step += " " + key + "=" + value;
            responder_->step(step);
        }
        void withdraw() override { responder_->step("withdraw"); }

    private:
        std::shared_ptr<StalledResponder> responder_;
    };

    void step(std::string what) {
        std::unique_lock guard(lock_);
        // A prefix match: "advertise A" holds "advertise A 1". It has to be worked out before the
        // move below empties `what`.
        const bool hold = !released_ && what.rfind(stallAt_, 0) == 0;
        // Recorded before the wait, so a held call already shows up in steps() and waitForStep().
        steps_.push_back(std::move(what));
        if (hold) {
            stalled_ = true;
            changed_.notify_all();
            // Waiting gives up the mutex, so the test can still query the responder and release
            // it.
            changed_.wait(guard, [&] { return released_; });
            stalled_ = false;
        }
        changed_.notify_all();
    }

    const std::string stallAt_;
    std::mutex lock_;
    // The test and the held call wait here on different conditions, hence notify_all.
    std::condition_variable changed_;
    std::vector<std::string> steps_;
    bool stalled_ = false;
    bool released_ = false;
};

BonjourAdvertiser::Service service(const std::string& name) { return {name, "_moravel._tcp", "local.", 1, {}}; }

TEST(BonjourAdvertiserTest, CallsReturnWhileTheResponderStallsAndTheNewestWishEndsTheQueue) {
    // What the advertiser is told while its first call is held, and what then reaches the
    // responder: the newest wish, after the held call and nothing in between.
    struct Case {
        const char* what;
        std::vector<std::optional<std::string>> meanwhile;  // a name to advertise, or none: withdraw
        std::vector<std::string> expected;
    };
    // In the first case withdraw and then B are asked for while A is held; B replaces the
    // withdraw, which never reaches the publisher. In the second, the withdraw replaces B.
    const Case cases[] = {
        {"ends advertised", {std::nullopt, "B"}, {"create", "advertise A 1", "advertise B 1", "destroy"}},
        {"ends withdrawn", {"B", std::nullopt}, {"create", "advertise A 1", "withdraw", "destroy"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto responder = std::make_shared<StalledResponder>("advertise A");
        {
            BonjourAdvertiser advertiser(responder->factory());
            advertiser.advertise(service("A"));
            // Without this wait the later wishes could overtake A before its call began, and
            // "advertise A 1" might be missing.
            ASSERT_TRUE(responder->waitUntilStalled());
            for (const auto& wish : c.meanwhile) {
                if (wish)
                    advertiser.advertise(service(*wish));
                else
                    advertiser.withdraw();
            }
            responder->release();
            // Lets the last wish arrive before the advertiser's destructor runs at the end of this
            // scope.
            ASSERT_TRUE(responder->waitForStep(c.expected[2]));
        }
        EXPECT_EQ(responder->steps(), c.expected);
    }
}

TEST(BonjourAdvertiserTest, EndingWhileTheResponderStallsWaitsForItAndDestroysThePublisherOnce) {
    for (const char* stallAt : {"create", "advertise A"}) {
        SCOPED_TRACE(stallAt);
        auto responder = std::make_shared<StalledResponder>(stallAt);
        auto advertiser = std::make_unique<BonjourAdvertiser>(responder->factory());
        advertiser->advertise(service("A"));
        ASSERT_TRUE(responder->waitUntilStalled());
        // The destructor may block until the held call returns, so it gets its own thread and this
        // one stays free to release.
        std::thread ending([&] { advertiser.reset(); });
        responder->release();
        ending.join();
        const auto steps = responder->steps();
        // Whether "advertise A 1" comes between depends on where the stall was, so just the two
        // ends and the number of destroys are checked.
        ASSERT_GE(steps.size(), 2u);
        EXPECT_EQ(steps.front(), "create");
        EXPECT_EQ(steps.back(), "destroy");
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "destroy"), 1);
    }
}

class ServerAdvertisingTest : public ServerFixture {
protected:
    // The port opens, a phone pairs and a greeted phone is served, all while the responder
    // holds the advertiser's call; once let go it gets the service on the open port.
    void expectServedWhileTheResponderStalls(const std::string& stallAt) {
        auto responder = std::make_shared<StalledResponder>(stallAt);
        advertise = true;
        publisher = responder->factory();
        // A failure lets the responder go, so that the server can end.
        struct Release {
            StalledResponder& responder;
            // After a normal run this is a second release, which does nothing.
            ~Release() { responder.release(); }
        } release{*responder};
        startServer();
        ASSERT_TRUE(responder->waitUntilStalled());

        const auto ready = waitForNewCode();
        ASSERT_TRUE(ready.listening);
        EXPECT_EQ(ready.port, port);
        const auto phone = pairNow();
        EXPECT_NO_THROW(cli::helloHost("127.0.0.1", port, phone));
        // Shows that the pairing and the hello above really happened during the stall.
        EXPECT_TRUE(responder->stalled());

        responder->release();
        // Compared as a whole string, so the TXT entries must come in this order and both ports
        // must be the open one.
        const std::string advertised = "advertise Test Mac " + std::to_string(port) + " v=1 id=" +
                                       hostID.uuidString() + " name=Test Mac host=" + localHostName() +
                                       " port=" + std::to_string(port);
        EXPECT_TRUE(responder->waitForStep(advertised)) << ::testing::PrintToString(responder->steps());
    }
};

TEST_F(ServerAdvertisingTest, PortOpensAndPhonesAreServedWhileTheResponderStallsOnConnecting) {
    expectServedWhileTheResponderStalls("create");
}

TEST_F(ServerAdvertisingTest, PortOpensAndPhonesAreServedWhileTheResponderStallsOnPublishing) {
    expectServedWhileTheResponderStalls("advertise");
}

}  // namespace
}  // namespace moravel::link::testing
