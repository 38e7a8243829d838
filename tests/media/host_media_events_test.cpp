/*
 * Checks how the sink from makeHostMediaEventSink turns job events into traffic on a client
 * channel. RecordingChannel takes the place of a real connection and keeps one log, in which
 * messages and the start and end of transfers appear in the order they happened. The first test
 * reads that log for one job, then closes the channel and expects a cancellation. The second lets
 * two sinks share a channel and looks for transfers that run at the same time.
 */
#include "media/host_media_events.h"

#include <gtest/gtest.h>

#include <atomic>

#include "media_job_fixtures.h"
#include "runtime/timer.h"

namespace moravel::media {
namespace {

namespace fs = std::filesystem;
using testing::await;

// A channel that records messages and file transfers; a transfer takes a while, so that two
// at once would show.
class RecordingChannel final : public link::HostClientChannel {
public:
    explicit RecordingChannel(runtime::Clock& clock) : clock_(clock) {}

    const UUID& clientID() const override { return id_; }
    bool isOpen() const override { return open; }
    void send(const wire::HostMessage& message) override {
        std::lock_guard lock(mutex_);
        log.push_back(std::string(message.type()));
    }
    boost::asio::awaitable<void> sendFile(UUID requestId, HostFileInfo file, fs::path contentsOf) override {
        {
            // The mutex is let go before the wait below. Held across it, a second transfer would
            // block here instead of raising the count, and an overlap could not show.
            std::lock_guard lock(mutex_);
            log.push_back("file " + file.name + " " + contentsOf.filename().string());
            // A second transfer that enters before the first has ended brings the count to 2; the
            // flag then stays set.
            if (++transfers > 1) overlapped = true;
        }
        co_await runtime::sleepFor(clock_, std::chrono::milliseconds(20));
        std::lock_guard lock(mutex_);
        --transfers;
        log.push_back("end " + file.name);
        (void)requestId;
    }

    std::atomic<bool> open{true};
    std::vector<std::string> log;
    bool overlapped = false;

private:
    runtime::Clock& clock_;
    UUID id_ = UUID::random();
    std::mutex mutex_;
    int transfers = 0;
};

TEST(JobEventSink, TurnsEventsIntoMessagesAndStopsOnAClosedChannel) {
    runtime::IoPool io{2};
    auto channel = std::make_shared<RecordingChannel>(runtime::SystemClock::shared());
    auto sink = makeHostMediaEventSink(channel, UUID::random());
    const HostFileInfo info{"image.png", "image/png", 0, ""};

    await(io.executor(), sink(HostMediaJobEvent::progressEvent(testing::at(0.5)), std::nullopt));
    await(io.executor(), sink(HostMediaJobEvent::fileEvent(info), fs::path("/jobs/outputs/image.png")));
    await(io.executor(), sink(HostMediaJobEvent::fileEvent(info), std::nullopt));  // unusable name: skipped
    await(io.executor(), sink(HostMediaJobEvent::doneEvent(true, std::nullopt), std::nullopt));
    EXPECT_EQ(channel->log, (std::vector<std::string>{"job.progress", "file image.png image.png",
                                                      "end image.png", "job.done"}));

    // On a closed channel the sink throws before it sends anything, so the log keeps its four
    // entries.
    channel->open = false;
    EXPECT_THROW(await(io.executor(), sink(HostMediaJobEvent::doneEvent(true, std::nullopt), std::nullopt)),
                 runtime::CancellationError);
    EXPECT_EQ(channel->log.size(), 4u);
}

TEST(JobEventSink, FilesOfTwoJobsOnOneChannelGoOneAtATime) {
    runtime::IoPool io{4};
    auto channel = std::make_shared<RecordingChannel>(runtime::SystemClock::shared());
    auto first = makeHostMediaEventSink(channel, UUID::random());
    auto second = makeHostMediaEventSink(channel, UUID::random());
    std::vector<std::future<void>> sends;
    for (int i = 0; i < 3; ++i) {
        for (auto* sink : {&first, &second}) {
            const std::string name = "r" + std::to_string(sends.size()) + ".png";
            // A strand for each send lets the four pool threads run them side by side; what keeps
            // the files apart must then come from the sinks.
            sends.push_back(boost::asio::co_spawn(
                boost::asio::make_strand(io.executor()),
                (*sink)(HostMediaJobEvent::fileEvent({name, "image/png", 1, ""}), fs::path(name)),
                boost::asio::use_future));
        }
    }
    for (auto& send : sends) send.get();
    EXPECT_FALSE(channel->overlapped);
    // Two sinks with three files each make six transfers, and each logs a start and an end: 12.
    EXPECT_EQ(channel->log.size(), 12u);
}

}  // namespace
}  // namespace moravel::media
