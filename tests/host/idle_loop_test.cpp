/*
 * Runs the host's idle loop on a pool thread while the test moves a manual clock, checking that a
 * pass comes each minute and that an idle drawing pipeline goes at the tenth. Each pass records
 * its time and calls releaseIdle on the room, to which the media residency is attached. Before
 * each advance the test waits for a pending wake, which shows the loop is asleep again. A mutex
 * guards the lists shared by both threads.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "host/media_wiring.h"
#include "host/text_wiring.h"
#include "text/text_fakes.h"

namespace moravel::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Part = media::HostMediaResidency::Part;

class HeldPipeline final : public media::HostResidentPipeline {
public:
    void release() noexcept override {}
};

TEST(HostIdleLoop, EveryMinuteAfterTheEnginesReleasesMediaPipelinesIdleForTenMinutes) {
    runtime::ManualClock clock;
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<runtime::Date> passes;

    media::HostMediaResidency::Environment environment;
    environment.makeDrawing = [](const std::filesystem::path&) { return std::make_shared<HeldPipeline>(); };
    environment.clock = &clock;
    environment.log = [&](std::string line) {
        std::lock_guard hold(lock);
        lines.push_back(std::move(line));
    };
    auto residency = media::HostMediaResidency::make(std::move(environment));
    // Loads the pipeline through makeDrawing; the acquire and release that follow stand for one
    // finished job, from which idle time counts.
    residency->drawingPipeline("/packs/sana");
    residency->acquire(Part::drawing);
    residency->release(Part::drawing);  // its last job ends now
    const auto start = clock.date();
    auto room = std::make_shared<ChatRoom>();
    room->attach(residency);

    app::HostActivity board;
    runtime::IoPool io{2};
    runtime::ComputePool compute{1};
    HostText text(board, io, compute, {}, {});
    const auto strand = io.makeStrand();
    asio::cancellation_signal stop;
    std::promise<void> ended;
    // The loop borrows the clock, the lists and `room` by reference, so they must outlive it;
    // `ended` tells when it has finished.
    asio::co_spawn(strand,
                   text.idleLoop(
                       [&](runtime::Date now) {
                           {
                               std::lock_guard hold(lock);
                               passes.push_back(now);
                           }
                           room->releaseIdle(now);
                       },
                       clock),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended.set_value(); }));
    const auto passCount = [&] {
        std::lock_guard hold(lock);
        return passes.size();
    };

    // Advancing before the loop has set its timer would make its minute count from a later time
    // and shift the passes.
    ASSERT_TRUE(text::testing::eventually([&] { return clock.pendingWakes() == 1; }));
    clock.advance(59s);
    EXPECT_EQ(passCount(), 0u) << "the first pass ends a minute after start";
    clock.advance(1s);
    ASSERT_TRUE(text::testing::eventually([&] { return passCount() == 1; }));
    for (std::size_t pass = 2; pass <= 9; ++pass) {
        ASSERT_TRUE(text::testing::eventually([&] { return clock.pendingWakes() == 1; }));
        clock.advance(60s);
        ASSERT_TRUE(text::testing::eventually([&] { return passCount() == pass; }));
    }
    // Nine passes put the clock at start + 540 s, short of the 600 s limit; the next advance
    // reaches it exactly.
    EXPECT_TRUE(residency->isLoaded(Part::drawing)) << "nine idle minutes keep the pipeline";
    ASSERT_TRUE(text::testing::eventually([&] { return clock.pendingWakes() == 1; }));
    clock.advance(60s);
    ASSERT_TRUE(text::testing::eventually([&] { return passCount() == 10; }));
    EXPECT_FALSE(residency->isLoaded(Part::drawing));
    {
        std::lock_guard hold(lock);
        EXPECT_EQ(lines, std::vector<std::string>{"released the drawing models (idle)"});
        // Passes must not drift: index 0 is start + 60 s and index 9 is start + 600 s.
        for (std::size_t i = 0; i < passes.size(); ++i) EXPECT_EQ(passes[i], start + 60s * (i + 1));
    }

    // A cancellation signal is not thread-safe, so it is emitted on the strand the loop runs on.
    asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
    // The bounded wait turns a loop that ignores the stop into a failed check here.
    EXPECT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace moravel::host
